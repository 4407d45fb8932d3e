"""The command line: commands, options, and the checks that refuse bad input in one line (exit 2)
before anything is recorded or overwritten."""
import argparse
import errno
import importlib.metadata
import os
import platform
import re
import shlex
import shutil
import stat
import sys
import sysconfig
import textwrap
import urllib.parse
from fractions import Fraction
from pathlib import Path

from . import (
    DEMO_SECONDS,
    EXIT_USAGE,
    HLSDL,
    PLUGIN_ROOT,
    PROJECT_DOWNLOADER,
    RECORDINGS,
    RETRY_WINDOW_SECONDS,
    ROOT,
    VERSION,
    printable,
)

STANDARD_OUTPUT = "-"
COMMANDS = ("record", "state", "stop")
# Durations as ffmpeg reads them: a clock, [-][HH:]MM:SS[.m...], or a count, [-]S+[.m...][s|ms|us].
CLOCK = re.compile(r"(-?)(?:(\d+):)?(\d{1,2}):(\d{1,2})(\.\d*)?")
COUNT = re.compile(r"(-?)(\d+)(\.\d*)?(s|ms|us)?")
UNITS = {None: 1, "s": 1, "ms": 1000, "us": 1_000_000}
MOST_MICROSECONDS = 2**63 - 1  # ffmpeg's limit too
# What argparse takes for a negative number, not an option, in a parser with no such options.
NEGATIVE_NUMBER = re.compile(r"-\d+|-\d*\.\d+")

ENVIRONMENT = """\
environment:
  REQUESTS_CA_BUNDLE     a file of certificates to trust for https:// stations
                         (one whose certificate is self-signed, or from an
                         authority of its own)
  HTTPS_PROXY, HTTP_PROXY, ALL_PROXY
                         the proxy for https:// and http:// stations (the
                         lower-case names too); NO_PROXY: the hosts reached
                         without it
  TUNECASTQRB_STATE_FILE where the recording state document lives
  VIDARIREV_PLUGIN_ROOT  a directory with another TunecastQRB package

The HLS downloader /usr/bin/hlsdl is a program of its own, with its own
settings for proxies and certificates; tools/hlsdl.py trusts
REQUESTS_CA_BUNDLE too (or else SSL_CERT_FILE)."""


def paragraphs(text):
    """`text` wrapped for the help, which keeps the line breaks of the environment's table."""
    return "\n\n".join(textwrap.fill(paragraph, 78) for paragraph in text.split("\n\n"))


class Parser(argparse.ArgumentParser):
    def __init__(self, *args, **options):
        # An option is known by its whole name only: by its start, an unknown option would come to
        # mean another once an option that starts with its name was added (--retry, --retry-window).
        super().__init__(*args, allow_abbrev=False, **options)

    def error(self, message):
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message} (see --help)\n")


def station_url(text):
    try:
        parts = urllib.parse.urlsplit(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(f"not a valid URL: {text!r} ({error})") from error
    if parts.scheme not in ("http", "https") or not parts.netloc:
        raise argparse.ArgumentTypeError(f"not an http:// or https:// URL: {text!r}")
    return text


def duration(text):
    """A time limit as ffmpeg reads a duration, in seconds (an int where whole): [HH:]MM:SS[.m...],
    or S+[.m...] with the unit s, ms or us."""
    if clock := CLOCK.fullmatch(text):
        sign, hours, minutes, whole, fraction = clock.groups()
        if int(minutes) > 59 or int(whole) > 59:
            raise argparse.ArgumentTypeError(f"minutes and seconds run from 0 to 59 in [HH:]MM:SS: {text!r}")
        value = int(hours or 0) * 3600 + int(minutes) * 60 + Fraction(whole + (fraction or ""))
    elif count := COUNT.fullmatch(text):
        sign, whole, fraction, unit = count.groups()
        value = Fraction(whole + (fraction or "")) / UNITS[unit]
    else:
        raise argparse.ArgumentTypeError(f"not a duration: {text!r} (give seconds, as 90, 90s, 1.5 or 500ms, "
                                         "or [HH:]MM:SS, as 1:30 or 1:30:00)")
    if sign and value:
        raise argparse.ArgumentTypeError(f"must be 0 or more seconds: {text!r}")
    if value * 1_000_000 > MOST_MICROSECONDS:
        raise argparse.ArgumentTypeError(f"too long a duration: {text!r}")
    return int(value) if value.denominator == 1 else float(value)


def output(text):
    return text if text == STANDARD_OUTPUT else Path(text)


def downloader_command(text):
    try:
        words = shlex.split(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(f"cannot read the command {text!r}: {error}") from error
    if not words:
        raise argparse.ArgumentTypeError("the downloader command is empty")
    if len(words) == 1 and words[0].endswith(".py"):
        if not os.path.isfile(words[0]):
            raise argparse.ArgumentTypeError(f"downloader not found: {words[0]}")
        words = [sys.executable, words[0]]
    # The downloader runs in the recording's directory: every word that names a file here is given
    # as its absolute path. A program's bare name is looked up on PATH first, as a shell does, so
    # that a file of that name in this directory does not stand in for the program.
    program, *arguments = words
    found = shutil.which(program) if os.sep not in program else None
    if found is None and not os.path.isfile(program):
        raise argparse.ArgumentTypeError(f"downloader not found: {program}")
    return [os.path.abspath(found or program),
            *(os.path.abspath(word) if os.path.exists(word) else word for word in arguments)]


class ShowVersion(argparse.Action):
    """--version: this front end's, and what it runs on."""

    def __init__(self, option_strings, dest, **options):
        super().__init__(option_strings, dest, nargs=0, help="show the versions and exit")

    def __call__(self, parser, namespace, values, option_string=None):
        module = PLUGIN_ROOT / "TunecastQRB" / f"vidarirev{sysconfig.get_config_var('EXT_SUFFIX')}"
        built = str(module) if module.exists() else "not built yet"
        print(f"{parser.prog} {VERSION} (recorder module: {built}; Python {platform.python_version()}; "
              f"requests {importlib.metadata.version('requests')})")
        parser.exit()


def make_parser():
    prog = os.environ.get("TUNECAST_PROG") or Path(sys.argv[0]).name
    state_file = "the plugin's RECORDING_STATE_FILE (set TUNECASTQRB_STATE_FILE to move it)"
    formatter = argparse.RawDescriptionHelpFormatter
    parser = Parser(
        prog=prog, formatter_class=formatter,
        description=paragraphs("Record an internet radio station through the recorder module, in the stand-in "
                               "host. Without a command, records (see 'record --help'); with no URL, records the "
                               "built-in demo station."),
        epilog=paragraphs(f"The recording state document is {state_file}; 'state' and 'stop' read it from any "
                          "terminal.") + f"\n\n{ENVIRONMENT}",
    )
    parser.add_argument("--version", action=ShowVersion)
    commands = parser.add_subparsers(dest="command", metavar="{record,state,stop}")

    record = commands.add_parser(
        "record", prog=f"{prog} [record]", formatter_class=formatter, epilog=ENVIRONMENT,
        help="record a station (the default command)",
        description=paragraphs("Record a station into a file. An HLS station (the module's probe says so, or its "
        f"answer starts as a playlist) goes through the downloader {HLSDL}, or through "
        f"{PROJECT_DOWNLOADER.relative_to(ROOT)} where that is not installed; any other through the "
        "module's own download. Shows one live status line, then a summary; Ctrl-C stops the recording "
        "and keeps the file.\n\nExit status: 0 when the recording ended well, 1 on an error, 2 on bad "
        "input, 128 + the signal number when Ctrl-C (130) or a termination request stopped it."),
    )
    record.add_argument(
        "url", metavar="URL", nargs="?",
        help="the station's stream or playlist, http:// or https:// (default: start the built-in demo "
        f"station on 127.0.0.1 and record {DEMO_SECONDS} seconds of it)",
    )
    record.add_argument(
        "-o", "--output", metavar="PATH", type=output,
        help=f"file to record into, or - for standard output (direct streams only; every text then goes "
        f"to standard error) (default: {RECORDINGS}/STATION-DATE-TIME with the stream's suffix)",
    )
    record.add_argument("-f", "--force", action="store_true", help="record over an existing file")
    record.add_argument(
        "-t", "--time-limit", metavar="DURATION", type=duration,
        help="stop after this long: seconds (90, 90s, 1.5, 500ms) or [HH:]MM:SS (1:30, 1:30:00); 0 "
        f"records until the stream ends or Ctrl-C (default: 0, or {DEMO_SECONDS} s for the demo station)",
    )
    record.add_argument(
        "--no-retry", dest="retry", action="store_false",
        help="end the recording when the connection is lost, instead of connecting again",
    )
    record.add_argument(
        "--retry-window", metavar="DURATION", type=duration, default=RETRY_WINDOW_SECONDS,
        help="without a time limit, how long to keep connecting again after the station's last data "
        f"(default: {RETRY_WINDOW_SECONDS} s); with one, it is tried again until the limit",
    )
    record.add_argument("--station", metavar="NAME", help="the station's name, kept in the state document "
                        "and used for the default file name")
    kind = record.add_mutually_exclusive_group()
    kind.add_argument(
        "--hls", dest="kind", action="store_const", const="hls",
        help="record URL as HLS without asking the station (with no URL: the demo station's HLS stream)",
    )
    kind.add_argument(
        "--direct", dest="kind", action="store_const", const="direct",
        help="record URL as a direct stream without asking the station",
    )
    record.add_argument(
        "--downloader", metavar="COMMAND", type=downloader_command,
        help=f"run this program in place of {HLSDL} for HLS stations: a path or a command line, whose "
        "files are taken from the current directory (a bare name is looked up on PATH first); a .py file "
        "runs with this Python",
    )
    record.add_argument(
        "-v", "--verbose", action="store_true",
        help="also show the module's log, the label texts and the state document at the end",
    )

    state = commands.add_parser(
        "state", help="say what the recording state document tells",
        description=f"Say what the recording state document, {state_file}, tells: no recording, the "
        "last one's error, or the recording under way with its station, its file, the time since it "
        "started and the file's size (what the document leaves out comes from the recorder's lock file). "
        "With no file, the module reads a stopped document.",
    )
    state.add_argument("--json", action="store_true",
                       help="print the document itself as JSON, with what is not printable escaped")
    stop = commands.add_parser(
        "stop", help="stop the active recording (also one in another terminal)",
        description="Stop the active recording through the module's stop, by rewriting the state document; "
        "the recording notices it, keeps its file and ends. A document left 'started' by a recorder that "
        "is gone (killed, or the power failed) is marked stopped. Exit status 1 when nothing was stopped.",
    )
    stop.add_argument("id", metavar="ID", nargs="?", help="stop only the recording with this identifier")
    stop.add_argument(
        "--reset", action="store_true",
        help="write the stopped document whatever the file holds (for one that cannot be read); a named "
        "pipe or a socket at its path is removed first, a directory or a device is not",
    )
    return parser, {"record": record, "state": state, "stop": stop}


def parse_arguments(argv):
    """(the program's name, the arguments); bad input ends the program through the parser's error."""
    parser, commands = make_parser()
    if not argv or argv[0] not in (*COMMANDS, "-h", "--help", "--version"):
        argv = ["record", *argv]
    args, left_over = parser.parse_known_args(argv)
    command = commands[args.command]
    # Left over, an unknown option may have given its value to the URL: it is named before the URL
    # is judged.
    if unknown := [word.split("=", 1)[0] for word in left_over if looks_like_an_option(word)]:
        command.error(f"unrecognized option{'s' if len(unknown) > 1 else ''} {', '.join(unknown)}")
    if left_over:
        command.error(f"unrecognized arguments: {' '.join(left_over)}")
    if args.command == "record":
        check_recording_arguments(command, args)
    elif args.command == "stop" and args.reset and args.id is not None:
        command.error("--reset writes the stopped document for any recording: give no ID with it")
    return parser.prog, args


def looks_like_an_option(word):
    """Whether argparse took `word` for an option: a word that starts with '-', other than '-' and
    a negative number, with no blank in it."""
    return word.startswith("-") and word != "-" and " " not in word and not NEGATIVE_NUMBER.fullmatch(word)


def check_recording_arguments(record, args):
    if args.url is not None:
        try:
            station_url(args.url)
        except argparse.ArgumentTypeError as error:
            record.error(f"argument URL: {error}")
    if args.output == STANDARD_OUTPUT:
        if args.kind == "hls":
            record.error("-o - records direct streams only: the HLS downloader writes a file, give -o PATH")
        if sys.stdout.isatty():
            record.error("-o - writes the recording to standard output, which is a terminal here: "
                         "pipe it into a player (| player -) or give -o PATH")
    elif args.output is not None:
        if args.output.is_file() and not args.force:
            record.error(f"{args.output} exists: -f records over it")
        if problem := unwritable(args.output):
            record.error(problem)


def unwritable(path):
    """Why the destination cannot be written, or None. It looks without opening or making anything:
    the recording makes the file, as the module or the downloader makes it. A symbolic link is not
    followed to a file that does not exist (another user may have put it where the recording is to
    go, to have a file made where it points). What is no regular file (a device, a pipe, which
    opening may wait on) is only asked for the permission."""
    try:
        found = os.lstat(path)
    except FileNotFoundError:
        found = None
    except OSError as error:
        return f"cannot write to {path}: {error.strerror}"
    if found is None:
        try:
            os.stat(path.parent)
        except OSError as error:
            return f"cannot write to {path}: {error.strerror}"
        return cannot_write(path, path.parent, os.W_OK | os.X_OK)
    if stat.S_ISLNK(found.st_mode):
        try:
            found = os.stat(path)
        except FileNotFoundError:
            return (f"{path} is a symbolic link to {printable(os.readlink(path))}, which does not exist: "
                    "give the path of a file, or of none")
        except OSError as error:
            return f"cannot write to {path}: {error.strerror}"
    if stat.S_ISDIR(found.st_mode):
        return f"cannot write to {path}: {os.strerror(errno.EISDIR)}"
    return cannot_write(path, path, os.W_OK)


def cannot_write(path, place, mode):
    """Why `path` cannot be written, from `place` (the file, or the directory that is to hold it)
    asked for `mode`; None when it can."""
    if os.access(place, mode):
        return None
    problem = errno.EROFS if os.statvfs(place).f_flag & os.ST_RDONLY else errno.EACCES
    return f"cannot write to {path}: {os.strerror(problem)}"
