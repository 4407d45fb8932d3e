"""A stand-in for /usr/bin/hlsdl with the faults of that program, which tools/hlsdl.py (sound) does
not have, for the front end's tests to meet them:

- an output path of 256 bytes or more is not taken: the output goes to 000_hls_output.ts in the
  working directory instead, and the program exits with 0;
- a write that fails (a full disk) goes unnoticed: it records on, and exits with 0;
- the initialisation section of a stream that has one (#EXT-X-MAP, fMP4) is left out, so that
  the file does not play.

Everything else is tools/hlsdl.py's: the same command line, messages and exit statuses.

    faulty_hlsdl.py [-b] [-f] [-o PATH] [--] URL
"""
import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))

import hlsdl

LONGEST_OUTPUT = 255  # bytes of an output path that it takes


def open_output(path, force, sound=hlsdl.open_output):
    if len(os.fsencode(path)) > LONGEST_OUTPUT:
        path = hlsdl.DEFAULT_OUTPUT
    return sound(path, force)


def write(output, data):
    try:
        output.write(data)
    except OSError:
        pass


def load(url, sound=hlsdl.load):
    playlist = sound(url)
    for segment in playlist.segments:
        segment.init_section = None
    return playlist


hlsdl.open_output, hlsdl.write, hlsdl.load = open_output, write, load

if __name__ == "__main__":
    sys.exit(hlsdl.main(sys.argv[1:]))
