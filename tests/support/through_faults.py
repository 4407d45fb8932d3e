"""A recording through a station's faults: a live station (servers.LiveStation), the fault proxy
in front of it and the front end recording through both as a child process, and what to make of
it afterwards: which runs of the station's stream the file holds, against what the proxy sent, and
the gaps that the recorder reported. bench/reconnect.py and the suite's short version share it."""
import dataclasses
import mmap
import re
import signal
import threading
import time

from support.cli import Cli
from support.fault_proxy import FaultProxy
from support.processes import status_fields
from support.servers import LiveStation, LocalServer, numbered_bytes
from support.waiting import file_size, wait_for

STATION_RATE = 320_000 // 8  # bytes per second of a 320 kbit/s station
PATH = "/live.mp3"

# "gap 1: at 0:00:12, for 1 s: the station closed the connection", one per gap after the summary
GAP_LINE = re.compile(r"^gap (\d+): at (\d+:\d\d:\d\d), for ([^:]+): (.+)$", re.MULTILINE)
# The start of the reason a gap line gives for each kind of fault.
REASONS = {"close": "the station closed the connection", "reset": "the connection was reset", "stall": "no data for "}


@dataclasses.dataclass(frozen=True)
class Gap:
    number: int
    at: str
    duration: str
    reason: str

    @property
    def kind(self):
        """The kind of fault that the reason tells of, or None."""
        return next((kind for kind, reason in REASONS.items() if self.reason.startswith(reason)), None)


def reported_gaps(output):
    """The gaps that the recorder's standard output reports, in order."""
    return [Gap(int(number), at, duration, reason) for number, at, duration, reason in GAP_LINE.findall(output)]


@dataclasses.dataclass(frozen=True)
class Carried:
    """What a connection through the proxy carried of the stream: the positions [start, end) of the
    stream that the proxy sent, and how the connection ended (see fault_proxy.Connection), with
    the bytes a reset dropped at most."""

    start: int
    end: int
    ended: str
    dropped: int


@dataclasses.dataclass(frozen=True)
class Outcome:
    """What a recording through the faults left: the recorder's exit status and output, and the gaps
    it reported."""

    status: int
    stdout: str
    stderr: str
    gaps: list


class RecordingThroughFaults:
    """The station (sending `length` bytes of its stream at `bytes_per_second`, then silent), the
    proxy with its `faults`, and the front end recording through them to a file under `directory`
    with the station's time-out set to `timeout` seconds and `retry_window`."""

    def __init__(self, directory, *, faults, bytes_per_second, length, timeout, retry_window):
        self.cli = Cli(directory)
        self.cli.configure_request_timeout(timeout)
        self.retry_window = retry_window
        self.path = directory / "take.mp3"
        self.server = LocalServer()
        self.station = LiveStation(self.server, PATH, bytes_per_second=bytes_per_second, length=length)
        self.proxy = FaultProxy(("127.0.0.1", self.server.port), faults)
        self.process = None
        self.output = {"stdout": [], "stderr": []}

    def start(self):
        """Starts the recorder; what it prints is read as it comes, so that no pipe fills."""
        self.process = self.cli.start(self.proxy.url(PATH), "-o", self.path, "--retry-window", self.retry_window)
        self.readers = [threading.Thread(target=self._read, args=(name,), daemon=True) for name in self.output]
        for reader in self.readers:
            reader.start()

    def _read(self, name):
        for line in getattr(self.process, name):
            self.output[name].append(line)

    def rss(self):
        """The recorder's resident set (VmRSS) and its peak (VmHWM), in bytes; None once it has ended."""
        try:
            fields = status_fields(self.process.pid)
            return tuple(int(fields[name].split()[0]) * 1024 for name in ("VmRSS", "VmHWM"))
        except (FileNotFoundError, KeyError):  # reaped, or a zombie's, which has no memory
            return None

    def wait_for_the_end_of_the_broadcast(self, settled=0.3):
        """Waits until the station has sent all of its stream and the file has held still for
        `settled` seconds (less than the time-out, after which the silence would be a gap), or
        until the recorder has ended."""
        ended = lambda: self.process.poll() is not None  # noqa: E731
        wait_for(lambda: self.station.position() == self.station.length or ended(), "the end of the broadcast",
                 deadline=self.station.length / self.station.bytes_per_second + 90)
        held = [file_size(self.path), time.monotonic()]

        def still():
            size = file_size(self.path)
            if size != held[0]:
                held[:] = size, time.monotonic()
            return time.monotonic() - held[1] >= settled or ended()

        wait_for(still, "the file to hold still", interval=0.05)

    def stop(self):
        """Stops the recording with a termination request, as `kill` does, and waits for the
        recorder's end. (The station being silent, `./record stop` would be seen only at the
        station's time-out, and taken for a gap.)"""
        self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(60)
        for reader in self.readers:
            reader.join(10)
        stdout = "".join(self.output["stdout"])
        return Outcome(status, stdout, "".join(self.output["stderr"]), reported_gaps(stdout))

    def carried(self):
        """What each connection through the proxy carried of the stream, in order; a connection's
        bytes past the station's head are its stream's, from the position it joined at."""
        listeners = {listener.port: listener for listener in self.station.listeners}
        carried = []
        for connection in self.proxy.connections:
            listener = listeners.get(connection.upstream_address[1]) if connection.upstream_address else None
            body = connection.sent - len(LiveStation.HEAD)
            if listener is not None and listener.method == "GET" and body > 0:
                carried.append(Carried(listener.joined, listener.joined + body, connection.ended, connection.dropped))
        return carried

    def close(self):
        self.cli.close()
        self.proxy.close()
        self.station.close()
        self.server.close()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()


def held_of(carried, path):
    """How many bytes of each run of the stream that `carried` lists (in order) the file at `path`
    holds: the file must be, from its start, the start of each run after the other (a run held in
    part has lost its end; the runs after the last that the file holds may be held not at all);
    ValueError at the first byte of the file that is none of this."""
    if file_size(path) == 0:
        return [0] * len(carried)
    with open(path, "rb") as file, mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as data:
        return held_in(data, carried)


def held_in(data, carried):
    """held_of for the bytes `data`."""
    held, index = [], 0
    for number, run in enumerate(carried):
        matching = common_start(data, index, run.start, run.end - run.start)
        # The bytes that follow may go on the run by chance for a few bytes, as the words of nearby
        # positions share their high bytes: the run ends where the next one starts.
        following = carried[number + 1 :]
        size = next((size for size in range(matching, max(-1, matching - 16), -1)
                     if index + size == len(data) or (following and starts(data, index + size, following[0]))), None)
        if size is None:
            raise ValueError(f"byte {index + matching} of the file is no byte that the proxy sent there")
        held.append(size)
        index += size
    if index < len(data):
        raise ValueError(f"byte {index} of the file is past all that the proxy sent")
    return held


def common_start(data, index, position, size, block=1 << 20):
    """How many of the `size` bytes of data from `index` on are the stream's from `position` on."""
    length = 0
    while length < size and index + length < len(data):
        piece = data[index + length : index + length + min(block, size - length)]
        expected = numbered_bytes(position + length, len(piece))
        if piece != expected:
            matching, differing = 0, len(piece)  # the first byte that differs is past `matching`, up to `differing`
            while differing - matching > 1:
                middle = (matching + differing) // 2
                if piece[:middle] == expected[:middle]:
                    matching = middle
                else:
                    differing = middle
            return length + matching
        length += len(piece)
    return length


def starts(data, index, run):
    """Whether the run of the stream `run` starts at `index` of data (as far as data goes)."""
    size = min(16, run.end - run.start)
    piece = data[index : index + size]
    return piece == numbered_bytes(run.start, len(piece))
