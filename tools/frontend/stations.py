"""Stations as they are: older radio servers that answer "ICY 200 OK", servers that refuse HEAD or
serve a playlist under another type, and servers that keep a listener waiting."""
import http.client
import threading

import requests

PLAYLIST_START = b"#EXTM3U"
LOOK_BYTES = 64  # bytes of the answer read to tell a playlist from a stream
BYTE_ORDER_MARK = b"\xef\xbb\xbf"  # may come before it

_read_status = http.client.HTTPResponse._read_status


class _StatusLine:
    """The answer's stream with its status line read already: hands that line out once, then
    reads on from the stream."""

    def __init__(self, line, stream):
        self._line, self._stream = line, stream

    def readline(self, limit=-1):
        line, self._line = self._line, None
        return self._stream.readline(limit) if line is None else line

    def __getattr__(self, name):
        return getattr(self._stream, name)


def _read_icy_status(response):
    stream = response.fp
    line = stream.readline(http.client._MAXLINE + 1)
    if line.startswith(b"ICY "):
        line = b"HTTP/1.0 " + line[4:]
    response.fp = _StatusLine(line, stream)
    try:
        return _read_status(response)
    finally:
        if response.fp is not None:  # None when the status line was refused and the answer closed
            response.fp = stream


def accept_icy_answers():
    """Makes the HTTP package of this process read a status line "ICY 200 OK", as older radio
    servers send, as "HTTP/1.0 200 OK"; every other status line reads as before."""
    http.client.HTTPResponse._read_status = _read_icy_status


def in_background(what, function, *args):
    """function(*args) on a thread of its own, waited for in a way that a signal handler can
    interrupt (Ctrl-C); `what` names the wait for the person. The thread is a daemon: abandoned
    when the program ends during the wait."""
    outcome = {}

    def run():
        try:
            outcome["result"] = function(*args)
        except BaseException as error:  # noqa: BLE001 - handed to the waiting thread
            outcome["error"] = error

    thread = threading.Thread(target=run, name=what, daemon=True)
    thread.start()
    thread.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["result"]


def starts_as_playlist(url, timeout):
    """Whether the station's answer to a GET starts as an HLS playlist does. Raises the HTTP
    package's exception when the station cannot be reached or answers with an error status."""
    with requests.get(url, stream=True, timeout=timeout) as response:
        response.raise_for_status()
        start = b""
        for chunk in response.iter_content(chunk_size=LOOK_BYTES):
            start += chunk
            if len(start) >= LOOK_BYTES:
                break
    return start.removeprefix(BYTE_ORDER_MARK).startswith(PLAYLIST_START)
