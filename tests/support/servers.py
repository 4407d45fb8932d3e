"""A real HTTP server on 127.0.0.1 for the tests, with routes that a test sets up, the answers that
several suites give through it, and free ports for servers that bind their own.

A route is a function that receives the request handler and answers through it, so a test can
send any status, headers and body, at any pace, or drop the connection. SocketServer serves what
lies below HTTP: no answer at all, a header that never ends, another protocol's status line.
"""
import array
import contextlib
import http.server
import math
import random
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

from support.processes import foreign_environment


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # keep test output clean
        pass

    def _dispatch(self):
        self.server.requests.append((self.command, self.path, dict(self.headers)))
        route = self.server.routes.get(self.path.split("?", 1)[0])
        if route is None:
            self.send_error(404)
            return
        route(self)

    do_GET = do_HEAD = _dispatch


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that went away, as a recorder that stops or fails does, in the middle of an
        # answer or between two requests on its connection, is no error of the server's.
        if not isinstance(sys.exception(), ConnectionError):
            super().handle_error(request, client_address)


class LocalServer:
    """With `tls`, an ssl.SSLContext for the server side, it serves https://."""

    def __init__(self, tls=None):
        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.scheme = "http" if tls is None else "https"
        if tls is not None:
            self.httpd.socket = tls.wrap_socket(self.httpd.socket, server_side=True)
        self.httpd.routes = {}
        self.httpd.requests = []
        self.thread = threading.Thread(target=self.httpd.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    @property
    def port(self):
        return self.httpd.server_address[1]

    @property
    def requests(self):
        """(method, path, headers) of every request received, in order."""
        return self.httpd.requests

    def url(self, path):
        return f"{self.scheme}://127.0.0.1:{self.port}{path}"

    def route(self, path, answer):
        """Serves `path` with `answer(handler)`; returns the URL."""
        self.httpd.routes[path] = answer
        return self.url(path)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def self_signed_certificate(directory):
    """A self-signed certificate for 127.0.0.1, made by openssl in `directory`: (the server's
    ssl.SSLContext, the certificate's file)."""
    certificate, key = directory / "station.pem", directory / "station.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", certificate],
                   check=True, capture_output=True, timeout=120, env=foreign_environment())
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(certificate, key)
    return context, certificate


def free_port():
    """A port of 127.0.0.1 that nothing listens on, for a server that binds it itself, or for a
    client that must find nothing there. It is taken below the range the system hands out to
    outgoing connections, so that no connection made in the meantime can take it."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as ports:
        first_ephemeral = int(ports.read().split()[0])
    for _ in range(1000):
        port = random.randrange(max(1024, first_ephemeral // 2), first_ephemeral)
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port below the ephemeral range")


# Answers that several suites use.

def body(data, *, status=200, content_type="application/octet-stream", length=True, headers=()):
    """Sends `data` whole: with Content-Length, or with none and the connection closed at its end.
    A `content_type` of None sends no Content-Type (a header among `headers` may spell it)."""

    def answer(handler):
        handler.send_response(status)
        if content_type is not None:
            handler.send_header("Content-Type", content_type)
        for name, value in headers:
            handler.send_header(name, value)
        if length:
            handler.send_header("Content-Length", str(len(data)))
        else:
            handler.send_header("Connection", "close")
            handler.close_connection = True
        handler.end_headers()
        if handler.command != "HEAD":
            handler.wfile.write(data)

    return answer


def chunked(pieces, *, content_type="application/octet-stream"):
    """Sends the pieces with chunked transfer encoding."""

    def answer(handler):
        handler.send_response(200)
        handler.send_header("Content-Type", content_type)
        handler.send_header("Transfer-Encoding", "chunked")
        handler.end_headers()
        for piece in pieces:
            handler.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        handler.wfile.write(b"0\r\n\r\n")

    return answer


def numbered_bytes(offset, size):
    """The bytes at `offset` .. `offset + size` of a numbered stream, in which every 8 bytes hold
    their own offset (big-endian): a lost, repeated or reordered piece shows."""
    first = offset // 8 * 8
    words = array.array("Q", range(first, offset + size, 8))  # made in C: a benchmark's hour is 144 MB
    if sys.byteorder == "little":
        words.byteswap()
    return words.tobytes()[offset - first:][:size]


def begin_stream(handler):
    """The head of a live stream's answer: 200, audio/mpeg, no length, the connection closed at its
    end."""
    handler.send_response(200)
    handler.send_header("Content-Type", "audio/mpeg")
    handler.send_header("Connection", "close")
    handler.close_connection = True
    handler.end_headers()


def live(pattern=None, *, bytes_per_second, piece_size=4096, limit=None, sent=None, offset=0):
    """A live stream that never ends by itself: `pattern` repeated, or numbered bytes (see
    numbered_bytes) from `offset` on when there is none, paced at `bytes_per_second` (None for as
    fast as the client reads), no Content-Length. `sent`, a list, receives every piece as it goes
    out; `limit` bytes end the stream by dropping the connection."""

    def answer(handler):
        begin_stream(handler)
        data = None if pattern is None else (pattern * (piece_size // len(pattern) + 1))[:piece_size]
        total = 0
        start = time.monotonic()
        while limit is None or total < limit:
            size = piece_size if limit is None else min(piece_size, limit - total)
            piece = numbered_bytes(offset + total, size) if data is None else data[:size]
            handler.wfile.write(piece)
            handler.wfile.flush()
            if sent is not None:
                sent.append(piece)
            total += len(piece)
            if bytes_per_second:
                delay = start + total / bytes_per_second - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
        handler.connection.shutdown(socket.SHUT_RDWR)

    return answer


class Listener:
    """A request to a LiveStation: the client's port, the method, the stream position it joined at
    and the bytes of the stream sent to it so far."""

    def __init__(self, port, method, joined):
        self.port, self.method, self.joined, self.sent = port, method, joined, 0


class LiveStation:
    """A live station at `path` of `server`: one stream, going out at `bytes_per_second` from the
    first request for it on, whose bytes are those of numbered_bytes at their position in the
    stream, so that a recording shows which parts of it it holds. Each connection joins at the
    live position, the newest byte, and is sent the stream from there as it goes out (at once what
    it has fallen behind by). With `length`, the broadcast ends there: a connection that has had
    all of it is held open, silent, until close(). Every answer's head is HEAD, whatever the
    method, so that a count of the bytes of a connection tells its body's; `listeners` has a
    Listener per request, in order."""

    HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nConnection: close\r\n\r\n"

    def __init__(self, server, path, *, bytes_per_second, length=None, piece_size=16384):
        self.bytes_per_second, self.length, self.piece_size = bytes_per_second, length, piece_size
        self.listeners = []
        self.closing = threading.Event()
        self.start = None  # the time of the first GET
        self.url = server.route(path, self._answer)

    def position(self):
        """The live position: the bytes gone out since the start."""
        if self.start is None:
            return 0
        position = int((time.monotonic() - self.start) * self.bytes_per_second)
        return position if self.length is None else min(position, self.length)

    def _answer(self, handler):
        handler.close_connection = True
        if self.start is None and handler.command == "GET":
            self.start = time.monotonic()
        listener = Listener(handler.client_address[1], handler.command, self.position())
        self.listeners.append(listener)
        handler.wfile.write(self.HEAD)
        if handler.command == "HEAD":
            return
        position = listener.joined
        while True:
            end = position + self.piece_size if self.length is None else min(position + self.piece_size, self.length)
            due = self.start + end / self.bytes_per_second - time.monotonic()
            if self.closing.wait(due if end > position else None):
                return
            handler.wfile.write(numbered_bytes(position, end - position))
            listener.sent += end - position
            position = end

    def close(self):
        """Ends every answer, those held at the end of the broadcast too."""
        self.closing.set()


def dropped(data, *, declared):
    """Declares a body of `declared` bytes, sends `data` (fewer) and drops the connection."""

    def answer(handler):
        handler.send_response(200)
        handler.send_header("Content-Type", "audio/mpeg")
        handler.send_header("Content-Length", str(declared))
        handler.end_headers()
        handler.wfile.write(data)
        handler.wfile.flush()
        handler.connection.shutdown(socket.SHUT_RDWR)
        handler.close_connection = True

    return answer


def cut(data, how, release=None):
    """A live stream's answer that sends `data`, then ends its connection `how`: "close" (a FIN),
    "reset" (a RST, once the client has had time to take what was sent), or "silence" (nothing
    more until the threading.Event `release` is set)."""

    def answer(handler):
        begin_stream(handler)
        handler.wfile.write(data)
        handler.wfile.flush()
        if how == "silence":
            release.wait()
        elif how == "reset":
            time.sleep(0.5)
            handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            handler.connection.close()
        else:
            handler.connection.shutdown(socket.SHUT_RDWR)

    return answer


def one_after_another(*answers):
    """A route that answers its first GET with the first of `answers`, its second with the second,
    and every GET after the last with the last; a HEAD with the head of a live stream."""
    gets = iter(range(len(answers) - 1))

    def answer(handler):
        if handler.command == "HEAD":
            begin_stream(handler)
            return
        answers[next(gets, len(answers) - 1)](handler)

    return answer


def redirect(location, *, status=302):
    """Sends the client on to `location`."""

    def answer(handler):
        handler.send_response(status)
        handler.send_header("Location", location)
        handler.send_header("Content-Length", "0")
        handler.end_headers()

    return answer


def held(answer, release):
    """`answer`, given only once the threading.Event `release` is set: a server slow to answer."""

    def hold(handler):
        release.wait(120)
        answer(handler)

    return hold


def stalled(release, data=b""):
    """A station that answers as a stream, sends `data`, then keeps the connection and sends nothing
    more until the threading.Event `release` is set."""

    def answer(handler):
        begin_stream(handler)
        if handler.command != "HEAD":
            handler.wfile.write(data)
            handler.wfile.flush()
            release.wait()

    return answer


def dripping(release, every=0.2, closed_by_client=None):
    """A station that sends its status line, then its header a byte at a time, every `every`
    seconds, well within any read time-out, and never ends the header, until the threading.Event
    `release` is set. `closed_by_client`, a list, receives each request whose client closed the
    connection meanwhile."""

    def answer(handler):
        handler.close_connection = True
        try:
            handler.wfile.write(b"HTTP/1.1 200 OK\r\n")
            handler.wfile.flush()
            while not release.wait(every):
                handler.wfile.write(b"X")
                handler.wfile.flush()
        except OSError:
            if closed_by_client is None:
                raise
            closed_by_client.append(handler)

    return answer


class SocketServer:
    """A server on 127.0.0.1 below HTTP, for what no HTTP server does: it accepts every connection
    and, with `answer`, calls `answer(connection, closing)` on a thread of its own, then closes the
    connection; `closing` is a threading.Event that close() sets. Without `answer` it never says a
    word. `connections` lists the accepted sockets in order."""

    def __init__(self, answer=None):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.1)  # a blocked accept would not notice close()
        self.answer = answer
        self.closing = threading.Event()
        self.connections = []
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.listener.getsockname()[1]}{path}"

    def _accept(self):
        while not self.closing.is_set():
            try:
                connection, _ = self.listener.accept()
            except OSError:  # the time-out, or a client that went before it was accepted
                continue
            self.connections.append(connection)
            if self.answer is not None:
                self.threads.append(threading.Thread(target=self._answer, args=(connection,), daemon=True))
                self.threads[-1].start()

    def _answer(self, connection):
        with connection:
            self.answer(connection, self.closing)

    def close(self):
        self.closing.set()
        self.threads[0].join()
        for connection in self.connections:
            with contextlib.suppress(OSError):  # closed already by its answer
                connection.shutdown(socket.SHUT_RDWR)  # ends an answer that waits on the client
        for thread in self.threads[1:]:
            thread.join()
        for connection in self.connections:
            connection.close()
        self.listener.close()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()


# HLS: playlists and their segments.

PLAYLIST_TYPE = "application/vnd.apple.mpegurl"
SEGMENT_TYPE = "video/mp2t"


def media_playlist(uris, *, duration=1.0, sequence=0, ended=True, tags=None):
    """A media playlist over `uris`, each segment `duration` seconds long; `tags` maps a segment's
    position to the tag lines that come before it (#EXT-X-KEY, #EXT-X-MAP)."""
    lines = ["#EXTM3U", "#EXT-X-VERSION:3", f"#EXT-X-TARGETDURATION:{max(1, round(duration))}",
             f"#EXT-X-MEDIA-SEQUENCE:{sequence}"]
    for position, uri in enumerate(uris):
        lines += [*(tags or {}).get(position, []), f"#EXTINF:{duration:.3f},", uri]
    if ended:
        lines.append("#EXT-X-ENDLIST")
    return ("\n".join(lines) + "\n").encode()


def hls_recording(server, prefix, variants):
    """A finished HLS recording under `prefix`: for each (bandwidth, segments) of `variants` a media
    playlist over its segments (bytes), and a master playlist that offers them in the order given.
    Returns the master playlist's URL and the media playlists' URLs."""
    media_urls = []
    master = ["#EXTM3U"]
    for index, (bandwidth, segments) in enumerate(variants):
        names = [f"v{index}/segment{number}.ts" for number in range(len(segments))]
        for name, segment in zip(names, segments, strict=True):
            server.route(f"{prefix}/{name}", body(segment, content_type=SEGMENT_TYPE))
        media = f"{prefix}/v{index}.m3u8"
        media_urls.append(server.route(media, body(media_playlist(names), content_type=PLAYLIST_TYPE)))
        master += [f"#EXT-X-STREAM-INF:BANDWIDTH={bandwidth},CODECS=\"mp4a.40.2\"", f"v{index}.m3u8"]
    master_url = server.route(f"{prefix}/master.m3u8",
                              body(("\n".join(master) + "\n").encode(), content_type=PLAYLIST_TYPE))
    return master_url, media_urls


class LiveHls:
    """A live HLS stream: segment n (`segment(n)`, `size` bytes) is published `seconds` * n after
    the start, and the playlist lists the newest `window` segments, the first window at once; the
    window always spans three target durations and a segment, so that a client that reloads the
    playlist as often as it should misses none. With `segments` set, the stream ends after that
    many (the playlist then says #EXT-X-ENDLIST), else never."""

    def __init__(self, server, prefix, *, seconds=0.5, window=3, size=4096, segments=None):
        target_duration = max(1, round(seconds))
        self.seconds, self.size, self.segments = seconds, size, segments
        self.window = max(window, math.ceil(3 * target_duration / seconds) + 1)
        self.start = time.monotonic()
        self.windows = []  # the number of the first segment listed, for each playlist served
        self.url = server.route(f"{prefix}/live.m3u8", self._playlist)
        server.route(f"{prefix}/segment.ts", self._segment)

    def segment(self, number):
        stamp = b"segment %08d;" % number
        return (stamp * (self.size // len(stamp) + 1))[: self.size]

    def _newest(self):
        newest = self.window - 1 + int((time.monotonic() - self.start) / self.seconds)
        return newest if self.segments is None else min(newest, self.segments - 1)

    def _playlist(self, handler):
        newest = self._newest()
        first = newest - self.window + 1
        self.windows.append(first)
        uris = [f"segment.ts?n={number}" for number in range(first, newest + 1)]
        ended = self.segments is not None and newest == self.segments - 1
        body(media_playlist(uris, duration=self.seconds, sequence=first, ended=ended),
             content_type=PLAYLIST_TYPE)(handler)

    def _segment(self, handler):
        number = int(handler.path.split("n=", 1)[1])
        if number > self._newest():
            handler.send_error(404)
            return
        body(self.segment(number), content_type=SEGMENT_TYPE)(handler)

    def first_segment_of(self, data):
        """The number of the first of the whole, consecutive segments that make up `data`;
        AssertionError when `data` is anything else."""
        assert data and len(data) % self.size == 0, f"{len(data)} bytes are no whole segments"
        first = int(data[8:16])
        pieces = [data[i : i + self.size] for i in range(0, len(data), self.size)]
        assert pieces == [self.segment(first + i) for i in range(len(pieces))]
        return first
