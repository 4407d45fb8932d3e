"""Playlists as stations publish them, read from their text: PLS (an INI file, which the standard
library's configparser reads), M3U, plain or extended (one entry a line), and HLS playlists, whose
shape the m3u8 package reads. Nothing here goes to the network."""
import configparser
import re
import urllib.parse
from dataclasses import dataclass
from pathlib import PurePosixPath

import m3u8

BYTE_ORDER_MARK = b"\xef\xbb\xbf"
PLS_TYPES = {"audio/x-scpls", "audio/scpls", "application/pls+xml"}
M3U_TYPES = {"audio/x-mpegurl", "audio/mpegurl", "audio/x-m3u", "audio/m3u", "application/x-mpegurl",
             "application/vnd.apple.mpegurl"}
PLS_SUFFIXES = {".pls"}
M3U_SUFFIXES = {".m3u", ".m3u8"}
HLS_TAGS = ("#EXT-X-TARGETDURATION", "#EXT-X-STREAM-INF")  # a media playlist must have the one, a master the other
VIDEO_CODECS = ("avc1", "avc3", "hvc1", "hev1", "av01", "vp09", "vp8", "mp4v")
PACKED_AUDIO_SUFFIXES = {".aac", ".mp3", ".ac3", ".ec3"}  # HLS segments that are bare audio
CONTROL_BYTES = set(range(32)) - {9, 10, 13}
# Answers that are web pages, not streams: by their type, or by a start that reads as markup or JSON.
WEB_PAGE_TYPES = {"text/html", "application/xhtml+xml", "text/xml", "application/xml", "application/json",
                  "text/json"}
WEB_PAGE_START = re.compile(rb"<[!?a-z]|\{|\[\s*[\[{\"\]]", re.IGNORECASE)
PLS_ENTRY = re.compile(r"file([0-9]{1,9})", re.ASCII)  # a PLS FileN= key: N of a sane length


def media_type(content_type):
    """"audio/mpeg" of "audio/mpeg; charset=..." and the like, in lower case."""
    return (content_type or "").split(";", 1)[0].strip().lower()


def names_a_stream(content_type):
    """Whether a Content-Type decides that the answer is the stream itself: audio or video that is
    no playlist."""
    kind = media_type(content_type)
    return kind.partition("/")[0] in ("audio", "video") and kind not in PLS_TYPES | M3U_TYPES


def suffix_of(url):
    return PurePosixPath(urllib.parse.urlsplit(url).path).suffix.lower()


def is_text(data):
    """Whether `data`, the start of an answer, reads as text (a playlist) rather than media."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        if error.start < len(data) - 3:  # a character cut at the end of the start is still text
            return False
        text = data[: error.start].decode("utf-8")
    return not CONTROL_BYTES & set(text.encode())


def form(start, content_type, url):
    """"pls" or "m3u" when an answer that starts with `start` is a playlist of that form, by its
    first line, else by its type or its URL's suffix; None for a stream."""
    if not is_text(start):
        return None
    first = start.removeprefix(BYTE_ORDER_MARK).lstrip().lower()
    if first.startswith(b"[playlist]"):
        return "pls"
    if first.startswith((b"#extm3u", b"http://", b"https://")):
        return "m3u"
    if web_page(content_type, start):
        return None
    kind, suffix = media_type(content_type), suffix_of(url)
    if kind in PLS_TYPES or suffix in PLS_SUFFIXES:
        return "pls"
    if kind in M3U_TYPES or suffix in M3U_SUFFIXES:
        return "m3u"
    return None


def decode(data):
    return data.removeprefix(BYTE_ORDER_MARK).decode("utf-8", errors="replace")


def is_hls(text):
    """Whether an M3U playlist is an HLS media or master playlist, not a list of streams."""
    return any(line.strip().startswith(HLS_TAGS) for line in text.splitlines())


def web_page(content_type, start):
    """What makes an answer that begins with `start` a web page, not a stream (its HTML, XML or
    JSON type, or a start that reads as one), or None. Playlist types are no web pages."""
    kind = media_type(content_type)
    if kind in PLS_TYPES | M3U_TYPES:
        return None
    if kind in WEB_PAGE_TYPES or kind.endswith(("+xml", "+json")):
        return kind
    if is_text(start) and WEB_PAGE_START.match(start.removeprefix(BYTE_ORDER_MARK).lstrip()):
        return "HTML, XML or JSON by its start"
    return None


def entries(text, playlist_form, base_url):
    """The entries of a playlist in its order: PLS FileN= by N, M3U lines that are no comment. Each
    is an absolute http:// or https:// URL (a relative one resolved against the playlist's URL), or
    the ValueError that says why it is none."""
    if playlist_form == "pls":
        parser = configparser.ConfigParser(delimiters=("=",), strict=False, interpolation=None)
        try:
            parser.read_string(text)
        except configparser.Error:
            return []
        section = next((parser[name] for name in parser.sections() if name.lower() == "playlist"), {})
        numbered = sorted((int(found[1]), value) for key, value in section.items()
                          if (found := PLS_ENTRY.fullmatch(key)))
        values = [value for _, value in numbered]
    else:
        values = [line for line in map(str.strip, text.splitlines()) if line and not line.startswith("#")]
    return [entry_url(value.strip(), base_url) for value in values if value.strip()]


def entry_url(value, base_url):
    try:
        url = urllib.parse.urljoin(base_url, value)
        parts = urllib.parse.urlsplit(url)
        parts.port  # noqa: B018 - raises for a port that is no number
    except ValueError as error:
        return ValueError(f"{value!r} is no URL ({error})")
    if parts.scheme not in ("http", "https") or not parts.hostname:
        return ValueError(f"{value!r} is no http:// or https:// URL")
    return url


DEFAULT_TARGET_DURATION = 10  # seconds, where a media playlist does not say


@dataclass(frozen=True)
class HlsShape:
    """What the recording of an HLS stream makes: whether its media playlist has an initialisation
    section (#EXT-X-MAP, as fMP4 has), the suffix that fits the file, and the playlist's target
    duration (the most seconds of one segment)."""

    init_section: bool
    suffix: str
    target_duration: float = DEFAULT_TARGET_DURATION


def read_hls(text, url):
    """The playlist read by the m3u8 package, or None where it cannot read it."""
    try:
        return m3u8.loads(text, uri=url)
    except (ValueError, TypeError, IndexError, AttributeError):
        return None


def best_variant(master):
    """(URL, codecs) of the variant of the highest bandwidth, which the downloader records (-b)."""
    variant = max(master.playlists, key=lambda variant: variant.stream_info.bandwidth or 0)
    return variant.absolute_uri, variant.stream_info.codecs or ""


def shape(media, codecs=""):
    """The HlsShape of a media playlist; `codecs` from the master playlist that led to it."""
    target_duration = media.target_duration or DEFAULT_TARGET_DURATION
    if media.segment_map:
        video = any(codec.strip().startswith(VIDEO_CODECS) for codec in codecs.split(","))
        return HlsShape(True, ".mp4" if video else ".m4a", target_duration)
    suffixes = {suffix_of(segment.absolute_uri) for segment in media.segments}
    suffix = suffixes.pop() if len(suffixes) == 1 and suffixes <= PACKED_AUDIO_SUFFIXES else ".ts"
    return HlsShape(False, suffix, target_duration)
