"""The recorder's lock file and the output path. Both usually sit in directories that every user may
write to (/tmp): here another local user plants what an attacker would, and the front end, run as
root, must neither write, create, read without end nor wait on anything through them, nor trust
what they say. And what the lock file tells is judged right: a recorder that is gone, one that is
starting, a recovery that no recorder can come between."""
import fcntl
import json
import os
import pwd
import shutil
import stat
import subprocess
import tempfile
from pathlib import Path

import pytest

from support.cli import RECORDING_ID, STARTED, assert_one_line_error, lock_held_here, only_natively
from support.documents import STOPPED
from support.processes import foreign_environment
from support.servers import free_port
from support.waiting import DEADLINE, wait_for

pytestmark = only_natively

ROOT_FILE = b"root's own, mode 0600\n"
WAY_OUT = "it is not used; have it removed, or set TUNECASTQRB_STATE_FILE to a state file in a directory of your own"


class OtherUser:
    """A second local user; each of its steps is a program run as that user."""

    def __init__(self, name):
        entry = pwd.getpwnam(name)
        self.name, self.uid, self.gid = name, entry.pw_uid, entry.pw_gid

    def options(self):
        return {"user": self.uid, "group": self.gid, "extra_groups": [], "env": foreign_environment()}

    def run(self, *command):
        subprocess.run(command, check=True, capture_output=True, timeout=DEADLINE, **self.options())

    def start(self, *command):
        return subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, **self.options())


@pytest.fixture(scope="session")
def other_user():
    name = f"tunecast-other-{os.getpid()}"
    command = ["useradd", "--system", "--user-group", "--no-create-home", "--shell", "/usr/sbin/nologin", name]
    try:
        made = subprocess.run(command, capture_output=True, text=True, timeout=120, env=foreign_environment())
    except FileNotFoundError:
        pytest.skip("needs useradd to make a second local user, as whom the attacks run")
    if made.returncode != 0:
        pytest.skip(f"cannot make a second local user, as whom the attacks run: {made.stderr.strip()}")
    try:
        yield OtherUser(name)
    finally:
        subprocess.run(["userdel", name], capture_output=True, timeout=120, env=foreign_environment())


@pytest.fixture
def shared(cli):
    """A directory that every user may write to, as /tmp is, where the plugin keeps its state file.
    It is made in /tmp itself: the other user cannot reach into tmp_path."""
    directory = Path(tempfile.mkdtemp(prefix="tunecast-shared-"))
    directory.chmod(0o1777)
    cli.move_state_file(directory / "state.json")
    yield directory
    shutil.rmtree(directory)


@pytest.fixture
def root_file(tmp_path):
    path = tmp_path / "root-only"
    path.write_bytes(ROOT_FILE)
    path.chmod(0o600)
    return path


def nowhere():
    """A station where nothing listens: a recording that got past the lock fails at once."""
    return f"http://127.0.0.1:{free_port()}/live.mp3"


COMMANDS = {"record": lambda: [nowhere(), "--direct", "-o", "take.mp3"], "stop": list, "state": list}


# What another user plants at the lock file's path.

@pytest.mark.parametrize("planted, kind", [
    ("fifo", "a named pipe (FIFO)"),
    ("dangling link", "a symbolic link"),
    ("link to /dev/zero", "a symbolic link"),
    ("link to a root-owned file", "a symbolic link"),
    ("hard link to a root-owned file", "a hard link (one of 2 names of a file)"),
])
@pytest.mark.parametrize("command", COMMANDS)
def test_what_is_no_regular_file_at_the_lock_path_is_refused(cli, other_user, shared, tmp_path, root_file,
                                                            planted, kind, command):
    lock = cli.lock_file
    created_through_the_link = tmp_path / "created-by-root"
    if planted == "fifo":
        other_user.run("mkfifo", lock)
    elif planted == "hard link to a root-owned file":
        # Made as root: where fs.protected_hardlinks is set, no user may link another's file;
        # elsewhere every user may.
        os.link(root_file, lock)
    else:
        target = {"dangling link": created_through_the_link, "link to /dev/zero": "/dev/zero",
                  "link to a root-owned file": root_file}[planted]
        other_user.run("ln", "-s", target, lock)
    before = os.lstat(lock)
    cli.write_document(STARTED)  # a recording of the plugin's, which nothing here may touch

    result = cli.run(command, *COMMANDS[command](), timeout=60)

    assert_one_line_error(result, 1, f"error: the recorder's lock file {lock} is {kind}: {WAY_OUT}\n")
    assert result.stdout == ""
    after = os.lstat(lock)
    assert (after.st_ino, after.st_mode, after.st_uid) == (before.st_ino, before.st_mode, before.st_uid)
    assert root_file.read_bytes() == ROOT_FILE and not created_through_the_link.exists()
    assert cli.document() == STARTED and not (cli.directory / "take.mp3").exists()


# A lock file of another user's.

@pytest.mark.parametrize("command", COMMANDS)
@pytest.mark.parametrize("lock_file", ["held by its owner", "naming a running recording"])
def test_a_lock_file_of_another_user_is_not_trusted(cli, other_user, shared, lock_file, command):
    lock = cli.lock_file
    holder = None
    if lock_file == "held by its owner":
        holder = other_user.start("flock", lock, "sh", "-c", "echo locked; exec cat")
        assert holder.stdout.readline() == "locked\n"
    else:
        # The plugin's recording, which the lock file would have judged gone, and stopped.
        cli.write_document(STARTED)
        other_user.run("sh", "-c", f'echo "4194304 {RECORDING_ID}" > "$0"', lock)
    try:
        result = cli.run(command, *COMMANDS[command](), timeout=60)
    finally:
        if holder is not None:
            holder.stdin.close()
            holder.wait(DEADLINE)
    assert_one_line_error(result, 1, f"error: the recorder's lock file {lock} belongs to {other_user.name}, "
                          f"not to {pwd.getpwuid(os.geteuid()).pw_name}: {WAY_OUT}\n")
    assert os.stat(lock).st_uid == other_user.uid
    if lock_file == "naming a running recording":
        assert cli.document() == STARTED
    assert not (cli.directory / "take.mp3").exists()


@pytest.mark.parametrize("mode_before", [None, 0o644], ids=["new", "readable-by-all"])
def test_the_lock_file_is_readable_and_writable_by_its_user_alone(cli, mode_before):
    if mode_before is not None:
        cli.lock_file.write_text("")
        cli.lock_file.chmod(mode_before)
    result = cli.run(nowhere(), "--direct", "-o", "take.mp3")
    assert result.returncode == 1 and "nothing is listening at 127.0.0.1:" in result.stderr, result.stderr
    assert stat.S_IMODE(cli.lock_file.stat().st_mode) == 0o600


# The output path.

def test_the_output_check_makes_nothing_where_a_link_points(cli, other_user, shared, tmp_path):
    take = shared / "take.mp3"
    created_through_the_link = tmp_path / "created-by-root"
    other_user.run("ln", "-s", created_through_the_link, take)
    result = cli.run(nowhere(), "--direct", "-o", take)
    assert_one_line_error(result, 2, f"error: {take} is a symbolic link to {created_through_the_link}, which does "
                          "not exist: give the path of a file, or of none")
    assert not created_through_the_link.exists() and take.is_symlink()
    assert not cli.state_file.exists()


# What the lock file tells.

@pytest.mark.parametrize("recorder, says", [
    ("dead_recorder", f"the recorder of the recording {RECORDING_ID} (http://127.0.0.1:9/live) is gone (killed, or "
                      "the power failed); 'tunecast.py stop' marks its document stopped\n"),
    ("living_recorder", ""),
    (None, ""),  # a recording of another program's
], ids=["gone", "living", "another-program"])
def test_state_says_when_the_recorder_is_gone(cli, request, recorder, says):
    cli.write_document(STARTED)
    if recorder:
        request.getfixturevalue(recorder)
    result = cli.run("state", "--json")
    assert (result.returncode, json.loads(result.stdout), result.stderr) == (0, STARTED, says)
    assert cli.document() == STARTED


@pytest.mark.parametrize("document", [None, STOPPED], ids=["no-document-yet", "stopped"])
def test_a_recorder_that_holds_the_lock_without_a_recording_under_way(cli, living_recorder, document):
    """A recorder that has taken the lock but not written its document yet, or has written its last."""
    if document is not None:
        cli.write_document(document)
    result = cli.run(nowhere(), "--direct", "-o", "take.mp3")
    assert_one_line_error(result, 1, f"error: another recorder (pid {os.getpid()}) is starting or ending a "
                          "recording: try again in a moment\n")


ESCAPED = dict(STARTED, url="http://127.0.0.1:9/\x1b[2Jlive", download_id=f"\x07{RECORDING_ID}")


@pytest.mark.parametrize("lock_line, command, says", [
    ("\x1b]0;owned\x07 \x1b[31m\n", "record", "error: a recording is in progress (http://127.0.0.1:9/\\x1b[2Jlive, "
                                              f"id \\x07{RECORDING_ID}, recorder pid unknown): 'tunecast.py stop' "
                                              "ends it; "),
    (None, "stop", f"error: nothing to stop: the recorder of the recording \\x07{RECORDING_ID} "
                   "(http://127.0.0.1:9/\\x1b[2Jlive) is gone"),
], ids=["held", "left-behind"])
def test_control_characters_are_shown_escaped(cli, lock_line, command, says):
    cli.write_document(ESCAPED)
    if lock_line is None:
        cli.lock_file.write_text(f"4194304 {ESCAPED['download_id']}\n")
        result = cli.run(command)
    else:
        with lock_held_here(cli.lock_file, lock_line):
            result = cli.run(command, *COMMANDS[command]())
    assert_one_line_error(result, 1, says)
    assert "\x1b" not in result.stderr and "\x07" not in result.stderr


# Recovery from a recorder that is gone.

def lock_is_held(path):
    with open(path, "rb") as probe:
        try:
            fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return True
    return False


@pytest.mark.skipif(not shutil.which("strace"), reason="strace holds the write of the document back")
def test_recovery_holds_the_lock_until_the_document_says_stopped(cli, dead_recorder):
    """`stop` marks the document of a recorder that is gone stopped: a recorder that started
    between its look at the lock and its write would have its recording cut."""
    cli.write_document(STARTED)
    # The module writes a new file beside the document and renames it over it; strace holds every
    # rename back for 2 s, during which the lock must be held. Python's own cache files would be
    # renamed into place too: none are written. strace runs without the sanitizer runtime, and the
    # front end under it without the leak check, which cannot work under ptrace.
    env = dict(cli.env, PYTHONDONTWRITEBYTECODE="1")
    preload = env.pop("LD_PRELOAD", None)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    renames = "rename,renameat,renameat2"
    command = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", f"trace={renames}",
               "-e", f"inject={renames}:delay_enter=2s", *(["-E", f"LD_PRELOAD={preload}"] if preload else []),
               *cli.command("stop")]
    entries = set(os.listdir(cli.package))
    process = subprocess.Popen(command, cwd=cli.directory, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    try:
        wait_for(lambda: set(os.listdir(cli.package)) - entries or process.poll() is not None,
                 "the new document beside the old one")
        held = lock_is_held(cli.lock_file)
        stdout, stderr = process.communicate(timeout=DEADLINE)
    finally:
        process.kill()
        process.wait()
    assert held, "the lock was free while the document was written"
    result = subprocess.CompletedProcess(command, process.returncode, stdout, stderr)
    assert_one_line_error(result, 1, f"error: nothing to stop: the recorder of the recording {RECORDING_ID} "
                          "(http://127.0.0.1:9/live) is gone")
    assert cli.document()["state"] == "stopped"
