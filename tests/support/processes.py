"""Child processes, and the environment of the programs that are not ours."""
import os

SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")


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


def resident_size(pid):
    """The bytes of memory that the process `pid` holds resident (VmRSS)."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"process {pid} shows no resident size")


def foreign_environment():
    """The environment for a program that is not ours (a server, ffmpeg, openssl, unshare, another
    Python): without the sanitizer runtime that the sanitized suite preloads into our interpreters,
    which would judge that program's own memory, and without its options."""
    return {name: value for name, value in os.environ.items() if name not in SANITIZER_VARIABLES}
