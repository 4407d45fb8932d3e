"""The demo station: a generated tune as a paced live WAV stream and as live HLS, on 127.0.0.1."""
import io
import itertools
import re
import signal
import socket
import subprocess
import time
import wave

import pytest
import requests

from demo_station import BYTE_RATE, HEADER, SEGMENT_BYTES, stream_bytes
from support.children import python_command
from support.paths import TOOLS
from support.servers import free_port
from support.waiting import wait_for


def read_stream(url, count):
    """The first `count` bytes of a stream, and the seconds they took to arrive."""
    start = time.monotonic()
    with requests.get(url, stream=True, timeout=30) as response:
        assert response.status_code == 200
        assert response.headers["Content-Type"] == "audio/wav"
        assert "Content-Length" not in response.headers
        data = response.raw.read(count)
    return data, time.monotonic() - start


def test_every_listener_hears_the_same_stream_from_its_start_at_its_byte_rate(station):
    two_seconds = len(HEADER) + 2 * BYTE_RATE
    first, seconds = read_stream(station.url, two_seconds)
    second, _ = read_stream(station.url, 1000)
    assert first == stream_bytes(0, two_seconds)
    assert second == first[:1000]
    # Paced, not sent as fast as the listener reads: two seconds of audio need most of two seconds.
    assert seconds >= 1.5
    # The station counts a piece once its write has returned, which may be after the listener has read it.
    wait_for(lambda: station.listeners[0]["sent"] >= two_seconds and station.listeners[1]["sent"] >= 1000,
             "the station to count what it sent")


def test_the_stream_is_an_endless_wav_of_a_tune():
    eight_seconds = stream_bytes(0, len(HEADER) + 8 * BYTE_RATE)
    with wave.open(io.BytesIO(eight_seconds)) as audio:
        assert (audio.getnchannels(), audio.getsampwidth(), audio.getframerate(), audio.getcomptype()) == (
            1, 2, 22050, "NONE")
        assert audio.getnframes() >= 2**31 - 64  # as long as the format can say
        frames = audio.readframes(8 * 22050)
    samples = memoryview(frames).cast("h")
    quarter = 22050 // 4
    pitches = set()
    for start in range(0, len(samples) - quarter, quarter):
        window = samples[start : start + quarter]
        if max(abs(s) for s in window) < 3000:
            continue  # a rest
        crossings = sum(1 for a, b in itertools.pairwise(window) if (a < 0) != (b < 0))
        pitches.add(round(crossings / 20))
    assert len(pitches) >= 5, f"a tune, not a tone: {sorted(pitches)}"


def test_head_answers_without_streaming(station):
    stream = requests.head(station.url, timeout=30)
    playlist = requests.head(station.hls_url, timeout=30)
    assert (stream.status_code, stream.headers["Content-Type"], stream.content) == (200, "audio/wav", b"")
    assert (playlist.status_code, playlist.headers["Content-Type"]) == (200, "application/vnd.apple.mpegurl")
    assert station.listeners == []


def playlist(station):
    text = requests.get(station.hls_url, timeout=30).text
    sequence = int(re.search(r"^#EXT-X-MEDIA-SEQUENCE:(\d+)$", text, re.M).group(1))
    return text, sequence


def test_hls_segments_after_the_header_make_the_same_audio_as_the_direct_stream(station):
    text, sequence = playlist(station)
    assert text.startswith("#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:1\n")
    assert sequence == 0
    assert '#EXT-X-MAP:URI="init.wav"' in text
    assert re.findall(r"^#EXTINF:1\.000,\n(segment-\d+\.pcm)$", text, re.M) == [
        "segment-0.pcm", "segment-1.pcm", "segment-2.pcm"]
    wait_for(lambda: playlist(station)[1] >= 2, "the window to slide by two segments")
    text, sequence = playlist(station)
    names = re.findall(r"^segment-\d+\.pcm$", text, re.M)
    assert names == [f"segment-{n}.pcm" for n in range(sequence, sequence + 3)]
    base = station.hls_url.rsplit("/", 1)[0]
    recorded = requests.get(f"{base}/init.wav", timeout=30).content + b"".join(
        requests.get(f"{base}/segment-{n}.pcm", timeout=30).content for n in range(sequence + 3))
    assert recorded == stream_bytes(0, len(HEADER) + (sequence + 3) * SEGMENT_BYTES)


@pytest.mark.parametrize("path", ["/hls/segment-99.pcm", "/hls/segment-x.pcm", "/hls/other.m3u8", "/elsewhere"])
def test_what_is_not_on_the_air_is_not_found(station, path):
    assert requests.get(station.url.replace("/stream.wav", path), timeout=30).status_code == 404


def listening_addresses(port):
    """The local addresses with a socket listening on `port`, from the kernel's socket tables."""
    addresses = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as lines:
            for line in list(lines)[1:]:
                local, state = line.split()[1], line.split()[3]
                address, local_port = local.split(":")
                if state == "0A" and int(local_port, 16) == port:
                    addresses.append(socket.inet_ntop(
                        socket.AF_INET if len(address) == 8 else socket.AF_INET6,
                        b"".join(int(address[i : i + 8], 16).to_bytes(4, "little") for i in range(0, len(address), 8))))
    return addresses



def test_standalone_station_serves_on_the_given_port_of_127_0_0_1_only():
    port = free_port()
    process = subprocess.Popen(
        [*python_command(), str(TOOLS / "demo_station.py"), "--port", str(port)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        lines = [process.stdout.readline() for _ in range(3)]
        assert lines[1] == f"direct stream (WAV): http://127.0.0.1:{port}/stream.wav\n"
        hls_url = lines[2].rsplit(" ", 1)[1].strip()
        assert requests.get(hls_url, timeout=30).text.startswith("#EXTM3U")
        assert listening_addresses(port) == ["127.0.0.1"]
        # The port is taken now: a second station says so in one line.
        second = subprocess.run(
            [*python_command(), str(TOOLS / "demo_station.py"), "--port", str(port)],
            capture_output=True, text=True, timeout=60,
        )
        assert second.returncode == 1
        assert second.stderr.count("\n") == 1 and f"cannot listen on 127.0.0.1:{port}" in second.stderr
    finally:
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=30) == 0
