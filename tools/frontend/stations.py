"""Stations as they are: older radio servers that answer "ICY 200 OK", servers that refuse HEAD or
serve a playlist under another type, stations published as .pls and .m3u playlists, servers that
keep a listener waiting, mounts that allow a single listener, and answers that are no stream.

A station's kind is found with at most one connection to it at a time: the module's HEAD probe,
then, only where the HEAD's answer does not decide, a GET whose answer the front end looks at. A
playlist is read whole and its connection closed; a stream's answer is kept open and handed to
the module as the answer to its own GET, so that the station never sees a second listener (a
server frees a listener's slot only some time after the listener has gone). A web page, or an
answer sent compressed, is refused: it is no stream, and inflating it would have no bound.
"""
import http.client
import threading
import time

import requests
import urllib3

from . import Failure, failures, playlists
from .connections import Overdue, Watch, current, in_background
from .playlists import PLAYLIST_BYTES

LOOK_BYTES = 16  # bytes of an answer read to tell a playlist, a web page and a stream apart
NESTING = 3  # playlists that lead to playlists, followed this deep
ENTRIES_PER_PLAYLIST = 10  # the entries of one playlist tried at most
ENTRIES_IN_ALL = 25  # the entries tried at most, those of playlists in playlists counted
LOOKING_SECONDS = 60  # the most spent finding the stream behind a URL when there is no time limit
PROBE_SECONDS = 5  # the module's bound on its HEAD probe
IDENTITY = {"Accept-Encoding": "identity"}  # the answer as the station has it: nothing to inflate
# What a station that does not answer raises: the HTTP package's exceptions, those of the package
# beneath it while a body is read, and the system's.
NOT_ANSWERING = (requests.RequestException, urllib3.exceptions.HTTPError, OSError)

# The status line's reader and its bound are private names of http.client, checked against Python 3.13.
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


class NotAStream(Failure):
    """An answer that is no audio or video stream: a web page, or a body sent compressed."""


def refusal(url, headers, start):
    """Why a station's answer that begins with `start` is no stream to record, or None."""
    encoding = headers.get("Content-Encoding", "").strip().lower()
    if encoding not in ("", "identity"):
        return (f"the station sends its answer compressed (Content-Encoding: {encoding}), as no radio stream is "
                "sent: nothing was recorded")
    page = playlists.web_page(headers.get("Content-Type", ""), start)
    if page:
        return (f"{url} is a web page ({page}), not a stream: give the address of the stream itself (the "
                "station's .pls or .m3u, or the stream that its page plays)")
    return None


class StreamRefused(requests.RequestException):
    """Raised to the module for an answer that is no stream; its text is the refusal."""


class LiveResponse:
    """A station's answer as the module reads it. `iter_content` yields what has arrived, up to the
    chunk size, as soon as it arrives, so that a slow station's bytes reach the file at once; at the
    end of the body it yields one empty chunk, with `raw.closed` true, so that the module sees how
    the body ended. It notes what came and how the connection ended, and its connection ends at
    `end()` from any thread. `start` holds bytes that the front end's look read already."""

    def __init__(self, response, start, watch, url):
        self.response, self._start, self.watch, self.url = response, start, watch, url
        self.received = 0
        self.last_data = None  # time.monotonic() of the last bytes
        # None while it lasts; then "complete" (its declared length), "closed" (by the station, before
        # any declared length), "reset", "timeout" (silent for the time-out), or "ended" (by end()).
        self.ending = None
        self.refused = None  # the refusal of an answer that is no stream

    def iter_content(self, chunk_size=1, decode_unicode=False):
        start, self._start = self._start, b""
        while len(start) < LOOK_BYTES and self.ending is None:
            start += self._read(chunk_size)
        self.refused = refusal(self.url, self.response.headers, start)
        if self.refused:
            raise StreamRefused(self.refused)
        if start:
            self.received += len(start)
            yield start
        while self.ending is None:
            data = self._read(chunk_size)
            if data:
                self.received += len(data)
                yield data
        yield b""

    def _read(self, size):
        """What has arrived, `size` bytes at most; b"" at the end of the body, whose kind is noted.
        Raises what the HTTP package's own iter_content raises."""
        raw = self.response.raw
        try:
            data = raw.read1(size, decode_content=False)
        except urllib3.exceptions.ReadTimeoutError as error:
            self._ended("timeout")
            raise requests.ConnectionError(error) from None
        except urllib3.exceptions.ProtocolError as error:
            self._ended("reset" if "reset" in str(error).lower() else "closed")
            raise requests.exceptions.ChunkedEncodingError(error) from None
        except urllib3.exceptions.SSLError as error:
            self._ended("closed")
            raise requests.exceptions.SSLError(error) from None
        if data:
            self.last_data = time.monotonic()
        else:
            self._ended("complete" if getattr(raw, "length_remaining", None) == 0 else "closed")
        return data

    def _ended(self, how):
        self.ending = "ended" if self.watch.ended else how

    def end(self):
        self.watch.end()

    def close(self):
        self.response.close()
        self.watch.__exit__(None, None, None)

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def __getattr__(self, name):
        return getattr(self.response, name)


class Connection:
    """The module's GET on one thread: its Watch, its LiveResponse once answered, and the text of
    what the GET raised instead (no traceback kept)."""

    def __init__(self):
        self.watch = Watch()
        self.answer = None
        self.answered_at = None  # time.monotonic() of the answer's header
        self.error = None


class StationRequests:
    """Stands in for the module's global `requests` while it is entered: every name is the HTTP
    package's, but the module's HEAD probes leave only their answer's status and type, by URL, the
    module's GET of a station whose answer the front end holds open gets that answer instead of a
    second connection, and every GET's answer is a LiveResponse, asked for as sent (no compression),
    whose Connection the front end has from `expect()`. On leaving, an answer that no GET took is
    closed."""

    def __init__(self, module):
        self.module = module
        self._real = module.requests
        self.heads = {}  # URL: (answered 2xx, Content-Type) of the module's HEAD, or None when it failed
        self._probing = 0
        self._idle = threading.Condition()
        self._held = None
        self._expected = None

    def __enter__(self):
        self.module.requests = self
        return self

    def __exit__(self, *exc_info):
        self.module.requests = self._real
        self.release()

    def head(self, url, *args, **options):
        with self._idle:
            self._probing += 1
        self.heads[url] = None
        try:
            response = self._real.head(url, *args, **options)
            self.heads[url] = response.ok, response.headers.get("Content-Type", "")
            return response
        finally:
            with self._idle:
                self._probing -= 1
                self._idle.notify_all()

    def wait_for_probes(self, seconds):
        """Waits, `seconds` at most, until no HEAD probe is under way (one that the module gave up
        on ends at once: the module shuts its connection down)."""
        with self._idle:
            self._idle.wait_for(lambda: self._probing == 0, seconds)

    def hold(self, answer):
        """Keeps a LiveResponse for the module's next GET of its URL."""
        self.release()
        self._held = answer

    def release(self):
        held, self._held = self._held, None
        if held is not None:
            held.close()

    def expect(self):
        """The Connection that the module's next GET is to make, for whoever starts that GET: its
        watch may end it before or while it is made."""
        self._expected = Connection()
        return self._expected

    def get(self, url, *args, **options):
        connection, self._expected = self._expected or Connection(), None
        held, self._held = self._held, None
        if held is not None and (held.url != url or connection.watch.ended):
            held.close()
        elif held is not None:
            connection.watch, connection.answer, connection.answered_at = held.watch, held, time.monotonic()
            return held
        if connection.watch.ended:
            raise requests.ConnectionError(f"the recording of {url} was ended before it connected")
        options["headers"] = {**IDENTITY, **(options.get("headers") or {})}
        with connection.watch:
            try:
                response = self._real.get(url, *args, **options)
            except BaseException as error:
                connection.error = repr(error)
                raise
        if connection.watch.ended:  # what came of a header cut short by the end is no answer
            response.close()
            raise requests.ConnectionError(f"the recording of {url} was ended before the station answered")
        connection.answer = LiveResponse(response, b"", connection.watch, url)
        connection.answered_at = time.monotonic()
        return connection.answer

    def __getattr__(self, name):
        return getattr(self._real, name)


class Answer:
    """What the look at a GET's answer found: a "direct" stream (its `held` LiveResponse), or a
    playlist of the form "pls" or "m3u" (its `text`); `url` is the URL that answered, redirects
    followed."""

    def __init__(self, kind, url, content_type, held=None, text=None):
        self.kind, self.url, self.content_type, self.held, self.text = kind, url, content_type, held, text


class NoStream(Failure):
    """A playlist that leads to no stream that answers."""


def look(url, timeout):
    """The station's answer to a GET, looked at: a playlist is read whole (PLAYLIST_BYTES at most)
    and its connection closed, a stream's answer is kept open. Raises what the HTTP package raises
    for a station that cannot be reached or answers with an error status, and NotAStream for an
    answer that is no stream."""
    response = requests.get(url, stream=True, timeout=timeout, headers=IDENTITY)
    try:
        response.raise_for_status()
        content_type = response.headers.get("Content-Type", "")
        start = b""
        if not playlists.names_a_stream(content_type):
            start = response.raw.read(LOOK_BYTES, decode_content=False)
        form = playlists.form(start, content_type, response.url)
        if form is None:
            if refused := refusal(url, response.headers, start):
                raise NotAStream(refused)
            held = LiveResponse(response, start, current() or Watch(), url)
            return Answer("direct", response.url, content_type, held=held)
        if refused := refusal(url, response.headers, b""):
            raise NotAStream(refused)
        data = start + response.raw.read(PLAYLIST_BYTES + 1 - len(start), decode_content=False)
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
    saw it, the text of its HLS playlist where the front end read it (served from `hls_url`), and,
    where `url` is the audio rendition of a master playlist, `rendition_of`: (the rendition's NAME,
    the master playlist's URL)."""

    def __init__(self, kind, url, playlists=(), content_type="", hls_text=None, hls_url=None, rendition_of=None):
        self.kind, self.url, self.playlists = kind, url, list(playlists)
        self.content_type, self.hls_text, self.hls_url = content_type, hls_text, hls_url
        self.rendition_of = rendition_of

    def through_rendition(self, rendition):
        """This station recorded through the audio rendition (an m3u8 Media) of its master
        playlist: the downloader is given the rendition's playlist in place of the master."""
        return Station(self.kind, rendition.absolute_uri, self.playlists, self.content_type,
                       rendition_of=(rendition.name, self.url))


class Resolver:
    """Finds the stream behind a station's URL with the module's probe and the look, following
    playlists to the first of their entries that answers. Each URL tried (the one given, or an
    entry) has the station's time-out, `timeout`, for its probe and its look together; at most
    ENTRIES_PER_PLAYLIST entries of a playlist and ENTRIES_IN_ALL in all are tried, and all of it
    ends at `deadline` (a time.monotonic() value: the time limit's), or LOOKING_SECONDS after the
    start without one. `progress(text)` tells what is under way, `say(text)` which entries were
    skipped and why, `log(text)` the details."""

    def __init__(self, module, station_requests, timeout, deadline, progress, say, log):
        self.module, self.requests, self.timeout = module, station_requests, timeout
        self.deadline = time.monotonic() + LOOKING_SECONDS if deadline is None else deadline
        self.progress, self.say, self.log = progress, say, log
        self.tried = 0

    def station(self, url):
        return self._resolve(url, [])

    def _within(self, bound, what, function, url, *args):
        """function(url, *args), waited for until the time.monotonic() value `bound` at most: past
        it, NoAnswer; past the deadline of all, OutOfTime."""
        now = time.monotonic()
        if self.deadline <= now:
            raise OutOfTime
        try:
            return in_background(what, function, url, *args, seconds=max(0, min(bound, self.deadline) - now))
        except Overdue:
            if bound <= self.deadline:
                raise NoAnswer(failures.no_answer(failures.where("", url), self.timeout)) from None
            raise OutOfTime from None

    def _look(self, url, bound=None):
        bound = time.monotonic() + self.timeout if bound is None else bound
        return self._within(bound, "answer's start", look, url, self.timeout)

    def _resolve(self, url, led_by):
        bound = time.monotonic() + self.timeout
        self.progress("asking the station whether it is HLS")
        if self._within(bound, "HLS probe", self.module.is_hls_stream, url):
            return Station("hls", url, led_by)
        answered, content_type = self.requests.heads.pop(url, None) or (False, "")
        if answered and playlists.names_a_stream(content_type):
            return Station("direct", url, led_by, content_type)
        self.requests.wait_for_probes(min(PROBE_SECONDS, max(0, bound - time.monotonic())))
        self.progress("reading the start of the station's answer")
        answer = self._look(url, bound)
        if answer.kind == "direct":
            self.requests.hold(answer.held)
            return Station("direct", url, led_by, answer.content_type)
        if answer.kind == "m3u" and playlists.is_hls(answer.text):
            return Station("hls", url, led_by, answer.content_type, answer.text, answer.url)
        return self._first_that_answers(url, answer, led_by)

    def _first_that_answers(self, url, answer, led_by):
        listed = playlists.entries(answer.text, answer.kind, answer.url)
        usable = sum(1 for entry in listed if isinstance(entry, str))
        if not usable:
            others = f" (its {len(listed)} entries are no http:// or https:// URL)" if listed else ""
            raise NoStream(f"the playlist {url} lists no stream to record{others}")
        if len(led_by) >= NESTING:
            raise NoStream(f"the playlist {url} leads through more than {NESTING} playlists")
        tried, reason = 0, None
        for number, entry in enumerate(listed, 1):
            place = f"entry {number} of {len(listed)} of the playlist {url}"
            if isinstance(entry, str) and (tried == ENTRIES_PER_PLAYLIST or self.tried == ENTRIES_IN_ALL):
                bound = (f"{ENTRIES_PER_PLAYLIST} of one playlist" if tried == ENTRIES_PER_PLAYLIST
                         else f"{ENTRIES_IN_ALL} in all")
                self.say(f"not trying the entries from {number} on of the playlist {url}: {bound} were tried")
                break
            if isinstance(entry, str):
                tried += 1
                self.tried += 1
                found = self._entry(entry, place, [*led_by, url])
                if isinstance(found, Station):
                    return found
                reason = found
                self.say(f"skipped {place} ({entry}): {reason}")
            else:
                self.say(f"skipped {place}: {entry}")
        if usable == 1:
            raise NoStream(f"the stream that the playlist {url} lists does not answer: {reason}")
        some = f"the {tried} streams tried of the {usable}" if tried < usable else f"the {usable} streams"
        raise NoStream(f"none of {some} that the playlist {url} lists answers (the last: {reason})")

    def _entry(self, entry, place, led_by):
        """The Station behind a playlist's entry, or the reason why there is none."""
        self.progress(f"trying {place}: {entry}")
        try:
            return self._resolve(entry, led_by)
        except (NoStream, NoAnswer, NotAStream) as error:
            return str(error)
        except NOT_ANSWERING as error:
            self.log(f"GET {entry}: {error!r}")
            return failures.describe(repr(error), entry, self.timeout) or str(error)

    def hls_shape(self, station):
        """The HlsShape of an HLS station, from the media playlist that the downloader records
        (through a master playlist, what it records with -b: playlists.recorded_playlist); None
        where the playlists cannot be read, which the downloader then tells. A certificate that is
        not trusted is refused here, whichever downloader records: /usr/bin/hlsdl checks none."""
        self.progress("reading the station's HLS playlist")
        text, url, recorded = station.hls_text, station.hls_url, None
        try:
            for _ in range(2):
                if text is None:
                    answer = self._look(url or station.url)
                    if answer.held is not None:
                        answer.held.close()
                        return None
                    text, url = answer.text, answer.url
                playlist = playlists.read_hls(text, url)
                if not playlist.playlists:
                    return playlists.shape(playlist, recorded)
                recorded = playlists.recorded_playlist(playlist, best=True)
                text, url = None, recorded.url
        except requests.exceptions.SSLError as error:
            raise Failure(failures.describe(repr(error), url or station.url)
                          or f"the station's certificate cannot be checked: {error}") from None
        except (playlists.UnreadableHls, NoStream, NoAnswer, NotAStream, *NOT_ANSWERING) as error:
            self.log(f"the HLS playlist of {station.url} cannot be read: {error!r}")
        return None
