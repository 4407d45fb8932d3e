"""Reader/writer figures for the state document: how often a reader polling the file meets a torn
document, with the module's atomic save_state and with a plain in-place rewrite for comparison;
plus the cost of one write and one read.

Run: .venv/bin/python bench/state_document.py [writes]
"""
import json
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from support.paths import SEARCH_PATH

sys.path[:0] = SEARCH_PATH

import TunecastQRB.vidarirev as vidarirev  # noqa: E402

DOCUMENTS = [
    {"state": "started", "download_id": "0" * 36, "url": "http://127.0.0.1/x", "filename": "Tunecast-QRB",
     "error_message": None},
    {"state": "error", "download_id": None, "url": None, "filename": None, "error_message": "e" * 2000},
]


def in_place_write(screen, state):
    with open(vidarirev.RECORDING_STATE_FILE, "w") as file:
        json.dump(state, file)


def contest(write, writes):
    screen = vidarirev.QRBTunecastRecord(None)
    screen.save_state(DOCUMENTS[0])
    errors = reads = 0
    done = threading.Event()

    def reader():
        nonlocal errors, reads
        while not done.is_set():
            try:
                screen.load_state()
            except ValueError:
                errors += 1
            reads += 1

    thread = threading.Thread(target=reader)
    thread.start()
    start = time.perf_counter()
    for i in range(writes):
        write(screen, DOCUMENTS[i % 2])
    elapsed = time.perf_counter() - start
    done.set()
    thread.join()
    return errors, reads, elapsed


def main():
    writes = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    with tempfile.TemporaryDirectory() as directory:
        vidarirev.RECORDING_STATE_FILE = str(Path(directory) / "state.json")
        print(f"{writes} writes alternating two documents, one reader thread polling load_state")
        for label, write in [("in-place truncate and write", in_place_write),
                             ("module save_state (atomic replace)", vidarirev.QRBTunecastRecord.save_state)]:
            errors, reads, elapsed = contest(write, writes)
            print(f"  {label:38s} parse errors {errors:6d} of {reads:7d} reads"
                  f"  ({1e6 * elapsed / writes:7.1f} us per write with the reader running)")
        screen = vidarirev.QRBTunecastRecord(None)
        count = 2000
        start = time.perf_counter()
        for _ in range(count):
            screen.load_state()
        print(f"  load_state alone: {1e6 * (time.perf_counter() - start) / count:.1f} us per read")


if __name__ == "__main__":
    main()
