"""A small HLS downloader with the command line of the box's downloader: -b URL -o PATH.

It follows a media playlist (the first variant of a master playlist), writes the initialisation
section named by EXT-X-MAP once and then every segment in order into PATH, re-reading a live
playlist until it ends. A termination request (SIGTERM) or Ctrl-C ends it after the segment in
hand, with exit status 0; a failure ends it with a message on standard error and status 1.
"""
import argparse
import signal
import sys
import threading
import urllib.parse
import urllib.request

TIMEOUT_SECONDS = 10
ending = threading.Event()


def fetch(url):
    with urllib.request.urlopen(url, timeout=TIMEOUT_SECONDS) as response:
        return response.read()


def read_playlist(url):
    """(segments, init, target duration, ended) of a media playlist; segments as (sequence, url)."""
    lines = fetch(url).decode("utf-8").splitlines()
    if not lines or lines[0].strip() != "#EXTM3U":
        raise ValueError(f"not an HLS playlist: {url}")
    sequence, target, init, ended, segments = 0, 5.0, None, False, []
    for index, line in enumerate(lines):
        line = line.strip()
        if line.startswith("#EXT-X-STREAM-INF"):
            variant = next(l.strip() for l in lines[index + 1 :] if l.strip() and not l.startswith("#"))
            return read_playlist(urllib.parse.urljoin(url, variant))
        if line.startswith("#EXT-X-MEDIA-SEQUENCE:"):
            sequence = int(line.split(":", 1)[1])
        elif line.startswith("#EXT-X-TARGETDURATION:"):
            target = float(line.split(":", 1)[1])
        elif line.startswith("#EXT-X-MAP:"):
            uri = line.split('URI="', 1)[1].split('"', 1)[0]
            init = urllib.parse.urljoin(url, uri)
        elif line.startswith("#EXT-X-ENDLIST"):
            ended = True
        elif line and not line.startswith("#"):
            segments.append((sequence, urllib.parse.urljoin(url, line)))
            sequence += 1
    return segments, init, target, ended


def download(url, path):
    next_sequence = None
    with open(path, "wb") as output:
        while not ending.is_set():
            segments, init, target, ended = read_playlist(url)
            if next_sequence is None:
                if init:
                    output.write(fetch(init))
                next_sequence = segments[0][0] if segments else 0
            for sequence, segment_url in segments:
                if sequence >= next_sequence and not ending.is_set():
                    output.write(fetch(segment_url))
                    output.flush()
                    next_sequence = sequence + 1
            if ended:
                return
            ending.wait(max(0.2, target / 2))


def main(argv=None):
    parser = argparse.ArgumentParser(description="Download an HLS stream into a file.")
    parser.add_argument("-b", dest="url", required=True, help="playlist URL")
    parser.add_argument("-o", dest="path", required=True, help="output file")
    args = parser.parse_args(argv)
    for number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(number, lambda *_: ending.set())
    try:
        download(args.url, args.path)
    except Exception as error:
        print(f"hlsdl: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
