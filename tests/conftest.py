"""Shared fixtures: the built module inside the sample plugin package, on the stand-in host."""
import os
import random
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import sysconfig
import threading
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
HOST = ROOT / "host"
# Another build (the sanitized one) brings its own copy of the plugin package.
PLUGIN_ROOT = Path(os.environ.get("VIDARIREV_PLUGIN_ROOT", ROOT / "plugin"))
PACKAGE = PLUGIN_ROOT / "TunecastQRB"
sys.path[:0] = [str(HOST), str(PLUGIN_ROOT), str(ROOT / "tools")]

from hlsdl_redirect import redirect  # noqa: E402

# The tests press Ctrl-C on the programs they start. A runner that starts the suite in the background
# of a shell without job control has SIGINT ignored, and every child would inherit that and never see
# the key: give the children the ordinary disposition back.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

DEADLINE = 90  # seconds that any wait here may take on a loaded machine before it counts as hung
# Set by scripts/aarch64.sh while the suite runs on the AArch64 interpreter under qemu-aarch64.
EMULATED = bool(os.environ.get("VIDARIREV_EMULATED"))


def not_under_emulation(reason):
    """Skips a test that the emulator cannot run faithfully, on the emulated run only."""
    return pytest.mark.skipif(EMULATED, reason=f"not under emulation: {reason}")


# For a recording with a 3 s time limit through tools/hlsdl.py.
slow_downloader_start = not_under_emulation(
    "the Python downloader needs seconds under qemu just to start and import its HTTP client, as long "
    "as the time limit, so it writes nothing in time")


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


def free_port():
    """A port of 127.0.0.1 that nothing listens on, for a server that binds it itself. It is taken
    below the range the system hands out to outgoing connections, so that no connection made in the
    meantime can take it before the server binds it."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as ports:
        first_ephemeral = int(ports.read().split()[0])
    for _ in range(1000):
        port = random.randrange(max(1024, first_ephemeral // 2), first_ephemeral)
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port below the ephemeral range")


def file_size(path):
    """The size of the file at `path`, 0 while there is none (a downloader told to overwrite removes
    the file before it makes it anew)."""
    try:
        return path.stat().st_size
    except FileNotFoundError:
        return 0


def wait_for(condition, what="the condition", deadline=DEADLINE):
    """Polls `condition` until it holds; fails the test after `deadline` seconds."""
    end = time.monotonic() + deadline
    while not condition():
        assert time.monotonic() < end, f"gave up waiting for {what}"
        time.sleep(0.005)


def workers():
    """The running recording workers (threads named after their target, as threading names them)."""
    return [thread for thread in threading.enumerate() if thread.name.endswith("(_download_stream)")]


def wait_for_workers():
    wait_for(lambda: not workers(), "the recording workers to end")


def child_processes(parent=None):
    """The processes whose parent is `parent` (default: this one), zombies included: a set of
    (pid, state)."""
    parent = os.getpid() if parent is None else parent
    children = set()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:
                continue  # ended meanwhile
            if int(fields[1]) == parent:
                children.add((int(entry), fields[0]))
    return children


def process_gone(pid):
    """The process has ended: it is gone, or a zombie that its parent has not collected yet."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


# HLS recording: the downloader and a recording on a thread of its own.

HLSDL = [*python_command(), str(ROOT / "tools" / "hlsdl.py")]


def script(code):
    """A downloader made of Python code; its arguments are sys.argv[1:], the options (-o PATH among
    them) and the URL, in the order that the module passes them."""
    return [*python_command(), "-c", code]


def hlsdl_vod_lines(sizes, listed_seconds):
    """The lines of tools/hlsdl.py's standard error for an unencrypted VOD playlist of one-second
    segments that lists `listed_seconds` of them and whose first ones, of `sizes` bytes, were
    written."""
    lines = ["HLS Stream is NONE encrypted.", '{"d_t":"vod"}']
    for part in range(1, len(sizes) + 1):
        lines += [f"Downloading part {part}", f'{{"t_d":{listed_seconds},"d_d":{part},"d_s":{sum(sizes[:part])}}}']
    return lines


def hlsdl_request_failure(status, reason=None):
    """The standard error of tools/hlsdl.py, stripped, for a request that failed all three tries:
    with an HTTP `status`, or with the transfer's `reason` in curl's words (status 0 when no answer
    came at all)."""
    lines = []
    for tries in (3, 2, 1):
        if reason:
            lines.append(f"Error: curl_easy_perform() failed: {reason}")
        lines.append(f"Error: URL {status} tries[{tries}]")
    lines.append(f'{{"error_code":{status}, "error_msg":""}}')
    return "\n".join(lines)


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


class Recording:
    """download_hls_stream(*arguments) on a thread of its own."""

    def __init__(self, screen, *arguments):
        self.result = self.error = None
        self.thread = threading.Thread(target=self._run, args=(screen, arguments), daemon=True)
        self.thread.start()

    def _run(self, screen, arguments):
        try:
            self.result = screen.download_hls_stream(*arguments)
        except BaseException as raised:  # handed to the test by finish()
            self.error = raised

    def finish(self):
        self.thread.join(DEADLINE)
        assert not self.thread.is_alive(), "the recording did not end"
        if self.error is not None:
            raise self.error
        return self.result
