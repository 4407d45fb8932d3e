"""Direct-stream recording: record() and its worker thread against real HTTP servers on 127.0.0.1.

Every test follows a recording to its end and checks what a user and an operator would see: the
recorded file byte for byte, the state document, the screen's timeline (shows, hides and label
texts) and the log lines on standard output.
"""
import inspect
import io
import json
import os
import sys
import threading
import time
import types
import uuid

import pytest
import requests

from support.documents import STOPPED, STOPPED_LINE, error_document, recording_document
from support.failure_texts import request_failure
from support.logs import FINISHED, PLUGIN, STOPPED_BY_USER, TIME_LIMIT, failure_lines, log, recorded_to_line, url_line
from support.screens import PROGRESS, timeline
from support.servers import (
    SocketServer,
    body,
    chunked,
    dripping,
    dropped,
    free_port,
    held,
    live,
    numbered_bytes,
    redirect,
)
from support.waiting import DEADLINE, file_size, wait_for
from support.workers import CHUNK, uncaught_exceptions, wait_for_workers, workers

SAVED = ["show", "<Starting>", "<Saved>", "hide"]
FAILED = ["show", "<Starting>", "<Error>", "<Error>", "hide"]


# Following a recording.

def assert_timeline(screen, before, racing):
    """The timeline is `before`, then the events of `racing` in any order (a stop() and the worker
    that notices it run side by side), ending with the worker's "hide"."""
    seen = timeline(screen)
    assert seen[:len(before)] == before
    assert sorted(seen[len(before):]) == sorted(racing) and seen[-1] == "hide"


def progress_texts(screen):
    return [text for text in screen.texts() if PROGRESS.fullmatch(text)]


def document(state_file):
    return json.loads(state_file.read_text())


def failure_text(state_file, expected):
    """The failure text of the error document in `state_file`, which is `expected`: the text, or a
    pattern of it."""
    text = document(state_file)["error_message"]
    if isinstance(expected, str):
        assert text == expected
    else:
        assert expected.fullmatch(text), text
    return text


@pytest.fixture(autouse=True)
def recording_world(vidarirev, state_file, marked_translation, monkeypatch):
    """Visible translations and plugin name; at the end no worker outlives its test."""
    monkeypatch.setattr(vidarirev, "_PLUGIN_NAME", PLUGIN)
    yield
    if workers():
        state_file.write_text(STOPPED_LINE)  # a failed test's recording stops at its next chunk
        wait_for_workers()


@pytest.fixture
def small_timeout(monkeypatch, vidarirev):
    """Sets the request time-out entry of the host configuration."""
    entry = vidarirev.config.plugins.tunecastqrb.SmallTimeout
    return lambda value: monkeypatch.setattr(entry, "value", value)


@pytest.fixture
def counting_screen(vidarirev, state_file):
    """A screen that counts its state document reads; `on_read(count)` may raise to fail one."""

    class CountingScreen(vidarirev.QRBTunecastRecord):
        reads = 0
        on_read = None

        def load_state(self):
            self.reads += 1
            if self.on_read:
                self.on_read(self.reads)
            return super().load_state()

    return CountingScreen("session")


# Starting a recording.

@pytest.mark.parametrize("before", [None, "initializing", "stopped", "error"])
def test_record_starts_one_daemon_worker(screen, state_file, http_server, tmp_path, capsys, before):
    if before:
        state_file.write_text(json.dumps(recording_document(before, "older", "http://old/")))
    release = threading.Event()
    data = numbered_bytes(0, 2 * CHUNK + 10)
    url = http_server.route("/held", held(body(data), release))
    path = tmp_path / "station.mp3"

    download_id = screen.record(url, str(path))

    assert str(uuid.UUID(download_id)) == download_id and uuid.UUID(download_id).version == 4
    # The server has not answered yet: the document is the one record() wrote.
    assert document(state_file) == recording_document("initializing", download_id, url)
    assert timeline(screen) == ["show", "<Starting>"] and screen.Shown is True
    (worker,) = workers()
    assert worker.daemon
    assert worker._target.__qualname__ == "QRBTunecastRecord.record.<locals>._download_stream"
    assert worker._target.__name__ == "_download_stream"
    assert str(inspect.signature(worker._target)) == "()"
    assert not path.exists()

    release.set()
    wait_for_workers()
    assert path.read_bytes() == data
    assert state_file.read_text() == STOPPED_LINE
    assert timeline(screen) == SAVED and screen.Shown is False
    assert capsys.readouterr().out == log(url_line(url), FINISHED, recorded_to_line(path))


def test_record_is_refused_while_a_recording_is_started(screen, state_file, http_server, tmp_path):
    started = json.dumps(recording_document("started", "other", "http://other/"))
    state_file.write_text(started)
    url = http_server.route("/stream", body(b"data"))

    assert screen.record(url, str(tmp_path / "out.mp3"), 5, "Station") is None

    assert state_file.read_text() == started
    assert screen.events == [("text", "save_path", "<In progress>")]
    assert not hasattr(screen, "Shown")
    assert not workers() and http_server.requests == []
    assert not (tmp_path / "out.mp3").exists()


def test_each_accepted_call_has_its_own_identifier(screen, state_file, http_server, tmp_path):
    url = http_server.route("/stream", body(b"data"))
    identifiers = set()
    for number in range(5):
        identifiers.add(screen.record(url, str(tmp_path / f"{number}.mp3"), 0, "Station"))
        wait_for_workers()
    assert len(identifiers) == 5


# How a stream ends, and what the file holds.

DATA = numbered_bytes(0, 3 * CHUNK + 1000)
WHOLE_CHUNKS = numbered_bytes(0, 3 * CHUNK)
LOST = "<Connection to server lost.>"


# Every byte up to the drop was read, the last whole chunk of them written.
BROKEN_READ = request_failure(["ChunkedEncodingError", "ProtocolError"],
                              "Connection broken: IncompleteRead(25076 bytes read, 974924 more expected)")


ENDINGS = [
    # (route answers, path asked for, file expected, failure text (or its pattern) or None for a stopped document)
    # A body of declared length is recorded whole, its last chunk included.
    ("length", {"/s": body(DATA)}, "/s", DATA, None),
    ("length in whole chunks", {"/s": body(WHOLE_CHUNKS)}, "/s", WHOLE_CHUNKS, None),
    ("empty body", {"/s": body(b"")}, "/s", b"", None),
    ("chunked", {"/s": chunked([DATA[:5000], DATA[5000:20000], DATA[20000:]])}, "/s", DATA, None),
    # The status test after the loop finds the stream closed by then: a 206 records as saved.
    ("206 with a body", {"/s": body(DATA, status=206)}, "/s", DATA, None),
    ("redirect", {"/s": redirect("/final"), "/final": body(DATA)}, "/s", DATA, None),
    # Without a declared length, a closed stream at the top of a pass is a lost connection, after the
    # chunk in hand is written; a body in whole chunks runs out before the stream reads as closed.
    ("closed without length", {"/s": body(DATA, length=False)}, "/s", DATA, LOST),
    ("short body closed without length", {"/s": body(DATA[:5000], length=False)}, "/s", DATA[:5000], LOST),
    ("closed without length in whole chunks", {"/s": body(WHOLE_CHUNKS, length=False)}, "/s", WHOLE_CHUNKS, None),
    ("live stream dropped", {"/s": live(bytes_per_second=None, limit=len(DATA))}, "/s", DATA, LOST),
    # A connection dropped short of the declared length is an error of the HTTP package; the last
    # whole chunk read is in the file.
    ("dropped short of its length", {"/s": dropped(numbered_bytes(0, 3 * CHUNK + 500), declared=10 ** 6)}, "/s",
     numbered_bytes(0, 3 * CHUNK), BROKEN_READ),
]


@pytest.mark.parametrize("routes, path, expected, error", [case[1:] for case in ENDINGS],
                         ids=[case[0] for case in ENDINGS])
def test_stream_endings(screen, state_file, http_server, tmp_path, capsys, routes, path, expected, error):
    for route, answer in routes.items():
        http_server.route(route, answer)
    url = http_server.url(path)
    destination = tmp_path / "recording.mp3"

    download_id = screen.record(url, str(destination), 0, "Station")
    wait_for_workers()

    assert destination.read_bytes() == expected
    assert screen.Shown is False
    if error is None:
        assert state_file.read_text() == STOPPED_LINE
        assert timeline(screen) == SAVED
        assert capsys.readouterr().out == log(url_line(url), FINISHED, recorded_to_line(destination))
    else:
        text = failure_text(state_file, error)
        assert document(state_file) == error_document(text)
        assert timeline(screen) == FAILED
        assert capsys.readouterr().out == log(url_line(url), *failure_lines(text), recorded_to_line(destination))
    assert download_id not in state_file.read_text()


# Failures, each with its failure text: the module's phrases exactly, and of an exception of the HTTP
# package the parts that matter (see support.failure_texts).

class BufferedTransport(requests.adapters.BaseAdapter):
    """Fetches from the real server, then hands the body on as an in-memory stream that still reads
    as open after the response is closed. The package's own transport always reports its stream
    closed by then, so only a transport like this one reaches the status test after the loop."""

    def send(self, request, **kwargs):
        fetched = requests.get(request.url, timeout=10)
        response = requests.Response()
        response.status_code, response.headers, response.url = fetched.status_code, fetched.headers, fetched.url
        response.request, response.raw = request, io.BytesIO(fetched.content)
        return response

    def close(self):
        pass



def not_found(url):
    return request_failure(["HTTPError"], f"404 Client Error: Not Found for url: {url}")


def case_not_found(world):
    url = world.server.url("/missing")
    return url, world.path, 0, not_found(url)


def case_refused(world):
    return f"http://127.0.0.1:{free_port()}/stream", world.path, 0, request_failure(
        ["ConnectionError", "MaxRetryError"], "Connection refused")


def case_time_out(world):
    silent = SocketServer()
    url = silent.url()
    world.cleanups.append(silent.close)
    world.small_timeout(1)
    return url, world.path, 0, request_failure(["ReadTimeout", "ReadTimeoutError"], "Read timed out. (read timeout=1)")


def case_timeout_no_number(world):
    world.small_timeout("abc")
    return world.server.route("/stream", body(DATA)), world.path, 0, (
        "<An unexpected error occurred.>\n<Server response>:\n\n"
        "{ValueError(\"invalid literal for int() with base 10: 'abc'\")}")


def case_missing_directory(world):
    return world.server.route("/stream", body(DATA)), world.path.parent / "absent" / "out.mp3", 0, (
        "<An unexpected error occurred.>\n<Server response>:\n\n{FileNotFoundError(2, 'No such file or directory')}")


def case_write_failed(world):
    return world.server.route("/stream", body(DATA)), "/dev/full", 0, (
        "<Error writing chunk.>\n<Status>:\n\n{OSError(28, 'No space left on device')}")


def case_duration_none(world):
    return world.server.route("/stream", live(bytes_per_second=None)), world.path, None, (
        "<An unexpected error occurred.>\n<Server response>:\n\n"
        "{TypeError(\"'>' not supported between instances of 'NoneType' and 'int'\")}")


def case_bad_status(world):
    session = requests.Session()
    session.mount("http://", BufferedTransport())
    world.monkeypatch.setattr(world.vidarirev, "requests", types.SimpleNamespace(
        get=session.get, exceptions=requests.exceptions))
    return world.server.route("/stream", body(DATA, status=206)), world.path, 0, (
        "<Error status code.>\n<Server response>:\n\n{206}")


FAILURES = [
    # (case, file afterwards (None: not created), labels, requests the server saw)
    (case_not_found, None, FAILED, 1),
    (case_refused, None, FAILED, 0),
    (case_time_out, None, FAILED, 0),
    (case_timeout_no_number, None, FAILED, 0),
    (case_missing_directory, None, FAILED, 1),
    (case_write_failed, None, ["show", "<Starting>", "<Error>", "hide"], 1),  # no label at the exit itself
    (case_duration_none, numbered_bytes(0, CHUNK), FAILED, 1),  # the chunk in hand is written first
    (case_bad_status, DATA, FAILED, 1),
]


@pytest.mark.parametrize("case, recorded, labels, requests_seen", FAILURES,
                         ids=[case[0].__name__.removeprefix("case_") for case in FAILURES])
def test_failure_texts(vidarirev, screen, state_file, http_server, tmp_path, small_timeout, monkeypatch, capsys,
                       case, recorded, labels, requests_seen):
    world = types.SimpleNamespace(server=http_server, path=tmp_path / "out.mp3", small_timeout=small_timeout,
                                  monkeypatch=monkeypatch, vidarirev=vidarirev, cleanups=[])
    url, path, duration, expected = case(world)
    try:
        screen.record(url, str(path), duration, "Station")
        wait_for_workers()
    finally:
        for cleanup in world.cleanups:
            cleanup()

    text = failure_text(state_file, expected)
    assert document(state_file) == error_document(text)
    assert timeline(screen) == labels and screen.Shown is False
    assert capsys.readouterr().out == log(url_line(url), *failure_lines(text), recorded_to_line(path))
    if path != "/dev/full":
        assert (path.read_bytes() if path.exists() else None) == recorded
    assert len(http_server.requests) == requests_seen


class DestinationWhoseWriteChanges:
    """A destination file whose write() replaces itself, on the instance, at its first call."""

    def __init__(self):
        self.writes = []

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        return None

    def write(self, chunk):
        self.writes.append(("first", len(chunk)))
        self.write = lambda chunk: self.writes.append(("replacement", len(chunk)))


def test_write_is_looked_up_for_every_chunk(vidarirev, screen, state_file, http_server, tmp_path, monkeypatch):
    """f.write(chunk) in the chunk loop reads f.write anew each time, as Python does."""
    destination = DestinationWhoseWriteChanges()
    real_open = open
    monkeypatch.setattr(vidarirev, "open", lambda file, mode="r", *more: destination if mode == "wb"
                        else real_open(file, mode, *more), raising=False)
    url = http_server.route("/three", body(numbered_bytes(0, 3 * CHUNK)))
    screen.record(url, str(tmp_path / "unused.mp3"))
    wait_for_workers()
    assert destination.writes == [("first", CHUNK), ("replacement", CHUNK), ("replacement", CHUNK)]


# Time limit and progress.

class ScriptedClock:
    """Stands in for the `time` module with a wall clock that moves by the given steps, one per
    reading after the first. It has no sleep(): the recording must never pause."""

    def __init__(self, start, elapsed):
        self.readings = [start] + [start + step for step in elapsed]

    def time(self):
        return self.readings.pop(0)


def test_time_limit_with_progress_and_state_reads(vidarirev, counting_screen, state_file, http_server, tmp_path,
                                                  monkeypatch, capsys):
    # Elapsed seconds at each chunk. The document is read on the first chunk and then whenever 0.1 s
    # has passed since the last read; the progress text needs 0.5 s since the last one.
    elapsed = [0.0, 0.0625, 0.09375, 0.125, 0.1875, 0.25, 0.5, 0.75, 1.0, 3725.9, 360000.0]
    reads_in_loop = [1, 4, 6, 7, 8, 9, 10, 11]  # passes that read the document
    monkeypatch.setattr(vidarirev, "time", ScriptedClock(1000.0, elapsed))
    url = http_server.route("/live", live(bytes_per_second=4_000_000))
    path = tmp_path / "out.mp3"

    counting_screen.record(url, str(path), 360000, "Station")
    wait_for_workers()

    assert path.read_bytes() == numbered_bytes(0, len(elapsed) * CHUNK)  # the chunk at the limit included
    assert counting_screen.texts() == [
        "<Starting>", " 00:00:00", " 00:00:01", " 01:02:05", " 100:00:00", "<Success>", "<Saved>"]
    # record's check, the check after the server's answer, the loop, the end
    assert counting_screen.reads == 1 + 1 + len(reads_in_loop) + 1
    assert state_file.read_text() == STOPPED_LINE
    assert capsys.readouterr().out == log(url_line(url), TIME_LIMIT, FINISHED, recorded_to_line(path))


def test_time_limit_on_the_wall_clock(screen, state_file, http_server, tmp_path, capsys):
    url = http_server.route("/live", live(bytes_per_second=64 * 1024))
    path = tmp_path / "out.mp3"
    start = time.time()

    screen.record(url, str(path), 1.5, "Station")
    wait_for_workers()

    assert time.time() - start >= 1.5
    recorded = path.read_bytes()
    assert len(recorded) % CHUNK == 0 and recorded == numbered_bytes(0, len(recorded))
    assert timeline(screen) == ["show", "<Starting>", "<Success>", "<Saved>", "hide"]
    # At least the pass that reaches the limit shows the time; the texts never go back.
    shown = progress_texts(screen)
    assert shown and shown == sorted(shown) and shown[0] in (" 00:00:00", " 00:00:01")
    assert state_file.read_text() == STOPPED_LINE
    assert capsys.readouterr().out == log(url_line(url), TIME_LIMIT, FINISHED, recorded_to_line(path))


def test_state_reads_stay_bounded_on_a_fast_stream(counting_screen, state_file, http_server, tmp_path):
    data = numbered_bytes(0, 800 * CHUNK)
    url = http_server.route("/file", body(data))
    path = tmp_path / "out.mp3"
    start = time.monotonic()

    counting_screen.record(url, str(path), 0, "Station")
    wait_for_workers()

    assert path.read_bytes() == data
    # One read per 0.1 s of recording at most, besides the first chunk's, record's and the final one.
    assert 3 <= counting_screen.reads <= 3 + 10 * (time.monotonic() - start) + 1


# Stops and replacements, seen in the state document.

def stop_by_identifier(screen, download_id):
    screen.stop(download_id)


def stop_without_identifier(screen, download_id):
    screen.stop()


def pause_keeping_identifier(screen, download_id):
    screen.save_state(recording_document("paused", download_id, None))


def drop_state_member(screen, download_id):
    screen.save_state({"download_id": download_id})


KEY_ERROR = "<An unexpected error occurred.>\n<Server response>:\n\n{KeyError('state')}"

STOP_AND_WORKER = ["<Stopped>", "hide", "<Stopped>", "hide"]  # stop()'s label and hide, and the worker's

CHANGES = [
    # (change, labels after "<Starting>", log lines between the first and the last, final document)
    (stop_by_identifier, STOP_AND_WORKER, [STOPPED_BY_USER], STOPPED),
    (stop_without_identifier, STOP_AND_WORKER, [STOPPED_BY_USER], STOPPED),
    # The document still names the recording, so the worker writes its final document.
    (pause_keeping_identifier, ["<Stopped>", "<Saved>", "hide"], [STOPPED_BY_USER, FINISHED], STOPPED),
    (drop_state_member, ["<Error>", "<Error>", "hide"], failure_lines(KEY_ERROR), error_document(KEY_ERROR)),
]


@pytest.mark.parametrize("change, labels, lines, final", CHANGES, ids=[case[0].__name__ for case in CHANGES])
def test_state_document_changes_end_the_recording(screen, state_file, http_server, tmp_path, capsys,
                                                  change, labels, lines, final):
    url = http_server.route("/live", live(bytes_per_second=256 * 1024))
    path = tmp_path / "out.mp3"
    download_id = screen.record(url, str(path), 0, "Station")
    wait_for(lambda: document(state_file)["state"] == "started" and file_size(path) >= 2 * CHUNK)

    change(screen, download_id)
    wait_for_workers()

    recorded = path.read_bytes()
    assert len(recorded) % CHUNK == 0 and recorded == numbered_bytes(0, len(recorded))  # the last chunk in hand too
    assert_timeline(screen, ["show", "<Starting>"], labels)
    assert screen.Shown is False
    assert document(state_file) == final
    assert capsys.readouterr().out == log(url_line(url), *lines, recorded_to_line(path))


def test_newer_recording_accepted_while_the_first_connects_wins(screen, state_file, http_server, tmp_path, capsys):
    first_answer, second_answer = threading.Event(), threading.Event()
    first_url = http_server.route("/first", held(live(bytes_per_second=256 * 1024), first_answer))
    second_url = http_server.route("/second", held(live(bytes_per_second=256 * 1024), second_answer))
    first_path, second_path = tmp_path / "first.mp3", tmp_path / "second.mp3"

    # While the first document says "initializing", a second call is accepted.
    first_id = screen.record(first_url, str(first_path), 0, "One")
    (first,) = workers()
    wait_for(lambda: len(http_server.requests) == 1)  # the first worker has logged its start and asked
    second_id = screen.record(second_url, str(second_path), 0, "Two")
    (second,) = set(workers()) - {first}
    wait_for(lambda: len(http_server.requests) == 2)

    # Answered, the first finds the second's document and ends as stopped, before it writes
    # "started" or makes a file.
    first_answer.set()
    first.join(60)
    assert not first.is_alive() and second.is_alive()
    assert document(state_file) == recording_document("initializing", second_id, second_url, "Two")
    assert not first_path.exists()
    assert capsys.readouterr().out == log(url_line(first_url), url_line(second_url), STOPPED_BY_USER,
                                          recorded_to_line(first_path))
    assert first_id not in state_file.read_text()

    second_answer.set()
    wait_for(lambda: document(state_file)["state"] == "started" and second_path.exists()
             and second_path.stat().st_size >= 2 * CHUNK)
    assert document(state_file) == recording_document("started", second_id, second_url, "Two")
    screen.stop(second_id)
    wait_for_workers()
    assert_timeline(screen, ["show", "<Starting>", "show", "<Starting>", "<Stopped>", "hide"], STOP_AND_WORKER)
    assert state_file.read_text() == STOPPED_LINE
    assert capsys.readouterr().out == log(STOPPED_BY_USER, recorded_to_line(second_path))
    recorded = second_path.read_bytes()
    assert recorded == numbered_bytes(0, len(recorded))


STOPS_WHILE_CONNECTING = [
    # (case, what happens while the server has not answered, document afterwards)
    ("stop with its id", lambda screen, download_id: screen.stop(download_id), STOPPED),
    ("stop without an id", lambda screen, download_id: screen.stop(), STOPPED),
    ("another recording's document", lambda screen, download_id: screen.save_state(
        recording_document("started", "hls-2", "http://127.0.0.1:9/b.m3u8", "/tmp/b.ts")),
     recording_document("started", "hls-2", "http://127.0.0.1:9/b.m3u8", "/tmp/b.ts")),
]


@pytest.mark.parametrize("change, after", [case[1:] for case in STOPS_WHILE_CONNECTING],
                         ids=[case[0] for case in STOPS_WHILE_CONNECTING])
def test_a_recording_stopped_while_it_connects_never_starts(vidarirev, screen, state_file, http_server, tmp_path,
                                                            capsys, change, after):
    answer = threading.Event()
    url = http_server.route("/held", held(live(bytes_per_second=256 * 1024), answer))
    path = tmp_path / "never.mp3"
    download_id = screen.record(url, str(path), 0, "Station")
    wait_for(lambda: len(http_server.requests) == 1)
    change(vidarirev.QRBTunecastRecord("gui"), download_id)

    answer.set()
    wait_for_workers()
    assert document(state_file) == after
    assert not path.exists()
    assert timeline(screen) == ["show", "<Starting>", "<Stopped>", "hide"] and screen.Shown is False
    assert capsys.readouterr().out == log(url_line(url), STOPPED_BY_USER, recorded_to_line(path))


def socket_descriptors():
    """The number of sockets that this process holds open."""
    count = 0
    for descriptor in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{descriptor}").startswith("socket:")
        except FileNotFoundError:  # closed meanwhile
            pass
    return count


def never_answering(connection, closing):
    """Takes the request and says nothing until the client goes."""
    while connection.recv(65536):
        pass


class HeldTimeout:
    """A request time-out that int() reads only once `gate` is set: it holds the worker before its
    request."""

    def __init__(self):
        self.gate, self.reads = threading.Event(), []

    def __int__(self):
        self.reads.append(True)
        assert self.gate.wait(DEADLINE)
        return 60


UNANSWERED = [
    # (case, the station, whether the worker is held before its request until every stop is made)
    ("its header drips", "dripping", False),
    ("it says nothing", "silent", False),
    ("stopped before the request", "dripping", True),
]


@pytest.mark.parametrize("station, held_worker", [case[1:] for case in UNANSWERED],
                         ids=[case[0] for case in UNANSWERED])
def test_a_stop_ends_the_connection_of_a_recording_that_waits_for_its_answer(vidarirev, state_file, http_server,
                                                                             small_timeout, tmp_path, monkeypatch,
                                                                             station, held_worker):
    """No answer ever comes, and the request's time-out (60 s), which bounds each read, is never
    reached. Each stop ends its recording's connection at once, and the recording ends as one that
    finds the stop on its station's answer does (see above)."""
    # The workers end together: the builtin print, which writes a line and its end apart, would
    # mix their lines up. Each line is taken whole.
    printed = []
    monkeypatch.setattr(vidarirev, "print", printed.append, raising=False)
    timeout = HeldTimeout() if held_worker else 60
    small_timeout(timeout)
    release = threading.Event()
    with SocketServer(never_answering) as silent:
        if station == "dripping":
            url = http_server.route("/drips", dripping(release))
            asked = lambda: len(timeout.reads) if held_worker else len(http_server.requests)  # noqa: E731
        else:
            url, asked = silent.url("/stream"), lambda: len(silent.connections)
        sockets_before = socket_descriptors()
        gui = vidarirev.QRBTunecastRecord("gui")
        recordings = []
        try:
            with uncaught_exceptions() as uncaught:
                for number in range(20):
                    screen, path = vidarirev.QRBTunecastRecord("session"), tmp_path / f"{number}.mp3"
                    download_id = screen.record(url, str(path), 0, "Station")
                    wait_for(lambda: asked() == number + 1, "the worker to be on its way")  # noqa: B023
                    gui.stop(download_id)
                    recordings.append((screen, path))
                if held_worker:
                    timeout.gate.set()
                wait_for(lambda: not workers() and socket_descriptors() == sockets_before,
                         "the stopped recordings' threads and connections to end", deadline=10)
        finally:
            release.set()
            if held_worker:
                timeout.gate.set()

    assert uncaught == []
    if held_worker:
        assert http_server.requests == []  # no recording made its request
    assert document(state_file) == STOPPED
    for screen, path in recordings:
        assert timeline(screen) == ["show", "<Starting>", "<Stopped>", "hide"] and screen.Shown is False
        assert not path.exists()
    expected = [line for _, path in recordings for line in (url_line(url), STOPPED_BY_USER, recorded_to_line(path))]
    assert sorted(printed) == sorted(expected)


# Exceptions that leave the worker.

class Abort(BaseException):
    """An exception outside the Exception family."""


def test_start_line_failure_leaves_the_worker_at_once(vidarirev, screen, state_file, http_server, tmp_path,
                                                      monkeypatch):
    class Unprintable:
        def __format__(self, spec):
            raise RuntimeError("cannot format")

    monkeypatch.setattr(vidarirev, "_PLUGIN_NAME", Unprintable())
    url = http_server.route("/stream", body(DATA))

    with uncaught_exceptions() as uncaught:
        download_id = screen.record(url, str(tmp_path / "out.mp3"))
        wait_for_workers()

    assert [repr(error) for error in uncaught] == ["RuntimeError('cannot format')"]
    assert document(state_file) == recording_document("initializing", download_id, url)
    assert timeline(screen) == ["show", "<Starting>"] and screen.Shown is True
    assert http_server.requests == []


def test_exception_outside_the_exception_family_runs_the_final_steps(counting_screen, state_file, http_server,
                                                                    tmp_path, capsys):
    def abort_first_read_in_loop(count):
        if count == 3:  # after record()'s check and the check after the server's answer
            raise Abort("stop now")

    counting_screen.on_read = abort_first_read_in_loop
    url = http_server.route("/live", live(bytes_per_second=256 * 1024))
    path = tmp_path / "out.mp3"

    with uncaught_exceptions() as uncaught:
        counting_screen.record(url, str(path), 0, "Station")
        wait_for_workers()

    assert [type(error) for error in uncaught] == [Abort]
    assert path.read_bytes() == numbered_bytes(0, CHUNK)
    # The document still named the recording with no failure text: it ends as saved.
    assert timeline(counting_screen) == SAVED and counting_screen.Shown is False
    assert state_file.read_text() == STOPPED_LINE
    assert capsys.readouterr().out == log(url_line(url), FINISHED, recorded_to_line(path))


def test_failing_handler_passes_its_exception_on_after_the_final_steps(vidarirev, screen, state_file, http_server,
                                                                      tmp_path, monkeypatch, capsys):
    def translate(text):
        if text == "Error while recording.":
            raise LookupError("no translation")
        return f"<{text}>"

    monkeypatch.setattr(vidarirev, "_", translate)
    url = http_server.url("/missing")
    path = tmp_path / "out.mp3"

    with uncaught_exceptions() as uncaught:
        screen.record(url, str(path))
        wait_for_workers()

    (error,) = uncaught
    assert repr(error) == "LookupError('no translation')"
    assert type(error.__context__) is requests.exceptions.HTTPError  # raised while handling the 404
    assert timeline(screen) == SAVED  # no failure text was set
    assert state_file.read_text() == STOPPED_LINE
    assert capsys.readouterr().out == log(url_line(url), FINISHED, recorded_to_line(path))


def test_failure_in_the_final_steps_leaves_the_rest_undone(counting_screen, state_file, http_server, tmp_path,
                                                           capsys):
    def corrupt_final_read(count):
        if count == 2:  # record's check, then the final read of a request that failed
            raise ValueError("corrupt document")

    counting_screen.on_read = corrupt_final_read
    url = http_server.url("/missing")

    with uncaught_exceptions() as uncaught:
        download_id = counting_screen.record(url, str(tmp_path / "out.mp3"))
        wait_for_workers()

    assert [repr(error) for error in uncaught] == ["ValueError('corrupt document')"]
    assert timeline(counting_screen) == ["show", "<Starting>", "<Error>"] and counting_screen.Shown is True
    assert document(state_file) == recording_document("initializing", download_id, url)
    # The first log line of the failure, whose text is that of the 404, and nothing after it.
    printed = capsys.readouterr().out
    text = printed.removeprefix(log(url_line(url))).removeprefix(failure_lines("")[0]).removesuffix("\n")
    assert printed == log(url_line(url), failure_lines(text)[0]) and not_found(url).fullmatch(text), printed


# References.

@pytest.mark.parametrize("route", ["/stream", "/missing"])
def test_recordings_keep_no_references(screen, state_file, http_server, tmp_path, route):
    http_server.route("/stream", body(DATA))
    url = http_server.url(route)
    path = str(tmp_path / "out.mp3")
    duration = float("0")
    station = "".join(["Sta", "tion"])
    before = [sys.getrefcount(value) for value in (url, path, duration, station, screen)]

    for _ in range(20):
        assert screen.record(url, path, duration, station)
        wait_for_workers()
    state_file.write_text(json.dumps(recording_document("started", "other", url)))
    for _ in range(500):
        assert screen.record(url, path, recording_duration=duration, station_name=station) is None

    assert [sys.getrefcount(value) for value in (url, path, duration, station, screen)] == before
