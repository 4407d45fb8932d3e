"""The recording state document: reading, the stored form, and writes that never leave a torn file."""
import errno
import json
import os
import signal
import socket
import stat
import subprocess
import threading
import time

import pytest

from support.children import child_program, python_command
from support.documents import STOPPED, STOPPED_LINE, recording_document
from support.hls import Recording, script
from support.servers import live
from support.waiting import file_size, outcome_in_time, wait_for
from support.workers import CHUNK, uncaught_exceptions, wait_for_workers, workers

SLEEPS = "import time; time.sleep(600)"


def test_missing_file_reads_as_a_fresh_stopped_document(screen, state_file):
    first = screen.load_state()
    assert first == STOPPED
    assert list(first) == ["state", "download_id", "url", "filename", "error_message"]
    first["state"] = "changed"
    assert screen.load_state()["state"] == "stopped"  # a new object on every call
    assert not state_file.exists() and list(state_file.parent.iterdir()) == []


def test_any_well_formed_json_is_returned_as_parsed(screen, state_file):
    state_file.write_text('\n  { "extra" : [1, 2],\n "state":"started"}  \n')
    assert screen.load_state() == {"extra": [1, 2], "state": "started"}
    state_file.write_text("[1, 2]")
    assert screen.load_state() == [1, 2]


@pytest.mark.parametrize("content, error", [
    ("", json.JSONDecodeError),
    ('{"state": "sto', json.JSONDecodeError),
    (b"\xff\xfe{}", UnicodeDecodeError),
], ids=["empty", "truncated", "not utf-8"])
def test_unreadable_content_raises(screen, state_file, content, error):
    if isinstance(content, bytes):
        state_file.write_bytes(content)
    else:
        state_file.write_text(content)
    with pytest.raises(error):
        screen.load_state()


def make_device(path):
    try:
        os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 3))  # the null device's numbers
    except PermissionError:
        pytest.skip("making a device needs privileges this run does not have")


SPECIAL_FILES = [
    ("directory", os.mkdir, stat.S_ISDIR, IsADirectoryError),
    ("fifo", os.mkfifo, stat.S_ISFIFO, OSError),
    ("device", make_device, stat.S_ISCHR, OSError),
]


@pytest.mark.parametrize("make, kind, error", [case[1:] for case in SPECIAL_FILES],
                         ids=[case[0] for case in SPECIAL_FILES])
def test_a_special_file_at_the_path_is_never_replaced(screen, state_file, make, kind, error):
    make(state_file)
    with pytest.raises(error) as raised:
        screen.save_state(recording_document())
    assert raised.value.filename == str(state_file)
    assert kind(state_file.lstat().st_mode)
    assert list(state_file.parent.iterdir()) == [state_file]  # nothing written beside it


def test_a_directory_at_the_path_cannot_be_read(screen, state_file):
    state_file.mkdir()
    with pytest.raises(IsADirectoryError):
        screen.load_state()


def make_socket(path):
    with socket.socket(socket.AF_UNIX) as listener:
        listener.bind(str(path))


def fifo_behind_a_link(path):
    os.mkfifo(path.with_name("fifo"))
    path.symlink_to("fifo")


NOT_REGULAR_FILES = [
    ("fifo", os.mkfifo),
    ("device", make_device),
    ("socket", make_socket),
    ("link to /dev/zero", lambda path: path.symlink_to("/dev/zero")),
    ("link to a fifo", fifo_behind_a_link),
]


@pytest.mark.parametrize("make", [case[1] for case in NOT_REGULAR_FILES], ids=[case[0] for case in NOT_REGULAR_FILES])
def test_only_a_regular_file_is_read(screen, state_file, make):
    """A FIFO would block every reader for good, /dev/zero would fill the memory."""
    make(state_file)
    error = outcome_in_time(screen.load_state, "load_state")
    assert (type(error), error.errno, error.filename) == (OSError, errno.EINVAL, str(state_file))


def test_a_link_to_a_regular_file_is_read(screen, state_file):
    state_file.with_name("target.json").write_text('{"state": "started"}')
    state_file.symlink_to("target.json")
    assert screen.load_state() == {"state": "started"}


def test_a_fifo_is_refused_without_being_opened(screen, state_file):
    os.mkfifo(state_file)
    writer = threading.Thread(target=lambda: open(state_file, "wb").close(), daemon=True)  # waits for a reader
    writer.start()
    with pytest.raises(OSError):
        screen.load_state()
    writer.join(0.5)
    still_waiting = writer.is_alive()
    os.close(os.open(state_file, os.O_RDONLY | os.O_NONBLOCK))  # lets the writer go
    writer.join()
    assert still_waiting


def record_hls(screen, tmp_path):
    return screen.download_hls_stream("http://127.0.0.1:9/a.m3u8", str(tmp_path / "a.ts"), "hls-1", 0)


CALLERS = [
    ("is_downloading", lambda screen, tmp_path: screen.is_downloading()),
    ("stop", lambda screen, tmp_path: screen.stop()),
    ("stop with an id", lambda screen, tmp_path: screen.stop("id-1")),
    ("record", lambda screen, tmp_path: screen.record("http://127.0.0.1:9/", str(tmp_path / "a.mp3"))),
    ("download_hls_stream", record_hls),
]


@pytest.mark.parametrize("call", [case[1] for case in CALLERS], ids=[case[0] for case in CALLERS])
def test_every_caller_gets_the_refusal_and_none_waits(screen, state_file, downloader, tmp_path, call):
    children = downloader(script(SLEEPS))
    os.mkfifo(state_file)
    error = outcome_in_time(lambda: call(screen, tmp_path), "the caller")
    assert (type(error), error.errno, error.filename) == (OSError, errno.EINVAL, str(state_file))
    assert all(child.returncode is not None for child in children.started)  # an HLS downloader is ended
    assert workers() == []


def plant_a_fifo(state_file):
    planted = state_file.with_name("planted")
    os.mkfifo(planted)
    planted.replace(state_file)


def test_a_fifo_planted_under_a_direct_recording_ends_it(screen, state_file, http_server, tmp_path):
    url = http_server.route("/live", live(bytes_per_second=256 * 1024))
    destination = tmp_path / "out.mp3"
    with uncaught_exceptions() as uncaught:
        screen.record(url, str(destination))
        wait_for(lambda: file_size(destination) >= 2 * CHUNK, "two chunks")
        plant_a_fifo(state_file)
        wait_for_workers()
    # The loop's read is refused and handled as a failure; the closing read is refused again, and
    # that leaves the worker.
    assert [repr(error) for error in uncaught] == ["OSError(22, 'Not a regular file')"]


def test_a_fifo_planted_under_an_hls_recording_ends_it(screen, state_file, downloader, tmp_path):
    children = downloader(script(SLEEPS))
    recording = Recording(screen, "http://127.0.0.1:9/a.m3u8", str(tmp_path / "a.ts"), "hls-1", 0)
    wait_for(state_file.exists, "the started document")
    plant_a_fifo(state_file)
    with pytest.raises(OSError) as raised:
        recording.finish()
    assert (raised.value.errno, raised.value.filename) == (errno.EINVAL, str(state_file))
    assert children.started[0].returncode == -signal.SIGTERM


STORED_FORMS = [
    ("stopped", STOPPED, STOPPED_LINE),
    ("non-ascii station", recording_document(filename="Radio Žena \u2013 🎵"),
     '{"state": "started", "download_id": "id-1", "url": "http://127.0.0.1/x", '
     '"filename": "Radio \\u017dena \\u2013 \\ud83c\\udfb5", "error_message": null}'),
    ("control characters", recording_document("error", None, None, None, 'a"b\\c/\b\f\n\r\t\x01\x1f'),
     '{"state": "error", "download_id": null, "url": null, "filename": null, '
     '"error_message": "a\\"b\\\\c/\\b\\f\\n\\r\\t\\u0001\\u001f"}'),
]


@pytest.mark.parametrize("value, line", [case[1:] for case in STORED_FORMS], ids=[case[0] for case in STORED_FORMS])
def test_stored_form_is_exact_and_reads_back(screen, state_file, value, line):
    screen.save_state(value)
    assert state_file.read_bytes() == line.encode("ascii")
    assert screen.load_state() == value


def test_extra_members_vanish_at_the_next_write(screen, state_file):
    state_file.write_text(json.dumps(dict(recording_document(), extra=1, more={"x": 2})))
    assert screen.load_state()["extra"] == 1
    screen.stop()
    assert state_file.read_text() == STOPPED_LINE


@pytest.fixture
def planted_target(tmp_path):
    """Someone else's file, which a link planted in the state file's shared directory points at."""
    target = tmp_path / "elsewhere" / "owner.conf"
    target.parent.mkdir()
    target.write_text("the owner's settings\n")
    target.chmod(0o600)
    return target


def assert_untouched(target):
    assert target.read_text() == "the owner's settings\n" and stat.S_IMODE(target.stat().st_mode) == 0o600


@pytest.mark.parametrize("planted", ["a file", "a missing file"])
def test_a_link_at_the_path_is_replaced_and_its_target_left_alone(screen, state_file, planted_target, planted):
    if planted == "a missing file":
        planted_target.unlink()
    state_file.symlink_to(planted_target)
    screen.save_state(recording_document())
    assert not state_file.is_symlink() and json.loads(state_file.read_text()) == recording_document()
    if planted == "a file":
        assert_untouched(planted_target)
    else:
        assert not planted_target.exists()


def test_links_planted_at_temporary_names_are_never_written_through(tmp_path, planted_target):
    """A writer that named its new file after its process and a counter could be made to write
    through a link planted under such a name."""
    state = tmp_path / "shared" / "state.json"
    state.parent.mkdir()
    result = subprocess.run([*python_command(), "-c", child_program("""
        v.RECORDING_STATE_FILE = STATE
        for counter in range(1, 51):
            os.symlink(TARGET, os.path.dirname(STATE) + f"/.state.json.{os.getpid()}.{counter}.tmp")
        screen = v.QRBTunecastRecord(None)
        for _ in range(50):
            screen.save_state(DOCUMENT)
    """, STATE=str(state), TARGET=str(planted_target), DOCUMENT=recording_document())],
        capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert_untouched(planted_target)
    assert json.loads(state.read_text()) == recording_document()
    assert sorted(path.name for path in state.parent.iterdir() if not path.is_symlink()) == ["state.json"]


FAILED_WRITES = [
    ("value that JSON cannot hold", lambda path: None, {"state": {1, 2}}, TypeError),
    ("key that JSON cannot hold", lambda path: None, {("a",): 1}, TypeError),
    ("missing directory", lambda path: path.parent.rename(path.parent.with_name("gone")), recording_document(),
     FileNotFoundError),
]


@pytest.mark.parametrize("case, damage, value, error", FAILED_WRITES, ids=[case[0] for case in FAILED_WRITES])
def test_failed_write_raises_and_keeps_the_previous_document(screen, state_file, case, damage, value, error):
    screen.save_state(recording_document())
    before = state_file.read_bytes()
    damage(state_file)
    with pytest.raises(error):
        screen.save_state(value)
    survivor = state_file if state_file.exists() else state_file.parent.with_name("gone") / state_file.name
    assert survivor.read_bytes() == before
    assert [path.name for path in survivor.parent.iterdir()] == [state_file.name]  # no temporary left


@pytest.mark.parametrize("earlier_mode", [None, 0o644, 0o666], ids=["first document", "0644 before", "0666 before"])
def test_the_document_is_its_owners_alone(screen, state_file, earlier_mode):
    """It holds the station's URL, which may carry a listener's token."""
    if earlier_mode is not None:
        state_file.write_text("{}")
        state_file.chmod(earlier_mode)
    old_mask = os.umask(0o022)
    try:
        screen.save_state(recording_document())
    finally:
        os.umask(old_mask)
    assert stat.S_IMODE(state_file.stat().st_mode) == 0o600


def test_reader_never_sees_a_torn_document(screen, memory_state_file):
    """A recording polls the file while stop() and other recordings rewrite it."""
    documents = [recording_document(), dict(recording_document("error", None, None, None, "x" * 3000))]
    screen.save_state(documents[0])
    failures = []
    written = 0
    overlapping = 0  # the reads during which at least one write was made
    done = threading.Event()

    def reader():
        nonlocal overlapping
        while not done.is_set():
            before = written
            try:
                assert screen.load_state() in documents
            except Exception as error:  # noqa: BLE001 - every kind of failure counts
                failures.append(repr(error))
            overlapping += before < written

    thread = threading.Thread(target=reader)
    thread.start()
    try:
        for i in range(2000):
            screen.save_state(documents[i % 2])
            written += 1
    finally:
        done.set()
        thread.join()
    assert failures == []
    assert overlapping > 0, "no read overlapped a write"


def test_writer_killed_mid_write_leaves_a_parsable_file(tmp_path):
    state = tmp_path / "state.json"
    writer = subprocess.Popen([*python_command(), "-c", child_program("""
        v.RECORDING_STATE_FILE = STATE
        screen = v.QRBTunecastRecord(None)
        small = STOPPED
        big = dict(small, state="error", error_message="y" * 200000)
        screen.save_state(small)
        print("ready", flush=True)
        while True:
            screen.save_state(big)
            screen.save_state(small)
    """, STATE=str(state), STOPPED=STOPPED)], stdout=subprocess.PIPE, text=True)
    try:
        assert writer.stdout.readline().strip() == "ready"
        time.sleep(1.0)
    finally:
        writer.send_signal(signal.SIGKILL)
        writer.wait()
    assert json.loads(state.read_text())["state"] in ("error", "stopped")
