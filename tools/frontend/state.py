"""The recording state document as a person meets it, and the lock that shows a living recorder.

A recorder holds an exclusive lock on the file beside the document, `<state file>.lock`, for the
life of its recording. Its first line holds the recorder's process id and, once it has one, the
recording's id; the second, one line of JSON, what the document leaves out: the file the
recording goes to, the station's name and the time it started. The kernel drops the lock when
that process ends, however it ends, so a document under way whose recording the lock file names
while nobody holds the lock was left behind by a recorder that is gone (killed, or the power
failed). A recording that the lock file does not name was started by another program on the same
state document (the plugin itself): this one does not judge it.

The lock file usually lives in a directory that every user may write to (/tmp). Only a regular
file of this process's own user, with no other name, is used, made readable and writable by that
user alone: it is opened without following a link, and only its first KEPT_BYTES are read.
"""
import contextlib
import fcntl
import json
import math
import os
import pwd
import stat
import time
from pathlib import Path
from typing import NamedTuple

from . import Failure, printable
from .display import human_duration, human_size

STOPPED = {"state": "stopped", "download_id": None, "url": None, "filename": None, "error_message": None}
UNDER_WAY = ("started", "initializing")
STANDARD_OUTPUT = "-"  # the file of a recording that goes to standard output, as the lock file names it
KEPT_BYTES = 16384  # the most read of the lock file, and the most that a recorder writes there
LATEST_START = 2**36  # seconds since 1970: a start time past it (in the year 4147) is no time
# Never removed to make way for the document: a directory (its contents), or a device, which no user
# but root can make and so is the system's.
NOT_REMOVED = (stat.S_IFDIR, stat.S_IFCHR, stat.S_IFBLK)
ELSEWHERE = "set TUNECASTQRB_STATE_FILE to a state file in a directory of your own"
KINDS = {stat.S_IFDIR: "a directory", stat.S_IFLNK: "a symbolic link", stat.S_IFIFO: "a named pipe (FIFO)",
         stat.S_IFCHR: "a character device", stat.S_IFBLK: "a block device", stat.S_IFSOCK: "a socket"}


def user_name(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return f"user id {uid}"


class Recorder(NamedTuple):
    """What the lock file tells of the recorder that wrote it last; any part may be None. `living`:
    whether a living process holds the lock."""

    pid: str | None
    download_id: str | None
    file: str | None
    station: str | None
    started: float | None
    living: bool


def left_behind(document, recorder):
    """Whether `document` is that of a recorder of ours that is gone: under way, and its recording
    the one that the lock file names while nobody holds the lock (`recorder`, None for no lock
    file)."""
    return (document.get("state") in UNDER_WAY and recorder is not None and not recorder.living
            and recorder.download_id is not None and document.get("download_id") == recorder.download_id)


def printable_json(document):
    """`document` as one line of JSON, what is not printable escaped as JSON escapes it: the line
    is still the document's JSON."""
    return "".join(c if c.isprintable() else json.dumps(c)[1:-1] for c in json.dumps(document, ensure_ascii=False))


def described(document, recorder, now):
    """The document in words, a (label, text) pair a line, with what the lock file adds for a
    recording of ours: the station's name, the file, the time since it started and the file's
    size. Every text from the document or the lock file is escaped where it is not printable."""
    state = document.get("state")
    if state == "stopped":
        return [("state", "stopped: no recording is running")]
    if state == "error":
        message = " ".join(str(document.get("error_message") or "").split())
        return [("state", "error: the last recording failed"), ("message", printable(message or "(none)"))]
    if state not in UNDER_WAY:
        return [("state", f"{printable(state)}: not a state of a recording"), *named(document, "url", "download_id")]
    doing = "connecting to the station" if state == "initializing" else "recording"
    named_here = recorder is not None and recorder.download_id is not None and (
        recorder.download_id == document.get("download_id"))
    ours = named_here or (recorder is not None and recorder.living and recorder.download_id is None)
    if not ours:
        return [("state", f"{state}: {doing}, started by another program"),
                *named(document, "url", "filename", "download_id")]
    whose = f"recorder pid {recorder.pid or 'unknown'}" + ("" if recorder.living else ", which is gone")
    lines = [("state", f"{state}: {doing} ({whose})")]
    if recorder.station is not None:
        lines.append(("station", printable(recorder.station)))
    lines += named(document, "url")
    if recorder.file == STANDARD_OUTPUT:
        lines.append(("file", "standard output"))
    elif recorder.file is not None:
        lines += [("file", printable(recorder.file)), ("size", size_of(recorder.file))]
    if recorder.started is not None:
        since = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(recorder.started))
        took = f"{human_duration(max(0, now - recorder.started))}, since {since}" if recorder.living else since
        lines.append(("elapsed" if recorder.living else "started", took))
    return lines + named(document, "download_id")


LABELS = {"url": "URL", "filename": "name", "download_id": "id"}


def named(document, *keys):
    """The lines of the document's members `keys` that are there."""
    return [(LABELS[key], printable(document[key])) for key in keys if document.get(key) is not None]


def size_of(path):
    try:
        found = os.stat(path)
    except FileNotFoundError:
        return "no file yet"
    except OSError as error:
        return f"unknown ({error.strerror})"
    if not stat.S_ISREG(found.st_mode):
        return f"none: {KINDS.get(stat.S_IFMT(found.st_mode), 'no regular file')}"
    return human_size(found.st_size)


def kept_details(line):
    """The file, the station and the start time that a recorder wrote as a line of JSON; what is
    missing or of another shape is None."""
    try:
        details = json.loads(line)
    except (ValueError, RecursionError):
        return None, None, None
    if not isinstance(details, dict):
        return None, None, None
    file, station, started = (details.get(key) for key in ("file", "station", "started"))
    number = isinstance(started, (int, float)) and not isinstance(started, bool)
    return (file if isinstance(file, str) else None, station if isinstance(station, str) else None,
            started if number and math.isfinite(started) and 0 <= started < LATEST_START else None)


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
        found = self._standing()
        way_out = (f"remove it, or {ELSEWHERE}" if found and stat.S_IFMT(found.st_mode) in NOT_REMOVED
                   else f"'{self.prog} stop --reset' replaces it with a stopped one")
        raise Failure(f"the state document {printable(self.path)} cannot be read ({problem}): {way_out}")

    def stored_text(self):
        """The document, read once, as one line of JSON in the layout of its stored form, escaped
        where it is not printable; the stopped one for no file."""
        return printable_json(self.read())

    def _standing(self):
        """The status of what stands at the path, a link not followed; None for nothing."""
        try:
            return os.lstat(self.path)
        except OSError:
            return None

    def reset(self):
        """Writes the stopped document whatever stands at the path. What the module refuses to
        replace but this user may remove (a FIFO, a socket) is removed first, neither opened nor
        followed; a directory or a device is refused."""
        found = self._standing()
        if found is not None and not (stat.S_ISREG(found.st_mode) or stat.S_ISLNK(found.st_mode)):
            kind = KINDS.get(stat.S_IFMT(found.st_mode), "no regular file")
            if stat.S_IFMT(found.st_mode) in NOT_REMOVED:
                raise Failure(f"the state document {printable(self.path)} is {kind}, which --reset does not "
                              f"remove: remove it yourself, or {ELSEWHERE}")
            try:
                os.unlink(self.path)
            except FileNotFoundError:
                pass
            except OSError as error:
                raise Failure(f"the state document {printable(self.path)} is {kind} of "
                              f"{printable(user_name(found.st_uid))}'s, which cannot be removed ({error.strerror}): "
                              f"have it removed, or {ELSEWHERE}") from error
        self.write_stopped()

    def write_stopped(self):
        try:
            self.screen.save_state(dict(STOPPED))
        except OSError as error:
            raise Failure(f"cannot write the state document {printable(self.path)}: {error.strerror}") from error


class RecorderLock:
    def __init__(self, state_path):
        self.path = Path(f"{state_path}.lock")
        self.descriptor = None
        self.found = None

    def _refusal(self, problem):
        return Failure(f"the recorder's lock file {printable(self.path)} {problem}: it is not used; have it "
                       f"removed, or {ELSEWHERE}")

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
    def _recorder(descriptor, living):
        """What the last holder wrote: its first line's process id and recording id, and the
        details of the line after it."""
        first, _, rest = os.pread(descriptor, KEPT_BYTES, 0).partition(b"\n")
        fields = first.decode(errors="replace").split()
        pid = fields[0] if fields and fields[0].isascii() and fields[0].isdigit() else None
        return Recorder(pid, fields[1] if len(fields) > 1 else None, *kept_details(rest.split(b"\n", 1)[0]), living)

    def take(self):
        """Takes the lock for this process's recording; False when another process holds it. What
        the last holder wrote, a living one's or not, stays in `found`."""
        descriptor = self._open(create=True)
        got = self._lock(descriptor)
        self.found = self._recorder(descriptor, living=not got)
        if not got:
            os.close(descriptor)
            return False
        self.descriptor = descriptor
        self._write(f"{os.getpid()}\n")
        return True

    def name(self, download_id, destination, station, started):
        """Names the recording this process holds the lock for, with what the state document leaves
        out: the file of the destination (its `path`; standard output has none), the station's
        name (or None) and the time.time() it started. Details that do not fit in KEPT_BYTES are
        left out."""
        line = f"{os.getpid()} {download_id}\n"
        path = getattr(destination, "path", None)
        details = json.dumps({"file": STANDARD_OUTPUT if path is None else os.path.abspath(path),
                              "station": station, "started": started})
        self._write(line + f"{details}\n" if len(line) + len(details) < KEPT_BYTES else line)

    def _write(self, line):
        # Written over the old line, then cut to its length: a reader of the first line reads a
        # whole one.
        data = line.encode()
        os.pwrite(self.descriptor, data, 0)
        os.ftruncate(self.descriptor, len(data))

    @contextlib.contextmanager
    def looked_at(self):
        """Yields the Recorder that the lock file tells of, holding the lock meanwhile where no
        living recorder does, so that no recorder starts between a judgement of the document and
        a write that follows it; yields None when there is no lock file (which is not made)."""
        descriptor = self._open(create=False)
        if descriptor is None:
            yield None
            return
        try:
            yield self._recorder(descriptor, living=not self._lock(descriptor))
        finally:
            os.close(descriptor)

    def release(self):
        if self.descriptor is not None:
            os.close(self.descriptor)
            self.descriptor = None
