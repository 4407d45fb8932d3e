"""A recording through the module, as a person leaves it running: attempts of one of the module's
two recording paths, one after the other, into the one destination. A connection that closes,
resets or falls silent is made again, at once and then less and less often, until the time limit,
or without one until the retry window after the last data has passed; each break is a gap, told
as it happens and in the summary. The attempts run on a thread of their own; the main thread
watches them, and stays free for the status line and Ctrl-C.

The module opens its destination anew for every recording; `destinations` carries each attempt's
bytes into the one file.
"""
import builtins
import signal
import threading
import time
import uuid
from collections import deque
from dataclasses import dataclass
from typing import Protocol

from . import HLSDL, Failure, failures
from .destinations import DiskFull, PartFiles, Pipe
from .display import clock, human_duration, human_size

POLL_SECONDS = 0.2
STOPPING_POLL_SECONDS = 0.02
RATE_WINDOW_SECONDS = 2.0
BAR_WIDTH = 20
WORKER_NAME_END = "(_download_stream)"  # threading names a thread after its target
TIME_LIMIT_GRACE = 2  # seconds past the time limit after which this program stops the recording itself
STOP_GRACE_SECONDS = 0.3  # a direct attempt still running this long after its stop has its connection ended
END_WAIT_SECONDS = 5  # how long the end of an attempt, or of the copying, is waited for
RETRY_DELAYS = (0, 1, 2, 4, 8, 16, 30)  # seconds before each new attempt after a gap; the last repeats
CALM_SECONDS = 30  # an attempt that recorded this long starts the delays again from the first
HLS_SILENT_SEGMENTS = 3  # target durations without new data after which an HLS attempt is given up
# Where the module's download of a stream ended, as the stand-in for its `requests` saw it.
ENDINGS = {"closed": "the station closed the connection", "reset": "the connection was reset",
           "timeout": "no data for {timeout:g} s"}
# Failures after which a station that has sent data is tried again.
PASSING_KINDS = {"status", "refused", "name", "no answer", "reset", "closed"}


@dataclass(frozen=True)
class Outcome:
    """How an attempt, or the whole recording, ended: "ended" (at the time limit or at the stream's
    own end), "stopped" (`text` says by whom; empty for the state document), "gap" (the connection
    was lost, `text` says why, and `sentence` is the line for a recording that does not try again),
    or "failed" (`text` is the line). `own`: a failure that no attempt's document tells (the
    destination's, or the station that did not come back), which the last document is to say."""

    kind: str
    text: str = ""
    sentence: str = ""
    full_disk: bool = False
    own: bool = False

    @classmethod
    def destination_failed(cls, failure):
        return cls("failed", str(failure), full_disk=isinstance(failure, DiskFull), own=True)


@dataclass
class Gap:
    """A time without data, in seconds into the recording: from `start` (the last data) to `end`
    (data again; None while it lasts), why the connection was lost, and why the last try to make it
    again failed (None before one failed)."""

    start: float
    reason: str
    end: float | None = None
    last_try: str | None = None

    def line(self, number, ended_at):
        length = human_duration((self.end if self.end is not None else ended_at) - self.start)
        until = "" if self.end is not None else ", until the end"
        return f"gap {number}: at {clock(self.start)}, for {length}{until}: {self.reason}"


class Attempt(Protocol):
    """One recording by the module, into the recording's destination."""

    started: float  # time.monotonic()
    running: bool  # run() has begun and not returned
    stopped: Outcome | None  # the outcome that stop() gave it, or a stop made elsewhere that it saw

    def run(self) -> None:
        """Records until the attempt has ended; on the recording's thread."""

    def stop(self, outcome: Outcome) -> None:
        """Ends the attempt, from any thread; `outcome` becomes its outcome."""

    def check(self) -> None:
        """Called by the watch while the attempt runs: makes a stop take effect that the module
        has not noticed, or wrote its state over."""

    def answered(self) -> bool:
        """Whether the station answered: its header came (a direct stream), or the downloader read
        the playlist and opened its file."""

    def last_data(self) -> float | None:
        """time.monotonic() of its last bytes; None before any."""

    def outcome(self, received_before: bool) -> Outcome:
        """How it ended, once run() has returned; `received_before` says whether an earlier attempt
        of the recording had data."""


class RecordingPath(Protocol):
    """One of the module's two recording paths, made into attempts."""

    kind: str  # as the person is told
    id: str  # the recording's id while no attempt has one of its own
    failure: Failure | None  # the destination's, once it failed

    def attempt(self, seconds_left: float) -> Attempt:
        """A new attempt; `seconds_left` is its time limit (0: none)."""

    def silence(self, attempt: Attempt) -> tuple[float, str, str]:
        """(seconds without data after which the attempt is a gap, the gap's reason, the line for a
        recording that does not try again)."""

    def close(self, wait: float) -> None:
        """Lets the copying end, `wait` seconds at most."""


class Document:
    """The recording state document as the recording keeps it between attempts: while it waits to
    connect again it says "initializing" under the recording's id, so that `stop` (from any
    terminal) ends the wait, and `record` may start the next attempt. `named(id)` is told each id
    that the document carries."""

    def __init__(self, screen, url, station, named):
        self.screen, self.url, self.station, self.named = screen, url, station, named

    def waiting(self, download_id):
        self.named(download_id)
        self.screen.save_state({"state": "initializing", "download_id": download_id, "url": self.url,
                                "filename": self.station, "error_message": None})

    def still_waiting(self, download_id):
        document = self.screen.load_state()
        return document.get("state") == "initializing" and document.get("download_id") == download_id

    def error_message(self):
        try:
            document = self.screen.load_state()
        except Exception:  # noqa: BLE001 - a failure text is then all that is missing
            return ""
        return document.get("error_message") or "" if isinstance(document, dict) else ""

    def close(self, download_id, outcome):
        """The last document: where the recording ended while it waited, stopped, or an error that
        says why it failed; an error too for a failure of its own after an attempt, and stopped
        where it was stopped as an attempt failed."""
        failed = outcome.kind == "failed"
        try:
            state = self.screen.load_state().get("state")
            # An attempt's error stays where it failed the recording; a stop that came as it failed wins.
            if failed:
                mended = state in ("stopped", "error") and outcome.own
            else:
                mended = state == "error" and outcome.kind == "stopped"
            if self.still_waiting(download_id) or mended:
                self.screen.save_state({"state": "error" if failed else "stopped", "download_id": None,
                                        "url": None, "filename": None,
                                        "error_message": outcome.text if failed else None})
        except (OSError, ValueError, AttributeError):
            pass  # the document could not be read or written: what the person is told says the rest


def told_by_module(path):
    """The outcome of an attempt whose destination failed, or that the module's label tells: a stop
    through the state document, or an end; None where the module failed."""
    if path.failure is not None:
        return Outcome.destination_failed(path.failure)
    label, translated = path.screen["save_path"].text, path.module._
    if label == translated("Stopped"):
        return Outcome("stopped")
    return Outcome("ended") if label != translated("Error") else None


class DirectAttempt:
    """A recording through the screen's `record`, on the module's own worker thread, into the
    path's pipe. A stop is the module's; a worker that has not ended STOP_GRACE_SECONDS later
    (waiting for a station that sends nothing, or its header a byte at a time) has its connection
    ended."""

    def __init__(self, path, seconds_left):
        self.path, self.seconds_left = path, seconds_left
        self.started = time.monotonic()
        self.running = False
        self.id = None
        self.connection = path.requests.expect()
        self.stopped = None
        self._stop_time = None
        self._stopped_elsewhere = None  # time.monotonic() when the document was first seen to be another's
        self._lock = threading.Lock()

    def run(self):
        path = self.path
        before = set(threading.enumerate())
        self.running = True
        try:
            self.id = path.screen.record(path.url, path.pipe.path, self.seconds_left, *path.station)
            if self.id is None:
                return
            path.named(self.id)
            worker = next((t for t in threading.enumerate() if t not in before and t.name.endswith(WORKER_NAME_END)),
                          None)
            with self._lock:
                if self.stopped is not None:
                    path.screen.stop(self.id)
            while worker is not None and worker.is_alive():
                worker.join(STOPPING_POLL_SECONDS if self._stop_time else POLL_SECONDS)
                if self._stop_time is not None and time.monotonic() - self._stop_time > STOP_GRACE_SECONDS:
                    self.connection.watch.end()
        finally:
            self.running = False

    def stop(self, outcome):
        with self._lock:
            if self.stopped is not None:
                return
            self.stopped, self._stop_time = outcome, time.monotonic()
            if self.id is not None and self.running:
                self.path.screen.stop(self.id)

    def check(self):
        # A stop from another process rewrites the document, which the worker reads only as data
        # comes: one that still runs STOP_GRACE_SECONDS after its document became another's waits
        # on a silent station, and is stopped here.
        if self.id is None or not self.running or self.stopped is not None:
            return
        try:
            ours = self.path.screen.load_state().get("download_id") == self.id
        except (OSError, ValueError, AttributeError):
            return
        now = time.monotonic()
        self._stopped_elsewhere = None if ours else self._stopped_elsewhere or now
        if self._stopped_elsewhere is not None and now - self._stopped_elsewhere > STOP_GRACE_SECONDS:
            with self._lock:
                self.stopped, self._stop_time = Outcome("stopped"), now
            self.connection.watch.end()

    def answered(self):
        # What the HTTP package made of a header that a stop cut short is no answer.
        answered_at = self.connection.answered_at
        return answered_at is not None and (self._stop_time is None or answered_at < self._stop_time)

    def last_data(self):
        answer = self.connection.answer
        return None if answer is None else answer.last_data

    def outcome(self, received_before):
        path, module = self.path, self.path.module
        if self.id is None:
            return Outcome("failed", "another recording started meanwhile: the module refused to start this one")
        if self.stopped is not None:
            return self.stopped
        if path.worker_errors:
            error = path.worker_errors.pop()
            return Outcome("failed", f"the recording thread failed: {type(error).__name__}: {error}")
        answer = self.connection.answer
        if answer is not None and answer.refused:
            return Outcome("failed", answer.refused)
        if (told := told_by_module(path)) is not None:
            return told
        text = path.document.error_message()
        sentence = failures.recording_failure(text, path.url, path.timeout, module._("Connection to server lost."))
        ending = None if answer is None else answer.ending
        if ending in ENDINGS:
            return Outcome("gap", ENDINGS[ending].format(timeout=path.timeout), sentence)
        found = failures.what_failed(self.connection.error or text, path.url, path.timeout)
        if found is not None and (found.kind == "no answer" or (received_before and found.kind in PASSING_KINDS)):
            return Outcome("gap", found.what, sentence)
        return Outcome("failed", sentence)


class DirectPath:
    """The module's download of a direct stream, attempt after attempt into one pipe. Exceptions
    that escape the module's worker thread are kept in `worker_errors`."""

    kind = "direct stream"

    def __init__(self, module, screen, station_requests, url, destination, station, timeout, document):
        self.module, self.screen, self.requests, self.url = module, screen, station_requests, url
        self.station = () if station is None else (station,)
        self.timeout, self.document, self.named = timeout, document, document.named
        self.id = str(uuid.uuid4())
        self.pipe = Pipe(destination)
        self.worker_errors = []

    @property
    def failure(self):
        return self.pipe.failure

    def catch_worker_errors(self, previous_hook):
        """The excepthook that keeps the worker's exceptions, and hands others to `previous_hook`."""

        def hook(arguments):
            if arguments.thread is not None and arguments.thread.name.endswith(WORKER_NAME_END):
                self.worker_errors.append(arguments.exc_value)
            else:
                previous_hook(arguments)

        return hook

    def open(self, file, mode="r", *args, **options):
        """Stands in for the module's `open`: the pipe is opened unbuffered, so that each chunk that
        the module writes reaches the destination at once, however small (a slow station's)."""
        if file == self.pipe.path:
            return builtins.open(file, mode, buffering=0)
        return builtins.open(file, mode, *args, **options)

    def attempt(self, seconds_left):
        return DirectAttempt(self, seconds_left)

    def silence(self, attempt):
        # The module's read time-out ends a silent body; this also ends a header that never ends.
        seconds = self.timeout + 1
        return (seconds, ENDINGS["timeout"].format(timeout=self.timeout),
                failures.no_answer(failures.where("", self.url), self.timeout))

    def close(self, wait):
        self.pipe.close(wait)


class HlsAttempt:
    """A recording through the screen's `download_hls_stream`, which blocks, into a part file of
    its own. Once stopped, the module ends the downloader (forcibly after a few seconds)."""

    def __init__(self, path, seconds_left):
        self.path, self.seconds_left = path, seconds_left
        self.started = time.monotonic()
        self.running = False
        self.result = None
        self.error = None
        self.stopped = None

    def run(self):
        path = self.path
        part = path.parts.begin()
        path.named(path.id)
        self.running = True
        try:
            self.result = path.screen.download_hls_stream(path.url, part, path.id, self.seconds_left)
        except Exception as error:  # noqa: BLE001 - told as the attempt's outcome
            self.error = error
        finally:
            self.running = False
            path.parts.end()

    def stop(self, outcome):
        if self.stopped is None:
            self.stopped = outcome
            if self.running:
                self.path.screen.stop(self.path.id)

    def check(self):
        # The module writes its "started" document once the downloader runs: a stop that came
        # before it is made again.
        if self.stopped is not None:
            try:
                document = self.path.screen.load_state()
            except (OSError, ValueError):
                return
            if document.get("state") == "started" and document.get("download_id") == self.path.id:
                self.path.screen.stop(self.path.id)

    def answered(self):
        return self.path.parts.opened

    def last_data(self):
        return self.path.parts.last_data

    def outcome(self, received_before):
        path = self.path
        if self.stopped is not None:
            return self.stopped
        if self.error is not None:
            return Outcome("failed", f"{type(self.error).__name__}: {self.error}")
        if self.result is False:
            return Outcome("failed", f"the downloader {HLSDL} is not installed (--downloader names another)")
        if (told := told_by_module(path)) is not None:
            return told
        text = path.document.error_message()
        sentence = failures.downloader_failure(text, path.url)
        found = failures.downloader_failed(text, path.url)
        if found is not None and (found.kind in ("no answer", "reset", "closed")
                                  or (received_before and found.kind in PASSING_KINDS)):
            return Outcome("gap", f"the downloader failed: {found.what}", sentence)
        return Outcome("failed", sentence)


class HlsPath:
    """The module's supervision of the HLS downloader, attempt after attempt, each into a part file
    that is copied into the destination. Every attempt carries the same id."""

    kind = "HLS"

    def __init__(self, module, screen, url, destination, target_duration, timeout, document):
        self.module, self.screen, self.url, self.destination = module, screen, url, destination
        self.target_duration, self.timeout = target_duration, timeout
        self.document, self.named = document, document.named
        self.id = str(uuid.uuid4())
        self.parts = PartFiles(destination, destination.path.parent, destination.path.suffix)

    @property
    def failure(self):
        # The downloader of /usr/bin/hlsdl writes on when its writes fail: a full file system ends the
        # recording, and what the part holds is still copied (its room is freed as it goes).
        if self.parts.failure is None and (self.parts.held or self.destination.disk_full()):
            return DiskFull()
        return self.parts.failure

    def attempt(self, seconds_left):
        return HlsAttempt(self, seconds_left)

    def silence(self, attempt):
        seconds = max(self.timeout, HLS_SILENT_SEGMENTS * self.target_duration)
        if attempt.last_data() is None:
            reason = f"the station did not answer for {human_duration(seconds)}"
        else:
            reason = f"the station's playlist did not advance for {human_duration(seconds)}"
        return seconds, reason, reason

    def close(self, wait):
        self.parts.close()


class Recording:
    """Attempts of one recording path, one after the other, until one ends the recording: it
    reaches the time limit or the stream's own end, it is stopped, or it fails in a way that no new
    attempt mends; a lost connection is a gap, after which a new attempt is made, or, with
    `retry_window` None, the end. `poll()`, called by the watch, ends an attempt that has been
    silent too long, or that passed the time limit."""

    def __init__(self, path, time_limit, retry_window):
        self.path, self.time_limit, self.retry_window = path, time_limit, retry_window
        self.gaps = []
        self.attempt = None
        self.waiting_until = None  # time.monotonic() of the next attempt, while waiting for it
        self.outcome = None
        self.stopped_by = None
        self.overran = False
        self.started = self.ended = None
        self.last_data = None
        self.answered = False
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._run, name="recording", daemon=True)

    @property
    def kind(self):
        return self.path.kind

    def start(self):
        self.started = time.monotonic()
        self._thread.start()

    def done(self):
        return self.outcome is not None

    def seconds(self):
        return (self.ended or time.monotonic()) - self.started

    def stop(self, by, overran=False):
        with self._lock:
            if self.stopped_by is None:
                self.stopped_by, self.overran = by, overran
            self._stop.set()
            attempt = self.attempt
        if attempt is not None:
            attempt.stop(Outcome("ended") if overran else Outcome("stopped", by))

    def stop_label(self):
        """The module's label for a stop, once the recording is being stopped (not at its time limit);
        else None."""
        attempt = self.attempt
        stopped = attempt is not None and attempt.stopped is not None and attempt.stopped.kind == "stopped"
        return self.path.module._("Stopped") if stopped or (self.stopped_by is not None and not self.overran) else None

    def open_gap(self):
        return self.gaps[-1] if self.gaps and self.gaps[-1].end is None else None

    def poll(self):
        """Called by the watch: notes the attempt's data, closing an open gap, and ends an attempt
        that passed the time limit, or that has been silent too long (a gap), or whose destination
        failed."""
        attempt = self.attempt
        if attempt is None or not attempt.running or self.done():
            return
        self._note_data(attempt)
        now = time.monotonic()
        if self.time_limit and now - self.started >= self.time_limit + TIME_LIMIT_GRACE:
            self.stop("the time limit", overran=True)
        elif self.path.failure is not None:
            attempt.stop(Outcome.destination_failed(self.path.failure))
        else:
            seconds, reason, sentence = self.path.silence(attempt)
            if now - max(attempt.started, attempt.last_data() or 0) >= seconds:
                attempt.stop(Outcome("gap", reason, sentence))
        attempt.check()

    def _note_data(self, attempt):
        self.answered = self.answered or attempt.answered()
        last = attempt.last_data()
        if last is None or last <= attempt.started:
            return
        with self._lock:
            gap = self.open_gap()
            if gap is not None and last - self.started > gap.start:
                gap.end = last - self.started
            self.last_data = max(self.last_data or last, last)

    def _run(self):
        # The downloader inherits this thread's signal mask: a Ctrl-C at the terminal, which goes to
        # the whole process group, then reaches only this program, which stops the recording.
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
        outcome = None
        try:
            outcome = self._attempts()
        except Exception as error:  # noqa: BLE001 - told as the recording's outcome
            outcome = Outcome("failed", f"{type(error).__name__}: {error}")
        finally:
            outcome = outcome or Outcome("failed", "the recording ended without an outcome")
            self.path.document.close(self.path.id, outcome)
            self.ended = time.monotonic()
            self.outcome = outcome

    def _attempts(self):
        delays = 0
        while True:
            seconds_left = self.time_limit - (time.monotonic() - self.started) if self.time_limit else 0
            if self.time_limit and seconds_left <= 0:
                return self._at_the_limit()
            attempt = self.path.attempt(seconds_left)
            with self._lock:
                if self._stop.is_set():
                    return self._stopped()
                self.attempt = attempt
            attempt.run()
            self._note_data(attempt)
            outcome = attempt.outcome(self.last_data is not None)
            if outcome.kind == "ended" and self.time_limit:
                return self._at_the_limit()
            if outcome.kind != "gap":
                return outcome
            if self.retry_window is None:
                return Outcome("failed", outcome.sentence)
            self._gap(attempt, outcome.text)
            recorded = (attempt.last_data() or attempt.started) - attempt.started
            delays = 0 if recorded >= CALM_SECONDS else delays
            waited = self._wait(RETRY_DELAYS[min(delays, len(RETRY_DELAYS) - 1)])
            delays += 1
            if waited is not None:
                return waited

    def _stopped(self):
        if not self.overran:
            return Outcome("stopped", self.stopped_by)
        return self._at_the_limit()

    def _at_the_limit(self):
        return self._given_up() if self.open_gap() else Outcome("ended")

    def _gap(self, attempt, reason):
        with self._lock:
            gap = self.open_gap()
            if gap is None:
                start = (attempt.last_data() or time.monotonic()) - self.started
                self.gaps.append(Gap(max(0.0, start), reason))
            else:
                gap.last_try = reason

    def _wait(self, delay):
        """Waits `delay` seconds before the next attempt, or until the end of the retry window,
        with the document saying so; the Outcome that ends the recording instead (a stop, the time
        limit, the retry window), or None."""
        document, download_id = self.path.document, self.path.id
        now, give_up_at = time.monotonic(), self._give_up_at()
        if now >= give_up_at:
            return self._given_up()
        until = min(now + delay, give_up_at)  # the last try is at the end of the window
        document.waiting(download_id)
        self.waiting_until = until
        try:
            while (left := until - time.monotonic()) > 0:
                if self._stop.wait(min(left, POLL_SECONDS)):
                    return self._stopped()
                if not document.still_waiting(download_id):
                    return Outcome("stopped")
        except (OSError, ValueError) as error:
            return Outcome("failed", f"the state document cannot be read while waiting to connect again: {error}")
        finally:
            self.waiting_until = None
        return None

    def _give_up_at(self):
        if self.time_limit:
            return self.started + self.time_limit
        return (self.last_data or self.started) + self.retry_window

    def _given_up(self):
        gap = self.open_gap()
        reason = gap.last_try or gap.reason
        if self.last_data is None:
            tried = "until the time limit" if self.time_limit else f"for {human_duration(self.retry_window)}"
            text = f"the station never answered, tried {tried} (the last try: {reason})"
        elif self.time_limit:
            text = f"the station did not come back before the time limit (the last try: {reason})"
        else:
            text = (f"the station did not come back within {human_duration(self.retry_window)} of its last data "
                    f"(the last try: {reason})")
        return Outcome("failed", text, own=True)

    def wait_for_end(self, seconds):
        self._thread.join(seconds)

    def gap_lines(self):
        ended_at = self.seconds()
        return [gap.line(number, ended_at) for number, gap in enumerate(self.gaps, 1)]


@dataclass
class Watched:
    """How the watch ended: whether the recording was left running (it did not end after its stop),
    the seconds it ran, and the seconds since its destination last grew."""

    left_running: bool
    seconds: float
    quiet: float


def status_fields(size, rate, elapsed, time_limit):
    fields = [human_size(size).rjust(10), f"{human_size(rate)}/s".rjust(12)]
    if time_limit:
        done = min(1.0, elapsed / time_limit)
        filled = round(done * BAR_WIDTH)
        fields.append(f"[{'#' * filled}{'-' * (BAR_WIDTH - filled)}] {done:4.0%} of {time_limit} s")
    return fields


def new_texts(screen, key="save_path"):
    """The texts set on the screen's label since the last call. The screen's timeline is emptied of
    what was read, so that it does not grow for as long as the recording lasts."""
    events = screen.events
    taken = events[: len(events)]
    del events[: len(taken)]
    return [event[2] for event in taken if event[0] == "text" and event[1] == key]


def watch(recording, screen, destination, display, interrupts, quiet_seconds):
    """Shows the recording's status until it has ended: its size, rate and time, the screen's
    label, each gap as it happens, and a line once its file has not grown for `quiet_seconds`. The
    first interrupt, or a reader of standard output that went away, stops it; a recording that has
    not ended END_WAIT_SECONDS after its stop is left running."""
    time_limit = recording.time_limit
    sizes = deque()
    label, quiet_told, gaps_told, stop_time = "", False, (0, 0), None
    largest, grown = 0, time.monotonic()
    while True:
        now = time.monotonic()
        if stop_time is None and (interrupts.received or destination.broken):
            by = interrupts.name if interrupts.received else "the reader of standard output going away"
            display.log(f"stopping the recording after {by} ...")
            recording.stop(by)
            stop_time = now
        recording.poll()
        finished = recording.done()
        size = destination.size()
        if size > largest:
            largest, grown, quiet_told = size, now, False
        sizes.append((now, size))
        while now - sizes[0][0] > RATE_WINDOW_SECONDS:
            sizes.popleft()
        span = sizes[-1][0] - sizes[0][0]
        rate = (sizes[-1][1] - sizes[0][1]) / span if span > 0 else 0
        gaps_told = tell_gaps(recording, display, gaps_told)
        fields = status_fields(size, rate, now - recording.started, time_limit)
        gap = recording.open_gap()
        if gap is not None:
            fields.append(reconnecting(recording, gap, now))
        quiet = gap is None and now - grown >= quiet_seconds and not finished
        if quiet:
            fields.append(f"nothing new for {human_duration(now - grown)}")
        texts = new_texts(screen)
        if (stop_label := recording.stop_label()) is not None:
            # What the module says of a connection that the stop ended (an error) is no news.
            texts = [stop_label] if label != stop_label else []
        for text in texts if not display.live else ():
            display.add(f"[{text}] " + " | ".join(fields))
        label = texts[-1] if texts else label
        if display.live:
            display.draw(f"[{label}] " + " | ".join([*fields, destination.name]))
        elif quiet and not quiet_told:
            display.add(f"[{label}] " + " | ".join(fields))
        quiet_told = quiet_told or quiet
        if finished or (stop_time is not None and now - stop_time > END_WAIT_SECONDS):
            return Watched(not finished, recording.seconds(), now - grown)
        if stop_time is None:
            interrupts.wake.wait(POLL_SECONDS)
        else:
            time.sleep(STOPPING_POLL_SECONDS)


def reconnecting(recording, gap, now):
    waiting_until, reason = recording.waiting_until, gap.last_try or gap.reason
    if waiting_until is not None and waiting_until > now:
        return f"connecting again in {human_duration(waiting_until - now)} ({reason})"
    return f"connecting again ({reason})"


def tell_gaps(recording, display, told):
    """Says each gap once when it begins and once when it ends; returns how many of each were told."""
    begun, ended = told
    for number, gap in enumerate(recording.gaps[begun:], begun + 1):
        display.note(f"lost the station at {clock(gap.start)}: {gap.reason}; connecting again")
        begun = number
    for number, gap in enumerate(recording.gaps[ended:], ended + 1):
        if gap.end is None:
            break
        display.note(f"recording again at {clock(gap.end)}, after a gap of {human_duration(gap.end - gap.start)}")
        ended = number
    return begun, ended
