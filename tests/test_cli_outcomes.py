"""The command-line front end (see support.cli): what went wrong, in one plain line, and what a
recording left."""
import os
import shlex
import shutil
import signal
import subprocess
import time
import urllib.parse

import pytest

from support.children import python_command
from support.cli import (
    DOWNLOADER,
    FINITE_STREAM,
    assert_failure,
    assert_one_line_error,
    downloader_script,
    error_lines,
    hls_station,
    only_natively,
    run_with_usr_bin_hlsdl,
)
from support.hls import FAULTY_HLSDL, script
from support.processes import foreign_environment
from support.servers import (
    LiveHls,
    LocalServer,
    SocketServer,
    body,
    dropped,
    free_port,
    hls_recording,
    live,
    media_playlist,
    numbered_bytes,
)
from support.waiting import wait_for

pytestmark = only_natively


# What went wrong, in one plain line.

def gone(handler):
    handler.send_error(404)


LOST_STREAM = b"ID3" + bytes(20000)  # what a station sends before it drops the connection


@pytest.fixture
def failing_station(http_server):
    """Stations that fail in the ways people meet, by name: (URL, the file to record into)."""
    with SocketServer() as silent:
        yield {
            "not-found": (http_server.route("/gone.mp3", gone), "take.mp3"),
            "nothing-listening": (f"http://127.0.0.1:{free_port()}/live.mp3", "take.mp3"),
            "no-answer": (silent.url("/live.mp3"), "take.mp3"),
            "unknown-host": ("http://station.invalid/live.mp3", "take.mp3"),
            "disk-full": (http_server.route("/live.mp3", live(bytes_per_second=None)), "/dev/full"),
            "connection-lost": (http_server.route("/lost.mp3", dropped(LOST_STREAM, declared=10**6)),
                                "take.mp3"),
        }


@pytest.mark.parametrize("kind, args, message", [
    ("not-found", [], "the server answered 404 Not Found"),
    ("not-found", ["--direct"], "the server answered 404 Not Found"),
    ("nothing-listening", [], "nothing is listening at 127.0.0.1:{port}: check the address, or try again when "
                              "the station is on the air"),
    ("nothing-listening", ["--direct"], "nothing is listening at 127.0.0.1:{port}"),
    ("no-answer", ["--direct"], "no answer from 127.0.0.1:{port} within 2 s: the station may be down or busy"),
    ("unknown-host", ["--direct"], "the host name station.invalid cannot be found: check the address"),
    ("disk-full", [], "the disk is full: free some space or record elsewhere (-o)"),
    ("connection-lost", [], "the station closed the connection in the middle of the stream; take.mp3 ("),
], ids=["not-found", "not-found-direct", "nothing-listening", "nothing-listening-direct", "no-answer-direct",
        "unknown-host-direct", "disk-full", "connection-lost"])
def test_a_failure_is_one_plain_line(cli, failing_station, kind, args, message):
    url, output = failing_station[kind]
    cli.configure_request_timeout(2)
    result = cli.run(url, "-o", output, "--no-retry", *args)
    assert_failure(result, "error: " + message.format(port=urllib.parse.urlsplit(url).port))
    assert result.stdout == ""
    if kind == "connection-lost":
        kept = (cli.directory / "take.mp3").read_bytes()
        assert kept and LOST_STREAM.startswith(kept)
        assert result.stderr.endswith(" KiB) keeps what came before\n")
    if "--direct" in args or kind in ("disk-full", "connection-lost"):
        # The module recorded and failed: its own text stays in the state document.
        assert cli.document()["state"] == "error" and cli.document()["error_message"]
    else:
        # The front end's look at the station failed: the module was not asked to record.
        assert not cli.state_file.exists()


@pytest.mark.skipif(not shutil.which("openssl"), reason="openssl makes the station's certificate")
def test_an_untrusted_certificate_names_the_way_to_trust_it(cli, tls):
    context, certificate = tls
    server = LocalServer(tls=context)
    try:
        data = b"ID3" + bytes(range(256)) * 100
        url = server.route("/live.mp3", body(data, content_type="audio/mpeg"))
        refused = cli.run(url, "-o", "take.mp3")
        trusted = cli.run(url, "-o", "take.mp3", env={"REQUESTS_CA_BUNDLE": str(certificate)})
    finally:
        server.close()
    assert_failure(refused, f"error: the certificate of 127.0.0.1:{server.port} is not trusted (self-signed "
                   "certificate): if you trust it, set REQUESTS_CA_BUNDLE to a file holding it")
    assert trusted.returncode == 0, trusted.stderr
    assert (cli.directory / "take.mp3").read_bytes() == data


DOWNLOADER_SAYS = {
    "not-found": ["Error: URL 404 tries[3]", "Error: URL 404 tries[2]", "Error: URL 404 tries[1]",
                  '{"error_code":404, "error_msg":""}'],
    "nothing-listening": ["Error: curl_easy_perform() failed: Couldn't connect to server", "Error: URL 0 tries[3]",
                          "Error: URL 0 tries[2]", "Error: URL 0 tries[1]", '{"error_code":0, "error_msg":""}'],
    "no-output-directory": ["Error: Error can not open output file"],
    "nothing": [],
}


@pytest.mark.parametrize("says, message", [
    ("not-found", "the downloader could not fetch the playlist: the server answered 404 Not Found"),
    ("nothing-listening", "the downloader could not fetch the playlist: nothing is listening at 127.0.0.1:9"),
    ("no-output-directory", "the downloader failed: Error: Error can not open output file"),
    ("nothing", "the downloader failed without a word on its standard error"),
])
def test_a_downloader_failure_is_one_plain_line(cli, tmp_path, says, message):
    # Stand-ins for /usr/bin/hlsdl that end as it does, with its last words on standard error.
    said = "".join(line + "\n" for line in DOWNLOADER_SAYS[says])
    downloader = tmp_path / "hlsdl"
    downloader.write_text(f"import sys\nsys.stderr.write({said!r})\nsys.exit(1)\n")
    result = cli.run("http://127.0.0.1:9/live.m3u8", "--hls", "-o", "take.ts", "--downloader",
                     shlex.join([*python_command(), str(downloader)]))
    assert_failure(result, f"error: {message}")
    assert cli.document()["error_message"] == "\n".join(DOWNLOADER_SAYS[says])


@pytest.mark.parametrize("kind, message", [
    ("not-found", "the server answered 404 Not Found"),
    ("nothing-listening", "nothing is listening at 127.0.0.1:{port}"),
])
def test_the_projects_downloader_failing_is_one_plain_line(cli, failing_station, kind, message):
    url, _ = failing_station[kind]
    result = cli.run(url, "--hls", "-o", "take.ts", "--downloader", DOWNLOADER)
    assert_failure(result, "error: the downloader could not fetch the playlist: "
                   + message.format(port=urllib.parse.urlsplit(url).port))


# What a recording left: ./record ends well only when the file it names holds the recording.

EXITS_AT_ONCE = script("import sys\nsys.exit(0)\n")  # a downloader that writes nothing and says all went well


@pytest.mark.parametrize("station, args, before, message", [
    ("silent", ["--hls", "-t", "2", "--downloader", DOWNLOADER], None,
     "the station never answered, tried until the time limit (the last try: the station did not answer for 1 s)"),
    ("hls", ["--downloader", shlex.join(EXITS_AT_ONCE)], None,
     "the downloader wrote nothing to take.ts in 0 s: nothing was recorded"),
    ("hls", ["-f", "--downloader", shlex.join(EXITS_AT_ONCE)], b"an earlier recording",
     "the downloader wrote nothing to take.ts in 0 s: nothing was recorded"),
    ("empty", [], None, "the station's answer was empty: nothing was recorded"),
], ids=["hls-never-answers", "downloader-writes-nothing", "downloader-leaves-the-old-file", "empty-answer"])
def test_a_recording_that_left_nothing_is_an_error(cli, http_server, station, args, before, message):
    take = cli.directory / "take.ts"
    if before is not None:
        take.write_bytes(before)
    urls = {"hls": hls_station(http_server)[0],
            "empty": http_server.route("/empty.mp3", body(b"", content_type="audio/mpeg"))}
    cli.configure_request_timeout(1)
    with SocketServer() as silent:
        result = cli.run(urls.get(station) or silent.url(), "-o", "take.ts", *args)
    assert_failure(result, f"error: {message}")
    assert result.stdout == ""
    assert (take.read_bytes() if take.exists() else None) == before
    assert cli.document()["state"] != "started"


def test_ctrl_c_before_an_hls_station_sent_anything_records_nothing(cli):
    cli.configure_request_timeout(1)
    with SocketServer() as silent:
        process = cli.start(silent.url(), "--hls", "-o", "take.ts", "--downloader", DOWNLOADER)
        wait_for(lambda: cli.state_file.exists() and cli.document()["state"] == "started", "the recording to start")
        os.killpg(process.pid, signal.SIGINT)
        stdout, stderr = process.communicate(timeout=90)
    assert process.returncode == 130, stderr  # an interruption, whatever it left
    assert stdout == "" and stderr.endswith(
        "\nerror: interrupted by Ctrl-C before the station sent anything: nothing was recorded\n")
    assert len(error_lines(stderr)) == 1
    assert not (cli.directory / "take.ts").exists() and cli.document()["state"] != "started"


def test_the_file_a_downloader_writes_in_place_of_the_one_named_is_no_recording(cli, http_server):
    url, _, segments = hls_station(http_server)
    directory = cli.directory / ("d" * 120) / ("e" * 120)  # a path of more than 256 bytes with the file's name
    directory.mkdir(parents=True)
    take = directory / "take.ts"
    result = cli.run(url, "-o", take, "--downloader", shlex.join(FAULTY_HLSDL))
    # The downloader writes its default file in its working directory when it does not take the path:
    # the whole path, which the module passes it, or the name in its directory, which it may pass instead.
    [stray] = [path for path in (cli.directory, directory) if (path / "000_hls_output.ts").exists()] or [None]
    if stray is None:
        assert result.returncode == 0, result.stderr
        assert take.read_bytes() == b"".join(segments)
    else:
        assert_failure(result, f"error: the downloader wrote nothing to {take} in ",
                       f"; it wrote {stray / '000_hls_output.ts'} instead, as /usr/bin/hlsdl does with an output path "
                       "of 256 bytes or more: nothing was recorded")
        assert not take.exists() and (stray / "000_hls_output.ts").read_bytes() == b"".join(segments)


@pytest.mark.usefixtures("mount_namespaces")
@pytest.mark.parametrize("stream", ["vod", "live"])
def test_a_full_disk_cuts_an_hls_recording_short(cli, http_server, tmp_path, stream):
    # More than the disk of 1 MiB holds; the downloader writes on regardless. A live stream has no end
    # of its own, and no time limit is given: the full disk ends the recording, at once.
    if stream == "vod":
        segments = [numbered_bytes(number * 400_000, 400_000) for number in range(4)]
        url, _ = hls_recording(http_server, "/big", [(128000, segments)])
    else:
        url = LiveHls(http_server, "/live", seconds=0.5, size=200_000).url
    disk = cli.directory / "disk"
    disk.mkdir()
    started = time.monotonic()
    result = run_with_usr_bin_hlsdl(cli, tmp_path, downloader_script(FAULTY_HLSDL), url, "-o", disk / "take.ts",
                                    small_disk=disk)
    assert time.monotonic() - started < 60
    error = assert_failure(result, f"error: the disk that holds {disk / 'take.ts'} is full: the recording was cut "
                           "short at ", ", which the file keeps")
    number, unit = error.split("cut short at ")[1].split(",")[0].split()
    # The disk's room taken once (the part is freed as it is copied), less at most a copy's worth held
    # back when the downloader took the room first, and the margin at which the disk counts as full.
    assert float(number) * {"KiB": 1, "MiB": 1024}[unit] > 1024 - 64 - 64

    assert result.stdout == ""


def fmp4_station(server, directory):
    """An HLS VOD of three seconds in fMP4 segments, as ffmpeg writes them, served from `directory`;
    returns the media playlist's URL."""
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:a",
                    "aac", "-b:a", "64k", "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod",
                    "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4", str(directory / "vod.m3u8")],
                   check=True, capture_output=True, env=foreign_environment(), timeout=120)
    for path in directory.iterdir():
        content_type = "application/vnd.apple.mpegurl" if path.suffix == ".m3u8" else "video/mp4"
        server.route(f"/fmp4/{path.name}", body(path.read_bytes(), content_type=content_type))
    return server.url("/fmp4/vod.m3u8")


@pytest.mark.servers
@pytest.mark.usefixtures("mount_namespaces")
@pytest.mark.skipif(not shutil.which("ffmpeg"), reason="ffmpeg writes the fMP4 stream (scripts/install-servers.sh)")
@pytest.mark.parametrize("named", [False, True], ids=["installed", "named"])
def test_fmp4_does_not_go_through_the_installed_downloader(cli, http_server, tmp_path, named):
    (tmp_path / "fmp4").mkdir()
    url = fmp4_station(http_server, tmp_path / "fmp4")
    args = ["--downloader", "/usr/bin/hlsdl"] if named else []
    result = run_with_usr_bin_hlsdl(cli, tmp_path, downloader_script(FAULTY_HLSDL), url, *args)
    cannot = ("/usr/bin/hlsdl cannot record a stream with an initialisation section (#EXT-X-MAP, as fMP4 has): its "
              "file would not play")
    if named:
        assert_one_line_error(result, 2, f"error: {cannot}: record it without --downloader, through tools/hlsdl.py")
        assert not (cli.directory / "recordings").exists() and not cli.state_file.exists()
        return
    assert result.returncode == 0, result.stderr
    [recorded] = (cli.directory / "recordings").iterdir()
    assert recorded.suffix == ".m4a"
    # ffprobe reads three seconds of audio in the file, which has its initialisation section.
    assert result.stdout.endswith(f": recordings/{recorded.name} ({recorded.stat().st_size / 1024:.1f} KiB, 3.0 s of "
                                  f"audio); recorded through tools/hlsdl.py, since {cannot}\n"), result.stdout


@pytest.mark.usefixtures("mount_namespaces")
@pytest.mark.parametrize("installed", [True, False], ids=["installed", "not-installed"])
def test_an_https_station_through_the_installed_downloader_is_not_checked(cli, tmp_path, installed):
    url = f"https://127.0.0.1:{free_port()}/live.m3u8"
    result = run_with_usr_bin_hlsdl(cli, tmp_path, downloader_script(FAULTY_HLSDL) if installed else None,
                                    url, "--hls", "-o", "take.ts")
    note = (f"note: /usr/bin/hlsdl does not check the certificates of https:// servers: the identity of "
            f"127.0.0.1:{urllib.parse.urlsplit(url).port} was not checked\n")
    assert result.stdout == (note if installed else "")
    assert_failure(result, "error: the downloader could not fetch the playlist: nothing is listening at 127.0.0.1:")


@pytest.mark.parametrize("content_type, suffix", [
    ("audio/mpeg", ".mp3"),
    ("audio/aac", ".aac"),
    ("audio/aacp", ".aac"),
    ("audio/ogg", ".ogg"),
    ("application/ogg", ".ogg"),  # no audio/ type: the look at the answer tells a stream
    ("audio/mpeg; charset=binary", ".mp3"),
    ("application/x-unheard-of", ".stream"),
])
def test_a_direct_stream_is_named_by_its_type(cli, http_server, content_type, suffix):
    url = http_server.route("/live", body(FINITE_STREAM, content_type=content_type))
    result = cli.run(url)
    assert result.returncode == 0, result.stderr
    [recorded] = (cli.directory / "recordings").iterdir()
    assert recorded.suffix == suffix and recorded.read_bytes() == FINITE_STREAM


def frozen_hls_station(http_server):
    """A live playlist (no #EXT-X-ENDLIST) whose window never moves: the downloader waits for more.
    Returns its URL and its segments."""
    segments = [b"segment %d;" % number * 500 for number in range(3)]
    for number, segment in enumerate(segments):
        http_server.route(f"/frozen/{number}.ts", body(segment, content_type="video/mp2t"))
    url = http_server.route("/frozen/live.m3u8", body(media_playlist([f"{n}.ts" for n in range(3)], ended=False),
                                                       content_type="application/vnd.apple.mpegurl"))
    return url, segments


def test_a_station_that_sends_nothing_new_is_said_so(cli, http_server):
    url, segments = frozen_hls_station(http_server)
    result = cli.run(url, "-o", "take.ts", "-t", "3", "--downloader", DOWNLOADER, env={"TUNECAST_QUIET_SECONDS": "1"})
    assert result.returncode == 0, result.stderr
    assert (cli.directory / "take.ts").read_bytes() == b"".join(segments)
    # Each status line from then on says it, the first once the second set has passed.
    quiet = [line for line in result.stderr.splitlines() if "nothing new for " in line]
    assert quiet and quiet[0].endswith(" | nothing new for 1 s")
    assert result.stdout.startswith(f"recorded {url} for 3 s: take.ts (")


def test_a_live_hls_station_that_stops_advancing_is_started_again_without_repeating_itself(cli, http_server):
    # Each downloader started again writes the frozen window again.
    url, segments = frozen_hls_station(http_server)
    cli.configure_request_timeout(2)  # three target durations of 1 s without data make a gap
    result = cli.run(url, "-o", "take.ts", "-t", "9", "--downloader", DOWNLOADER)
    assert_failure(result, "error: the station did not come back before the time limit (the last try: the "
                   "station's playlist did not advance for 3 s); take.ts (14.6 KiB) keeps what came before")
    assert (cli.directory / "take.ts").read_bytes() == b"".join(segments)  # each segment once
    assert "lost the station at 0:00:00: the station's playlist did not advance for 3 s; connecting again" in (
        result.stderr)
    [gap] = result.stdout.splitlines()
    assert gap.startswith("gap 1: at 0:00:00, for ") and gap.endswith(
        ", until the end: the station's playlist did not advance for 3 s")
