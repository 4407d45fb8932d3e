"""Waiting for what a recording, a server or a child process does in its own time."""
import threading
import time

DEADLINE = 90  # seconds that any wait here may take on a loaded machine before it counts as hung


def wait_for(condition, what="the condition", deadline=DEADLINE, interval=0.005):
    """Polls `condition` every `interval` seconds until it holds; fails after `deadline` seconds."""
    end = time.monotonic() + deadline
    while not condition():
        assert time.monotonic() < end, f"gave up waiting for {what}"
        time.sleep(interval)


def file_size(path):
    """The size of the file at `path`, 0 while there is none (a downloader told to overwrite removes
    the file before it makes it anew)."""
    try:
        return path.stat().st_size
    except FileNotFoundError:
        return 0


def outcome_in_time(call, what):
    """call() on a thread of its own: what it returns, or the exception it raises, which must come
    before the deadline (`what` names the call for the failure's text)."""
    outcome = []

    def run():
        try:
            outcome.append(call())
        except Exception as raised:  # noqa: BLE001 - the outcome that the test looks at
            outcome.append(raised)

    caller = threading.Thread(target=run, daemon=True)
    caller.start()
    caller.join(DEADLINE)
    assert not caller.is_alive(), f"{what} waited without end"
    return outcome[0]
