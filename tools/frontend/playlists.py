"""Playlists as stations publish them, read from their text: PLS (an INI file, which the standard
library's configparser reads), M3U, plain or extended (one entry a line), and HLS playlists, whose
shape the m3u8 package reads. Nothing here goes to the network."""
import configparser
import urllib.parse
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


def entries(text, playlist_form, base_url):
    """The entries of a playlist in its order, as absolute URLs: PLS FileN= by N, M3U lines that
    are no comment; relative ones resolved against the playlist's URL."""
    if playlist_form == "pls":
        parser = configparser.ConfigParser(delimiters=("=",), strict=False, interpolation=None)
        try:
            parser.read_string(text)
        except configparser.Error:
            return []
        section = next((parser[name] for name in parser.sections() if name.lower() == "playlist"), {})
        numbered = sorted((int(key[4:]), value) for key, value in section.items()
                          if key.startswith("file") and key[4:].isdigit())
        values = [value for _, value in numbered]
    else:
        values = [line for line in map(str.strip, text.splitlines()) if line and not line.startswith("#")]
    return [urllib.parse.urljoin(base_url, value.strip()) for value in values if value.strip()]


class HlsShape:
    """What the recording of an HLS stream makes: whether its media playlist has an initialisation
    section (#EXT-X-MAP, as fMP4 has), and the suffix that fits the file."""

    def __init__(self, init_section, suffix):
        self.init_section, self.suffix = init_section, suffix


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
    if media.segment_map:
        video = any(codec.strip().startswith(VIDEO_CODECS) for codec in codecs.split(","))
        return HlsShape(True, ".mp4" if video else ".m4a")
    suffixes = {suffix_of(segment.absolute_uri) for segment in media.segments}
    return HlsShape(False, suffixes.pop() if len(suffixes) == 1 and suffixes <= PACKED_AUDIO_SUFFIXES else ".ts")
