"""A recording through the module: where it goes, the module's two recording paths run so that the
main thread stays free for the status line and Ctrl-C, the watch over it until it has ended, and
what the file holds at its end."""
import math
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import threading
import time
import uuid
from collections import deque
from pathlib import Path

from . import Failure, failures
from .display import human_duration, human_size

POLL_SECONDS = 0.2
STOPPING_POLL_SECONDS = 0.02
RATE_WINDOW_SECONDS = 2.0
BAR_WIDTH = 20
COPY_BYTES = 65536
WORKER_NAME_END = "(_download_stream)"  # threading names a thread after its target
TIME_LIMIT_GRACE = 2  # seconds past the time limit after which this program stops the recording itself
FULL_DISK_BYTES = 64 * 1024  # free bytes below which a file system counts as full
DOWNLOADER_DEFAULT_OUTPUT = "000_hls_output.ts"  # where /usr/bin/hlsdl writes when it does not take -o
FFPROBE_SECONDS = 60


def signature(status):
    return status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns


class FileDestination:
    broken = False  # a file has no reader that could go away

    def __init__(self, path):
        self.path = path
        self.module_path = str(path)
        self.name = str(path)
        try:
            self.before = os.stat(path)
        except OSError:
            self.before = None

    def size(self):
        return self.path.stat().st_size if self.path.is_file() else 0

    def exists(self):
        return self.path.exists()

    def written(self):
        """Whether the recording wrote to the file: it is there, holds something, and is not the
        file that was there before. What is no regular file (a device) tells nothing, and counts."""
        try:
            status = os.stat(self.path)
        except OSError:
            return False
        if not stat.S_ISREG(status.st_mode):
            return True
        return status.st_size > 0 and (self.before is None or signature(status) != signature(self.before))

    def discard(self):
        """Removes an empty file that the recording made."""
        if self.before is None and self.path.is_file() and not self.path.stat().st_size:
            self.path.unlink()

    def disk_full(self):
        """Whether the file system that holds the file is full, or next to it."""
        try:
            stats = os.statvfs(self.path.parent)
        except OSError:
            return False
        blocks = stats.f_bfree if os.geteuid() == 0 else stats.f_bavail
        return blocks * stats.f_frsize < FULL_DISK_BYTES

    def stray_output(self, since):
        """A file that the downloader wrote under its own default name, in its working directory
        (this program's, or the destination's), since the time.time() value `since`; or None."""
        for directory in dict.fromkeys([Path.cwd(), self.path.parent.resolve()]):
            found = directory / DOWNLOADER_DEFAULT_OUTPUT
            try:
                if found.stat().st_mtime >= since and found.resolve() != self.path.resolve():
                    return found
            except OSError:
                continue
        return None

    def audio_seconds(self):
        """The seconds of audio in the file as ffprobe reads them; None without ffprobe, or where
        it cannot read them."""
        ffprobe = shutil.which("ffprobe")
        if ffprobe is None:
            return None
        try:
            result = subprocess.run([ffprobe, "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                                     f"file:{self.path}"], stdin=subprocess.DEVNULL, capture_output=True,
                                    text=True, timeout=FFPROBE_SECONDS)
            seconds = float(result.stdout.strip())
        except (OSError, subprocess.TimeoutExpired, ValueError):
            return None
        return seconds if math.isfinite(seconds) and seconds >= 0 else None

    def close(self, wait):
        pass


class StandardOutput:
    """The recording's bytes on standard output. The module records into a named pipe in a private
    directory, and a thread copies what comes out of it to standard output. When the reader of
    standard output goes away (the player was closed), `broken` is set and the pipe is still
    drained, so that the module never blocks on it."""

    name = "standard output"

    def __init__(self):
        self.directory = tempfile.mkdtemp(prefix="tunecast-")
        self.module_path = os.path.join(self.directory, "recording")
        os.mkfifo(self.module_path, 0o600)
        self.reader = os.open(self.module_path, os.O_RDONLY | os.O_NONBLOCK)
        # A writer of our own keeps the pipe from reading as ended before the module opens it.
        self.keeper = os.open(self.module_path, os.O_WRONLY)
        os.set_blocking(self.reader, True)
        self.copied = 0
        self.broken = False
        self.thread = threading.Thread(target=self.copy, name="standard output", daemon=True)
        self.thread.start()

    def copy(self):
        while data := os.read(self.reader, COPY_BYTES):
            view = memoryview(data)
            while view and not self.broken:
                try:
                    view = view[os.write(1, view):]
                except BrokenPipeError:
                    self.broken = True
            self.copied += len(data) - len(view)

    def size(self):
        return self.copied

    def exists(self):
        return True

    def written(self):
        return self.copied > 0

    def discard(self):
        pass

    def audio_seconds(self):
        return None

    def close(self, wait):
        """Lets the copy end once the module's end of the pipe is closed, waiting up to `wait`
        seconds for it; a module that still holds the pipe open is left to it."""
        os.close(self.keeper)
        self.thread.join(wait)
        if not self.thread.is_alive():
            os.close(self.reader)
        shutil.rmtree(self.directory, ignore_errors=True)


class DirectRecording:
    """A recording through the screen's `record`, whose worker runs on the module's own thread.
    Once stopped, a worker that does not end at once is waiting for a station that sends nothing
    (it has not answered yet, or has fallen silent): the program leaves it behind."""

    kind = "direct stream"
    stop_grace = 0.3
    quiet_reason = "the station sends nothing"

    def __init__(self, module, screen, url, destination, time_limit, station, timeout):
        self.module, self.screen, self.url, self.destination = module, screen, url, destination
        self.time_limit, self.station, self.timeout = time_limit, station, timeout
        self.worker = None
        self.hides_to_wait_for = 1
        self.worker_errors = []

    def start(self):
        before = set(threading.enumerate())
        self.hides_to_wait_for += self.hides()
        threading.excepthook = self.catch_worker_error(threading.excepthook)
        station = () if self.station is None else (self.station,)
        self.id = self.screen.record(self.url, self.destination.module_path, self.time_limit, *station)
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

    def failure(self, document):
        if self.worker_errors:
            error = self.worker_errors[0]
            return f"the recording thread failed: {type(error).__name__}: {error}"
        if self.screen["save_path"].text != self.module._("Error"):
            return None
        connection_lost = self.module._("Connection to server lost.")
        return failures.recording_failure(document.get("error_message") or "", self.url, self.timeout,
                                          connection_lost)


class HlsRecording:
    """A recording through the screen's `download_hls_stream`, which blocks: it runs on a thread of
    its own. Once stopped, the module ends the downloader (forcibly after a few seconds)."""

    kind = "HLS"
    stop_grace = 5.0
    quiet_reason = "the station's playlist does not advance"

    def __init__(self, module, screen, url, destination, time_limit):
        self.module, self.screen, self.url, self.destination = module, screen, url, destination
        self.time_limit = time_limit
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
            self.result = self.screen.download_hls_stream(
                self.url, self.destination.module_path, self.id, self.time_limit)
        except BaseException as error:  # noqa: BLE001 - handed to the thread that waits for the recording
            self.error = error

    def stop(self):
        self.screen.stop(self.id)

    def done(self):
        return not self.thread.is_alive()

    def failure(self, document):
        if self.error is not None:
            return f"{type(self.error).__name__}: {self.error}"
        if self.result is False:
            return "the downloader /usr/bin/hlsdl is not installed (--downloader names another)"
        if self.screen["save_path"].text != self.module._("Error"):
            return None
        return failures.downloader_failure(document.get("error_message") or "", self.url)


class Watched:
    """How the watch ended: who stopped the recording, if this program did (an interrupt, a reader
    that went away, or the time limit that the recording `overran`), whether the recording was
    left running, its worker still waiting on the station, the seconds it ran, and the seconds
    since its file last grew."""

    def __init__(self, stopped_by, left_running, seconds, overran, quiet):
        self.stopped_by, self.left_running, self.seconds = stopped_by, left_running, seconds
        self.overran, self.quiet = overran, quiet


def status_fields(size, rate, elapsed, time_limit):
    fields = [human_size(size).rjust(10), f"{human_size(rate)}/s".rjust(12)]
    if time_limit:
        done = min(1.0, elapsed / time_limit)
        filled = round(done * BAR_WIDTH)
        fields.append(f"[{'#' * filled}{'-' * (BAR_WIDTH - filled)}] {done:4.0%} of {time_limit} s")
    return fields


def watch(recording, display, interrupts, time_limit, quiet_seconds):
    """Shows the recording's status until it has ended, and says so when its file has not grown
    for `quiet_seconds`. The first interrupt, a reader of standard output that went away, or the
    time limit passed by TIME_LIMIT_GRACE seconds (a station that stalls or drips, which the
    module waits for) stops it; a recording that has not ended `stop_grace` seconds later is left
    running."""
    screen, destination = recording.screen, recording.destination
    start = time.monotonic()
    sizes = deque()
    texts_shown = 0
    stopped_by = None
    stop_time = None
    overran = False
    largest, grown = 0, start
    quiet_told = False
    while True:
        finished = recording.done()
        now = time.monotonic()
        overdue = bool(time_limit) and now - start >= time_limit + TIME_LIMIT_GRACE
        if stop_time is None and (interrupts.received or destination.broken or (overdue and not finished)):
            if interrupts.received:
                stopped_by = interrupts.name
            elif destination.broken:
                stopped_by = "the reader of standard output going away"
            else:
                stopped_by, overran = "the time limit", True
            display.log(f"stopping the recording {recording.id} ...")
            recording.stop()
            stop_time = now
        size = destination.size()
        if size > largest:
            largest, grown, quiet_told = size, now, False
        sizes.append((now, size))
        while now - sizes[0][0] > RATE_WINDOW_SECONDS:
            sizes.popleft()
        span = sizes[-1][0] - sizes[0][0]
        rate = (sizes[-1][1] - sizes[0][1]) / span if span > 0 else 0
        fields = status_fields(size, rate, now - start, time_limit)
        quiet = now - grown >= quiet_seconds and not finished
        if quiet:
            fields.append(f"nothing new for {human_duration(now - grown)}: {recording.quiet_reason}")
        texts = screen.texts()
        if display.live:
            display.draw(f"[{texts[-1] if texts else ''}] " + " | ".join([*fields, destination.name]))
        else:
            for text in texts[texts_shown:]:
                display.add(f"[{text}] " + " | ".join(fields))
            texts_shown = len(texts)
            if quiet and not quiet_told:
                display.add(f"[{texts[-1] if texts else ''}] " + " | ".join(fields))
                quiet_told = True
        if finished or (stop_time is not None and now - stop_time > recording.stop_grace):
            return Watched(stopped_by, not finished, now - start, overran, now - grown)
        if stop_time is None:
            interrupts.wake.wait(POLL_SECONDS)
        else:
            time.sleep(STOPPING_POLL_SECONDS)
