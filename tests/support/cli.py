"""The command-line front end as a user runs it: a child process per command, with its own copy of
the plugin package (and so its own state file), and what its one-line errors look like."""
import contextlib
import fcntl
import json
import os
import signal
import subprocess
from pathlib import Path

from support.children import python_command
from support.emulation import not_under_emulation
from support.paths import TOOLS
from support.plugin import make_plugin

TUNECAST = TOOLS / "tunecast.py"
RECORDING_ID = "5d0c6a8e-4f4b-4d8a-9a53-1e1f3b7c2a10"
STARTED = {"state": "started", "download_id": RECORDING_ID, "url": "http://127.0.0.1:9/live",
           "filename": "Radio", "error_message": None}

only_natively = not_under_emulation(
    "the terminal front end is a tool of the developer's machine, not of the box, and its tests start "
    "emulated interpreters that take seconds each; the module it drives is tested under emulation by the "
    "other suites")


class Cli:
    def __init__(self, directory):
        self.directory = directory
        self.package = make_plugin(directory / "plugin")
        self.state_file = self.package / "state.json"
        self.env = dict(os.environ, VIDARIREV_PLUGIN_ROOT=str(directory / "plugin"), PYTHONUNBUFFERED="1")
        self.env.pop("TUNECAST_PROG", None)
        self.processes = []

    @property
    def lock_file(self):
        """The recorder's lock file beside the state file."""
        return Path(f"{self.state_file}.lock")

    def move_state_file(self, path):
        """Makes the plugin keep its state file at `path`."""
        with open(self.package / "variable.py", "a") as variable:
            variable.write(f"RECORDING_STATE_FILE = {str(path)!r}\n")
        self.state_file = path

    def command(self, *args):
        return [*python_command(), str(TUNECAST), *map(str, args)]

    def run(self, *args, timeout=180, env=(), text=True):
        return subprocess.run(
            self.command(*args), cwd=self.directory, env=dict(self.env, **dict(env)), capture_output=True,
            text=text, timeout=timeout,
        )

    def start(self, *args, text=True, env=()):
        """A recording in the background, in a process group of its own as a terminal's job is."""
        process = subprocess.Popen(
            self.command(*args), cwd=self.directory, env=dict(self.env, **dict(env)), stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=text, start_new_session=True,
        )
        self.processes.append(process)
        return process

    def document(self):
        return json.loads(self.state_file.read_text())

    def write_document(self, document):
        self.state_file.write_text(json.dumps(document))

    def configure_request_timeout(self, seconds):
        """Sets the plugin's configured time-out for a station's answer, as the box's settings do."""
        with open(self.package / "__init__.py", "a") as init:
            init.write(f"\nconfig.plugins.tunecastqrb.SmallTimeout.value = {seconds}\n")

    def close(self):
        for process in self.processes:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
            process.communicate()


@contextlib.contextmanager
def lock_held_here(path, line):
    """The recorder's lock at `path`, held by this process with `line` in it, as a recorder that
    lives holds it."""
    with open(path, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        lock.write(line)
        lock.flush()
        yield


def error_lines(stderr):
    return [line for line in stderr.splitlines() if line.startswith("error: ")]


def assert_one_line_error(result, status, *texts):
    assert result.returncode == status, result.stderr
    assert result.stderr.count("\n") == 1 and "Traceback" not in result.stderr, result.stderr
    for text in texts:
        assert text in result.stderr
