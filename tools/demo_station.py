"""The built-in demo station: a generated tune served as live radio on 127.0.0.1.

Two ways to listen, both endless and both real, playable audio (16-bit PCM, mono, 22050 Hz):

- Direct stream, /stream.wav: a WAV header whose sizes say "as long as it goes", then the tune's
  samples, paced at their real byte rate (44100 bytes a second). Every connection hears the tune
  from its beginning, so what a listener receives is always a prefix of `stream_bytes()`.
- HLS, /hls/live.m3u8: a live playlist with a sliding window of the last three one-second segments.
  The playlist names the same WAV header as its initialisation section (EXT-X-MAP, /hls/init.wav);
  segment N (/hls/segment-N.pcm) holds the tune's raw samples from second N to second N+1. So the
  header followed by consecutive segments is a playable WAV file, and with the first segment it is
  exactly the direct stream. The station starts with three segments already on the air.

Usable as a module (`DemoStation`) and runnable on its own:
    python tools/demo_station.py [--port PORT]
"""
import argparse
import http.server
import math
import struct
import sys
import threading
import time

SAMPLE_RATE = 22050
SAMPLE_WIDTH = 2  # bytes: signed 16-bit little-endian, one channel
BYTE_RATE = SAMPLE_RATE * SAMPLE_WIDTH
SEGMENT_SECONDS = 1
SEGMENT_BYTES = SEGMENT_SECONDS * BYTE_RATE
PLAYLIST_WINDOW = 3  # segments in the live playlist
PIECE_SECONDS = 0.1  # the direct stream goes out in pieces of this much audio
STREAM_PATH = "/stream.wav"
PLAYLIST_PATH = "/hls/live.m3u8"
INIT_PATH = "/hls/init.wav"
SEGMENT_PREFIX = "/hls/segment-"
SEGMENT_SUFFIX = ".pcm"
PLAYLIST_TYPE = "application/vnd.apple.mpegurl"

# The tune: an eight-second loop of plucked notes (frequencies in Hz, 0 is a rest), a quarter of a
# second each, over a bass note per bar.
MELODY = [
    392, 440, 523, 587, 523, 440, 392, 0, 330, 392, 440, 392, 330, 294, 330, 0,
    392, 440, 523, 659, 587, 523, 440, 0, 392, 330, 294, 330, 392, 440, 392, 0,
]
BASS = [131, 110, 147, 98, 131, 110, 98, 131]
NOTE_SECONDS = 0.25


def wav_header():
    """The header of an endless WAV stream: both sizes as large as the format allows."""
    data_size = 0xFFFFFFFF - 36 - 1  # even, whole samples
    fmt = struct.pack("<HHIIHH", 1, 1, SAMPLE_RATE, BYTE_RATE, SAMPLE_WIDTH, 8 * SAMPLE_WIDTH)
    return b"RIFF" + struct.pack("<I", 36 + data_size) + b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt + \
        b"data" + struct.pack("<I", data_size)


HEADER = wav_header()


def _pluck(frequency, length, volume):
    """`length` samples of a note that starts at once and fades out, with a little overtone."""
    if not frequency:
        return [0.0] * length
    step = 2 * math.pi * frequency / SAMPLE_RATE
    decay = math.exp(-5.0 / length)
    samples, envelope = [], volume
    for n in range(length):
        samples.append(envelope * (math.sin(step * n) + 0.3 * math.sin(2 * step * n)))
        envelope *= decay
    return samples


def _make_loop():
    note_length = int(NOTE_SECONDS * SAMPLE_RATE)
    melody = []
    for frequency in MELODY:
        melody += _pluck(frequency, note_length, 0.45)
    bar_length = len(melody) // len(BASS)
    bass = []
    for frequency in BASS:
        bass += _pluck(frequency, bar_length, 0.3)
    samples = (max(-1.0, min(1.0, high + low)) for high, low in zip(melody, bass, strict=True))
    return struct.pack(f"<{len(melody)}h", *(round(sample * 32000) for sample in samples))


_loop = None
_loop_lock = threading.Lock()


def tune():
    """One loop of the tune as raw samples (made once, on first use)."""
    global _loop
    with _loop_lock:
        if _loop is None:
            _loop = _make_loop()
        return _loop


def pcm_bytes(offset, length):
    """`length` bytes of the endless tune, from byte `offset` of its samples."""
    loop = tune()
    pieces, offset = [], offset % len(loop)
    while length > 0:
        piece = loop[offset : offset + length]
        pieces.append(piece)
        length -= len(piece)
        offset = 0
    return b"".join(pieces)


def stream_bytes(offset, length):
    """`length` bytes of the direct stream as every connection receives it, from byte `offset`."""
    head = HEADER[offset : offset + length]
    return head + pcm_bytes(max(0, offset - len(HEADER)), length - len(head))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TunecastDemo/1"

    def log_message(self, format, *args):
        pass

    def do_HEAD(self):
        self._answer(body=False)

    def do_GET(self):
        self._answer(body=True)

    def _answer(self, body):
        path = self.path.split("?", 1)[0]
        try:
            if path == STREAM_PATH:
                self._stream(body)
            elif path == PLAYLIST_PATH:
                self._send(PLAYLIST_TYPE, self.server.station.playlist().encode(), body)
            elif path == INIT_PATH:
                self._send("audio/wav", HEADER, body)
            elif path.startswith(SEGMENT_PREFIX) and path.endswith(SEGMENT_SUFFIX):
                self._segment(path[len(SEGMENT_PREFIX) : -len(SEGMENT_SUFFIX)], body)
            elif path == "/":
                self._send("text/plain; charset=utf-8", self.server.station.describe().encode(), body)
            else:
                self.send_error(404)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the listener went away

    def _send(self, content_type, data, body):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-cache")
        self.end_headers()
        if body:
            self.wfile.write(data)

    def _segment(self, number, body):
        if not number.isdigit() or int(number) > self.server.station.latest_segment():
            self.send_error(404)
            return
        self._send("application/octet-stream", pcm_bytes(int(number) * SEGMENT_BYTES, SEGMENT_BYTES), body)

    def _stream(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "audio/wav")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.close_connection = True
        self.end_headers()
        if not body:
            return
        listener = self.server.station.listener_connected()
        piece = int(PIECE_SECONDS * SAMPLE_RATE) * SAMPLE_WIDTH
        start = time.monotonic()
        self.wfile.write(HEADER)
        listener["sent"] = len(HEADER)
        pieces_sent = 0
        while not self.server.station.closing.is_set():
            self.wfile.write(pcm_bytes(pieces_sent * piece, piece))
            self.wfile.flush()
            pieces_sent += 1
            listener["sent"] += piece
            delay = start + pieces_sent * PIECE_SECONDS - time.monotonic()
            if delay > 0:
                self.server.station.closing.wait(delay)


class DemoStation:
    """The station's HTTP server on 127.0.0.1, serving from its own threads once started.

    `listeners` holds one dictionary per direct-stream connection, in order, whose "sent" counts
    the bytes written to that listener so far.
    """

    def __init__(self, port=0):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.httpd.daemon_threads = True
        self.httpd.station = self
        self.closing = threading.Event()
        self.listeners = []
        self.started_at = None
        self._thread = None

    @property
    def port(self):
        return self.httpd.server_address[1]

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}{STREAM_PATH}"

    @property
    def hls_url(self):
        return f"http://127.0.0.1:{self.port}{PLAYLIST_PATH}"

    def start(self):
        tune()  # made before the first listener waits for it
        self.started_at = time.monotonic()
        self._thread = threading.Thread(target=self.httpd.serve_forever, name="demo station", daemon=True)
        self._thread.start()
        return self

    def close(self):
        self.closing.set()
        self.httpd.shutdown()
        self.httpd.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc_info):
        self.close()

    def listener_connected(self):
        listener = {"sent": 0}
        self.listeners.append(listener)
        return listener

    def latest_segment(self):
        """The newest segment on the air: the window is full from the start, then one a second."""
        on_air = time.monotonic() - self.started_at
        return int(on_air // SEGMENT_SECONDS) + PLAYLIST_WINDOW - 1

    def playlist(self):
        latest = self.latest_segment()
        first = latest - PLAYLIST_WINDOW + 1
        lines = [
            "#EXTM3U",
            "#EXT-X-VERSION:6",
            f"#EXT-X-TARGETDURATION:{SEGMENT_SECONDS}",
            f"#EXT-X-MEDIA-SEQUENCE:{first}",
            f'#EXT-X-MAP:URI="{INIT_PATH.rsplit("/", 1)[1]}"',
        ]
        for number in range(first, latest + 1):
            lines += [f"#EXTINF:{SEGMENT_SECONDS:.3f},", f"{SEGMENT_PREFIX.rsplit('/', 1)[1]}{number}{SEGMENT_SUFFIX}"]
        return "\n".join(lines) + "\n"

    def describe(self):
        return (
            "Tunecast demo station: a generated tune, 16-bit PCM mono at 22050 Hz\n"
            f"direct stream (WAV): {self.url}\n"
            f"HLS (WAV header as EXT-X-MAP, raw PCM segments): {self.hls_url}\n"
        )


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Serve the demo station (a generated tune as a live WAV stream and as HLS) on 127.0.0.1."
    )
    parser.add_argument("--port", type=int, default=0, help="port to listen on (default: a free one)")
    args = parser.parse_args(argv)
    try:
        station = DemoStation(args.port).start()
    except OSError as error:
        print(f"{parser.prog}: error: cannot listen on 127.0.0.1:{args.port}: {error.strerror}", file=sys.stderr)
        return 1
    print(station.describe(), end="", flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    finally:
        station.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
