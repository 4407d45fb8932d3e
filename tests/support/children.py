"""Child interpreters: the command that starts one, a run of one to its end, and the start of the
programs that the tests give them."""
import os
import shlex
import signal
import subprocess
import sys
import textwrap

import pytest

from support.paths import SEARCH_PATH, TESTS


def python_command():
    """The command that starts an interpreter of the kind running the tests. Under emulation the
    interpreter cannot start itself by path, so VIDARIREV_TEST_PYTHON gives the whole command
    (for example "qemu-aarch64 -L <sysroot> <sysroot>/usr/bin/python3.13")."""
    return shlex.split(os.environ.get("VIDARIREV_TEST_PYTHON", "")) or [sys.executable]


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


# The module loaded from the plugin package under test as `v`, the downloader redirection, and the
# wait for the recording workers, with the standard modules that the programs use.
PREAMBLE = f"""\
import json, os, sys, threading, time
sys.path[:0] = {[*SEARCH_PATH, str(TESTS)]!r}
import TunecastQRB.vidarirev as v
from hlsdl_redirect import redirect
from support.workers import wait_for_workers
"""


def child_program(body, **values):
    """A child interpreter's program: the preamble above, `values` bound as names, then `body`."""
    bound = "".join(f"{name} = {value!r}\n" for name, value in values.items())
    return PREAMBLE + bound + textwrap.dedent(body)
