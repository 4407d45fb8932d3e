"""The fault-injecting proxy that the tests of recording through a station's faults rely on: each
fault at its exact offset, counted over the connections in order, each ending seen as it should be
on both sides, and the counts it keeps."""
import contextlib
import socket
import threading
import time

import pytest

from support.emulation import not_under_emulation
from support.fault_proxy import FaultProxy, close, reset, stall
from support.servers import SocketServer, numbered_bytes
from support.waiting import wait_for

pytestmark = not_under_emulation(
    "the proxy is a tool of the front end's tests, which run natively only; it holds no part of the module")


class Upstream(SocketServer):
    """Sends `size` numbered bytes on each connection, then ends its side with a FIN and reads until
    the other side has gone, which `ends` then counts."""

    def __init__(self, size):
        self.ends = 0
        super().__init__(self._send)
        self.size = size

    def _send(self, connection, closing):
        with contextlib.suppress(OSError):  # the proxy may reset what it no longer reads
            connection.sendall(numbered_bytes(0, self.size))
            connection.shutdown(socket.SHUT_WR)
            while connection.recv(4096):
                pass
        self.ends += 1

    @property
    def address(self):
        return self.listener.getsockname()


@pytest.fixture
def upstream():
    with Upstream(5000) as server:
        yield server


def read_to_the_end(sock):
    """What the proxy sends on a connection, and how it ends: "FIN" or "RST"."""
    data = bytearray()
    with sock:
        try:
            while chunk := sock.recv(65536):
                data += chunk
        except ConnectionResetError:
            return bytes(data), "RST"
    return bytes(data), "FIN"


def read_exactly(sock, size):
    data = bytearray()
    while len(data) < size and (chunk := sock.recv(size - len(data))):
        data += chunk
    return bytes(data)


def connect(proxy):
    return socket.create_connection(("127.0.0.1", proxy.port), timeout=30)


@pytest.mark.parametrize("faults, connections, injected_in", [
    ([], [(5000, "FIN", "upstream closed")], []),
    ([close(1000)], [(1000, "FIN", "close")], [0]),
    ([reset(1000)], [(1000, "RST", "reset")], [0]),
    ([close(0)], [(0, "FIN", "close")], [0]),
    # counted over the connections in order: the second connection's byte 2500 is byte 7500
    ([reset(7500)], [(5000, "FIN", "upstream closed"), (2500, "RST", "reset")], [1]),
    # a fault at the offset where a connection ended applies before the next connection's first byte
    ([close(5000), reset(6000)], [(5000, "FIN", "upstream closed"), (0, "FIN", "close"), (1000, "RST", "reset")],
     [1, 2]),
    ([stall(3000, 0.3), close(4000)], [(4000, "FIN", "close")], [0, 0]),
], ids=["none", "close", "reset", "close before any byte", "across connections", "at a connection's end",
        "a stall, then a close"])
def test_each_fault_at_its_offset(upstream, faults, connections, injected_in):
    with FaultProxy(upstream.address, faults) as proxy:
        for size, ending, _ in connections:
            assert read_to_the_end(connect(proxy)) == (numbered_bytes(0, size), ending)
        wait_for(lambda: upstream.ends == len(connections), "the upstream to see its connections end")
        assert [(c.sent, c.ended) for c in proxy.connections] == [(size, ended) for size, _, ended in connections]
        assert proxy.sent == sum(size for size, _, _ in connections)
        assert [(fault.offset, fault.kind, fault.connection) for fault in proxy.injected] == [
            (fault.offset, fault.kind, number) for fault, number in zip(faults, injected_in, strict=True)]
        assert [connection.dropped for connection in proxy.connections] == [0] * len(connections)


def test_a_stall_holds_back_the_rest_for_its_time(upstream):
    with FaultProxy(upstream.address, [stall(3000, 1.0)]) as proxy, connect(proxy) as client:
        before = read_exactly(client, 3000)
        after_the_stall = read_exactly(client, 1)
        held = time.monotonic() - proxy.injected[0].at
        rest, how = read_to_the_end(client)
        assert before + after_the_stall + rest == numbered_bytes(0, 5000) and how == "FIN"
        assert held >= 1.0


def test_a_client_that_gives_up_in_a_stall_ends_the_connection_there(upstream):
    with FaultProxy(upstream.address, [stall(1000, 60)]) as proxy:
        with connect(proxy) as client:
            assert read_exactly(client, 1000) == numbered_bytes(0, 1000)
        wait_for(lambda: proxy.connections[0].ended == "stall", "the stalled connection to end", deadline=10)
        wait_for(lambda: upstream.ends == 1, "the upstream to see it end", deadline=10)
        assert proxy.sent == 1000


def test_a_reset_drops_what_the_client_had_not_received():
    """A client that reads nothing, with a small receive buffer, leaves most of what the proxy sends
    in the proxy's send queue: the reset counts it as dropped, and the client gets the rest (and
    perhaps a little of what was counted, taken in the moment before the reset)."""
    with Upstream(2_000_000) as upstream, FaultProxy(upstream.address, [reset(1_000_000)],
                                                      drain_seconds=0.2) as proxy:
        client = socket.socket()
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # before connecting, to shape its window
        client.connect(("127.0.0.1", proxy.port))
        wait_for(lambda: proxy.connections and proxy.connections[0].ended, "the reset")
        data, how = read_to_the_end(client)
        dropped = proxy.connections[0].dropped
        assert how == "RST" and 0 < dropped < 1_000_000 and proxy.sent == 1_000_000
        assert proxy.sent - dropped <= len(data) < proxy.sent and data == numbered_bytes(0, len(data))


def test_closing_the_proxy_ends_every_connection():
    with Upstream(100_000_000) as upstream:
        proxy = FaultProxy(upstream.address, [stall(1000, 60)])
        clients = [connect(proxy), connect(proxy)]  # one stalled, one held back by a client that does not read
        wait_for(lambda: len(proxy.connections) == 2 and proxy.injected, "both connections to carry bytes")
        closing = threading.Thread(target=proxy.close)
        closing.start()
        closing.join(10)
        assert not closing.is_alive()
        assert sorted(connection.ended for connection in proxy.connections) == ["proxy closed", "proxy closed"]
        for client in clients:
            client.close()
