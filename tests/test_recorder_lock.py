"""The recorder's lock file and the output path. Both usually sit in directories that every user may
write to (/tmp): here another local user plants what an attacker would, and the front end, run as
root, must neither write, create, read without end nor wait on anything through them, nor trust
what they say."""
import os
import pwd
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from support.cli import assert_one_line_error, only_natively
from support.processes import foreign_environment
from support.servers import free_port
from support.waiting import DEADLINE

pytestmark = only_natively

class OtherUser:
    """A second local user; each of its steps is a program run as that user."""

    def __init__(self, name):
        entry = pwd.getpwnam(name)
        self.name, self.uid, self.gid = name, entry.pw_uid, entry.pw_gid

    def options(self):
        return {"user": self.uid, "group": self.gid, "extra_groups": [], "env": foreign_environment()}

    def run(self, *command):
        subprocess.run(command, check=True, capture_output=True, timeout=DEADLINE, **self.options())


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


def nowhere():
    """A station where nothing listens: a recording that got past the lock fails at once."""
    return f"http://127.0.0.1:{free_port()}/live.mp3"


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
