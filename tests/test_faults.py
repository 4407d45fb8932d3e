"""Faults from outside the module, each with its documented outcome and the data kept: whatever the
file held before the fault stays there, byte for byte.

Faults covered elsewhere: a direct stream dropped mid-stream and a destination on /dev/full
(test_direct_stream.py, test_stream_endings and test_failure_texts); an HLS recording whose state
file is deleted, a downloader that ignores SIGTERM and one that floods standard error
(test_hls.py); a process killed while it writes the state document (test_state_document.py).
"""
import json
import os
import random
import signal
import subprocess
import time

import pytest

from support.children import child_program, python_command
from support.documents import error_document
from support.hls import HLSDL, Recording, hlsdl_request_failure, hlsdl_vod_lines, script
from support.logs import (
    EXCEPTION,
    FAILED,
    PLUGIN,
    STOPPED_BY_USER,
    failure_lines,
    log,
    printed,
    recorded_to_line,
    url_line,
)
from support.processes import child_processes
from support.screens import timeline
from support.servers import PLAYLIST_TYPE, SEGMENT_TYPE, LiveHls, body, dropped, live, media_playlist, numbered_bytes
from support.waiting import file_size, wait_for
from support.workers import CHUNK, uncaught_exceptions, wait_for_workers

DOCUMENT_SHAPES = {"stopped", "initializing", "started", "error"}


@pytest.fixture
def plugin_name(monkeypatch, vidarirev):
    monkeypatch.setattr(vidarirev, "_PLUGIN_NAME", PLUGIN)


def assert_stream_prefix(path, at_least=1):
    """The file holds the start of the numbered stream, `at_least` bytes of it, nothing else."""
    recorded = path.read_bytes()
    assert len(recorded) >= at_least and recorded == numbered_bytes(0, len(recorded))


def assert_segment_prefix(path, live_stream, at_least=1):
    """The file holds whole, consecutive segments of the live stream, `at_least` of them."""
    recorded = path.read_bytes()
    assert len(recorded) >= at_least * live_stream.size
    live_stream.first_segment_of(recorded)


# ---- The server drops the connection in the middle of an HLS segment.


def test_hls_segment_cut_short(http_server, downloader, screen, state_file, marked_translation, tmp_path, capsys):
    segments = [bytes([65 + number]) * 5000 for number in range(4)]
    for number, segment in enumerate(segments):
        answer = dropped(segment[:1000], declared=5000) if number == 2 else body(segment, content_type=SEGMENT_TYPE)
        http_server.route(f"/hls/s{number}.ts", answer)
    url = http_server.route("/hls/radio.m3u8", body(media_playlist([f"s{n}.ts" for n in range(4)]),
                                                    content_type=PLAYLIST_TYPE))
    destination = tmp_path / "radio.ts"
    downloader(HLSDL)

    assert Recording(screen, url, str(destination), "hls-1", 0).finish() is None

    # Each of the three tries is cut short; the segments before it stay in the file, and so does what
    # came of the cut one, written as it arrived (the tries after the first add nothing new).
    message = "\n".join([*hlsdl_vod_lines([5000, 5000], 4), "Downloading part 3",
                         hlsdl_request_failure(200, "Transferred a partial file")])
    assert json.loads(state_file.read_text()) == error_document(message)
    assert screen.texts()[-1] == "<Error>" and screen.Shown is False
    assert printed(capsys) == (FAILED + message).splitlines()
    assert destination.read_bytes() == segments[0] + segments[1] + segments[2][:1000]


# ---- A disk that fills up during the recording, or is full from the start. (The HLS destination
# cannot be /dev/full: the downloader removes an existing output first, and that is a device node.)


FILE_SIZE_LIMIT = 5 * CHUNK + 100  # bytes that the disk takes before it is full


def limited_disk(size):
    """Code that gives its process a disk holding `size` bytes: the file-size limit makes the write
    that crosses it short and the next one fail, as a full disk does (with EFBIG instead of ENOSPC);
    SIGXFSZ would end the process instead."""
    return (f"import resource, signal\n"
            f"signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
            f"resource.setrlimit(resource.RLIMIT_FSIZE, ({size}, {size}))\n")


def test_direct_recording_onto_a_disk_that_fills_up(http_server, tmp_path):
    url = http_server.route("/live", live(bytes_per_second=None))
    state, destination = tmp_path / "state.json", tmp_path / "out.mp3"
    # The recording runs in a process of its own, which alone has the limit.
    recorder = subprocess.run([*python_command(), "-c", limited_disk(FILE_SIZE_LIMIT) + child_program("""
        v.RECORDING_STATE_FILE = STATE
        v._PLUGIN_NAME = PLUGIN
        v._ = lambda text: f"<{text}>"
        screen = v.QRBTunecastRecord(None)
        screen.record(URL, DESTINATION, 0, "Station")
        wait_for_workers()
        print(screen.texts())
    """, STATE=str(state), PLUGIN=PLUGIN, URL=url, DESTINATION=str(destination))],
        capture_output=True, text=True, timeout=120)
    assert recorder.returncode == 0, recorder.stderr

    # The write that fills the disk is cut short, and the next one fails: the write-failed exit.
    assert destination.read_bytes() == numbered_bytes(0, FILE_SIZE_LIMIT)
    text = "<Error writing chunk.>\n<Status>:\n\n{OSError(27, 'File too large')}"
    assert json.loads(state.read_text()) == error_document(text)
    assert recorder.stdout == log(url_line(url), *failure_lines(text), recorded_to_line(destination),
                                  str(["<Starting>", "<Error>"]))


@pytest.mark.parametrize("size", [FILE_SIZE_LIMIT, 0], ids=["fills up", "full from the start"])
def test_hls_recording_onto_a_full_disk(http_server, downloader, screen, state_file, marked_translation, tmp_path,
                                        capsys, size):
    segments = [os.urandom(CHUNK) for _ in range(8)]
    for number, segment in enumerate(segments):
        http_server.route(f"/hls/s{number}.ts", body(segment, content_type=SEGMENT_TYPE))
    url = http_server.route("/hls/radio.m3u8", body(media_playlist([f"s{n}.ts" for n in range(8)]),
                                                    content_type=PLAYLIST_TYPE))
    destination = tmp_path / "radio.ts"
    # Run as the interpreter runs a script: its directory first on sys.path, where its imports are.
    downloader(script(limited_disk(size) + "import os, runpy, sys\n"
                      f"sys.argv[0] = {HLSDL[-1]!r}\nsys.path[0] = os.path.dirname(sys.argv[0])\n"
                      "runpy.run_path(sys.argv[0], run_name='__main__')\n"))

    assert Recording(screen, url, str(destination), "hls-1", 0).finish() is None

    # The downloader's whole standard error: the segments that fit, then the one that did not.
    fitted = size // CHUNK
    message = "\n".join([*hlsdl_vod_lines([CHUNK] * fitted, 8), f"Downloading part {fitted + 1}",
                         "Error: Error can not write output file: File too large"])
    assert json.loads(state_file.read_text()) == error_document(message)
    assert printed(capsys) == (FAILED + message).splitlines()
    assert destination.read_bytes() == b"".join(segments)[:size]


# ---- The state file turns malformed, unreadable or missing while a recording runs.


def make_malformed(state_file):
    # Replaced whole, so that a reader never meets the file empty while it is being written.
    replacement = state_file.with_name("replacement")
    replacement.write_text('{"state": "started", "download_id": "')
    replacement.replace(state_file)


def make_unreadable(state_file):
    # A link to a directory takes the file's place in one step: opening it fails (a new document
    # replaces the link itself).
    (state_file.parent / "directory").mkdir()
    link = state_file.with_name("link")
    link.symlink_to("directory")
    link.replace(state_file)


def delete(state_file):
    state_file.unlink()


MALFORMED_ERROR = "Unterminated string starting at: line 1 column 37 (char 36)"
MALFORMED = f"JSONDecodeError('{MALFORMED_ERROR}')"
UNREADABLE = "IsADirectoryError(21, 'Is a directory')"


def reading_failure(text):
    return f"<An unexpected error occurred.>\n<Server response>:\n\n{{{text}}}"


def left_by(state_file):
    """What is at the state file's place: a file's content, a link's target, or nothing."""
    if state_file.is_symlink():
        return ("link", os.readlink(state_file))
    return ("file", state_file.read_text()) if state_file.exists() else None


@pytest.mark.parametrize("fault, uncaught, then, shown", [
    # The loop's read fails and is handled as a failure; the final read fails again, and that
    # exception leaves the worker before the document, the last log line and the hidden screen.
    (make_malformed, [MALFORMED], [failure_lines(reading_failure(MALFORMED))[0]], ["show", "<Starting>", "<Error>"]),
    (make_unreadable, [UNREADABLE], [failure_lines(reading_failure(UNREADABLE))[0]],
     ["show", "<Starting>", "<Error>"]),
    # A missing file reads as the stopped document: the recording ends as stopped, and the final
    # document, which no longer names it, is not written.
    (delete, [], [STOPPED_BY_USER, recorded_to_line("out.mp3")], ["show", "<Starting>", "<Stopped>", "hide"]),
], ids=["malformed", "unreadable", "deleted"])
def test_direct_recording_whose_state_file_fails_it(screen, state_file, http_server, marked_translation, plugin_name,
                                                   tmp_path, monkeypatch, capsys, fault, uncaught, then, shown):
    monkeypatch.chdir(tmp_path)  # the destination is "out.mp3", as the log line names it
    url = http_server.route("/live", live(bytes_per_second=256 * 1024))
    destination = tmp_path / "out.mp3"
    with uncaught_exceptions() as raised:
        screen.record(url, "out.mp3", 0, "Station")
        wait_for(lambda: file_size(destination) >= 2 * CHUNK, "two chunks")
        fault(state_file)
        left = left_by(state_file)
        wait_for_workers()

    assert [repr(exception) for exception in raised] == uncaught
    assert capsys.readouterr().out == log(url_line(url), *then)
    assert timeline(screen) == shown and screen.Shown is (shown[-1] != "hide")
    assert left_by(state_file) == left  # no document written after the fault
    assert_stream_prefix(destination, 2 * CHUNK)


@pytest.fixture
def live_hls(http_server, downloader, screen, state_file, marked_translation, tmp_path):
    """An HLS recording of a live stream that has written two segments: the stream, the destination,
    the downloader's children and the recording."""
    live_stream = LiveHls(http_server, "/live", seconds=0.25)
    destination = tmp_path / "live.ts"
    children = downloader(HLSDL)
    recording = Recording(screen, live_stream.url, str(destination), "hls-1", 0)
    wait_for(lambda: file_size(destination) >= 2 * live_stream.size, "two segments")
    return live_stream, destination, children, recording


def test_hls_recording_whose_state_file_turns_malformed(live_hls, screen, state_file, capsys):
    live_stream, destination, children, recording = live_hls
    make_malformed(state_file)

    assert recording.finish() is None
    assert json.loads(state_file.read_text()) == error_document(MALFORMED_ERROR)
    assert screen.texts()[-1] == "<Error>" and screen.Shown is False
    assert printed(capsys) == [EXCEPTION + MALFORMED_ERROR]
    assert children.started[0].returncode == -signal.SIGTERM
    assert_segment_prefix(destination, live_stream, 2)


@pytest.fixture
def state_through_a_link(vidarirev, state_file, monkeypatch):
    """The module reaches the state file through a link to its directory; `cut()` points the link at
    a file in one step, and from then on no read or write reaches the state file."""
    link = state_file.parent.with_name("through")
    link.symlink_to(state_file.parent.name)
    monkeypatch.setattr(vidarirev, "RECORDING_STATE_FILE", str(link / state_file.name))

    def cut():
        (state_file.parent / "a file").write_text("")
        replacement = link.with_name("replacement")
        replacement.symlink_to(f"{state_file.parent.name}/a file")
        replacement.replace(link)

    return cut


def test_hls_recording_whose_state_file_is_out_of_reach_ends_its_downloader(state_through_a_link, live_hls, screen,
                                                                            state_file):
    live_stream, destination, children, recording = live_hls
    state_through_a_link()

    # Neither the error document nor the closing read can reach the file: the exception goes to the
    # caller, the screen stays as it was, and the downloader is ended all the same.
    with pytest.raises(NotADirectoryError) as raised:
        recording.finish()
    assert isinstance(raised.value.__context__, NotADirectoryError)  # the error document's write
    assert all(text.startswith(" ") for text in screen.texts())  # elapsed times only
    assert not hasattr(screen, "Shown")
    (child,) = children.started
    assert child.returncode == -signal.SIGTERM
    assert child.pid not in [pid for pid, _ in child_processes()]  # and reaped
    assert_segment_prefix(destination, live_stream, 2)
    assert sorted(path.name for path in state_file.parent.iterdir()) == ["a file", state_file.name]


# ---- The downloader dies by SIGKILL that the recording did not send.


def test_downloader_killed_by_someone_else(live_hls, screen, state_file, capsys):
    live_stream, destination, children, recording = live_hls
    children.started[0].send_signal(signal.SIGKILL)

    assert recording.finish() is None
    # A signal that the recording did not send is a failure, with what the downloader had said.
    said = json.loads(state_file.read_text())["error_message"]
    assert said.splitlines()[:3] == ["HLS Stream is NONE encrypted.", '{"d_t":"live"}', "Downloading part 1"]
    assert json.loads(state_file.read_text()) == error_document(said)
    assert screen.texts()[-1] == "<Error>" and screen.Shown is False
    assert printed(capsys) == (FAILED + said).splitlines()
    assert children.started[0].returncode == -signal.SIGKILL
    assert_segment_prefix(destination, live_stream, 2)


# ---- The recording process is killed at random moments.


KILLS = 6


def test_recording_process_killed_at_random_moments(http_server, tmp_path):
    """A process that starts and stops recordings back to back is killed with SIGKILL at random
    moments; after each kill the state document parses as one of its shapes and every recording
    holds the start of the stream."""
    url = http_server.route("/live", live(bytes_per_second=512 * 1024))
    state = tmp_path / "state" / "state.json"
    state.parent.mkdir()
    moments = random.Random(7).sample(range(300, 2000), KILLS)
    for kill in range(KILLS):
        directory = tmp_path / f"run{kill}"
        directory.mkdir()
        recorder = subprocess.Popen([*python_command(), "-c", child_program("""
            v.RECORDING_STATE_FILE = STATE
            v.print = lambda *line: None
            screen = v.QRBTunecastRecord(None)
            screen.stop()
            print("ready", flush=True)
            for number in range(100000):
                download_id = screen.record(URL, f"{DIRECTORY}/{number}.mp3")
                while screen.load_state()["state"] != "started":
                    time.sleep(0.001)
                time.sleep(number % 3 * 0.05)
                screen.stop(download_id)
        """, STATE=str(state), URL=url, DIRECTORY=str(directory))], stdout=subprocess.PIPE, text=True)
        try:
            assert recorder.stdout.readline() == "ready\n"
            time.sleep(moments[kill] / 1000)
        finally:
            recorder.kill()
            recorder.wait()
            recorder.stdout.close()
        assert recorder.returncode == -signal.SIGKILL
        assert json.loads(state.read_text())["state"] in DOCUMENT_SHAPES
        recordings = sorted(directory.iterdir())
        assert recordings, "the process was killed before its first recording"
        for path in recordings:
            assert_stream_prefix(path, 0)
