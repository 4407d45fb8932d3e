"""The command line: commands, options, and the checks that refuse bad input in one line (exit 2)
before anything is recorded or overwritten."""
import argparse
import errno
import importlib.metadata
import math
import os
import platform
import shlex
import shutil
import stat
import sys
import sysconfig
import textwrap
import urllib.parse
from pathlib import Path

from . import DEMO_SECONDS, EXIT_USAGE, HLSDL, PLUGIN_ROOT, PROJECT_DOWNLOADER, RECORDINGS, ROOT, VERSION, printable

STANDARD_OUTPUT = "-"
COMMANDS = ("record", "state", "stop")
QUIET_VARIABLE = "TUNECAST_QUIET_SECONDS"  # the seconds without new data after which the status line says so
QUIET_SECONDS = 30  # those seconds where the variable is not set

ENVIRONMENT = f"""\
environment:
  REQUESTS_CA_BUNDLE     a file of certificates to trust for https:// stations
                         (one whose certificate is self-signed, or from an
                         authority of its own)
  HTTPS_PROXY, HTTP_PROXY, ALL_PROXY
                         the proxy for https:// and http:// stations (the
                         lower-case names too); NO_PROXY: the hosts reached
                         without it
  TUNECASTQRB_STATE_FILE where the recording state document lives
  TUNECAST_QUIET_SECONDS the seconds without new data after which the status
                         line says so (default: {QUIET_SECONDS})
  VIDARIREV_PLUGIN_ROOT  a directory with another TunecastQRB package

The HLS downloader /usr/bin/hlsdl is a program of its own, with its own
settings for proxies and certificates; tools/hlsdl.py trusts
REQUESTS_CA_BUNDLE too (or else SSL_CERT_FILE)."""


def paragraphs(text):
    """`text` wrapped for the help, which keeps the line breaks of the environment's table."""
    return "\n\n".join(textwrap.fill(paragraph, 78) for paragraph in text.split("\n\n"))


class Parser(argparse.ArgumentParser):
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


def seconds(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not math.isfinite(value) or value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more seconds: {text!r}")
    return int(value) if value.is_integer() else value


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
        words = [sys.executable, words[0]]
    # The downloader runs in the recording's directory: a path in its command is taken from here.
    words = [os.path.abspath(word) if "/" in word and os.path.exists(word) else word for word in words]
    if not (os.path.isfile(words[0]) or shutil.which(words[0])):
        raise argparse.ArgumentTypeError(f"downloader not found: {words[0]}")
    return words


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
        "url", metavar="URL", nargs="?", type=station_url,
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
        "-t", "--time-limit", metavar="SECONDS", type=seconds,
        help="stop after this many seconds; 0 records until the stream ends or Ctrl-C "
        f"(default: 0, or {DEMO_SECONDS} for the demo station)",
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
        help=f"run this program in place of {HLSDL} for HLS stations: a path or a command line; a .py "
        "file runs with this Python",
    )
    record.add_argument(
        "-v", "--verbose", action="store_true",
        help="also show the module's log, the label texts and the state document at the end",
    )

    commands.add_parser(
        "state", help="print the recording state document",
        description=f"Print the recording state document, {state_file}, as stored. With no file it "
        "prints the document that the module reads then (stopped).",
    )
    stop = commands.add_parser(
        "stop", help="stop the active recording (also one in another terminal)",
        description="Stop the active recording through the module's stop, by rewriting the state document; "
        "the recording notices it, keeps its file and ends. A document left 'started' by a recorder that "
        "is gone (killed, or the power failed) is marked stopped. Exit status 1 when nothing was stopped.",
    )
    stop.add_argument("id", metavar="ID", nargs="?", help="stop only the recording with this identifier")
    stop.add_argument(
        "--reset", action="store_true",
        help="write the stopped document whatever the file holds (for one that cannot be read)",
    )
    return parser, record, stop


def parse_arguments(argv):
    parser, record, stop = make_parser()
    if not argv or argv[0] not in (*COMMANDS, "-h", "--help", "--version"):
        argv = ["record", *argv]
    args = parser.parse_args(argv)
    if args.command == "record":
        check_recording_arguments(record, args)
    elif args.command == "stop" and args.reset and args.id is not None:
        stop.error("--reset writes the stopped document for any recording: give no ID with it")
    return parser.prog, args


def check_recording_arguments(record, args):
    try:
        args.quiet_seconds = seconds(os.environ.get(QUIET_VARIABLE, str(QUIET_SECONDS)))
    except argparse.ArgumentTypeError as error:
        record.error(f"{QUIET_VARIABLE}: {error}")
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
