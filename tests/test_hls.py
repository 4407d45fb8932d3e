"""HLS: is_hls_stream against a real server, and download_hls_stream supervising a real child.

Whatever this machine has at the fixed downloader path /usr/bin/hlsdl, the `downloader` fixture
points the module's globals `os` and `subprocess` at a command of the test's choice (the project's
own downloader tools/hlsdl.py, or a tiny script), and the child is a real process all the same; the
test of a missing downloader hides the path through `os` alone.
"""
import errno
import json
import os
import re
import signal
import subprocess
import types

import pytest

from support.documents import STOPPED, error_document, recording_document
from support.emulation import not_under_emulation, slow_downloader_start
from support.hls import HLSDL, Recording, hlsdl_request_failure, probe_answer, script, waiting_downloader
from support.logs import EXCEPTION, FAILED, NOT_FOUND_LINE, STOP_LINE, SUCCEEDED, TIME_LIMIT_LINE, printed
from support.no_downloader import hide_downloader
from support.processes import process_gone
from support.servers import LiveHls, SocketServer, body, free_port, hls_recording
from support.waiting import file_size, wait_for

ELAPSED = re.compile(r" \d\d:\d\d:\d\d")


# ---- is_hls_stream


@pytest.mark.parametrize("answer, expected", [
    (body(b"", content_type="application/vnd.apple.mpegurl"), True),
    (body(b"", content_type="application/x-mpegurl"), True),
    (body(b"", content_type="application/vnd.apple.mpegurl; charset=utf-8"), True),
    (body(b"", content_type="application/x-mpegurl;charset=UTF-8"), True),
    (body(b"", content_type=None, headers=[("content-type", "application/x-mpegurl")]), True),
    (body(b"", content_type="Application/X-MpegURL"), False),
    (body(b"", content_type="APPLICATION/VND.APPLE.MPEGURL"), False),
    (body(b"", content_type="audio/mpegurl"), False),
    (body(b"", content_type="audio/x-mpegurl"), False),
    (body(b"", content_type="audio/mpeg"), False),
    (body(b"", content_type=None), False),
    (body(b"", status=404, content_type="application/vnd.apple.mpegurl"), True),
    (body(b"", status=500, content_type="text/html"), False),
], ids=lambda value: None if callable(value) else str(value))
def test_content_type_decides(vidarirev, http_server, capsys, answer, expected):
    url = http_server.route("/stream", answer)
    assert vidarirev.is_hls_stream(url) is expected
    assert [request[:2] for request in http_server.requests] == [("HEAD", "/stream")]
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize("first_type, final_type, expected", [
    ("text/html", "application/vnd.apple.mpegurl", True),
    ("application/vnd.apple.mpegurl", "text/html", False),
])
def test_redirect_answers_by_the_final_response(vidarirev, http_server, first_type, final_type, expected):
    http_server.route("/final", body(b"", content_type=final_type))
    url = http_server.route("/moved", body(b"", status=302, content_type=first_type,
                                           headers=[("Location", "/final")]))
    assert vidarirev.is_hls_stream(url=url) is expected
    assert [request[:2] for request in http_server.requests] == [("HEAD", "/moved"), ("HEAD", "/final")]


@pytest.mark.parametrize("make_url", [
    lambda: f"http://127.0.0.1:{free_port()}/stream.m3u8",  # nothing listens there
    lambda: "127.0.0.1:9/stream.m3u8",  # no scheme
    lambda: "http://[::1/stream.m3u8",  # malformed
], ids=["refused", "no scheme", "malformed"])
def test_request_failures_answer_false(vidarirev, capsys, make_url):
    assert vidarirev.is_hls_stream(make_url()) is False
    assert capsys.readouterr() == ("", "")


def test_a_server_that_never_answers_answers_false(vidarirev):
    with SocketServer() as silent:
        assert probe_answer(vidarirev, silent.url(), "never answers") is False


class RequestsStandIn:
    """`requests` with a head() that raises what the test gives; only the exceptions come from the
    real package."""

    def __init__(self, raised):
        import requests

        self.RequestException = requests.RequestException
        self.raised = raised

    def head(self, url, **options):
        raise self.raised


def test_only_request_errors_are_caught(vidarirev, monkeypatch):
    import requests

    monkeypatch.setattr(vidarirev, "requests", RequestsStandIn(requests.exceptions.TooManyRedirects("loop")))
    assert vidarirev.is_hls_stream("http://127.0.0.1:9/") is False
    failure = LookupError("not a request error")
    monkeypatch.setattr(vidarirev, "requests", RequestsStandIn(failure))
    with pytest.raises(LookupError) as raised:
        vidarirev.is_hls_stream("http://127.0.0.1:9/")
    assert raised.value is failure


# The function in Python, as the module's body spells it.
PYTHON_IS_HLS_STREAM = """
def is_hls_stream(url):
    try:
        content_type = requests.head(url, allow_redirects=True, timeout=5).headers.get("Content-Type", "")
    except requests.RequestException:
        return False
    return "application/vnd.apple.mpegurl" in content_type or "application/x-mpegurl" in content_type
"""


class SwappedDuringTheRequest:
    """`requests` whose head() replaces the global `requests` of its function, then raises."""

    def __init__(self, namespace, replacement, raised):
        import requests

        self.RequestException = requests.RequestException
        self.namespace, self.replacement, self.raised = namespace, replacement, raised

    def head(self, url, **options):
        self.namespace["requests"] = self.replacement
        raise self.raised


@pytest.mark.parametrize("replacement, raised", [
    (types.SimpleNamespace(RequestException=LookupError), LookupError("not found")),
    (types.SimpleNamespace(), ConnectionRefusedError("refused")),
], ids=["rebound to another package", "rebound to one without RequestException"])
def test_the_handler_reads_requests_as_python_does(vidarirev, monkeypatch, replacement, raised):
    python_namespace = {"__builtins__": __builtins__}
    exec(PYTHON_IS_HLS_STREAM, python_namespace)
    outcomes = []
    for namespace, function in [(vidarirev.__dict__, vidarirev.is_hls_stream),
                                (python_namespace, python_namespace["is_hls_stream"])]:
        monkeypatch.setitem(namespace, "requests", SwappedDuringTheRequest(namespace, replacement, raised))
        try:
            outcomes.append(("returned", function("http://127.0.0.1:9/")))
        except Exception as error:  # noqa: BLE001 - whatever Python raises is the reference
            outcomes.append(("raised", type(error), str(error), error.__context__))
    assert outcomes[0] == outcomes[1]


# ---- download_hls_stream


@pytest.fixture
def hls_screen(vidarirev, state_file, marked_translation):
    """A recording screen that keeps every document the recording writes through it."""

    class RecordingScreen(vidarirev.QRBTunecastRecord):
        def __init__(self, session):
            super().__init__(session)
            self.written = []

        def save_state(self, state):
            self.written.append(dict(state))
            return super().save_state(state)

    return RecordingScreen("session")


@pytest.fixture
def gui_screen(vidarirev, state_file):
    """Another screen on the same state file, as the plugin's GUI has."""
    return vidarirev.QRBTunecastRecord("gui")


def record(screen, *arguments):
    return Recording(screen, *arguments).finish()


def assert_elapsed_then(screen, *last):
    """The label showed elapsed times, whole seconds one after another, then `last`."""
    shown = screen.texts()
    assert shown[len(shown) - len(last):] == list(last)
    elapsed = shown[: len(shown) - len(last)]
    assert all(ELAPSED.fullmatch(text) for text in elapsed), shown
    seconds = [int(text[1:3]) * 3600 + int(text[4:6]) * 60 + int(text[7:9]) for text in elapsed]
    assert seconds == sorted(set(seconds))
    return seconds


def assert_closed(screen):
    assert screen.events[-1] == ("hide",) and screen.Shown is False


def test_missing_downloader(vidarirev, hls_screen, state_file, capsys, monkeypatch, request):
    request.addfinalizer(hide_downloader(vidarirev))
    # Neither a clock nor a child process is touched.
    monkeypatch.setattr(vidarirev, "time", None)
    monkeypatch.setattr(vidarirev, "subprocess", None)
    assert hls_screen.download_hls_stream("http://127.0.0.1:9/a.m3u8", "/tmp/a.ts", "hls-1", 10) is False
    assert printed(capsys) == [NOT_FOUND_LINE]
    assert hls_screen.events == [("text", "save_path", "<hlsdl not found>"), ("hide",)]
    assert hls_screen.Shown is False
    assert hls_screen.written == [error_document("hlsdl not found")]
    assert state_file.read_text() == ('{"state": "error", "download_id": null, "url": null, "filename": null, '
                                      '"error_message": "hlsdl not found"}')


def test_records_the_exact_concatenation_of_real_segments(http_server, downloader, hls_screen, state_file,
                                                          tmp_path, capsys):
    best = [os.urandom(size) for size in (18800, 1, 65536 * 3 + 7, 4096)]
    other = [os.urandom(1000) for _ in range(3)]
    master, _ = hls_recording(http_server, "/radio", [(64000, other), (256000, best), (128000, other)])
    destination = tmp_path / "recording.ts"
    children = downloader(HLSDL)
    assert record(hls_screen, master, str(destination), "hls-1", 0) is None
    assert destination.read_bytes() == b"".join(best)
    assert children.started[0].returncode == 0
    assert hls_screen.written == [recording_document("started", "hls-1", master, str(destination)), STOPPED]
    assert state_file.read_text() == json.dumps(STOPPED)
    assert_elapsed_then(hls_screen, "<Success>")
    assert_closed(hls_screen)
    assert printed(capsys) == [SUCCEEDED + str(destination)]


def test_an_existing_destination_is_recorded_over(http_server, downloader, hls_screen, tmp_path, capsys):
    """Without being told to overwrite, the downloader asks on its standard input (the null device),
    exits 0 and records nothing."""
    segments = [os.urandom(size) for size in (1000, 2000, 3000)]
    master, _ = hls_recording(http_server, "/radio", [(64000, segments)])
    destination = tmp_path / "recording.ts"
    destination.write_bytes(b"an older recording " * 1000)
    downloader(HLSDL)
    assert record(hls_screen, master, str(destination), "hls-1", 0) is None
    assert destination.read_bytes() == b"".join(segments)
    assert printed(capsys) == [SUCCEEDED + str(destination)]


# A downloader that reads its command line as a C library without argument permutation does: the
# options end at the first operand.
POSIX_OPTIONS = """
import getopt, json, sys
options, operands = getopt.getopt(sys.argv[1:], "bfo:")
json.dump([options, operands], open({seen!r}, "w"))
"""


@pytest.mark.parametrize("url", ["http://127.0.0.1:9/a.m3u8", "-x.m3u8"], ids=["url", "url like an option"])
def test_the_command_line_reads_alike_without_argument_permutation(downloader, hls_screen, tmp_path, url):
    seen = tmp_path / "seen.json"
    path = str(tmp_path / "a.ts")
    downloader(script(POSIX_OPTIONS.format(seen=str(seen))))
    assert record(hls_screen, url, path, "hls-1", 0) is None
    assert json.loads(seen.read_text()) == [[["-f", ""], ["-b", ""], ["-o", "a.ts"]], [url]]


def test_a_live_stream_is_followed_to_its_end(http_server, downloader, hls_screen, tmp_path, capsys):
    live = LiveHls(http_server, "/live", seconds=0.25, segments=24)
    destination = tmp_path / "live.ts"
    downloader(HLSDL)
    assert record(hls_screen, live.url, str(destination), "hls-1", 0) is None
    data = destination.read_bytes()
    # Each segment once, in order, from the first one the downloader saw to the last one.
    assert live.first_segment_of(data) + len(data) // live.size == 24
    assert printed(capsys) == [SUCCEEDED + str(destination)]


def test_exit_zero_within_the_first_second(downloader, hls_screen, tmp_path, capsys):
    downloader(["/bin/true"])
    assert record(hls_screen, "http://127.0.0.1:9/a.m3u8", str(tmp_path / "a.ts"), "hls-1", 10) is None
    # No elapsed time yet, and the closing steps find nothing more to write.
    assert hls_screen.events == [("text", "save_path", "<Success>"), ("hide",)]
    assert hls_screen.written == [
        recording_document("started", "hls-1", "http://127.0.0.1:9/a.m3u8", str(tmp_path / "a.ts")), STOPPED]
    assert printed(capsys) == [SUCCEEDED + str(tmp_path / "a.ts")]


@pytest.mark.parametrize("code, message", [
    ("import sys; sys.stderr.write(' message\\n'); sys.exit(1)", "message"),
    ("import sys; sys.exit(1)", ""),
    ("import sys; sys.stderr.write('\\tfirst\\nsecond  \\n\\n'); sys.exit(2)", "first\nsecond"),
    # A signal that the recording did not send is a failure like any other.
    ("import os, signal, sys; sys.stderr.write('dying\\n'); sys.stderr.flush(); os.kill(os.getpid(), signal.SIGTERM)",
     "dying"),
], ids=["message", "silent", "lines", "own SIGTERM"])
def test_failure_exit_status(downloader, hls_screen, state_file, tmp_path, capsys, code, message):
    downloader(script(code))
    url, path = "http://127.0.0.1:9/a.m3u8", str(tmp_path / "a.ts")
    assert record(hls_screen, url, path, "hls-1", 0) is None
    assert hls_screen.written == [recording_document("started", "hls-1", url, path), error_document(message)]
    assert json.loads(state_file.read_text()) == error_document(message)
    assert_elapsed_then(hls_screen, "<Error>")
    assert_closed(hls_screen)
    assert printed(capsys) == (FAILED + message).splitlines()


def test_downloader_failure_text(http_server, downloader, hls_screen, tmp_path, capsys):
    url = http_server.url("/gone.m3u8")
    downloader(HLSDL)
    assert record(hls_screen, url, str(tmp_path / "a.ts"), "hls-1", 0) is None
    message = hlsdl_request_failure(404)
    assert hls_screen.written[-1] == error_document(message)
    assert printed(capsys) == (FAILED + message).splitlines()


@slow_downloader_start
def test_time_limit_ends_a_live_recording_as_a_success(http_server, downloader, hls_screen, state_file, tmp_path,
                                                       capsys):
    live = LiveHls(http_server, "/live")
    destination = tmp_path / "live.ts"
    children = downloader(HLSDL)
    assert record(hls_screen, live.url, str(destination), "hls-1", 3) is None
    # The limit is tested when the elapsed time is shown, once a second: the first time shown
    # that reaches 3 seconds ends the recording.
    seconds = assert_elapsed_then(hls_screen, "<Success>", "<Success>")
    assert seconds[-1] >= 3 and all(second < 3 for second in seconds[:-1])
    assert printed(capsys) == [TIME_LIMIT_LINE, SUCCEEDED + str(destination)]
    assert children.started[0].returncode == -signal.SIGTERM
    assert hls_screen.written == [recording_document("started", "hls-1", live.url, str(destination)), STOPPED]
    assert json.loads(state_file.read_text()) == STOPPED
    assert_closed(hls_screen)
    live.first_segment_of(destination.read_bytes())


def delete_state_file(gui_screen, state_file):
    state_file.unlink()


def start_another_recording(gui_screen, state_file):
    gui_screen.save_state(recording_document("started", "hls-2", "http://127.0.0.1:9/b.m3u8", "/tmp/b.ts"))


@pytest.mark.parametrize("intervene", [
    lambda gui_screen, state_file: gui_screen.stop("hls-1"),
    lambda gui_screen, state_file: gui_screen.stop(),
    delete_state_file,
    start_another_recording,
], ids=["stop", "stop without id", "state file deleted", "another recording"])
def test_a_changed_document_ends_the_recording(http_server, downloader, hls_screen, gui_screen, state_file, tmp_path,
                                               capsys, intervene):
    live = LiveHls(http_server, "/live")
    destination = tmp_path / "live.ts"
    children = downloader(HLSDL)
    recording = Recording(hls_screen, live.url, str(destination), "hls-1", 0)
    wait_for(lambda: file_size(destination) > 0, "the first segment")
    intervene(gui_screen, state_file)  # on this thread, while the recording runs on its own
    assert recording.finish() is None
    assert printed(capsys) == [STOP_LINE, SUCCEEDED + str(destination)]
    assert_elapsed_then(hls_screen, "<Stopped>", "<Success>")
    assert children.started[0].returncode == -signal.SIGTERM
    # The end of the child decides the document, whatever the other writer left.
    assert hls_screen.written == [recording_document("started", "hls-1", live.url, str(destination)), STOPPED]
    assert json.loads(state_file.read_text()) == STOPPED
    assert_closed(hls_screen)
    live.first_segment_of(destination.read_bytes())


def test_download_id_none_ends_stopped_even_after_a_failure(downloader, hls_screen, state_file, tmp_path, capsys):
    downloader(script("import sys; sys.stderr.write('boom'); sys.exit(1)"))
    url, path = "http://127.0.0.1:9/a.m3u8", str(tmp_path / "a.ts")
    assert record(hls_screen, url, path, None, 0) is None
    # The closing steps find None in the error document, equal to the recording's own identifier.
    assert hls_screen.written == [recording_document("started", None, url, path), error_document("boom"), STOPPED]
    assert state_file.read_text() == json.dumps(STOPPED)
    assert printed(capsys) == [FAILED + "boom"]


def test_a_downloader_that_ignores_sigterm_is_killed(downloader, hls_screen, gui_screen, state_file, tmp_path,
                                                     capsys):
    children = downloader(waiting_downloader(ignores_sigterm=True))
    ready = tmp_path / "ready"
    recording = Recording(hls_screen, "http://127.0.0.1:9/a.m3u8", str(ready), "hls-1", 0)
    wait_for(ready.exists, "the downloader to ignore SIGTERM")
    gui_screen.stop("hls-1")
    assert recording.finish() is None
    assert children.started[0].returncode == -signal.SIGKILL
    with pytest.raises(ProcessLookupError):
        os.kill(int(ready.read_text()), 0)  # killed and reaped
    assert printed(capsys) == [STOP_LINE, SUCCEEDED + str(ready)]
    assert json.loads(state_file.read_text()) == STOPPED


FLOOD = """
import sys
for number in range(20000):
    sys.stdout.write("output line %06d ...................................................................\\n" % number)
    sys.stderr.write("error line %06d\\n" % number)
sys.stdout.flush()
sys.stderr.write("  ")
sys.exit(3)
"""


def test_a_flooding_downloader_never_stalls_and_its_last_lines_are_kept(downloader, hls_screen, tmp_path, capsys):
    downloader(script(FLOOD))
    assert record(hls_screen, "http://127.0.0.1:9/a.m3u8", str(tmp_path / "a.ts"), "hls-1", 0) is None
    # 360,002 bytes of standard error: the failure text is the last lines that fit in 64 KiB with
    # the two trailing blanks, 3640 lines of 18 bytes.
    message = "".join(f"error line {number:06d}\n" for number in range(20000 - 3640, 20000)).strip()
    assert hls_screen.written[-1] == error_document(message)
    assert printed(capsys) == (FAILED + message).splitlines()


@pytest.mark.parametrize("code, message", [
    # Exactly the limit: nothing is cut.
    ("sys.stderr.write('x' * 65535 + '\\n')", "x" * 65535),
    # One line longer than the limit, of three-byte letters: its end, from the first whole letter.
    ("sys.stderr.write('€' * 30000)", "€" * 21845),
    # The cut falls just after a line end: the kept text starts with the next line.
    ("sys.stderr.write('a' * 9 + '\\n' + 'b' * 65535 + '\\n')", "b" * 65535),
], ids=["at the limit", "one long line", "cut at a line start"])
def test_the_failure_text_keeps_at_most_64_kib(downloader, hls_screen, tmp_path, code, message):
    downloader(script(f"import sys; {code}; sys.exit(1)"))
    assert record(hls_screen, "http://127.0.0.1:9/a.m3u8", str(tmp_path / "a.ts"), "hls-1", 0) is None
    assert hls_screen.written[-1] == error_document(message)


LEAVES_A_HELPER = """
import os, sys, time
helper = os.fork()
if helper == 0:  # records on, and keeps the downloader's pipes open
    while True:
        time.sleep(0.05)
with open(sys.argv[sys.argv.index("-o") + 1] + ".helper", "w") as file:
    file.write(str(helper))
"""


@pytest.mark.parametrize("then, stop, document_after, lines", [
    ("sys.stderr.write('left a helper\\n'); sys.exit(1)", False, error_document("left a helper"),
     [FAILED + "left a helper"]),
    ("sys.exit(0)", False, STOPPED, [SUCCEEDED + "{path}"]),
    ("time.sleep(600)", True, STOPPED, [STOP_LINE, SUCCEEDED + "{path}"]),
], ids=["fails", "exits", "is stopped"])
def test_nothing_the_downloader_started_outlives_the_recording(downloader, hls_screen, gui_screen, tmp_path, capsys,
                                                               then, stop, document_after, lines):
    downloader(script(LEAVES_A_HELPER + then))
    path = tmp_path / "out.ts"
    helper_file = tmp_path / "out.ts.helper"
    recording = Recording(hls_screen, "http://127.0.0.1:9/a.m3u8", str(path), "hls-1", 0)
    try:
        wait_for(lambda: helper_file.exists() and helper_file.read_text(), "the helper's pid")
        if stop:
            gui_screen.stop("hls-1")
        assert recording.finish() is None
        # The helper was in the downloader's process group, which the recording ended.
        wait_for(lambda: process_gone(int(helper_file.read_text())), "the helper to end")
    finally:
        if helper_file.exists() and not process_gone(int(helper_file.read_text())):
            os.kill(int(helper_file.read_text()), signal.SIGKILL)
    assert hls_screen.written[-1] == document_after
    assert printed(capsys) == [line.format(path=path) for line in lines]


@pytest.fixture
def stdin_pipe():
    """This process's standard input is a pipe for the test, so a child that inherited it would
    wait on it."""
    saved = os.dup(0)
    reader, writer = os.pipe()
    os.dup2(reader, 0)
    os.close(reader)
    yield
    os.dup2(saved, 0)
    os.close(saved)
    os.close(writer)


# A downloader that tells what it was given: its arguments, its working directory and its standard
# input.
TELLS_ITS_START = ("import json, os, sys; "
                   "json.dump([sys.argv[1:], os.getcwd(), os.readlink('/proc/self/fd/0')], open({seen!r}, 'w'))")


def test_the_downloader_gets_its_options_first_and_no_shell(downloader, hls_screen, tmp_path, capsys, stdin_pipe):
    markers = [tmp_path / f"injected{number}" for number in range(6)]
    url = (f'http://127.0.0.1:9/a b.m3u8?x="$(touch {markers[0]})"&y=`touch {markers[1]}`'
           f'\\";touch {markers[2]};"\' * ~ | > <')
    # The file's name goes alone, in its directory, where a shell would make the markers.
    name = f'out "$(touch {markers[3].name})" `touch {markers[4].name}` \\";touch {markers[5].name};" $HOME *.ts'
    path = str(tmp_path / name)
    seen = tmp_path / "seen.json"
    downloader(script(TELLS_ITS_START.format(seen=str(seen))))
    assert record(hls_screen, url, path, "hls-1", 0) is None
    assert json.loads(seen.read_text()) == [["-f", "-b", "-o", name, "--", url], str(tmp_path), "/dev/null"]
    assert not [marker for marker in markers if marker.exists()]
    assert hls_screen.written == [recording_document("started", "hls-1", url, path), STOPPED]
    assert printed(capsys) == [SUCCEEDED + path]


LONG_DIRECTORY = "/".join(["ü" * 100] * 3)  # 600 bytes, more than the downloader takes for -o


@pytest.mark.parametrize("destination, directory, name", [
    ("a.ts", "", "a.ts"),
    (f"{LONG_DIRECTORY}/Radio {'Ž' * 100}.ts", LONG_DIRECTORY, f"Radio {'Ž' * 100}.ts"),
    ("-", "", "./-"),
    ("sub/-", "sub", "./-"),
    ("sub//a.ts", "sub", "a.ts"),
], ids=["a name alone", "a path too long for the downloader", "a dash", "a dash in a directory", "double slash"])
@pytest.mark.parametrize("absolute", [False, True], ids=["relative", "absolute"])
def test_the_downloader_records_in_the_destinations_directory(downloader, hls_screen, tmp_path, monkeypatch, capsys,
                                                               destination, directory, name, absolute):
    """The downloader gets the file's name alone, started in the destination's directory (this
    process's own when the destination names none): a long path never reaches its 256-byte -o."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / directory).mkdir(parents=True, exist_ok=True)
    path = str(tmp_path / destination) if absolute else destination
    seen = tmp_path / "seen.json"
    downloader(script(TELLS_ITS_START.format(seen=str(seen))))
    assert record(hls_screen, "http://127.0.0.1:9/a.m3u8", path, "hls-1", 0) is None
    arguments, working_directory, _ = json.loads(seen.read_text())
    assert arguments == ["-f", "-b", "-o", name, "--", "http://127.0.0.1:9/a.m3u8"]
    assert working_directory == os.path.normpath(tmp_path / directory)
    assert printed(capsys) == [SUCCEEDED + path]


class Spelled(str):
    """Text that notes in `spelled` each time str() is asked for it."""

    def __new__(cls, text, spelled):
        value = super().__new__(cls, text)
        value.spelled = spelled
        return value

    def __str__(self):
        self.spelled.append(str.__str__(self))
        return str.__str__(self)


def test_the_url_and_the_destination_become_text_in_the_command_lines_order(downloader, hls_screen, tmp_path):
    spelled = []
    url, path = Spelled("http://127.0.0.1:9/a.m3u8", spelled), Spelled(str(tmp_path / "a.ts"), spelled)
    seen = tmp_path / "seen.json"
    downloader(script(TELLS_ITS_START.format(seen=str(seen))))
    assert record(hls_screen, url, path, "hls-1", 0) is None
    # The URL, then the destination; the success line's f-string asks for the destination's text again.
    assert spelled == [str.__str__(url), str.__str__(path), str.__str__(path)]
    assert json.loads(seen.read_text())[:2] == [["-f", "-b", "-o", "a.ts", "--", url], str(tmp_path)]


def test_a_destination_in_a_missing_directory_fails_before_any_downloader(downloader, hls_screen, tmp_path, capsys):
    path = str(tmp_path / "gone" / "a.ts")
    children = downloader(HLSDL)
    assert record(hls_screen, "http://127.0.0.1:9/a.m3u8", path, "hls-1", 0) is None
    assert children.started == []
    message = f"[Errno 2] No such file or directory: {str(tmp_path / 'gone')!r}"
    assert hls_screen.written == [error_document(message)]
    assert printed(capsys) == [EXCEPTION + message]


SLEEPS = "import time; time.sleep(600)"


def write_document_without_state(gui_screen, state_file):
    wait_for(state_file.exists, "the started document")
    gui_screen.save_state({"download_id": "hls-1"})


@pytest.mark.parametrize("command, duration, intervene, message, started", [
    (script(SLEEPS), "ten", None, "'>' not supported between instances of 'str' and 'int'", True),
    (script(SLEEPS), 0, write_document_without_state, "'state'", True),
    (script("import sys; sys.stderr.buffer.write(b'\\xff'); sys.exit(1)"), 0, None,
     "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte", True),
    pytest.param(["/nonexistent/downloader"], 0, None, "[Errno 2] No such file or directory: '/nonexistent/downloader'",
                 False, marks=not_under_emulation(
                     "qemu-user runs the vfork of glibc's posix_spawn as a fork, so a program that cannot be "
                     "executed exits with 127 instead of raising in the parent")),
], ids=["duration not a number", "document without state", "standard error not UTF-8", "cannot start"])
def test_an_exception_ends_the_recording_with_an_error(downloader, hls_screen, gui_screen, state_file, tmp_path, capsys,
                                                      command, duration, intervene, message, started):
    children = downloader(command)
    url, path = "http://127.0.0.1:9/a.m3u8", str(tmp_path / "a.ts")
    recording = Recording(hls_screen, url, path, "hls-1", duration)
    if intervene:
        intervene(gui_screen, state_file)
    assert recording.finish() is None
    assert hls_screen.written == ([recording_document("started", "hls-1", url, path)] * started
                                  + [error_document(message)])
    assert json.loads(state_file.read_text()) == error_document(message)
    assert_elapsed_then(hls_screen, "<Error>")
    assert_closed(hls_screen)
    assert printed(capsys) == [EXCEPTION + message]
    # The closing steps end a child that still runs.
    assert all(child.returncode is not None for child in children.started)


def failing_translation(failing_phrase, raised):
    def translate(phrase):
        if phrase == failing_phrase:
            raise raised
        return f"<{phrase}>"

    return translate


NOT_COMPARABLE = "'>' not supported between instances of 'str' and 'int'"


@pytest.mark.parametrize("failing_phrase, raised, duration, written, lines", [
    # Still named by the document when the recording closes: the stopped document.
    ("Success", SystemExit("leaving"), 1, [STOPPED], [TIME_LIMIT_LINE]),
    # Raised by the exception handler itself.
    ("Error", RuntimeError("no translation"), "ten", [error_document(NOT_COMPARABLE)], []),
], ids=["outside the Exception family", "inside the handler"])
def test_an_exception_that_is_not_handled_goes_on_after_the_closing_steps(
        vidarirev, downloader, hls_screen, tmp_path, capsys, monkeypatch, failing_phrase, raised, duration, written,
        lines):
    monkeypatch.setattr(vidarirev, "_", failing_translation(failing_phrase, raised))
    children = downloader(script(SLEEPS))
    url, path = "http://127.0.0.1:9/a.m3u8", str(tmp_path / "a.ts")
    with pytest.raises(type(raised)) as caught:
        record(hls_screen, url, path, "hls-1", duration)
    assert caught.value is raised
    if isinstance(raised, RuntimeError):
        assert str(raised.__context__) == NOT_COMPARABLE  # raised while handling that one
    assert hls_screen.written == [recording_document("started", "hls-1", url, path), *written]
    assert printed(capsys) == lines
    assert children.started[0].returncode == -signal.SIGTERM
    assert_closed(hls_screen)


class PollFailsOnceEnded(subprocess.Popen):
    """A downloader's process whose poll() raises when it first finds the process ended: the call
    that collects a child that the closing steps have ended."""

    def poll(self):
        if self.returncode is None and super().poll() is not None:
            raise ChildProcessError("the downloader's end cannot be read")
        return super().poll()


def test_each_failing_closing_step_takes_the_one_before_as_its_context(downloader, hls_screen, tmp_path, monkeypatch):
    def save_state(state):  # every write after the started document fails
        if state["state"] != "started":
            raise OSError(errno.ENOSPC, f"no room for {state['state']}")
        type(hls_screen).save_state(hls_screen, state)

    monkeypatch.setattr(hls_screen, "save_state", save_state)
    monkeypatch.setattr(subprocess, "Popen", PollFailsOnceEnded)  # the stand-in subprocess starts this
    children = downloader(script(SLEEPS))
    url, path = "http://127.0.0.1:9/a.m3u8", str(tmp_path / "a.ts")
    with pytest.raises(ChildProcessError) as caught:
        record(hls_screen, url, path, "hls-1", "ten")
    # As Python chains them: the guarded steps fail on the time limit "ten", the handler on the error
    # document, the closing steps on the stopped document and then on the end of the downloader,
    # which they end all the same.
    chain = []
    error = caught.value
    while error is not None:
        chain.append((type(error), str(error)))
        error = error.__context__
    assert chain == [
        (ChildProcessError, "the downloader's end cannot be read"),
        (OSError, "[Errno 28] no room for stopped"),
        (OSError, "[Errno 28] no room for error"),
        (TypeError, NOT_COMPARABLE),
    ]
    assert children.started[0].returncode == -signal.SIGTERM
    assert hls_screen.written == [recording_document("started", "hls-1", url, path)]
    assert ("hide",) not in hls_screen.events
