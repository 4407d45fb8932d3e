"""Shared fixtures: the built module inside the sample plugin package, on the stand-in host. The
helpers that tests share are in the package `support`."""
import os
import shutil
import signal
import subprocess
import sys

import pytest

# The support package's helpers assert too: their failures show their values as the tests' own do.
pytest.register_assert_rewrite("support")

from support.paths import SEARCH_PATH  # noqa: E402

sys.path[:0] = SEARCH_PATH

from demo_station import DemoStation  # noqa: E402
from hlsdl_redirect import redirect  # noqa: E402
from support.cli import RECORDING_ID, Cli, lock_held_here  # noqa: E402
from support.processes import foreign_environment  # noqa: E402
from support.servers import LocalServer, self_signed_certificate  # noqa: E402

# The tests press Ctrl-C on the programs they start. A runner that starts the suite in the background
# of a shell without job control has SIGINT ignored, and every child would inherit that and never see
# the key: give the children the ordinary disposition back.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture(scope="session")
def vidarirev():
    import TunecastQRB.vidarirev as module

    return module


@pytest.fixture
def state_file(tmp_path, monkeypatch, vidarirev):
    """A fresh state file path (not yet created) that the module reads and writes."""
    path = tmp_path / "state" / "recording_state.json"
    path.parent.mkdir()
    monkeypatch.setattr(vidarirev, "RECORDING_STATE_FILE", str(path))
    return path


@pytest.fixture
def marked_translation(monkeypatch, vidarirev):
    """Makes every translated text visible as such: _("Error") shows as "<Error>"."""
    monkeypatch.setattr(vidarirev, "_", lambda text: f"<{text}>")


@pytest.fixture
def screen(vidarirev, state_file):
    return vidarirev.QRBTunecastRecord("session")


@pytest.fixture
def http_server():
    """A real HTTP server on 127.0.0.1; see support.servers.LocalServer."""
    server = LocalServer()
    yield server
    server.close()


@pytest.fixture
def station():
    """The demo station (tools/demo_station.py), serving on 127.0.0.1."""
    with DemoStation() as running:
        yield running


@pytest.fixture
def tls(tmp_path):
    """A self-signed certificate for 127.0.0.1: (server context, certificate file)."""
    return self_signed_certificate(tmp_path)


@pytest.fixture
def downloader(vidarirev):
    """use(command) makes the module start `command` for /usr/bin/hlsdl and returns the stand-in
    subprocess module, whose `started` lists the children."""
    undo = []
    stand_ins = []

    def use(command):
        undo.append(redirect(vidarirev, command))
        stand_ins.append(vidarirev.subprocess)
        return vidarirev.subprocess

    yield use
    while undo:
        undo.pop()()
    # A recording that failed its test may leave its child behind.
    for child in (child for stand_in in stand_ins for child in stand_in.started):
        if child.poll() is None:
            child.kill()
            child.wait()


@pytest.fixture
def cli(tmp_path):
    """The command-line front end with a plugin package of its own under tmp_path; see support.cli."""
    runner = Cli(tmp_path)
    yield runner
    runner.close()


@pytest.fixture
def living_recorder(cli):
    """The lock of a recorder that lives (this process), held as a recorder holds it."""
    with lock_held_here(cli.lock_file, f"{os.getpid()} {RECORDING_ID}\n"):
        yield


@pytest.fixture
def dead_recorder(cli):
    """The lock file that a recorder of the recording left when it died: its line, no lock."""
    cli.lock_file.write_text(f"4194304 {RECORDING_ID}\n")


@pytest.fixture(scope="session")
def mount_namespaces():
    """Skips the test where this process cannot make mount namespaces (that takes root)."""
    if not shutil.which("unshare") or subprocess.run(["unshare", "--mount", "true"], env=foreign_environment(),
                                                     capture_output=True, timeout=60).returncode:
        pytest.skip("needs mount namespaces (root) to show /usr/bin/hlsdl present or absent whatever the machine has")
