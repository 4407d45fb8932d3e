"""The command-line front end (see support.cli): the state document as `state` prints it and as
`stop` changes it, from a process other than the recorder. Where many cases meet one part of it,
the part meets them in this process, and one case runs whole."""
import json
import os
import pwd
import re
import shlex
import socket
import stat
import time
from pathlib import Path

import pytest

from frontend import Failure
from frontend.destinations import FileDestination
from frontend.state import Recorder, RecorderLock, StateDocument, described
from support.cli import (
    RECORDING_ID,
    STARTED,
    assert_one_line_error,
    lock_held_here,
    only_natively,
    run_after_mounts,
)
from support.documents import STOPPED, STOPPED_LINE, error_document
from support.waiting import file_size, wait_for

pytestmark = only_natively


# The state document and stop, from any process.

START = 1_700_000_000.0  # when the recordings that the lock file tells of started
SINCE = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(START))
ESCAPED = dict(STARTED, url="http://127.0.0.1:9/\x1b[2Jlive", download_id=f"\x07{RECORDING_ID}",
               filename="Radio \x9b31m Ünïcode \u202e")


def recorder(file="{take}", station="Demo FM", started=START, living=True, download_id=RECORDING_ID):
    return Recorder("4242", download_id, file, station, started, living)


@pytest.mark.parametrize("document, told, lines", [
    (STOPPED, None, [("state", "stopped: no recording is running")]),
    (error_document("Error while recording.\nServer response:\n\n{ConnectionError('\x1b[2J')}"), None,
     [("state", "error: the last recording failed"),
      ("message", "Error while recording. Server response: {ConnectionError('\\x1b[2J')}")]),
    (STARTED, recorder(),
     [("state", "started: recording (recorder pid 4242)"), ("station", "Demo FM"), ("URL", STARTED["url"]),
      ("file", "{take}"), ("size", "1.5 KiB"), ("elapsed", f"1 min 5 s, since {SINCE}"), ("id", RECORDING_ID)]),
    (dict(STARTED, state="initializing"), recorder(file="{missing}", station=None),
     [("state", "initializing: connecting to the station (recorder pid 4242)"), ("URL", STARTED["url"]),
      ("file", "{missing}"), ("size", "no file yet"), ("elapsed", f"1 min 5 s, since {SINCE}"),
      ("id", RECORDING_ID)]),
    (STARTED, recorder(file="-"),
     [("state", "started: recording (recorder pid 4242)"), ("station", "Demo FM"), ("URL", STARTED["url"]),
      ("file", "standard output"), ("elapsed", f"1 min 5 s, since {SINCE}"), ("id", RECORDING_ID)]),
    (STARTED, recorder(file="{directory}", started=None),
     [("state", "started: recording (recorder pid 4242)"), ("station", "Demo FM"), ("URL", STARTED["url"]),
      ("file", "{directory}"), ("size", "none: a directory"), ("id", RECORDING_ID)]),
    (STARTED, recorder(living=False),
     [("state", "started: recording (recorder pid 4242, which is gone)"), ("station", "Demo FM"),
      ("URL", STARTED["url"]), ("file", "{take}"), ("size", "1.5 KiB"), ("started", SINCE), ("id", RECORDING_ID)]),
    # A recorder that has not named its recording yet.
    (STARTED, recorder(file=None, station=None, started=None, download_id=None),
     [("state", "started: recording (recorder pid 4242)"), ("URL", STARTED["url"]), ("id", RECORDING_ID)]),
    # The plugin's own recording: no lock file, one that names another, or none that names one.
    *[(STARTED, told, [("state", "started: recording, started by another program"), ("URL", STARTED["url"]),
                       ("name", "Radio"), ("id", RECORDING_ID)])
      for told in (None, recorder(download_id="another-id"), recorder(download_id=None, living=False))],
    (ESCAPED, recorder(file="/nowhere/\x1b[31m.wav", station="Demo \x1b[31mFM", download_id=ESCAPED["download_id"]),
     [("state", "started: recording (recorder pid 4242)"), ("station", "Demo \\x1b[31mFM"),
      ("URL", "http://127.0.0.1:9/\\x1b[2Jlive"), ("file", "/nowhere/\\x1b[31m.wav"), ("size", "no file yet"),
      ("elapsed", f"1 min 5 s, since {SINCE}"), ("id", f"\\x07{RECORDING_ID}")]),
    ({"state": "\x1b[5mpaused", "url": "http://127.0.0.1:9/live"}, None,
     [("state", "\\x1b[5mpaused: not a state of a recording"), ("URL", "http://127.0.0.1:9/live")]),
], ids=["stopped", "error", "recording", "connecting", "to-standard-output", "to-a-directory", "recorder-gone",
        "not-named-yet", "another-program", "another-programs-named-elsewhere", "another-programs-unnamed",
        "escaped", "unknown-state"])
def test_state_says_the_document_in_words(tmp_path, document, told, lines):
    take, directory = tmp_path / "take.wav", tmp_path / "directory"
    take.write_bytes(bytes(1536))
    directory.mkdir()
    paths = {"take": str(take), "missing": str(tmp_path / "missing.wav"), "directory": str(directory)}
    if told is not None:
        told = told._replace(file=told.file and told.file.format(**paths))
    said = described(document, told, START + 65.4)
    assert said == [(label, text.format(**paths) if "{" in text[:1] else text) for label, text in lines]


def test_state_in_words_and_as_json(cli):
    assert cli.run("state").stdout == "state:   stopped: no recording is running\n"
    assert cli.run("state", "--json").stdout == STOPPED_LINE + "\n"
    # Another program's document, laid out as it likes, with what a station's or anybody's texts may hold.
    cli.state_file.write_text(json.dumps(ESCAPED, indent=1, ensure_ascii=False) + "\n")
    words, as_json = cli.run("state"), cli.run("state", "--json")
    assert words.stdout == ("state:   started: recording, started by another program\n"
                            "URL:     http://127.0.0.1:9/\\x1b[2Jlive\n"
                            "name:    Radio \\x9b31m Ünïcode \\u202e\n"
                            f"id:      \\x07{RECORDING_ID}\n")
    # One line of JSON, the document's, with nothing that is not printable and what is kept as it is.
    assert as_json.returncode == 0 and as_json.stdout.count("\n") == 1
    assert all(c.isprintable() for c in as_json.stdout.rstrip("\n")) and "Ünïcode" in as_json.stdout
    assert json.loads(as_json.stdout) == ESCAPED


@pytest.mark.parametrize("output", ["take.wav", "-"])
def test_state_of_a_recording_under_way_from_another_terminal(cli, station, output):
    process = cli.start(station.url, "-o", output, "--station", "Demo FM", text=False)
    take = cli.directory / "take.wav"
    wait_for(lambda: cli.state_file.exists() and cli.document()["state"] == "started"
             and (output == "-" or file_size(take) > 0) and len(cli.lock_file.read_text().splitlines()) == 2,
             "the recording to be under way and named")
    result = cli.run("state")
    document = cli.document()
    said = dict(line.split(":", 1) for line in result.stdout.splitlines())
    assert result.returncode == 0 and result.stderr == ""
    assert list(said) == ["state", "station", "URL", "file", *(["size"] if output != "-" else []), "elapsed", "id"]
    said = {label: text.strip() for label, text in said.items()}
    assert said["state"] == f"started: recording (recorder pid {process.pid})"
    assert (said["station"], said["URL"], said["id"]) == ("Demo FM", station.url, document["download_id"])
    assert said["file"] == (str(take) if output != "-" else "standard output")
    if output != "-":
        assert re.fullmatch(r"\d+(\.\d)? (bytes|KiB)", said["size"])
    assert re.fullmatch(r"\d+ s, since \d{4}-\d\d-\d\d \d\d:\d\d:\d\d", said["elapsed"])
    assert json.loads(cli.run("state", "--json").stdout) == document
    assert cli.run("stop").returncode == 0
    process.communicate(timeout=90)
    assert cli.run("state").stdout == "state:   stopped: no recording is running\n"


LONGEST = 16384  # the most of the lock file that is read, or written


@pytest.mark.parametrize("second_line, told", [
    ('{"file": "/r/take.wav", "station": "Demo FM", "started": 1700000000.5}',
     ("/r/take.wav", "Demo FM", 1700000000.5)),
    ('{"file": "-", "station": null, "started": 1700000000}', ("-", None, 1700000000)),
    ('{"file": 5, "station": ["Demo FM"], "started": "today"}', (None, None, None)),
    ('{"started": true}', (None, None, None)),
    ('{"started": Infinity}', (None, None, None)),
    ('{"started": -1}', (None, None, None)),
    ('{"started": 1e300}', (None, None, None)),
    ('["/r/take.wav", "Demo FM"]', (None, None, None)),
    ("{not json", (None, None, None)),
    ("[" * LONGEST, (None, None, None)),  # deeper than the parser goes
    ('{"file": "' + "a" * LONGEST + '"}', (None, None, None)),  # cut at the end of what is read
    ("", (None, None, None)),
], ids=["whole", "standard-output", "of-other-kinds", "a-truth", "infinite", "before-1970", "too-late", "a-list",
        "not-json", "deep", "too-long", "none"])
@pytest.mark.parametrize("living", [True, False], ids=["living", "gone"])
def test_what_the_lock_file_tells_is_taken_in_its_shape_only(cli, second_line, told, living):
    line = f"4242 {RECORDING_ID}\n{second_line}\n"
    if living:
        with lock_held_here(cli.lock_file, line), RecorderLock(cli.state_file).looked_at() as found:
            pass
    else:
        cli.lock_file.write_text(line)
        with RecorderLock(cli.state_file).looked_at() as found:
            pass
    assert found == Recorder("4242", RECORDING_ID, *told, living)


@pytest.mark.parametrize("station, kept", [
    ("Demo FM", True),
    ("\x1b[31m" * 3000, False),  # longer than the lock file keeps, once escaped as JSON
], ids=["kept", "too-long"])
def test_a_recorder_names_its_recording_in_the_lock_file(cli, monkeypatch, station, kept):
    monkeypatch.chdir(cli.directory)
    lock = RecorderLock(cli.state_file)
    assert lock.take()
    try:
        lock.name(RECORDING_ID, FileDestination(Path("take.wav")), station, START)
        with RecorderLock(cli.state_file).looked_at() as found:
            pass
    finally:
        lock.release()
    details = (str(cli.directory / "take.wav"), station, START) if kept else (None, None, None)
    assert found == Recorder(str(os.getpid()), RECORDING_ID, *details, True)
    assert cli.lock_file.stat().st_size <= LONGEST
    assert cli.lock_file.read_text().startswith(f"{os.getpid()} {RECORDING_ID}\n")


def unreadable(path, problem):
    """The start of the text that names an unreadable state document at `path` (with the problem, or
    its start), and its end."""
    return (f"the state document {path} cannot be read ({problem}",
            "): 'tunecast.py stop --reset' replaces it with a stopped one")


@pytest.mark.parametrize("content, problem", [
    (b"", "it is empty"),
    (b"\n", "it is empty"),
    (b"{not json", "it is not JSON: Expecting property name enclosed in double quotes at line 1 column 2"),
    (b'{"state": "started"', "it is not JSON: Expecting ',' delimiter"),
    (b"\xff\xfe{}", "it is not UTF-8 text"),
    (b"[1, 2]", "it holds no recording state"),
    (b'{"download_id": null}', "it holds no recording state"),
], ids=["empty", "blank", "malformed", "cut-short", "not-utf8", "a-list", "no-state"])
def test_an_unreadable_state_document_is_named_with_the_way_out(vidarirev, screen, state_file, content, problem):
    # What the module's load_state makes of the file, in the front end's words.
    state_file.write_bytes(content)
    with pytest.raises(Failure) as failure:
        StateDocument(vidarirev, screen, "tunecast.py").read()
    start, end = unreadable(state_file, problem)
    assert str(failure.value).startswith(start) and str(failure.value).endswith(end), failure.value
    assert state_file.read_bytes() == content


def test_an_unreadable_state_document_stops_every_command_but_the_reset(cli):
    content = b"{not json"
    cli.state_file.write_bytes(content)
    start, end = unreadable(cli.state_file, "it is not JSON: ")
    for command in ("state", "stop", "record"):
        assert_one_line_error(cli.run(command), 1, "error: " + start, end)
    assert cli.state_file.read_bytes() == content
    reset = cli.run("stop", "--reset")
    assert (reset.returncode, reset.stdout) == (0, f"the state document {cli.state_file} now says stopped\n")
    assert cli.document() == STOPPED
    assert cli.run("state", "--json").stdout == STOPPED_LINE + "\n"


# What stands at the state document's path, which the module does not read or replace.

ELSEWHERE = "set TUNECASTQRB_STATE_FILE to a state file in a directory of your own"


def plant(kind, path, monkeypatch):
    """Puts `kind` at `path`; returns what is to stay as it is, beside it or in it."""
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "socket":
        monkeypatch.chdir(path.parent)  # a socket's path is short: the name alone
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(path.name)
        listener.close()
    elif kind == "link to a fifo":
        os.mkfifo(path.with_name("fifo"))
        path.symlink_to("fifo")
        return path.with_name("fifo")
    elif kind == "directory":
        path.mkdir()
        (path / "kept").write_text("a file of the directory's")
        return path / "kept"
    else:
        try:
            os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))  # the null device
        except PermissionError:
            pytest.skip("making a device takes root")
    return path


@pytest.mark.parametrize("kind, problem, reset_refused", [
    ("fifo", "Not a regular file", None),
    ("socket", "Not a regular file", None),
    ("link to a fifo", "Not a regular file", None),
    ("directory", "Is a directory", "a directory"),
    ("device", "Not a regular file", "a character device"),
])
def test_reset_clears_what_the_module_refuses_but_a_directory_or_a_device(cli, monkeypatch, kind, problem,
                                                                          reset_refused):
    kept = plant(kind, cli.state_file, monkeypatch)
    kept_status = os.lstat(kept)
    way_out = (f"remove it, or {ELSEWHERE}" if reset_refused
               else "'tunecast.py stop --reset' replaces it with a stopped one")
    assert_one_line_error(cli.run("state"), 1, f"error: the state document {cli.state_file} cannot be read "
                                               f"({problem}): {way_out}\n")
    reset = cli.run("stop", "--reset", timeout=60)  # a FIFO opened would wait for a writer
    if reset_refused:
        assert_one_line_error(reset, 1, f"error: the state document {cli.state_file} is {reset_refused}, which "
                                        f"--reset does not remove: remove it yourself, or {ELSEWHERE}\n")
        assert os.lstat(kept) == kept_status
    else:
        assert (reset.returncode, reset.stdout, reset.stderr) == (
            0, f"the state document {cli.state_file} now says stopped\n", "")
        assert stat.S_ISREG(os.lstat(cli.state_file).st_mode) and cli.document() == STOPPED
        if kept != cli.state_file:
            assert stat.S_ISFIFO(os.lstat(kept).st_mode)  # the link was replaced, not what it named


@pytest.mark.usefixtures("mount_namespaces")
def test_reset_refuses_what_the_user_may_not_remove(cli):
    """A FIFO in a directory where this user may not remove it: here a read-only mount of it, for
    root too."""
    os.mkfifo(cli.state_file)
    package = shlex.quote(str(cli.package))
    result = run_after_mounts(cli, f"mount --bind {package} {package} && mount -o remount,bind,ro {package} && ",
                              "stop", "--reset")
    owner = pwd.getpwuid(os.getuid()).pw_name
    assert_one_line_error(result, 1, f"error: the state document {cli.state_file} is a named pipe (FIFO) of "
                                     f"{owner}'s, which cannot be removed (Read-only file system): have it removed, "
                                     f"or {ELSEWHERE}\n")
    assert stat.S_ISFIFO(os.lstat(cli.state_file).st_mode)


@pytest.mark.parametrize("document, owner, args, status, output, document_after", [
    (STARTED, "living_recorder", [], 0, f"stopped the recording {RECORDING_ID} (http://127.0.0.1:9/live)", STOPPED),
    (STARTED, "living_recorder", [RECORDING_ID], 0, f"stopped the recording {RECORDING_ID}", STOPPED),
    (STARTED, "living_recorder", ["another-id"], 1, f"error: the recording running is {RECORDING_ID}, not "
                                                    "another-id: nothing was stopped", STARTED),
    (STARTED, "dead_recorder", [], 1, f"error: nothing to stop: the recorder of the recording {RECORDING_ID} "
                                      "(http://127.0.0.1:9/live) is gone (killed, or the power failed); its state "
                                      "document now says stopped", STOPPED),
    (dict(STARTED, state="initializing"), "dead_recorder", [RECORDING_ID], 1, "is gone", STOPPED),
    # A recording that no recorder of ours names, as the plugin itself starts one: stopped as usual.
    (STARTED, None, [], 0, f"stopped the recording {RECORDING_ID} (http://127.0.0.1:9/live)", STOPPED),
    (STOPPED, None, [], 1, "error: no recording is running (the state document says stopped)", STOPPED),
    (None, None, [RECORDING_ID], 1, "error: no recording is running", None),
], ids=["running", "running-by-id", "another-id", "recorder-gone", "gone-while-connecting", "another-program",
        "stopped", "no-file"])
def test_stop_from_another_process(cli, request, document, owner, args, status, output, document_after):
    if document is not None:
        cli.write_document(document)
    if owner:
        request.getfixturevalue(owner)
    result = cli.run("stop", *args)
    assert result.returncode == status
    assert output in (result.stdout if status == 0 else result.stderr)
    assert (result.stdout if status else result.stderr) == ""
    assert (cli.document() if cli.state_file.exists() else None) == document_after


def test_a_recording_of_another_program_is_not_judged_gone(cli):
    """A started document that no recorder of ours names, as the plugin itself writes one, is left
    alone: a new recording is refused and says how to end the other one."""
    cli.write_document(STARTED)
    result = cli.run("http://127.0.0.1:9/other.mp3", "-o", "other.mp3", "--direct")
    assert_one_line_error(result, 1, f"error: a recording is in progress (http://127.0.0.1:9/live, id {RECORDING_ID}), "
                                     "started by another program: 'tunecast.py stop' ends it")
    assert cli.document() == STARTED and not (cli.directory / "other.mp3").exists()
