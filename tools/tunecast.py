"""Records a radio station from a terminal through the recorder module, as the box would.

The built module runs inside the stand-in host (host/) and the sample plugin package (plugin/, or
the directory in VIDARIREV_PLUGIN_ROOT). `record` asks the module whether the station is HLS, then
records it with the screen's `download_hls_stream` or `record`, showing the screen's status label
as one live line. `state` prints the recording state document and `stop` ends the active
recording; the document is a file, so both work from another terminal too.
"""
import argparse
import contextlib
import json
import math
import os
import re
import shlex
import shutil
import signal
import sys
import threading
import time
import urllib.parse
import uuid
from collections import deque
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
TOOLS = ROOT / "tools"
PLUGIN_ROOT = Path(os.environ.get("VIDARIREV_PLUGIN_ROOT") or ROOT / "plugin")
sys.path[:0] = [str(ROOT / "host"), str(PLUGIN_ROOT), str(TOOLS)]

HLSDL = "/usr/bin/hlsdl"
PROJECT_DOWNLOADER = TOOLS / "hlsdl.py"
DEMO_SECONDS = 5
DEMO_STATION_NAME = "Tunecast demo"
RECORDINGS = Path("recordings")
AUDIO_SUFFIXES = {".mp3", ".aac", ".ogg", ".opus", ".flac", ".wav", ".m4a", ".ts"}
EXIT_OK, EXIT_ERROR, EXIT_USAGE = 0, 1, 2
POLL_SECONDS = 0.2
RATE_WINDOW_SECONDS = 2.0
BAR_WIDTH = 20
WORKER_NAME_END = "(_download_stream)"  # threading names a thread after its target


class Failure(Exception):
    """Ends the command with its text on standard error and status 1."""


# Arguments.


class Parser(argparse.ArgumentParser):
    def error(self, message):
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message} (see --help)\n")


def station_url(text):
    try:
        parts = urllib.parse.urlsplit(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(f"not a valid URL: {text!r} ({error})")
    if parts.scheme not in ("http", "https") or not parts.netloc:
        raise argparse.ArgumentTypeError(f"not an http:// or https:// URL: {text!r}")
    return text


def seconds(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}")
    if not math.isfinite(value) or value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more seconds: {text!r}")
    return int(value) if value.is_integer() else value


def downloader_command(text):
    try:
        words = shlex.split(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(f"cannot read the command {text!r}: {error}")
    if not words:
        raise argparse.ArgumentTypeError("the downloader command is empty")
    if len(words) == 1 and words[0].endswith(".py"):
        words = [sys.executable, words[0]]
    if not (os.path.isfile(words[0]) or shutil.which(words[0])):
        raise argparse.ArgumentTypeError(f"downloader not found: {words[0]}")
    return words


def make_parser():
    prog = os.environ.get("TUNECAST_PROG") or Path(sys.argv[0]).name
    state_file = "the plugin's RECORDING_STATE_FILE (set TUNECASTQRB_STATE_FILE to move it)"
    parser = Parser(
        prog=prog,
        description="Record an internet radio station through the recorder module, in the stand-in host. "
        "Without a command, records (see 'record --help'); with no URL, records the built-in demo station.",
        epilog=f"The recording state document is {state_file}; 'state' and 'stop' read it from any terminal.",
    )
    commands = parser.add_subparsers(dest="command", metavar="{record,state,stop}")

    record = commands.add_parser(
        "record",
        prog=f"{prog} [record]",
        help="record a station (the default command)",
        description="Record a station into a file. An HLS station goes through the downloader "
        f"{HLSDL}, any other through the module's own download. Ctrl-C stops the recording and keeps "
        "the file. Exit status: 0 when the recording ended well, 1 on an error, 2 on bad input, "
        "128 + the signal number when Ctrl-C (130) or a termination request stopped it.",
    )
    record.add_argument(
        "url", metavar="URL", nargs="?", type=station_url,
        help="the station's stream or playlist, http:// or https:// (default: start the built-in demo "
        f"station on 127.0.0.1 and record {DEMO_SECONDS} seconds of it)",
    )
    record.add_argument(
        "-o", "--output", metavar="PATH", type=Path,
        help=f"file to record into (default: {RECORDINGS}/STATION-DATE-TIME with the stream's suffix)",
    )
    record.add_argument(
        "-t", "--time-limit", metavar="SECONDS", type=seconds,
        help="stop after this many seconds; 0 records until the stream ends or Ctrl-C "
        f"(default: 0, or {DEMO_SECONDS} for the demo station)",
    )
    record.add_argument("--station", metavar="NAME", help="the station's name, kept in the state document")
    record.add_argument(
        "--downloader", metavar="COMMAND", type=downloader_command,
        help=f"run this program in place of {HLSDL} for HLS stations: a path or a command line; a .py "
        f"file runs with this Python. The project's own downloader is {PROJECT_DOWNLOADER.relative_to(ROOT)}",
    )
    record.add_argument(
        "--hls", action="store_true",
        help=f"record the demo station's HLS stream (no URL); uses the project's downloader when {HLSDL} is absent",
    )

    commands.add_parser(
        "state", help="print the recording state document",
        description=f"Print the recording state document, {state_file}, as stored. With no file it "
        "prints the document that the module reads then (stopped).",
    )
    stop = commands.add_parser(
        "stop", help="stop the active recording (also one in another terminal)",
        description="Stop the active recording through the module's stop, by rewriting the state document; "
        "the recording notices it, keeps its file and ends. Exit status 1 when nothing was stopped.",
    )
    stop.add_argument("id", metavar="ID", nargs="?", help="stop only the recording with this identifier")
    return parser, record


def parse_arguments(argv):
    parser, record = make_parser()
    if not argv or argv[0] not in ("record", "state", "stop", "-h", "--help"):
        argv = ["record", *argv]
    args = parser.parse_args(argv)
    if args.command == "record":
        if args.hls and args.url:
            record.error("--hls records the demo station: give no URL with it")
        if args.output is not None and (problem := unwritable(args.output)):
            record.error(problem)
    return parser.prog, args


# The module in the stand-in host.


def load_module():
    try:
        import TunecastQRB.vidarirev as module
    except ImportError as error:
        raise Failure(
            f"the recorder module cannot be loaded from {PLUGIN_ROOT / 'TunecastQRB'} ({error}): "
            "./record and ./run-tests build it"
        )
    return module


def state_file(module):
    return Path(module.RECORDING_STATE_FILE)


def stored_document(module, screen):
    """The state document as stored, or as the module reads a missing file."""
    document = screen.load_state()
    try:
        return state_file(module).read_text().strip()
    except FileNotFoundError:
        return json.dumps(document)


# Commands.


def show_state(module):
    screen = module.QRBTunecastRecord(None)
    print(stored_document(module, screen))
    return EXIT_OK


def stop_recording(module, expected_id):
    screen = module.QRBTunecastRecord(None)
    document = screen.load_state()
    screen.stop(expected_id)
    label = screen["save_path"].text
    if label == module._("Stopped"):
        print(f"stopped the recording {document['download_id']} ({document.get('url')})")
        return EXIT_OK
    print(f"error: {label or 'no active recording to stop'}", file=sys.stderr)
    return EXIT_ERROR


def default_output(url, station, suffix=None):
    name = re.sub(r"[^A-Za-z0-9]+", "-", station or urllib.parse.urlsplit(url).hostname or "").strip("-")
    if suffix is None:
        suffix = Path(urllib.parse.urlsplit(url).path).suffix.lower()
        suffix = ".ts" if suffix in (".m3u8", ".m3u") else suffix if suffix in AUDIO_SUFFIXES else ".stream"
    try:
        RECORDINGS.mkdir(exist_ok=True)
    except OSError as error:
        raise Failure(f"cannot make the directory {RECORDINGS.resolve()}: {error.strerror}")
    return RECORDINGS / f"{name or 'recording'}-{time.strftime('%Y%m%d-%H%M%S')}{suffix}"


def unwritable(path):
    """Why the destination cannot be written, or None: opens it as the recording will, without
    changing a file that exists."""
    existed = path.exists()
    try:
        with open(path, "ab"):
            pass
    except OSError as error:
        return f"cannot write to {path}: {error.strerror}"
    if not existed:
        path.unlink()
    return None


def human_size(count):
    for unit in ("bytes", "KiB", "MiB", "GiB"):
        if count < 1024 or unit == "GiB":
            return f"{int(count)} {unit}" if unit == "bytes" else f"{count:.1f} {unit}"
        count /= 1024


class StatusLine:
    """The recording's status: one line on standard error, redrawn in place on a terminal (module
    log lines go above it, on standard output); otherwise a line for every text the label shows."""

    def __init__(self):
        self.live = sys.stderr.isatty()
        self.lock = threading.Lock()
        self.line = ""

    def draw(self, line):
        with self.lock:
            width = shutil.get_terminal_size().columns - 1
            self.line = line[:width]
            sys.stderr.write("\r\033[K" + self.line)
            sys.stderr.flush()

    def add(self, line):
        with self.lock:
            print(line, file=sys.stderr, flush=True)

    def log(self, *values, **options):
        """Stands in for print in the module, so that its log lines do not break the live line."""
        with self.lock:
            if self.live and self.line:
                sys.stderr.write("\r\033[K")
                sys.stderr.flush()
            print(*values, **options, flush=True)
            if self.live and self.line:
                sys.stderr.write(self.line)
                sys.stderr.flush()

    def close(self):
        with self.lock:
            if self.live and self.line:
                sys.stderr.write("\n")
                sys.stderr.flush()
            self.line = ""


class Interrupts:
    """Ctrl-C and termination requests. Before the recording starts they interrupt at once; while it
    runs the first one is noted, so that the recording can be stopped and finish; a second one
    interrupts the wait."""

    SIGNALS = (signal.SIGINT, signal.SIGTERM)

    def __init__(self):
        self.received = None
        self.recording = False
        self.previous = {}

    def __enter__(self):
        for number in self.SIGNALS:
            self.previous[number] = signal.signal(number, self.handle)
        return self

    def __exit__(self, *exc_info):
        for number, handler in self.previous.items():
            signal.signal(number, handler)

    def handle(self, number, frame):
        first = self.received is None
        self.received = self.received or number
        if not (first and self.recording):
            raise KeyboardInterrupt

    @property
    def exit_status(self):
        return 128 + self.received


class DirectRecording:
    """A recording through the screen's `record`, whose worker runs on the module's own thread."""

    kind = "direct stream"

    def __init__(self, screen, url, path, time_limit, station):
        self.screen, self.url, self.path, self.time_limit, self.station = screen, url, path, time_limit, station
        self.worker = None
        self.hides_to_wait_for = 1
        self.worker_errors = []

    def start(self):
        before = set(threading.enumerate())
        self.hides_to_wait_for += self.hides()
        threading.excepthook = self.catch_worker_error(threading.excepthook)
        station = () if self.station is None else (self.station,)
        self.id = self.screen.record(self.url, str(self.path), self.time_limit, *station)
        if self.id is None:
            raise Failure("another recording started meanwhile: the module refused to start this one")
        self.worker = next(
            (t for t in threading.enumerate() if t not in before and t.name.endswith(WORKER_NAME_END)), None
        )

    def catch_worker_error(self, previous_hook):
        def hook(arguments):
            if arguments.thread is not None and arguments.thread.name.endswith(WORKER_NAME_END):
                self.worker_errors.append(arguments.exc_value)
            else:
                previous_hook(arguments)

        return hook

    def hides(self):
        return self.screen.events.count(("hide",))

    def stop(self):
        self.screen.stop(self.id)
        self.hides_to_wait_for += 1

    def done(self):
        # The worker hides the screen as its last act; a worker that was not found had already ended.
        if self.worker is not None:
            return not self.worker.is_alive()
        return self.hides() >= self.hides_to_wait_for

    def failure(self):
        if self.worker_errors:
            error = self.worker_errors[0]
            return f"the recording thread failed: {type(error).__name__}: {error}"
        return None


class HlsRecording:
    """A recording through the screen's `download_hls_stream`, which blocks: it runs on a thread of
    its own so that this one can show the status and take Ctrl-C."""

    kind = "HLS"

    def __init__(self, screen, url, path, time_limit):
        self.screen, self.url, self.path, self.time_limit = screen, url, path, time_limit
        self.id = str(uuid.uuid4())
        self.result = None
        self.error = None
        self.thread = threading.Thread(target=self.run, name="HLS recording", daemon=True)

    def start(self):
        self.thread.start()

    def run(self):
        # The downloader inherits this thread's signal mask: a Ctrl-C at the terminal, which goes to
        # the whole process group, then reaches only this program, which stops the recording.
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
        try:
            self.result = self.screen.download_hls_stream(self.url, str(self.path), self.id, self.time_limit)
        except BaseException as error:
            self.error = error

    def stop(self):
        self.screen.stop(self.id)

    def done(self):
        return not self.thread.is_alive()

    def failure(self):
        if self.error is not None:
            return f"{type(self.error).__name__}: {self.error}"
        if self.result is False:
            downloader = PROJECT_DOWNLOADER.relative_to(ROOT)
            return f"hlsdl not found: {HLSDL} is not installed (--downloader {downloader} records without it)"
        return None


def watch(recording, status, interrupts, time_limit):
    """Shows the recording's status until it has ended; stops it on the first interrupt."""
    screen = recording.screen
    start = time.monotonic()
    sizes = deque()
    texts_shown = 0
    stopping = False
    while True:
        finished = recording.done()
        if interrupts.received and not stopping:
            stopping = True
            status.log(f"stopping the recording {recording.id} ...")
            recording.stop()
        now = time.monotonic()
        size = recording.path.stat().st_size if recording.path.exists() else 0
        sizes.append((now, size))
        while now - sizes[0][0] > RATE_WINDOW_SECONDS:
            sizes.popleft()
        span = sizes[-1][0] - sizes[0][0]
        rate = (sizes[-1][1] - sizes[0][1]) / span if span > 0 else 0
        fields = [human_size(size).rjust(10), f"{human_size(rate)}/s".rjust(12)]
        if time_limit:
            done = min(1.0, (now - start) / time_limit)
            filled = round(done * BAR_WIDTH)
            fields.append(f"[{'#' * filled}{'-' * (BAR_WIDTH - filled)}] {done:4.0%} of {time_limit} s")
        texts = screen.texts()
        if status.live:
            status.draw(f"[{texts[-1] if texts else ''}] " + " | ".join(fields))
        else:
            for text in texts[texts_shown:]:
                status.add(f"[{text}] " + " | ".join(fields))
            texts_shown = len(texts)
        if finished:
            return
        time.sleep(POLL_SECONDS)


def record(module, prog, args, interrupts):
    status = StatusLine()
    module.print = status.log
    screen = module.QRBTunecastRecord(None)
    if screen.is_downloading():
        document = screen.load_state()
        raise Failure(
            f"a recording is in progress ({document.get('url')}, id {document.get('download_id')}): "
            f"'{prog} stop' ends it"
        )
    url, name, time_limit, downloader, suffix = args.url, args.station, args.time_limit, args.downloader, None
    with contextlib.ExitStack() as cleanup:
        if url is None:
            import demo_station

            station = cleanup.enter_context(demo_station.DemoStation())
            url = station.hls_url if args.hls else station.url
            name, suffix = name or DEMO_STATION_NAME, ".wav"
            time_limit = DEMO_SECONDS if time_limit is None else time_limit
            if args.hls and downloader is None and not os.path.exists(HLSDL):
                downloader = [sys.executable, str(PROJECT_DOWNLOADER)]
            print(f"demo station on the air: {url}", flush=True)
        time_limit = time_limit or 0
        path = args.output or default_output(url, name, suffix)
        if problem := unwritable(path):
            raise Failure(problem)

        if module.is_hls_stream(url):
            recording = HlsRecording(screen, url, path, time_limit)
            if downloader is not None:
                from hlsdl_redirect import redirect

                cleanup.callback(redirect(module, downloader))
                status.log(f"{HLSDL} runs as: {shlex.join(downloader)}")
        else:
            recording = DirectRecording(screen, url, path, time_limit, name)
        cleanup.callback(status.close)
        interrupts.recording = True
        recording.start()
        limit = f"{time_limit} s" if time_limit else "no time limit"
        status.log(f"recording {url} ({recording.kind}) to {path}, {limit}, id {recording.id}; Ctrl-C stops it")
        watch(recording, status, interrupts, time_limit)
    return finish(module, screen, recording, interrupts)


def finish(module, screen, recording, interrupts):
    """Prints what the recording left: label, state document, file; returns the exit status."""
    label = screen["save_path"].text
    document_text = stored_document(module, screen)
    print(f"label: {label}")
    print(f"state document ({state_file(module)}): {document_text}")
    if recording.path.exists():
        size = recording.path.stat().st_size
        print(f"file: {recording.path} ({size} bytes, {human_size(size)})")
    else:
        print(f"file: {recording.path} was not written")

    failure = recording.failure()
    if failure is None and label in (module._("Error"), module._("hlsdl not found")):
        document = json.loads(document_text)
        failure = document["error_message"] if document.get("state") == "error" else label
    if failure is not None:
        print(f"error: {failure}", file=sys.stderr)
    if interrupts.received:
        return interrupts.exit_status
    return EXIT_ERROR if failure is not None else EXIT_OK


def main(argv=None):
    prog, args = parse_arguments(sys.argv[1:] if argv is None else argv)
    interrupts = Interrupts()
    try:
        with interrupts:
            module = load_module()
            if args.command == "state":
                return show_state(module)
            if args.command == "stop":
                return stop_recording(module, args.id)
            return record(module, prog, args, interrupts)
    except Failure as error:
        print(f"error: {error}", file=sys.stderr)
        return EXIT_ERROR
    except KeyboardInterrupt:
        waited = "not waiting for the recording to finish" if interrupts.recording else "nothing was recorded"
        print(f"interrupted: {waited}", file=sys.stderr)
        return interrupts.exit_status
    except Exception as error:
        print(f"error: {type(error).__name__}: {error}", file=sys.stderr)
        return EXIT_ERROR


if __name__ == "__main__":
    sys.exit(main())
