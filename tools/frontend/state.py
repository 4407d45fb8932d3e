"""The recording state document as a person meets it, and the lock that shows a living recorder.

A recorder holds an exclusive lock on the file beside the document, `<state file>.lock`, with its
process id in it, for the life of its recording. The kernel drops the lock when that process ends,
however it ends, so a document that says a recording is under way while nobody holds the lock was
left behind by a recorder that is gone (killed, or the power failed).
"""
import fcntl
import json
import os
from pathlib import Path

from . import Failure

STOPPED = {"state": "stopped", "download_id": None, "url": None, "filename": None, "error_message": None}
UNDER_WAY = ("started", "initializing")


def why_unreadable(error):
    if isinstance(error, json.JSONDecodeError):
        if not error.doc.strip():
            return "it is empty"
        return f"it is not JSON: {error.msg} at line {error.lineno} column {error.colno}"
    if isinstance(error, UnicodeDecodeError):
        return "it is not UTF-8 text"
    if isinstance(error, OSError):
        return error.strerror or str(error)
    return f"{type(error).__name__}: {error}"


class StateDocument:
    """The document at the module's RECORDING_STATE_FILE, read and written through a screen."""

    def __init__(self, module, screen, prog):
        self.path = Path(module.RECORDING_STATE_FILE)
        self.screen = screen
        self.prog = prog

    def read(self):
        """The document as the module reads it; a Failure that names the file and the way out when
        it cannot be read or holds no recording state."""
        try:
            document = self.screen.load_state()
        except Exception as error:
            problem = why_unreadable(error)
        else:
            if isinstance(document, dict) and "state" in document:
                return document
            problem = "it holds no recording state"
        raise Failure(f"the state document {self.path} cannot be read ({problem}): "
                      f"'{self.prog} stop --reset' replaces it with a stopped one")

    def stored_text(self):
        """The document as stored, once it has been found readable; the stopped one for no file."""
        document = self.read()
        try:
            return self.path.read_text().strip()
        except FileNotFoundError:
            return json.dumps(document)

    def write_stopped(self):
        try:
            self.screen.save_state(dict(STOPPED))
        except OSError as error:
            raise Failure(f"cannot write the state document {self.path}: {error.strerror}")


class RecorderLock:
    def __init__(self, state_path):
        self.path = Path(f"{state_path}.lock")
        self.descriptor = None

    def _lock(self):
        """The open lock file, locked; None when another process holds it."""
        try:
            descriptor = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o644)
        except OSError as error:
            raise Failure(f"cannot open the recorder's lock file {self.path}: {error.strerror}")
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(descriptor)
            return None
        return descriptor

    def take(self):
        """Takes the lock for this process's recording and writes its id; False when another
        process holds it."""
        self.descriptor = self._lock()
        if self.descriptor is None:
            return False
        os.ftruncate(self.descriptor, 0)
        os.write(self.descriptor, f"{os.getpid()}\n".encode())
        return True

    def held_elsewhere(self):
        """Whether a living process holds the lock; looks without keeping it."""
        descriptor = self._lock()
        if descriptor is None:
            return True
        os.close(descriptor)
        return False

    def holder(self):
        """The process id that the holder wrote."""
        try:
            return self.path.read_text().strip() or "unknown"
        except OSError:
            return "unknown"

    def release(self):
        if self.descriptor is not None:
            os.close(self.descriptor)
            self.descriptor = None
