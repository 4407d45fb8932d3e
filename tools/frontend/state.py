"""The recording state document as a person meets it, and the lock that shows a living recorder.

A recorder holds an exclusive lock on the file beside the document, `<state file>.lock`, for the
life of its recording, with its process id in it and, once it has one, the recording's id. The
kernel drops the lock when that process ends, however it ends, so a document under way whose
recording the lock file names while nobody holds the lock was left behind by a recorder that is
gone (killed, or the power failed). A recording that the lock file does not name was started by
another program on the same state document (the plugin itself): this one does not judge it.

The lock file usually lives in a directory that every user may write to (/tmp). Only a regular
file of this process's own user, with no other name, is used, made readable and writable by that
user alone: it is opened without following a link, and only its first line is read.
"""
import contextlib
import fcntl
import json
import os
import pwd
import stat
from pathlib import Path

from . import Failure, printable

STOPPED = {"state": "stopped", "download_id": None, "url": None, "filename": None, "error_message": None}
UNDER_WAY = ("started", "initializing")
LINE_BYTES = 256  # the most read of the lock file: its first line, a process id and a recording's id
KINDS = {stat.S_IFDIR: "a directory", stat.S_IFLNK: "a symbolic link", stat.S_IFIFO: "a named pipe (FIFO)",
         stat.S_IFCHR: "a character device", stat.S_IFBLK: "a block device", stat.S_IFSOCK: "a socket"}


def user_name(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return f"user id {uid}"


def left_behind(document, named_id):
    """Whether `document` is that of a recorder of ours that is gone: under way, and its recording
    the one that the lock file names while nobody holds the lock (`named_id`, None otherwise)."""
    return (document.get("state") in UNDER_WAY and named_id is not None
            and document.get("download_id") == named_id)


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
        self.holder = None

    def _refusal(self, problem):
        return Failure(f"the recorder's lock file {printable(self.path)} {problem}: it is not used; have it "
                       "removed, or set TUNECASTQRB_STATE_FILE to a state file in a directory of your own")

    def _open(self, create):
        """The lock file, open for reading and writing; None when there is none and `create` is
        false. A Failure when what is at its path is no regular file of this user's."""
        flags = os.O_RDWR | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | (os.O_CREAT if create else 0)
        try:
            descriptor = os.open(self.path, flags, 0o600)
        except FileNotFoundError as error:
            if not create:
                return None
            raise Failure(f"cannot open the recorder's lock file {printable(self.path)}: {error.strerror}") from error
        except OSError as error:
            try:
                found = os.lstat(self.path)
            except OSError:
                found = None
            if found is not None and not stat.S_ISREG(found.st_mode):
                raise self._refusal(f"is {KINDS.get(stat.S_IFMT(found.st_mode), 'no regular file')}") from error
            raise Failure(f"cannot open the recorder's lock file {printable(self.path)}: {error.strerror}") from error
        try:
            found = os.fstat(descriptor)
            if not stat.S_ISREG(found.st_mode):
                raise self._refusal(f"is {KINDS.get(stat.S_IFMT(found.st_mode), 'no regular file')}")
            if found.st_nlink != 1:  # another name of a file that may be anyone's
                raise self._refusal(f"is a hard link (one of {found.st_nlink} names of a file)")
            if found.st_uid != os.geteuid():
                raise self._refusal(f"belongs to {printable(user_name(found.st_uid))}, "
                                    f"not to {printable(user_name(os.geteuid()))}")
            # Another user who can open the file can lock it too; an earlier file was readable by all.
            os.fchmod(descriptor, 0o600)
        except BaseException:
            os.close(descriptor)
            raise
        return descriptor

    @staticmethod
    def _lock(descriptor):
        """Whether this process got the lock; False when another process holds it."""
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        return True

    @staticmethod
    def _named(descriptor):
        """(pid, download id) that the holder wrote in the first line; either may be None."""
        line = os.pread(descriptor, LINE_BYTES, 0).split(b"\n", 1)[0]
        fields = line.decode(errors="replace").split()
        pid = fields[0] if fields and fields[0].isascii() and fields[0].isdigit() else None
        return pid, (fields[1] if len(fields) > 1 else None)

    def take(self):
        """Takes the lock for this process's recording; False when another process holds it, whose
        process id stays in `holder` (None when it wrote none). The id that the last holder named
        stays in `previous_id`."""
        descriptor = self._open(create=True)
        got = self._lock(descriptor)
        pid, self.previous_id = self._named(descriptor)
        if not got:
            os.close(descriptor)
            self.holder = pid
            return False
        self.descriptor = descriptor
        self._write(f"{os.getpid()}\n")
        return True

    def name(self, download_id):
        """Names the recording this process holds the lock for."""
        self._write(f"{os.getpid()} {download_id}\n")

    def _write(self, line):
        # Written over the old line, then cut to its length: a reader of the first line reads a
        # whole one.
        data = line.encode()
        os.pwrite(self.descriptor, data, 0)
        os.ftruncate(self.descriptor, len(data))

    @contextlib.contextmanager
    def looked_at(self):
        """Yields the id of the recording that the lock file names, holding the lock meanwhile, so
        that no recorder starts between a judgement of the document and a write that follows it;
        yields None when a living recorder holds the lock, or there is no lock file (which is not
        made)."""
        descriptor = self._open(create=False)
        if descriptor is None:
            yield None
            return
        try:
            yield self._named(descriptor)[1] if self._lock(descriptor) else None
        finally:
            os.close(descriptor)

    def release(self):
        if self.descriptor is not None:
            os.close(self.descriptor)
            self.descriptor = None
