"""The worker threads of direct-stream recordings."""
import contextlib
import threading

from frontend.recordings import WORKER_NAME_END
from support.waiting import wait_for

CHUNK = 8192  # the bytes that a worker reads and writes at a time


def workers():
    """The running recording workers."""
    return [thread for thread in threading.enumerate() if thread.name.endswith(WORKER_NAME_END)]


def wait_for_workers():
    wait_for(lambda: not workers(), "the recording workers to end")


@contextlib.contextmanager
def uncaught_exceptions():
    """Collects the exceptions that leave a thread. Entered inside the test itself, where pytest has
    already put its own hook in place."""
    seen = []
    previous, threading.excepthook = threading.excepthook, lambda args: seen.append(args.exc_value)
    try:
        yield seen
    finally:
        threading.excepthook = previous
