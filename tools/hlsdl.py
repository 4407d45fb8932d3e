"""A small HLS downloader: hlsdl.py [-f] [-b] -o PATH URL

Fetches the playlist at URL (a master playlist or a media playlist), downloads the media segments
in order and appends each one to PATH, which it creates or empties first. A live playlist (one
without #EXT-X-ENDLIST) is reloaded and followed until it ends. With -b, a master playlist's
variant of the highest bandwidth is recorded, else its first one.

Progress goes to standard output, errors to standard error; the exit status is 0 when the whole
stream was recorded, 1 on a failure and 2 on a wrong command line. SIGTERM is not handled: it ends
the program at once, and PATH keeps the segments written until then.

Only the standard library is used, so any Python 3 interpreter runs it.
"""
import argparse
import http.client
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

REQUEST_TIMEOUT = 20  # seconds for each request
MAX_VARIANT_DEPTH = 4  # master playlists followed before giving up


class DownloadError(Exception):
    pass


class Playlist:
    def __init__(self, url):
        self.url = url
        self.variants = []  # (bandwidth, url) of a master playlist
        self.segments = []  # (media sequence number, url)
        self.init_section = None  # url of the EXT-X-MAP section, if any
        self.target_duration = 10.0
        self.ended = False


def fetch(url):
    """The body of `url` and the URL it was finally served from, after redirects."""
    try:
        with urllib.request.urlopen(url, timeout=REQUEST_TIMEOUT) as response:
            return response.read(), response.geturl()
    except urllib.error.HTTPError as error:
        raise DownloadError(f"{url}: HTTP {error.code} {error.reason}") from None
    except (urllib.error.URLError, http.client.HTTPException, OSError, ValueError) as error:
        # HTTPException: the connection dropped before the whole body or the status line arrived
        raise DownloadError(f"{url}: {getattr(error, 'reason', error)}") from None


def attributes(text):
    """The attribute list of a tag: KEY=VALUE pairs separated by commas, VALUE maybe quoted."""
    result = {}
    position = 0
    while position < len(text):
        equals = text.find("=", position)
        if equals < 0:
            break
        key = text[position:equals].strip()
        position = equals + 1
        if text.startswith('"', position):
            closing = text.find('"', position + 1)
            if closing < 0:
                raise DownloadError(f"unterminated quoted attribute {key}")
            value = text[position + 1 : closing]
            position = closing + 1
        else:
            comma = text.find(",", position)
            comma = len(text) if comma < 0 else comma
            value = text[position:comma].strip()
            position = comma
        result[key] = value
        position = text.find(",", position)
        position = len(text) if position < 0 else position + 1
    return result


def parse_playlist(body, url):
    try:
        lines = [line.strip() for line in body.decode("utf-8-sig").splitlines()]
    except UnicodeDecodeError:
        raise DownloadError(f"{url}: the playlist is not UTF-8 text") from None
    if not lines or lines[0] != "#EXTM3U":
        raise DownloadError(f"{url}: not an HLS playlist")
    playlist = Playlist(url)
    sequence = 0
    pending_variant = None
    pending_segment = False
    for line in lines[1:]:
        if not line:
            continue
        if line.startswith("#"):
            tag, _, value = line.partition(":")
            if tag == "#EXT-X-STREAM-INF":
                bandwidth = attributes(value).get("BANDWIDTH", "0")
                pending_variant = int(bandwidth) if bandwidth.isdigit() else 0
            elif tag == "#EXTINF":
                pending_segment = True
            elif tag == "#EXT-X-TARGETDURATION":
                try:
                    playlist.target_duration = max(float(value), 0.1)
                except ValueError:
                    raise DownloadError(f"{url}: bad target duration {value!r}") from None
            elif tag == "#EXT-X-MEDIA-SEQUENCE":
                if not value.isdigit():
                    raise DownloadError(f"{url}: bad media sequence {value!r}")
                sequence = int(value)
            elif tag == "#EXT-X-ENDLIST":
                playlist.ended = True
            elif tag == "#EXT-X-MAP":
                playlist.init_section = urllib.parse.urljoin(url, attributes(value)["URI"])
            elif tag == "#EXT-X-KEY" and attributes(value).get("METHOD", "NONE") != "NONE":
                raise DownloadError(f"{url}: encrypted segments are not supported")
            elif tag == "#EXT-X-BYTERANGE":
                raise DownloadError(f"{url}: byte-range segments are not supported")
            continue
        target = urllib.parse.urljoin(url, line)
        if pending_variant is not None:
            playlist.variants.append((pending_variant, target))
            pending_variant = None
        elif pending_segment:
            playlist.segments.append((sequence, target))
            sequence += 1
            pending_segment = False
    return playlist


def load_playlist(url):
    body, final_url = fetch(url)
    return parse_playlist(body, final_url)


def media_playlist(url, best):
    """The media playlist that `url` leads to, through master playlists."""
    playlist = load_playlist(url)
    for _ in range(MAX_VARIANT_DEPTH):
        if not playlist.variants:
            return playlist
        variants = sorted(playlist.variants, key=lambda variant: -variant[0]) if best else playlist.variants
        print(f"variant {variants[0][1]} ({variants[0][0]} bit/s)", flush=True)
        playlist = load_playlist(variants[0][1])
    if playlist.variants:
        raise DownloadError(f"{url}: master playlists nested too deeply")
    return playlist


def record(url, path, best):
    playlist = media_playlist(url, best)
    next_sequence = None
    written_init = None
    with open(path, "wb", buffering=0) as output:
        while True:
            fresh = [(number, address) for number, address in playlist.segments
                     if next_sequence is None or number >= next_sequence]
            for number, address in fresh:
                if playlist.init_section and playlist.init_section != written_init:
                    output.write(fetch(playlist.init_section)[0])
                    written_init = playlist.init_section
                data, _ = fetch(address)
                output.write(data)
                next_sequence = number + 1
                print(f"segment {number}: {len(data)} bytes", flush=True)
            if playlist.ended:
                return
            # A live playlist: look again after a target duration, or half of one when it had
            # nothing new.
            time.sleep(playlist.target_duration if fresh else playlist.target_duration / 2)
            playlist = load_playlist(playlist.url)
            if playlist.variants:
                raise DownloadError(f"{playlist.url}: a media playlist became a master playlist")


def main(argv=None):
    parser = argparse.ArgumentParser(prog="hlsdl", description="Records an HLS stream into a file.")
    parser.add_argument("-b", action="store_true", help="record the variant of the highest bandwidth")
    parser.add_argument("-f", action="store_true", help="record over an existing output file")
    parser.add_argument("-o", required=True, metavar="PATH", help="the file to write")
    parser.add_argument("url", help="the playlist URL")
    arguments = parser.parse_args(argv)
    try:
        record(arguments.url, arguments.o, arguments.b)
    except DownloadError as error:
        print(f"hlsdl: error: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"hlsdl: error: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    print(f"recorded {arguments.url} to {arguments.o}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
