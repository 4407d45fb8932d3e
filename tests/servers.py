"""A real HTTP server on 127.0.0.1 for the tests, with routes that a test sets up.

A route is a function that receives the request handler and answers through it, so a test can
send any status, headers and body, at any pace, or drop the connection.
"""
import http.server
import socket
import threading
import time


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
        try:
            route(self)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client went away, as a recorder that stops does

    do_GET = do_HEAD = _dispatch


class LocalServer:
    def __init__(self):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.httpd.routes = {}
        self.httpd.requests = []
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    @property
    def port(self):
        return self.httpd.server_address[1]

    @property
    def requests(self):
        """(method, path, headers) of every request received, in order."""
        return self.httpd.requests

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def route(self, path, answer):
        """Serves `path` with `answer(handler)`; returns the URL."""
        self.httpd.routes[path] = answer
        return self.url(path)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


# Answers that several suites use.

def body(data, *, status=200, content_type="application/octet-stream", length=True, headers=()):
    """Sends `data` whole: with Content-Length, or with none and the connection closed at its end."""

    def answer(handler):
        handler.send_response(status)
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
    first = offset // 8
    words = b"".join((8 * word).to_bytes(8, "big") for word in range(first, (offset + size + 7) // 8))
    return words[offset - 8 * first:][:size]


def live(pattern=None, *, bytes_per_second, piece_size=4096, limit=None, sent=None):
    """A live stream that never ends by itself: `pattern` repeated, or numbered bytes (see
    numbered_bytes) when there is none, paced at `bytes_per_second` (None for as fast as the client
    reads), no Content-Length. `sent`, a list, receives every piece as it goes out; `limit` bytes
    end the stream by dropping the connection."""

    def answer(handler):
        handler.send_response(200)
        handler.send_header("Content-Type", "audio/mpeg")
        handler.send_header("Connection", "close")
        handler.close_connection = True
        handler.end_headers()
        data = None if pattern is None else (pattern * (piece_size // len(pattern) + 1))[:piece_size]
        total = 0
        start = time.monotonic()
        while limit is None or total < limit:
            size = piece_size if limit is None else min(piece_size, limit - total)
            piece = numbered_bytes(total, size) if data is None else data[:size]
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


def silent_listener():
    """A socket on 127.0.0.1 that accepts connections and never answers; returns (url, close)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    accepted = []
    stop = threading.Event()

    def accept():
        listener.settimeout(0.1)
        while not stop.is_set():
            try:
                accepted.append(listener.accept()[0])
            except OSError:
                continue

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()

    def close():
        stop.set()
        thread.join()
        for connection in accepted:
            connection.close()
        listener.close()

    return f"http://127.0.0.1:{listener.getsockname()[1]}/", close
