"""Playlists as stations publish them, read from their text: PLS (an INI file, which the standard
library's configparser reads), M3U, plain or extended (one entry a line), and HLS playlists, which
the m3u8 package reads as the downloader reads them; the project's downloader, tools/hlsdl.py, reads
its playlists here too. Nothing here goes to the network."""
import configparser
import re
import urllib.parse
from dataclasses import dataclass
from pathlib import PurePosixPath
from typing import NamedTuple

import m3u8

BYTE_ORDER_MARK = b"\xef\xbb\xbf"
PLAYLIST_BYTES = 256 * 1024  # the most of a playlist that is read, by the front end and the downloader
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


class UnreadableHls(Exception):
    """An HLS playlist that cannot be read; its text says why, as the downloader says it."""


# The tags that the m3u8 package reads for a recording: what a media playlist's segments are, and what
# a master playlist offers. Every other tag is passed over however it is written, as the downloader
# passes it over.
RECORDED_TAGS = {"#EXTM3U", "#EXTINF", "#EXT-X-BYTERANGE", "#EXT-X-ENDLIST", "#EXT-X-KEY", "#EXT-X-MAP",
                 "#EXT-X-STREAM-INF", "#EXT-X-MEDIA"}


def read_hls(text, url):
    """The HLS playlist `text`, served from `url`, as the m3u8 package reads it, its URIs resolved
    against `url` (its `base_uri`); and as the downloader reads it: its first line is #EXTM3U, the
    tags that a recording does not need are passed over, and the numbers that it needs are numbers
    (a target duration or a media sequence with a fraction too). UnreadableHls where it cannot be
    read."""
    text = text.removeprefix("\ufeff")
    if next(iter(text.splitlines()), "").strip() != "#EXTM3U":
        raise UnreadableHls(f"{url} is not an HLS playlist")

    def read_tag(line, lineno, data, state):
        """Checks the numbers that a recording needs, and reads those that the m3u8 package takes
        whole only; True for a line that the package is not to read."""
        tag, _, value = line.partition(":")
        if tag == "#EXT-X-TARGETDURATION":
            data["targetduration"] = number(value, url)
        elif tag == "#EXT-X-MEDIA-SEQUENCE":
            data["media_sequence"] = int(number(value, url))
        elif tag == "#EXTINF":
            number(value.split(",", 1)[0], url)
        elif tag == "#EXT-X-STREAM-INF" and (bandwidth := attribute(value, "bandwidth")) is not None:
            number(bandwidth, url)
        return tag not in RECORDED_TAGS

    try:
        playlist = m3u8.M3U8(text, custom_tags_parser=read_tag)
    except (ValueError, ArithmeticError, LookupError, TypeError, AttributeError) as error:
        raise UnreadableHls(f"{url} can not be read: {type(error).__name__}: {error}") from None
    # Set afterwards: given to the constructor, it would be made a directory's, ending in "/".
    playlist.base_uri = url
    return playlist


def number(text, url):
    try:
        return float(text)
    except ValueError:
        raise UnreadableHls(f"{url}: {text!r} is not a number") from None


def attribute(value, name):
    """The text of the attribute `name` (in lower case) of a tag's attribute list, as the m3u8
    package finds it; None where there is none."""
    pairs = (pair.partition("=") for pair in m3u8.parser.ATTRIBUTELISTPATTERN.split(value)[1::2])
    return next((text for key, _, text in pairs if m3u8.parser.normalize_attribute(key) == name), None)


def has_video(codecs):
    """Whether a CODECS attribute lists a video codec."""
    return any(codec.strip().startswith(VIDEO_CODECS) for codec in codecs.split(","))


class Recorded(NamedTuple):
    """What the downloader records of a master playlist: the media playlist at `url`, the CODECS
    that the master playlist gives for it ("" for an audio rendition, which has none of its own),
    and the audio rendition (an m3u8 Media) recorded in place of the variant, or None."""

    url: str
    codecs: str
    rendition: m3u8.Media | None


def recorded_playlist(master, best):
    """What the downloader records of a master playlist: the variant that it chooses, the first or,
    with -b (as the recorder passes it), the first of the highest bandwidth; or in its place the
    audio rendition that carries the variant's sound (audio_rendition)."""
    variant = max(master.playlists, key=lambda each: each.stream_info.bandwidth) if best else master.playlists[0]
    rendition = audio_rendition(master, variant)
    if rendition is None:
        return Recorded(variant.absolute_uri, variant.stream_info.codecs or "", None)
    return Recorded(rendition.absolute_uri, "", rendition)


def audio_rendition(master, variant):
    """The audio rendition whose playlist carries the sound of `variant`, or None where the variant's
    own playlist carries it. That is the default rendition (DEFAULT=YES, else the first) of the audio
    group that the variant names (AUDIO), where it has a URI: a rendition with a URI is not in the
    variant's playlist, and players play it from its own. A variant that is audio only by its CODECS
    (given, with no video codec) is recorded itself all the same. An audio codec in CODECS tells
    nothing: the codecs of the variant's renditions belong there too, and encoders list them for a
    variant of video only."""
    group, codecs = variant.stream_info.audio, variant.stream_info.codecs
    renditions = [media for media in master.media if media.type == "AUDIO" and media.group_id == group]
    if not group or not renditions or (codecs and not has_video(codecs)):
        return None
    default = next((media for media in renditions if media.default == "YES"), renditions[0])
    return default if default.uri else None


@dataclass(frozen=True)
class HlsShape:
    """What the recording of an HLS stream makes: whether its media playlist has an initialisation
    section (#EXT-X-MAP, as fMP4 has), the suffix that fits the file, the playlist's target duration
    (the most seconds of one segment), and the audio rendition (an m3u8 Media) recorded in place of
    a master playlist's variant, or None."""

    init_section: bool
    suffix: str
    target_duration: float = DEFAULT_TARGET_DURATION
    rendition: m3u8.Media | None = None


def shape(media, recorded=None):
    """The HlsShape of a media playlist; `recorded`: what of a master playlist it is, where one led
    to it."""
    codecs, rendition = (recorded.codecs, recorded.rendition) if recorded else ("", None)
    target_duration = media.target_duration or DEFAULT_TARGET_DURATION
    if media.segment_map:
        return HlsShape(True, ".mp4" if has_video(codecs) else ".m4a", target_duration, rendition)
    suffixes = {suffix_of(segment.absolute_uri) for segment in media.segments}
    packed_audio = len(suffixes) == 1 and suffixes <= PACKED_AUDIO_SUFFIXES
    return HlsShape(False, suffixes.pop() if packed_audio else ".ts", target_duration, rendition)
