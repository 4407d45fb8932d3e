"""Shared fixtures: the built module inside the sample plugin package, on the stand-in host."""
import os
import shlex
import shutil
import signal
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
HOST = ROOT / "host"
# Another build (the sanitized one) brings its own copy of the plugin package.
PLUGIN_ROOT = Path(os.environ.get("VIDARIREV_PLUGIN_ROOT", ROOT / "plugin"))
PACKAGE = PLUGIN_ROOT / "TunecastQRB"
sys.path[:0] = [str(HOST), str(PLUGIN_ROOT)]
# Set by scripts/aarch64.sh while the suite runs on the AArch64 interpreter under qemu-aarch64.
EMULATED = bool(os.environ.get("VIDARIREV_EMULATED"))


def not_under_emulation(reason):
    """Skips a test that the emulator cannot run faithfully, on the emulated run only."""
    return pytest.mark.skipif(EMULATED, reason=f"not under emulation: {reason}")


# For a recording with a 3 s time limit through tools/hlsdl.py.
slow_downloader_start = not_under_emulation(
    "the Python downloader needs about 3 s under qemu just to import urllib.request, as long as the "
    "time limit, so it writes nothing in time")


def python_command():
    """The command that starts an interpreter of the kind running the tests. Under emulation the
    interpreter cannot start itself by path, so VIDARIREV_TEST_PYTHON gives the whole command
    (for example "qemu-aarch64 -L <sysroot> <sysroot>/usr/bin/python3.13")."""
    return shlex.split(os.environ.get("VIDARIREV_TEST_PYTHON", "")) or [sys.executable]


def built_module():
    """The shared object under test: VIDARIREV_MODULE, or the one built into the sample package for
    this interpreter (builds for other architectures may sit beside it, each with its own suffix)."""
    if os.environ.get("VIDARIREV_MODULE"):
        return Path(os.environ["VIDARIREV_MODULE"])
    module = PACKAGE / f"vidarirev{sysconfig.get_config_var('EXT_SUFFIX')}"
    if not module.exists():
        pytest.exit(f"the module is not built ({module.name}): run ./run-tests", returncode=2)
    return module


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


def make_plugin(root, *, plugin_path_suffix="/", skin=True):
    """A copy of the sample plugin package under `root`, to be changed by a test."""
    package = root / "TunecastQRB"
    package.mkdir(parents=True)
    shutil.copy(PACKAGE / "__init__.py", package)
    shutil.copy(built_module(), package)
    (package / "variable.py").write_text(
        "import os\n"
        "_PLUGIN_NAME = 'Tunecast-QRB'\n"
        f"_PLUGIN_PATH = os.path.dirname(os.path.abspath(__file__)) + {plugin_path_suffix!r}\n"
        "RECORDING_STATE_FILE = os.path.join(os.path.dirname(__file__), 'state.json')\n"
    )
    if skin:
        shutil.copytree(PACKAGE / "skin", package / "skin")
    return package


def run_python(code, *, path, timeout=120, env=None):
    """Runs `code` in a fresh interpreter with `path` first on sys.path. A run that dies by a signal
    fails the test: nothing the module does may crash the interpreter."""
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(str(p) for p in path), **(env or {}))
    result = subprocess.run(
        [*python_command(), "-c", code], capture_output=True, text=True, timeout=timeout, env=environment
    )
    if result.returncode < 0:
        pytest.fail(f"the interpreter died by {signal.Signals(-result.returncode).name}:\n{result.stderr}")
    return result


@pytest.fixture
def http_server():
    """A real HTTP server on 127.0.0.1; see servers.LocalServer."""
    from servers import LocalServer

    server = LocalServer()
    yield server
    server.close()
