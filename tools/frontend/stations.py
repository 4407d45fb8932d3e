"""Stations as they are: older radio servers that answer "ICY 200 OK", servers that refuse HEAD or
serve a playlist under another type, stations published as .pls and .m3u playlists, servers that
keep a listener waiting, and mounts that allow a single listener.

A station's kind is found with at most one connection to it at a time: the module's HEAD probe,
then, only where the HEAD's answer does not decide, a GET whose answer the front end looks at. A
playlist is read whole and its connection closed; a stream's answer is kept open and handed to
the module as the answer to its own GET, so that the station never sees a second listener (a
server frees a listener's slot only some time after the listener has gone).
"""
import ctypes
import http.client
import threading
import time
import urllib.parse

import requests
import urllib3

from . import Failure, failures, playlists

LOOK_BYTES = 16  # bytes of an answer read to tell a playlist from a stream
PLAYLIST_BYTES = 256 * 1024  # the most of a playlist that is read
NESTING = 3  # playlists that lead to playlists, followed this deep
PROBE_SECONDS = 5  # the module's bound on its HEAD probe
# What a station that does not answer raises: the HTTP package's exceptions, those of the package
# beneath it while a body is read, and the system's.
NOT_ANSWERING = (requests.RequestException, urllib3.exceptions.HTTPError, OSError)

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


class Overdue(Exception):
    """A wait in the background that passed its bound."""


def in_background(what, function, *args, seconds=None):
    """function(*args) on a thread of its own, waited for in a way that a signal handler can
    interrupt (Ctrl-C), for `seconds` at most; `what` names the wait for the person. The thread is
    a daemon: abandoned when the program ends during the wait. A thread still busy after `seconds`
    is abandoned with SystemExit, which it raises when it next runs Python code (at the station's
    next byte, or its read time-out), closing its connection on the way out; then Overdue."""
    outcome = {}

    def run():
        try:
            outcome["result"] = function(*args)
        except BaseException as error:  # noqa: BLE001 - handed to the waiting thread
            outcome["error"] = error

    thread = threading.Thread(target=run, name=what, daemon=True)
    thread.start()
    thread.join(seconds)
    if thread.is_alive():
        ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(thread.ident), ctypes.py_object(SystemExit))
        raise Overdue(what)
    if "error" in outcome:
        raise outcome["error"]
    return outcome["result"]


class OpenAnswer:
    """A station's answer to the front end's GET, with the first bytes that the look read, kept
    open for the module: its body goes on from those bytes, and its connection is the module's."""

    def __init__(self, response, start, asked):
        self.response, self.start, self.asked = response, start, asked

    def iter_content(self, chunk_size=1, decode_unicode=False):
        if self.start:
            start, self.start = self.start, b""
            yield start
        yield from self.response.iter_content(chunk_size, decode_unicode)

    def close(self):
        self.response.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def __getattr__(self, name):
        return getattr(self.response, name)


class StationRequests:
    """Stands in for the module's global `requests` while it is entered: every name is the HTTP
    package's, but the answers of the module's HEAD probes are kept by URL, and the module's GET of
    a station whose answer the front end holds open gets that answer instead of a second
    connection. On leaving, an answer that no GET took is closed."""

    def __init__(self, module):
        self.module = module
        self._real = module.requests
        self.heads = {}  # URL: the response to the module's HEAD, or what it raised
        self._probing = 0
        self._idle = threading.Condition()
        self._held = None

    def __enter__(self):
        self.module.requests = self
        return self

    def __exit__(self, *exc_info):
        self.module.requests = self._real
        self.release()

    def head(self, url, *args, **options):
        with self._idle:
            self._probing += 1
        try:
            self.heads[url] = self._real.head(url, *args, **options)
            return self.heads[url]
        except BaseException as error:
            self.heads[url] = error
            raise
        finally:
            with self._idle:
                self._probing -= 1
                self._idle.notify_all()

    def wait_for_probes(self, seconds):
        """Waits, `seconds` at most, until no HEAD probe is under way (one that the module gave up
        on ends at its station's next byte or its own time-out)."""
        with self._idle:
            self._idle.wait_for(lambda: self._probing == 0, seconds)

    def hold(self, answer):
        """Keeps an OpenAnswer for the module's next GET of its URL."""
        self.release()
        self._held = answer

    def release(self):
        held, self._held = self._held, None
        if held is not None:
            held.close()

    def get(self, url, *args, **options):
        held, self._held = self._held, None
        if held is not None and held.asked == url:
            return held
        if held is not None:
            held.close()
        return self._real.get(url, *args, **options)

    def __getattr__(self, name):
        return getattr(self._real, name)


class Answer:
    """What the look at a GET's answer found: a "direct" stream (its `held` OpenAnswer), or a
    playlist of the form "pls" or "m3u" (its `text`); `url` is the URL that answered, redirects
    followed."""

    def __init__(self, kind, url, content_type, held=None, text=None):
        self.kind, self.url, self.content_type, self.held, self.text = kind, url, content_type, held, text


class NoStream(Failure):
    """A playlist that leads to no stream that answers."""


def look(url, timeout):
    """The station's answer to a GET, looked at: a playlist is read whole (PLAYLIST_BYTES at most)
    and its connection closed, a stream's answer is kept open. Raises what the HTTP package raises
    for a station that cannot be reached or answers with an error status."""
    response = requests.get(url, stream=True, timeout=timeout)
    try:
        response.raise_for_status()
        content_type = response.headers.get("Content-Type", "")
        if playlists.names_a_stream(content_type):
            return Answer("direct", response.url, content_type, held=OpenAnswer(response, b"", url))
        start = response.raw.read(LOOK_BYTES, decode_content=True)
        form = playlists.form(start, content_type, response.url)
        if form is None:
            return Answer("direct", response.url, content_type, held=OpenAnswer(response, start, url))
        data = start + response.raw.read(PLAYLIST_BYTES + 1 - len(start), decode_content=True)
    except BaseException:
        response.close()
        raise
    response.close()
    if len(data) > PLAYLIST_BYTES:
        raise NoStream(f"the playlist {url} is larger than {PLAYLIST_BYTES // 1024} KiB, more than a station's")
    return Answer(form, response.url, content_type, text=playlists.decode(data))


class NoAnswer(Exception):
    """A station that did not answer within its time-out."""


class OutOfTime(Exception):
    """The time limit passed before the recording could start."""


class Station:
    """What a recording records: its `kind` ("hls" or "direct"), its `url`, the playlists that led
    to it (the first is the URL that was given), the Content-Type of its answer where the front end
    saw it, and the text of its HLS playlist where the front end read it (served from `hls_url`)."""

    def __init__(self, kind, url, playlists=(), content_type="", hls_text=None, hls_url=None):
        self.kind, self.url, self.playlists = kind, url, list(playlists)
        self.content_type, self.hls_text, self.hls_url = content_type, hls_text, hls_url


class Resolver:
    """Finds the stream behind a station's URL with the module's probe and the look, following
    playlists to the first of their entries that answers. `timeout` bounds each look; `deadline`
    (a time.monotonic() value, or None) all of it; `phase(text)` tells what is under way."""

    def __init__(self, module, station_requests, timeout, deadline, phase, log):
        self.module, self.requests, self.timeout, self.deadline = module, station_requests, timeout, deadline
        self.phase, self.log = phase, log

    def station(self, url):
        return self._resolve(url, [])

    def _within(self, bound, what, function, *args):
        seconds = bound
        if self.deadline is not None:
            left = self.deadline - time.monotonic()
            if left <= 0:
                raise OutOfTime
            seconds = left if bound is None else min(bound, left)
        try:
            return in_background(what, function, *args, seconds=seconds)
        except Overdue:
            if seconds == bound:
                raise NoAnswer(failures.no_answer(failures.where("", args[0]), bound)) from None
            raise OutOfTime from None

    def _look(self, url):
        return self._within(self.timeout, "answer's start", look, url, self.timeout)

    def _resolve(self, url, led_by):
        self.phase("asking the station whether it is HLS")
        if self._within(None, "HLS probe", self.module.is_hls_stream, url):
            return Station("hls", url, led_by)
        head = self.requests.heads.get(url)
        content_type = head.headers.get("Content-Type", "") if isinstance(head, requests.Response) else ""
        if isinstance(head, requests.Response) and head.ok and playlists.names_a_stream(content_type):
            return Station("direct", url, led_by, content_type)
        self.requests.wait_for_probes(PROBE_SECONDS)
        self.phase("reading the start of the station's answer")
        answer = self._look(url)
        if answer.kind == "direct":
            self.requests.hold(answer.held)
            return Station("direct", url, led_by, answer.content_type)
        if answer.kind == "m3u" and playlists.is_hls(answer.text):
            return Station("hls", url, led_by, answer.content_type, answer.text, answer.url)
        return self._first_that_answers(url, answer, led_by)

    def _first_that_answers(self, url, answer, led_by):
        listed = playlists.entries(answer.text, answer.kind, answer.url)
        usable = [entry for entry in listed if urllib.parse.urlsplit(entry).scheme in ("http", "https")]
        if not usable:
            others = f" (its {len(listed)} entries are no http:// or https:// URL)" if listed else ""
            raise NoStream(f"the playlist {url} lists no stream to record{others}")
        if len(led_by) >= NESTING:
            raise NoStream(f"the playlist {url} leads through more than {NESTING} playlists")
        reasons = []
        for number, entry in enumerate(usable, 1):
            self.log(f"entry {number} of {len(usable)} of the playlist {url}: {entry}")
            try:
                return self._resolve(entry, [*led_by, url])
            except (NoStream, NoAnswer) as error:
                reasons.append(str(error))
            except NOT_ANSWERING as error:
                self.log(f"GET {entry}: {error!r}")
                reasons.append(failures.describe(repr(error), entry, self.timeout) or str(error))
        if len(usable) == 1:
            raise NoStream(f"the stream that the playlist {url} lists does not answer: {reasons[0]}")
        raise NoStream(f"none of the {len(usable)} streams that the playlist {url} lists answers "
                       f"(the last: {reasons[-1]})")

    def hls_shape(self, station):
        """The HlsShape of an HLS station, from its media playlist (through the master playlist's
        variant of the highest bandwidth); None where the playlists cannot be read, which the
        downloader then tells."""
        self.phase("reading the station's HLS playlist")
        text, url, codecs = station.hls_text, station.hls_url, ""
        try:
            for _ in range(2):
                if text is None:
                    answer = self._look(url or station.url)
                    if answer.held is not None:
                        answer.held.close()
                        return None
                    text, url = answer.text, answer.url
                playlist = playlists.read_hls(text, url)
                if playlist is None or not playlist.is_variant:
                    return None if playlist is None else playlists.shape(playlist, codecs)
                url, codecs = playlists.best_variant(playlist)
                text = None
        except (NoStream, NoAnswer, *NOT_ANSWERING) as error:
            self.log(f"the HLS playlist of {station.url} cannot be read: {error!r}")
        return None
