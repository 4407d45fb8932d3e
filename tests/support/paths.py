"""Where the project's parts are, and what a process puts first on sys.path to load the module in
its plugin package on the stand-in host, with the project's tools beside it."""
import os
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
HOST = ROOT / "host"
# Another build (the sanitized one) brings its own copy of the plugin package.
PLUGIN_ROOT = Path(os.environ.get("VIDARIREV_PLUGIN_ROOT", ROOT / "plugin"))
PACKAGE = PLUGIN_ROOT / "TunecastQRB"
TOOLS = ROOT / "tools"
TESTS = ROOT / "tests"

SEARCH_PATH = [str(HOST), str(PLUGIN_ROOT), str(TOOLS)]
