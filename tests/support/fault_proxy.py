"""A TCP proxy on 127.0.0.1 that breaks the connections it carries at set points of what it
forwards, as a network and a station's server do: a clean close, a reset, a stall.

Faults are placed at byte offsets of the bytes forwarded to the clients, counted over all the
connections in the order the proxy forwards them, and each applies once: a fault at offset N
applies when byte N (from 0) is about to go to a client. Then
- close: the connection ends with a FIN after exactly N bytes,
- reset: the connection ends with a RST after exactly N bytes; the proxy first lets the client's
  TCP acknowledge all it was sent (`drain_seconds` at most), so that the reset throws away nothing
  that the client's TCP had not received (Linux lets the client read what it had received before it
  reports the reset); what it could not deliver is counted in the connection's `dropped`,
- stall: nothing more is forwarded for `seconds`; a client that gives up and closes meanwhile ends
  the connection there, else forwarding goes on with what the upstream sent meanwhile.
The end of a connection goes on to the other side: an upstream's close or reset ends the client's
connection the same way, and a client that goes ends the upstream's.

    with FaultProxy(("127.0.0.1", station_port), [close(100_000), reset(250_000), stall(400_000, 3)]) as proxy:
        record(proxy.url("/stream"))
    proxy.sent                                # bytes forwarded to the clients, in all
    [(c.sent, c.ended) for c in proxy.connections]
    proxy.injected                            # [Injected(offset=100000, kind='close', connection=0, ...), ...]
"""
import collections
import contextlib
import dataclasses
import fcntl
import select
import socket
import struct
import termios
import threading
import time

from support.servers import SocketServer

PIECE = 65536  # the most read from either side at once
FIN_SECONDS = 10  # how long a connection ended with a FIN waits for the client's own
KINDS = ("close", "reset", "stall")


@dataclasses.dataclass(frozen=True)
class Fault:
    offset: int
    kind: str  # one of KINDS
    seconds: float = 0

    def __post_init__(self):
        if self.kind not in KINDS or self.offset < 0:
            raise ValueError(f"no such fault: {self}")


def close(offset):
    return Fault(offset, "close")


def reset(offset):
    return Fault(offset, "reset")


def stall(offset, seconds):
    return Fault(offset, "stall", seconds)


@dataclasses.dataclass(frozen=True)
class Injected:
    """A fault as it was applied: where, to which connection (its number), when (time.monotonic())."""

    offset: int
    kind: str
    connection: int
    at: float


class Connection:
    """A client's connection through the proxy: its number (from 0, in the order accepted), the
    bytes forwarded to the client, the proxy's own address on its connection to the upstream (which
    the upstream sees as the client's), and how it ended: "close", "reset" or "stall" (a fault),
    "upstream closed", "upstream reset", "upstream refused", "client closed" or "proxy closed".
    Ended with a reset, `dropped` bytes of those sent were still in the proxy's send queue as it
    reset the connection: at most that many never reached the client (its TCP may take a few more
    in the moment between the count and the reset)."""

    def __init__(self, number, client):
        self.number, self.client = number, client
        self.upstream = self.upstream_address = self.ended = None
        self.sent = self.dropped = 0
        self.client_gone = threading.Event()  # the client closed its side, or the proxy did


UNACKNOWLEDGED = termios.TIOCOUTQ  # the bytes of a socket's send queue: not yet sent, or not yet acknowledged
UNSENT = 0x894B  # SIOCOUTQNSD: not yet sent; on loopback, sent is received


def queued(sock, which):
    """The bytes of a socket's send queue that are UNACKNOWLEDGED or UNSENT."""
    try:
        return struct.unpack("i", fcntl.ioctl(sock, which, b"\0" * 4))[0]
    except OSError:  # closed
        return 0


class FaultProxy:
    """Forwards every connection made to 127.0.0.1:`port` on to `upstream` (host, port), with
    `faults` (Fault values: see close, reset and stall) applied to what goes to the clients."""

    def __init__(self, upstream, faults=(), *, drain_seconds=2.0):
        self.upstream, self.drain_seconds = upstream, drain_seconds
        self.sent = 0
        self.connections = []
        self.injected = []
        self._faults = collections.deque(sorted(faults, key=lambda fault: fault.offset))
        self._lock = threading.Lock()  # the count of bytes sent, the faults due, the start of close()
        self._server = SocketServer(self._carry)
        self._closing = self._server.closing

    @property
    def port(self):
        return self._server.listener.getsockname()[1]

    def url(self, path="/", scheme="http"):
        return f"{scheme}://127.0.0.1:{self.port}{path}"

    def _carry(self, client, closing):
        """The life of a connection: the upstream's bytes forwarded with the faults applied, the
        client's on a thread of its own, then the end, on both sides."""
        with self._lock:
            connection = Connection(self._server.connections.index(client), client)
            self.connections.append(connection)
            self.connections.sort(key=lambda each: each.number)  # in the order accepted
        try:
            upstream = socket.create_connection(self.upstream, timeout=10)
        except OSError:
            upstream = None
        with self._lock:  # close() ends every upstream through its client; one made after that ends here
            if upstream is None or closing.is_set():
                connection.ended = "upstream refused" if upstream is None else "proxy closed"
                if upstream is not None:
                    upstream.close()
                return
            connection.upstream = upstream
        upstream.settimeout(None)
        connection.upstream_address = upstream.getsockname()
        uploading = threading.Thread(target=self._upload, args=(connection,), daemon=True)
        uploading.start()
        connection.ended = self._download(connection)
        with contextlib.suppress(OSError):  # an upstream gone already
            upstream.shutdown(socket.SHUT_RDWR)
        resetting = connection.ended in ("reset", "upstream reset")
        with contextlib.suppress(OSError):  # a client gone already
            if resetting:
                client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            elif connection.ended in ("close", "upstream closed"):
                client.shutdown(socket.SHUT_WR)
                connection.client_gone.wait(FIN_SECONDS)
            client.shutdown(socket.SHUT_RD)  # wakes the upload thread
        uploading.join()
        if resetting:
            connection.dropped = queued(client, UNSENT)
        client.close()  # with unread data or SO_LINGER 0 a RST, else a FIN
        upstream.close()

    def _upload(self, connection):
        """Forwards what the client sends until it closes its side, which ends the connection; once
        the upstream no longer takes it, what it sends is read and dropped, so that no unread byte
        turns a close into a reset."""
        upstream_open = True
        try:
            while data := connection.client.recv(PIECE):
                if upstream_open:
                    try:
                        connection.upstream.sendall(data)
                    except OSError:
                        upstream_open = False
        except OSError:  # the client reset its connection
            pass
        connection.client_gone.set()
        with contextlib.suppress(OSError):
            connection.upstream.shutdown(socket.SHUT_RDWR)  # wakes the download

    def _download(self, connection):
        """Forwards the upstream's bytes until the connection ends; returns how it ended."""
        while True:
            try:
                data = connection.upstream.recv(PIECE)
            except OSError:
                data = None
            if not data:
                upstream_end = "upstream closed" if data == b"" else "upstream reset"
                return self._unless_closing("client closed" if connection.client_gone.is_set() else upstream_end)
            if ended := self._forward(connection, data):
                return ended

    def _forward(self, connection, data):
        """Sends `data` to the client, applying the faults that fall in it. Sends never block
        while holding the lock, so that a client that does not read holds up no other connection.
        Returns how the connection ended, or None while it goes on."""
        view = memoryview(data)
        while view:
            fault, sent = None, 0
            with self._lock:
                if self._faults and self._faults[0].offset == self.sent:
                    fault = self._faults.popleft()
                    self.injected.append(Injected(fault.offset, fault.kind, connection.number, time.monotonic()))
                else:
                    room = self._faults[0].offset - self.sent if self._faults else len(view)
                    try:
                        sent = connection.client.send(view[:room], socket.MSG_DONTWAIT)
                    except BlockingIOError:
                        pass
                    except OSError:
                        return self._unless_closing("client closed")
                    self.sent += sent
                    connection.sent += sent
            if fault is not None:
                if ended := self._inject(fault, connection):
                    return ended
            elif sent:
                view = view[sent:]
            elif not self._writable(connection):
                return self._unless_closing("client closed")
        return None

    def _unless_closing(self, ended):
        """How a connection ended: as it seemed, unless the proxy's close() ended it."""
        return "proxy closed" if self._closing.is_set() else ended

    def _writable(self, connection):
        """Waits until the client can take more; False when the client or the proxy went meanwhile."""
        while not (self._closing.is_set() or connection.client_gone.is_set()):
            if select.select([], [connection.client], [], 0.1)[1]:
                return True
        return False

    def _inject(self, fault, connection):
        if fault.kind == "stall":
            return self._unless_closing("stall") if connection.client_gone.wait(fault.seconds) else None
        if fault.kind == "reset":
            deadline = time.monotonic() + self.drain_seconds
            while queued(connection.client, UNACKNOWLEDGED) and time.monotonic() < deadline:
                time.sleep(0.01)
        return fault.kind

    def close(self):
        """Ends every connection and the proxy's threads: the clients' connections are shut down,
        which ends their upstream's."""
        with self._lock:
            self._closing.set()
        self._server.close()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()
