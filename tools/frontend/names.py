"""File names made from station names: letters of any script kept, everything else a hyphen, cut
to the file system's limit for one name, never one that exists."""
import ipaddress
import os
import re
import time
import unicodedata
import urllib.parse

from .playlists import media_type, suffix_of

AUDIO_SUFFIXES = {".mp3", ".aac", ".ogg", ".opus", ".flac", ".wav", ".m4a", ".ts", ".webm"}
# The suffix of a direct stream by its Content-Type; one of another type takes its URL's suffix.
TYPE_SUFFIXES = {
    "audio/mpeg": ".mp3", "audio/mp3": ".mp3", "audio/mpeg3": ".mp3",
    "audio/aac": ".aac", "audio/aacp": ".aac", "audio/x-aac": ".aac",
    "audio/ogg": ".ogg", "application/ogg": ".ogg", "audio/opus": ".opus",
    "audio/flac": ".flac", "audio/x-flac": ".flac",
    "audio/wav": ".wav", "audio/wave": ".wav", "audio/x-wav": ".wav",
    "audio/mp4": ".m4a", "audio/x-m4a": ".m4a", "audio/webm": ".webm", "video/mp2t": ".ts",
}
DEFAULT_NAME_LIMIT = 255  # bytes, where the file system does not say
COUNTER_ROOM = len("-999")  # bytes kept free for the counter that makes a name unique


def direct_suffix(url, content_type):
    """The suffix of a direct stream's file: by its Content-Type, else by its URL's suffix."""
    suffix = suffix_of(url)
    return TYPE_SUFFIXES.get(media_type(content_type)) or (suffix if suffix in AUDIO_SUFFIXES else ".stream")


def host_name(url):
    """The station's host as a file name begins with it: an IPv6 address marked as one, so that
    [::1] names no file "1"."""
    host = urllib.parse.urlsplit(url).hostname or ""
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        return host
    return f"ip6-{address.compressed}" if address.version == 6 else host


def name_limit(directory):
    try:
        return os.pathconf(directory, "PC_NAME_MAX")
    except (OSError, ValueError):
        return DEFAULT_NAME_LIMIT


def cut_to_bytes(text, limit):
    """The longest start of `text` whose encoded form fits in `limit` bytes, whole characters only."""
    return os.fsencode(text)[: max(limit, 0)].decode("utf-8", errors="ignore")


def recording_path(directory, station, suffix):
    """directory/STATION-DATE-TIME.suffix, or with -2, -3 ... before the suffix when that exists."""
    stem = re.sub(r"\W+", "-", unicodedata.normalize("NFC", station)).strip("-_") or "recording"
    stamp = time.strftime("-%Y%m%d-%H%M%S")
    room = name_limit(directory) - len(os.fsencode(stamp + suffix)) - COUNTER_ROOM
    base = cut_to_bytes(stem, room).rstrip("-_") + stamp
    path = directory / f"{base}{suffix}"
    count = 1
    while path.exists():
        count += 1
        path = directory / f"{base}-{count}{suffix}"
    return path
