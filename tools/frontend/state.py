"""The recording state document as a person meets it, and the lock that shows a living recorder.

A recorder holds an exclusive lock on the file beside the document, `<state file>.lock`, for the
life of its recording, with its process id in it and, once it has one, the recording's id. The
kernel drops the lock when that process ends, however it ends, so a document under way whose
recording the lock file names while nobody holds the lock was left behind by a recorder that is
gone (killed, or the power failed). A recording that the lock file does not name was started by
another program on the same state document (the plugin itself): this one does not judge it.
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
        except Exception as error:  # noqa: BLE001 - whatever keeps it from being read is named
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
            raise Failure(f"cannot write the state document {self.path}: {error.strerror}") from error


class RecorderLock:
    def __init__(self, state_path):
        self.path = Path(f"{state_path}.lock")
        self.descriptor = None
        self.previous_id = None

    def _lock(self):
        """The open lock file, locked; None when another process holds it."""
        try:
            descriptor = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o644)
        except OSError as error:
            raise Failure(f"cannot open the recorder's lock file {self.path}: {error.strerror}") from error
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(descriptor)
            return None
        return descriptor

    def take(self):
        """Takes the lock for this process's recording; False when another process holds it. The
        id that the last holder named stays readable in `previous_id`."""
        self.descriptor = self._lock()
        if self.descriptor is None:
            return False
        self.previous_id = self._content(os.pread(self.descriptor, 4096, 0))[1]
        self._write(f"{os.getpid()}\n")
        return True

    def name(self, download_id):
        """Names the recording this process holds the lock for."""
        self._write(f"{os.getpid()} {download_id}\n")

    def _write(self, line):
        os.ftruncate(self.descriptor, 0)
        os.pwrite(self.descriptor, line.encode(), 0)

    @staticmethod
    def _content(data):
        """(pid, download id) as a holder wrote them; either may be None."""
        fields = data.decode(errors="replace").split()
        return (fields[0] if fields else None), (fields[1] if len(fields) > 1 else None)

    def held_elsewhere(self):
        """Whether a living process holds the lock; looks without keeping it."""
        descriptor = self._lock()
        if descriptor is None:
            return True
        os.close(descriptor)
        return False

    def left_behind(self, document):
        """Whether the document is that of a recorder of ours that is gone: under way, named in the
        lock file, and nobody holds the lock."""
        if document.get("state") not in UNDER_WAY or self.held_elsewhere():
            return False
        try:
            return self._content(self.path.read_bytes())[1] == document.get("download_id")
        except OSError:
            return False

    def holder(self):
        """The process id that the holder wrote."""
        try:
            return self._content(self.path.read_bytes())[0] or "unknown"
        except OSError:
            return "unknown"

    def release(self):
        if self.descriptor is not None:
            os.close(self.descriptor)
            self.descriptor = None
