"""The terminal front end of the recorder, in parts:

- arguments: the command line and the checks that refuse bad input in one line;
- interrupts: Ctrl-C, the terminal closing and termination requests once the program has started
  (tools/startup.py, outside the package, takes them from the first import on);
- stations: the HTTP package taught to read old radio servers' answers, the look at a station that
  tells HLS from a direct stream (and refuses what is no stream) and follows its playlists, and the
  stand-in for the module's `requests` that hands it what arrives as it arrives;
- connections: connections that another thread can end, and waits that Ctrl-C ends at once;
- playlists: PLS, M3U and HLS playlists read from their text;
- state: the recording state document as a person meets it, and the lock of the living recorder;
- recordings: a recording through the module, attempt after attempt through drops, resets and
  silences, and the watch over it until it has ended;
- destinations: where the recording's bytes go (a file, or standard output), and the pipe and the
  part files that carry each attempt's bytes there;
- display: the live status line, sizes and durations, every text escaped;
- failures: plain sentences for what went wrong;
- names: file names made from station names.

tools/tunecast.py puts them together, after importing `startup` first of all.
"""
import os
from pathlib import Path

from hlsdl_redirect import DOWNLOADER_PATH as HLSDL  # noqa: F401 - the fixed path, spelled once in tools/

VERSION = "1.1"
ROOT = Path(__file__).resolve().parents[2]
TOOLS = ROOT / "tools"
PLUGIN_ROOT = Path(os.environ.get("VIDARIREV_PLUGIN_ROOT") or ROOT / "plugin")
PROJECT_DOWNLOADER = TOOLS / "hlsdl.py"
DEMO_SECONDS = 5
DEMO_STATION_NAME = "Tunecast demo"
RETRY_WINDOW_SECONDS = 180  # without a time limit, how long after its last data a station is tried again
RECORDINGS = Path("recordings")
EXIT_OK, EXIT_ERROR, EXIT_USAGE = 0, 1, 2


class Failure(Exception):
    """Ends the command with its one-line text on standard error and its exit status."""

    def __init__(self, text, status=EXIT_ERROR):
        super().__init__(text)
        self.status = status


def printable(value):
    """`value` as text with its control characters escaped, fit for a line on a terminal."""
    return "".join(c if c.isprintable() else c.encode("unicode_escape").decode() for c in str(value))
