"""Where a recording's bytes go, and how they get there.

The module and the downloader never write the user's file themselves. The module records each
attempt into a named pipe in a private directory (`Pipe`), the downloader each attempt into a file
of its own in a private directory beside the destination (`PartFiles`); a thread of this program
copies what comes out of either into the one `Destination`, attempt after attempt. So a recording
that reconnects goes on in the same file, the file is made by this program alone (never through a
link that another user put at its path), and what it holds is counted as it is written.
"""
import contextlib
import ctypes
import errno
import fcntl
import itertools
import os
import shutil
import stat
import subprocess
import tempfile
import threading
import time
from typing import Protocol

from . import Failure, failures

COPY_BYTES = 65536
PIPE_BYTES = 1024 * 1024  # the pipe's room: what comes in PIPE_SETTLE_SECONDS at a local link's rate
PIPE_SETTLE_SECONDS = 0.01
PROBE_BYTES = 65536  # the start of a new HLS part that is looked for in the destination's end
MATCH_BYTES = 4096  # the least on which that start and the end must agree to count as a repeat
TAIL_BYTES = 16 * 1024 * 1024  # the most of the destination's end that a new part is matched against
FOLLOW_SECONDS = 0.05  # how often a part file that has not grown is looked at again
FFPROBE_SECONDS = 60
FULL_DISK_BYTES = 64 * 1024  # free bytes below which a file system counts as full
FILE_MODE = 0o666  # as open() makes a file: the umask takes away what the user keeps to himself


class DestinationFailed(Failure):
    """The destination cannot take the recording's bytes (a full disk, a link it may not replace)."""


class DiskFull(DestinationFailed):
    """The file system has no room: `unwritten` is what of the data given was not written."""

    def __init__(self, unwritten=b""):
        super().__init__(failures.DISK_FULL.sentence())
        self.unwritten = unwritten


class Destination(Protocol):
    """What a recording's bytes go to. `write` is called from one thread at a time."""

    name: str  # as the person is told
    broken: bool  # its reader went away: what comes is dropped, and the recording should end

    def write(self, data: bytes) -> None:
        """Writes all of `data`, or raises DestinationFailed."""

    def size(self) -> int:
        """The bytes this recording wrote."""

    def discard(self) -> None:
        """Removes what this recording made and left empty."""

    def audio_seconds(self) -> float | None:
        """The seconds of audio it holds, where they can be told right; else None."""

    def close(self) -> None:
        """Lets go of what it holds open."""


class FileDestination:
    """A file, made by this program at the recording's first bytes, so that a recording that gets
    nothing leaves no file and keeps the one that was there. It is opened without following a link:
    with `force` a link at the path is replaced by a new file (never written through), an existing
    file is written over from its start; what is no regular file (a device) is written to as it is."""

    broken = False

    def __init__(self, path, force=False):
        self.path, self.force = path, force
        self.name = str(path)
        self.descriptor = None
        self.count = 0
        self.made = False

    def check(self):
        """Before the recording: with `force`, a symbolic link at the path is removed now, so that
        a link this user may not remove is refused before anything is recorded."""
        if self.force and os.path.islink(self.path):
            self._remove_link()

    def write(self, data):
        if self.descriptor is None:
            self.descriptor = self._open()
        view = memoryview(data)
        try:
            while view:
                written = os.write(self.descriptor, view)
                self.count += written
                view = view[written:]
        except OSError as error:
            self._failed(error, bytes(view))

    def _failed(self, error, unwritten=b""):
        if error.errno in (errno.ENOSPC, errno.EDQUOT):
            raise DiskFull(unwritten) from None
        raise DestinationFailed(f"cannot write to {self.name}: {error.strerror}") from None

    def _open(self):
        # Read too, for what a new HLS part repeats of the file's end.
        flags = os.O_RDWR | os.O_NOFOLLOW | os.O_NOCTTY | os.O_CLOEXEC
        try:
            return self._make(flags)
        except FileExistsError:
            pass
        try:
            found = os.lstat(self.path)
            if stat.S_ISREG(found.st_mode) and self.force:
                return os.open(self.path, flags | os.O_TRUNC)
            if stat.S_ISLNK(found.st_mode) and self.force:
                self._remove_link()
                return self._make(flags)
            if stat.S_ISREG(found.st_mode) or stat.S_ISLNK(found.st_mode):
                raise DestinationFailed(f"{self.name} was made by another program meanwhile: nothing was written "
                                        "to it; record elsewhere, or over it with -f")
            return os.open(self.path, flags)
        except FileExistsError:
            raise DestinationFailed(f"a file appeared at {self.name} meanwhile: nothing was written to it") from None
        except OSError as error:
            raise DestinationFailed(f"cannot write to {self.name}: {error.strerror}") from None

    def _make(self, flags):
        descriptor = os.open(self.path, flags | os.O_CREAT | os.O_EXCL, FILE_MODE)
        self.made = True
        return descriptor

    def _remove_link(self):
        try:
            os.unlink(self.path)
        except OSError as error:
            raise DestinationFailed(
                f"{self.name} is a symbolic link that this user may not remove ({error.strerror}): nothing was "
                "written through it; record elsewhere (-o)") from None

    def move_from(self, pipe):
        """Moves what the pipe `pipe` (a descriptor) holds, COPY_BYTES at most, into the file, once
        the file is open, without copying it through this program; the count moved, 0 at the pipe's
        end, or None where the file is not open yet or the system cannot move into it."""
        if self.descriptor is None:
            return None
        try:
            moved = os.splice(pipe, self.descriptor, COPY_BYTES)
        except OSError as error:
            if error.errno in (errno.EINVAL, errno.ENOSYS):
                return None
            self._failed(error)
        self.count += moved
        return moved

    def size(self):
        return self.count

    def tail(self, size):
        """The last `size` bytes this recording wrote at most; what can be read of them."""
        if self.descriptor is None or not self.count:
            return b""
        try:
            return os.pread(self.descriptor, min(size, self.count), max(0, self.count - size))
        except OSError:
            return b""

    def disk_full(self):
        """Whether the file system that is to hold the file is full, or next to it."""
        try:
            stats = os.statvfs(self.path.parent)
        except OSError:
            return False
        blocks = stats.f_bfree if os.geteuid() == 0 else stats.f_bavail
        return blocks * stats.f_frsize < FULL_DISK_BYTES

    def discard(self):
        if self.made and not self.count:
            try:
                os.unlink(self.path)
            except OSError:
                pass

    def audio_seconds(self):
        return audio_seconds(self.path) if self.count else None

    def close(self):
        if self.descriptor is not None:
            os.close(self.descriptor)
            self.descriptor = None


class StandardOutput:
    """Standard output. When its reader goes away (the player was closed), `broken` is set and
    what comes is dropped."""

    name = "standard output"

    def __init__(self):
        self.count = 0
        self.broken = False

    def write(self, data):
        view = memoryview(data)
        while view and not self.broken:
            try:
                written = os.write(1, view)
            except BrokenPipeError:
                self.broken = True
                return
            view = view[written:]
            self.count += written

    def size(self):
        return self.count

    def discard(self):
        pass

    def audio_seconds(self):
        return None

    def close(self):
        pass


def audio_seconds(path):
    """The seconds of audio in the file, counted from its decoded frames by ffprobe (their samples
    over the stream's rate), so that a stream that began long ago (live Ogg's large first granule
    position) or whose time stamps jump (an HLS discontinuity) is told right; None without ffprobe,
    for a file with no audio, or where it cannot be read in time."""
    ffprobe = shutil.which("ffprobe")
    if ffprobe is None:
        return None
    command = [ffprobe, "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=sample_rate:frame=nb_samples",
               "-of", "default=noprint_wrappers=1", f"file:{path}"]
    samples, rate = 0, 0
    deadline = time.monotonic() + FFPROBE_SECONDS
    try:
        with subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True) as ffprobe_run:
            for line in ffprobe_run.stdout:
                key, _, value = line.strip().partition("=")
                if value.isdigit():
                    samples += int(value) if key == "nb_samples" else 0
                    rate = int(value) if key == "sample_rate" else rate
                if time.monotonic() > deadline:
                    ffprobe_run.kill()
                    return None
    except OSError:
        return None
    return samples / rate if samples and rate else None


def _fallocate():
    """The C library's fallocate(), or None where there is none."""
    try:
        function = ctypes.CDLL(None, use_errno=True).fallocate
    except (OSError, AttributeError):
        return None
    function.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int64, ctypes.c_int64]
    return function


FALLOCATE = _fallocate()
PUNCH_HOLE = 0x02 | 0x01  # FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from <linux/falloc.h>


def punch_hole(descriptor, offset, length):
    """Frees the blocks of a file's bytes from `offset` on, `length` of them, where its file system
    can (ext4, xfs, btrfs, tmpfs); elsewhere they stay."""
    if FALLOCATE is not None:
        FALLOCATE(descriptor, PUNCH_HOLE, offset, length)


class Pipe:
    """A named pipe in a private directory, which the module records into attempt after attempt;
    a thread copies what comes out of it to the destination. A destination that fails is noted in
    `failure` and the pipe is still drained, so that the module never blocks on it."""

    def __init__(self, destination):
        self.destination = destination
        self.failure = None
        self.directory = tempfile.mkdtemp(prefix="tunecast-")
        self.path = os.path.join(self.directory, "recording")
        os.mkfifo(self.path, 0o600)
        self.reader = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
        # A writer of our own keeps the pipe from reading as ended between the module's attempts.
        self.keeper = os.open(self.path, os.O_WRONLY)
        os.set_blocking(self.reader, True)
        with contextlib.suppress(OSError):  # a user past the system's bound on pipes keeps the default
            fcntl.fcntl(self.reader, fcntl.F_SETPIPE_SZ, PIPE_BYTES)
        self.thread = threading.Thread(target=self._copy, name="recording pipe", daemon=True)
        self.thread.start()

    def _copy(self):
        # Once the destination is open, what comes is moved into it in the kernel where it can be
        # (a file): the recording's bytes then cost this program no copy of its own.
        move = getattr(self.destination, "move_from", lambda pipe: None)
        while True:
            moved = None
            if self.failure is None and not self.destination.broken:
                try:
                    moved = move(self.reader)
                except DestinationFailed as failure:
                    self.failure = failure
            if moved == 0:
                return
            if moved is None:
                data = os.read(self.reader, COPY_BYTES)
                if not data:
                    return
                if self.failure is None and not self.destination.broken:
                    try:
                        self.destination.write(data)
                    except DestinationFailed as failure:
                        self.failure = failure
                moved = len(data)
            if moved < COPY_BYTES:  # the pipe was emptied: let it fill a while rather than wake at each chunk
                time.sleep(PIPE_SETTLE_SECONDS)

    def close(self, wait):
        """Lets the copy end once the module's end of the pipe is closed, waiting up to `wait`
        seconds for it; a module that still holds the pipe open is left to it. Once only."""
        if self.keeper is None:
            return
        os.close(self.keeper)
        self.keeper = None
        self.thread.join(wait)
        if not self.thread.is_alive():
            os.close(self.reader)
        shutil.rmtree(self.directory, ignore_errors=True)


class PartFiles:
    """The files that the downloader writes, one an attempt, in a private directory beside the
    destination (so on its file system, whose filling up is then the destination's); a thread
    copies each one's growth to the destination as it comes, and removes it once its attempt has
    ended and it has been copied whole. A downloader started again on a live playlist writes the
    segments of its window again: what a part repeats of the destination's end is left out."""

    def __init__(self, destination, directory, suffix):
        self.destination, self.suffix = destination, suffix
        self.failure = None
        self.directory = tempfile.mkdtemp(prefix=".tunecast-", dir=directory)
        self.parts = 0
        self.opened = False  # the current part was made
        self.last_data = None  # time.monotonic() when a part last gave the destination new bytes
        self.held = b""  # what the destination had no room for yet, written before what follows it
        self._ended = threading.Event()
        self._copied_whole = threading.Event()
        self._copied_whole.set()

    def begin(self):
        """The path of a new part, followed from now on: the previous one was copied whole."""
        self._copied_whole.wait()
        self.parts += 1
        path = os.path.join(self.directory, f"part-{self.parts}{self.suffix}")
        self.opened = False
        self._ended.clear()
        self._copied_whole.clear()
        threading.Thread(target=self._follow, args=(path, self.parts > 1), name="part file", daemon=True).start()
        return path

    def end(self):
        """The current part's attempt has ended: its rest is copied, then it is removed."""
        self._ended.set()
        self._copied_whole.wait()

    def _follow(self, path, joining):
        try:
            pieces = self._pieces(path)
            for piece in without_repeat(pieces, self.destination) if joining else pieces:
                self.last_data = time.monotonic()
                self.held = self._write(self.held + piece)
                # A downloader that runs on takes the room that reading the part gives back; once
                # its attempt has ended, what is read of the part makes room for what is held.
                while self.held and not self._ended.wait(FOLLOW_SECONDS):
                    self.held = self._write(self.held)
            if self.held:  # the attempt has ended and its part was read whole
                self.held = self._write(self.held)
            if self.held:  # the file system stayed full: the rest is lost
                self.failure, self.held = DiskFull(self.held), b""
        finally:
            try:
                os.unlink(path)
            except OSError:
                pass
            self._copied_whole.set()

    def _write(self, data):
        """Writes `data` to the destination; returns what the full file system had no room for."""
        if self.failure is not None or self.destination.broken:
            return b""
        try:
            self.destination.write(data)
        except DiskFull as full:
            return full.unwritten
        except DestinationFailed as failure:
            self.failure = failure
        return b""

    def _pieces(self, path):
        """What the part gains, as it comes, until its attempt has ended and it is read whole. The
        room of what was read is given back to the file system as it goes (punch_hole), so that
        the recording takes its room on the disk once, not twice."""
        descriptor, position = None, 0
        try:
            while True:
                ended = self._ended.is_set()
                if descriptor is None:
                    descriptor = self._open(path)
                    self.opened = descriptor is not None
                data = os.read(descriptor, COPY_BYTES) if descriptor is not None else b""
                if data:  # its room freed before it is written, which a full disk needs
                    punch_hole(descriptor, position, len(data))
                    position += len(data)
                    yield data
                elif ended:
                    return
                else:
                    time.sleep(FOLLOW_SECONDS)
        finally:
            if descriptor is not None:
                os.close(descriptor)

    @staticmethod
    def _open(path):
        try:
            return os.open(path, os.O_RDWR | os.O_NOFOLLOW | os.O_CLOEXEC)
        except FileNotFoundError:
            return None

    def close(self):
        self.end()
        shutil.rmtree(self.directory, ignore_errors=True)


def without_repeat(pieces, destination):
    """The pieces of a new part without what they repeat of the destination's end: the part's
    first PROBE_BYTES are looked for there, and from the earliest place where the destination's
    end and the part's start agree (MATCH_BYTES at least), the part's bytes that agree with the
    rest of that end are left out."""
    head = b""
    for piece in pieces:
        head += piece
        if len(head) >= PROBE_BYTES:
            break
    repeated = repeated_end(destination.tail(TAIL_BYTES), head)
    for piece in itertools.chain([head], pieces):
        if repeated:
            same = common_start(piece, repeated)
            repeated = repeated[same:] if same == len(piece) else b""
            piece = piece[same:]
        if piece:
            yield piece


def repeated_end(tail, head):
    """The end of `tail` from the earliest place where it and `head` agree, as a memoryview, or b""."""
    if len(head) < MATCH_BYTES:
        return b""
    key = head[:MATCH_BYTES]
    place = tail.find(key)
    while place >= 0:
        length = min(len(tail) - place, len(head))
        if length >= MATCH_BYTES and tail[place : place + length] == head[:length]:
            return memoryview(tail)[place:]
        place = tail.find(key, place + 1)
    return b""


def common_start(first, second):
    """How many bytes `first` and `second` agree on from their start."""
    low, high = 0, min(len(first), len(second))
    while low < high:  # the longest agreeing start, by halving: each comparison runs in C
        middle = (low + high + 1) // 2
        if first[:middle] == second[:middle]:
            low = middle
        else:
            high = middle - 1
    return low
