"""Command-line front end: loads the built module in the stand-in host and the sample plugin."""
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "host"), str(ROOT / "plugin")]


def main():
    import TunecastQRB.vidarirev as vidarirev

    print(f"loaded {vidarirev.__file__}")
    print(f"screen class {vidarirev.QRBTunecastRecord.__name__}, skin {vidarirev.QRBTunecastRecord.skinfile}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
