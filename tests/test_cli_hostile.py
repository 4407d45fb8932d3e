"""Stations that would make ./record lie, stall or do harm: answers that are no stream (a web page,
a body sent compressed to inflate without end), texts meant for the terminal rather than the person,
playlists that never end their looking (a black hole, thousands of dead entries, playlists within
playlists, entries that are no URL), and an https station whose certificate the downloader would not
check. Each is refused or bounded in one line, or recorded as it should be."""
import gzip
import shlex
import time
import zlib

import pytest

from support.children import python_command
from support.cli import assert_station_audio, downloader_script, error_lines, only_natively, run_with_usr_bin_hlsdl
from support.hls import FAULTY_HLSDL
from support.servers import LocalServer, SocketServer, body, free_port, live, numbered_bytes

pytestmark = only_natively

ZEROS = 50 * 1024 * 1024  # what a body of a few kilobytes inflates to


def refused_in_one_line(result, *texts):
    assert result.returncode == 1, result.stderr
    assert "Traceback" not in result.stderr
    [error] = error_lines(result.stderr)
    assert result.stderr.endswith(error + "\n")
    for text in texts:
        assert text in error, error
    return error


# Answers that are no stream: nothing is recorded, no file is left.

@pytest.mark.parametrize("encoding, compress", [("gzip", gzip.compress), ("deflate", zlib.compress)])
@pytest.mark.parametrize("args", [[], ["--direct"]], ids=["looked-at", "direct"])
def test_a_body_sent_compressed_is_refused_not_inflated(cli, http_server, encoding, compress, args):
    url = http_server.route("/live.mp3", body(compress(bytes(ZEROS)), content_type="audio/mpeg",
                                              headers=[("Content-Encoding", encoding)]))
    started = time.monotonic()
    result = cli.run(url, "-o", "take.mp3", "-t", "5", *args)
    refused_in_one_line(result, f"the station sends its answer compressed (Content-Encoding: {encoding})")
    assert time.monotonic() - started < 20
    assert not (cli.directory / "take.mp3").exists()
    # The front end asks for the body as the station has it.
    assert all(headers.get("Accept-Encoding") == "identity" for method, _, headers in http_server.requests
               if method == "GET")


@pytest.mark.parametrize("content_type, text", [
    ("application/octet-stream", b"<!doctype html><html><body>Listen live!</body></html>"),
    ("application/octet-stream", b'{"stream": "http://127.0.0.1/live.mp3", "listeners": 12}'),
    ("application/json", b'{"icestats": {}}'),
    ("text/xml", b"<?xml version='1.0'?><icestats/>"),
])
@pytest.mark.parametrize("args", [[], ["--direct"]], ids=["looked-at", "direct"])
def test_a_web_page_by_its_type_or_its_start_is_refused(cli, http_server, content_type, text, args):
    url = http_server.route("/listen", body(text, content_type=content_type))
    result = cli.run(url, "-o", "take.mp3", *args, "--no-retry")
    refused_in_one_line(result, f"{url} is a web page (", "), not a stream")
    assert not (cli.directory / "take.mp3").exists()


# Texts from stations reach the terminal escaped.

ESCAPES = "\x1b]0;owned\x07\x1b[2J\x1b[31m"


def test_a_playlist_entry_with_terminal_escapes_is_printed_escaped(cli, http_server):
    stream = http_server.url("/live.mp3?" + ESCAPES)
    http_server.route("/live.mp3", body(numbered_bytes(0, 5000), content_type="audio/mpeg"))
    url = http_server.route("/listen.pls", body(f"[playlist]\nFile1={stream}\n".encode(),
                                                content_type="audio/x-scpls"))
    result = cli.run(url, "-o", "take.mp3", "--station", f"Radio {ESCAPES}")
    assert result.returncode == 0, result.stderr
    assert "\x1b" not in result.stdout + result.stderr and "\x07" not in result.stdout + result.stderr
    assert result.stdout.startswith("recorded Radio \\x1b]0;owned\\x07\\x1b[2J\\x1b[31m (http://127.0.0.1:")
    assert "/live.mp3?\\x1b]0;owned\\x07\\x1b[2J\\x1b[31m, from the playlist " in result.stdout


def test_the_downloaders_last_words_are_printed_escaped(cli, tmp_path):
    downloader = tmp_path / "hlsdl"
    downloader.write_text(f"import sys\nsys.stderr.write({ESCAPES + 'Error: boom'!r} + '\\n')\nsys.exit(1)\n")
    result = cli.run("http://127.0.0.1:9/live.m3u8", "--hls", "-o", "take.ts", "--downloader",
                     shlex.join([*python_command(), str(downloader)]))
    error = refused_in_one_line(result, "the downloader failed: \\x1b]0;owned\\x07\\x1b[2J\\x1b[31mError: boom")
    assert "\x1b" not in error


# Playlists whose looking could have no end.

def test_an_entry_that_never_answers_is_skipped_within_the_stations_time_out(cli, http_server):
    with SocketServer() as black_hole:  # accepts, and never says a word
        silent = black_hole.url("/live.mp3")
        live_url = http_server.route("/live.mp3", live(bytes_per_second=20_000))
        url = http_server.route("/listen.pls", body(f"[playlist]\nFile1={silent}\nFile2={live_url}\n".encode(),
                                                    content_type="audio/x-scpls"))
        cli.configure_request_timeout(2)
        result = cli.run(url, "-o", "take.mp3", "-t", "6")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"recorded {live_url} (from the playlist {url}) for 6 s: take.mp3 (")
    place = silent.removeprefix("http://").removesuffix("/live.mp3")
    assert (f"skipped entry 1 of 2 of the playlist {url} ({silent}): no answer from {place} within 2 s"
            in result.stderr)
    kept = (cli.directory / "take.mp3").read_bytes()
    assert len(kept) > 2 * 20_000 and kept == numbered_bytes(0, len(kept))  # seconds of the live entry, not 0


@pytest.mark.parametrize("shape", ["many", "nested"])
def test_the_looking_through_playlists_is_bounded(cli, http_server, shape):
    dead = f"http://127.0.0.1:{free_port()}/"
    if shape == "many":  # 9,000 entries, none listening
        url = http_server.route("/listen.m3u", body(("\n".join([dead] * 9000) + "\n").encode(),
                                                    content_type="audio/x-mpegurl"))
    else:  # three levels of ten playlists of ten entries
        for level in (2, 1):
            entries = [dead if level == 2 else http_server.url(f"/level2-{n}.m3u") for n in range(10)]
            for n in range(10):
                http_server.route(f"/level{level}-{n}.m3u", body(("\n".join(entries) + "\n").encode(),
                                                                  content_type="audio/x-mpegurl"))
        url = http_server.route("/listen.m3u", body(("\n".join(http_server.url(f"/level1-{n}.m3u")
                                                               for n in range(10)) + "\n").encode(),
                                                    content_type="audio/x-mpegurl"))
    started = time.monotonic()
    result = cli.run(url, "-o", "take.mp3")
    took = time.monotonic() - started
    refused_in_one_line(result, f"the playlist {url} lists answers")
    assert took < 30, f"{took:.0f} s"
    looked_at = [path for method, path, _ in http_server.requests if method == "GET"]
    assert len(looked_at) <= 1 + 25  # the playlist and 25 entries in all
    bound = "10 of one playlist" if shape == "many" else "25 in all"
    assert f"not trying the entries from {11 if shape == 'many' else 2} on of the playlist " in result.stderr
    assert f": {bound} were tried\n" in result.stderr


def test_entries_that_are_no_url_are_skipped_like_dead_ones(cli, http_server):
    live_url = http_server.route("/live.mp3", body(numbered_bytes(0, 8000), content_type="audio/mpeg"))
    text = (f"[playlist]\nFile1=http://[::1\nFile\u00b2=http://127.0.0.1:9/superscript\nFile{'9' * 5000}="
            f"http://127.0.0.1:9/long\nFile2=mms://127.0.0.1/live\nFile3={live_url}\n")
    url = http_server.route("/listen.pls", body(text.encode(), content_type="audio/x-scpls"))
    result = cli.run(url, "-o", "take.mp3")
    assert result.returncode == 0, result.stderr
    assert (cli.directory / "take.mp3").read_bytes() == numbered_bytes(0, 8000)
    skipped = [line for line in result.stderr.splitlines() if line.startswith("skipped ")]
    assert skipped == [f"skipped entry 1 of 3 of the playlist {url}: 'http://[::1' is no URL (Invalid IPv6 URL)",
                       f"skipped entry 2 of 3 of the playlist {url}: 'mms://127.0.0.1/live' is no http:// or "
                       "https:// URL"]


# The same servers refused through either downloader.

@pytest.mark.usefixtures("mount_namespaces")
def test_an_untrusted_certificate_is_refused_before_the_installed_downloader_starts(cli, tmp_path, tls):
    context, _ = tls
    server = LocalServer(tls=context)
    try:
        url = server.route("/live.m3u8", body(b"#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nsegment.ts\n"
                                              b"#EXT-X-ENDLIST\n", content_type="application/vnd.apple.mpegurl"))
        server.route("/segment.ts", body(b"G" * 1880, content_type="video/mp2t"))
        result = run_with_usr_bin_hlsdl(cli, tmp_path, downloader_script(FAULTY_HLSDL), url, "--hls", "-o",
                                        "take.ts")
    finally:
        server.close()
    refused_in_one_line(result, f"the certificate of 127.0.0.1:{server.port} is not trusted (self-signed "
                        "certificate): if you trust it, set REQUESTS_CA_BUNDLE")
    assert not (cli.directory / "take.ts").exists()
    assert [path for _, path, _ in server.requests] == ["/live.m3u8"] or server.requests == []


def test_force_shows_the_recordings_size_from_the_start(cli):
    take = cli.directory / "take.wav"
    take.write_bytes(bytes(5 * 1024 * 1024))  # an earlier recording, larger than this one gets
    result = cli.run("-o", take, "-f", "-t", "2")
    assert result.returncode == 0, result.stderr
    sizes = [line.split("]", 1)[1].split("|")[0].strip() for line in result.stderr.splitlines() if "|" in line]
    assert sizes and not any(size.endswith("MiB") for size in sizes), sizes
    assert_station_audio(take.read_bytes())
    assert f"take.wav ({take.stat().st_size / 1024:.1f} KiB" in result.stdout
