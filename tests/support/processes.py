"""Processes as /proc shows them, and the environment of the programs that are not ours."""
import os
from typing import NamedTuple

SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")

# The sanitizer's leak check off, for the interpreters where it cannot judge the module: one that
# exits while a thread of its own still runs (the interpreter never frees what that thread holds,
# and the sanitized suite must not count it as the module's leak), and one under ptrace (strace),
# where the check cannot work.
LEAK_CHECK_OFF = {"ASAN_OPTIONS": os.environ["ASAN_OPTIONS"] + ":detect_leaks=0"} \
    if "ASAN_OPTIONS" in os.environ else {}


class Process(NamedTuple):
    pid: int
    state: str  # as ps shows it: "R" running, "S" sleeping, "Z" a zombie, ...
    parent: int
    arguments: list  # the command line, each argument a text


def process(pid):
    """The process `pid` as /proc shows it; None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()  # after the name, which may hold anything
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            arguments = [os.fsdecode(argument) for argument in cmdline.read().split(b"\0")[:-1]]
    except OSError:  # ended meanwhile
        return None
    return Process(pid, fields[0], int(fields[1]), arguments)


def processes():
    """Every process of the machine, zombies included."""
    found = (process(int(entry)) for entry in os.listdir("/proc") if entry.isdigit())
    return [each for each in found if each is not None]


def child_processes(parent=None):
    """The processes whose parent is `parent` (default: this one), zombies included: a set of
    (pid, state)."""
    parent = os.getpid() if parent is None else parent
    return {(each.pid, each.state) for each in processes() if each.parent == parent}


def process_gone(pid):
    """The process has ended: it is gone, or a zombie that its parent has not collected yet."""
    found = process(pid)
    return found is None or found.state == "Z"


def status_fields(pid):
    """The fields of /proc/PID/status by name, their values as written; FileNotFoundError once the
    process is gone."""
    with open(f"/proc/{pid}/status") as status:
        return dict(line.split(":", 1) for line in status)


def resident_size(pid):
    """The bytes of memory that the process `pid` holds resident (VmRSS)."""
    fields = status_fields(pid)
    if "VmRSS" not in fields:
        raise AssertionError(f"process {pid} shows no resident size")
    return int(fields["VmRSS"].split()[0]) * 1024


def catches(pid, number):
    """Whether the process `pid` has a handler of its own for the signal `number`."""
    return bool(int(status_fields(pid)["SigCgt"], 16) >> (number - 1) & 1)


def foreign_environment():
    """The environment for a program that is not ours (a server, ffmpeg, openssl, unshare, another
    Python): without the sanitizer runtime that the sanitized suite preloads into our interpreters,
    which would judge that program's own memory, and without its options."""
    return {name: value for name, value in os.environ.items() if name not in SANITIZER_VARIABLES}
