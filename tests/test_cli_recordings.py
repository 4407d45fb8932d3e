"""The command-line front end (see support.cli): recordings end to end, direct and HLS, into
files and to standard output, against the demo station and the test servers."""
import os
import stat

import pytest

from demo_station import HEADER, stream_bytes
from support.cli import (
    DOWNLOADER,
    assert_failure,
    assert_one_line_error,
    assert_station_audio,
    downloader_script,
    error_lines,
    hls_station,
    kept,
    only_natively,
    run_with_usr_bin_hlsdl,
)
from support.documents import STOPPED
from support.emulation import slow_downloader_start
from support.failure_texts import request_failure
from support.hls import HLSDL
from support.servers import body
from support.waiting import wait_for

pytestmark = only_natively

MODULE_LOG = "Tunecast-QRB - _download_stream"  # how the module's log lines of a direct stream begin


# Recordings, end to end.

def test_timed_recording_of_a_direct_stream_is_what_the_station_sent(cli, station):
    result = cli.run(station.url, "-o", "take.wav", "-t", "2", "--station", "Demo FM")
    data = (cli.directory / "take.wav").read_bytes()
    assert result.returncode == 0, result.stderr
    assert len(data) > len(HEADER) + 22050  # at least half a second of the two
    assert data == stream_bytes(0, len(data))
    # The module's HEAD tells a stream: the recording is the one connection to the station.
    assert len(station.listeners) == 1
    wait_for(lambda: len(data) <= station.listeners[-1]["sent"], "the station to count what it sent")
    assert result.stdout == f"recorded Demo FM ({station.url}) for 2 s: {kept(cli.directory / 'take.wav')}\n"
    assert "[Starting]" in result.stderr and "[ 00:00:01]" in result.stderr and "[Success]" in result.stderr
    assert cli.document() == STOPPED


def test_with_no_url_it_records_the_demo_station(cli):
    result = cli.run("-o", "demo.wav", "-t", "2")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("recorded Tunecast demo (http://127.0.0.1:")
    data = (cli.directory / "demo.wav").read_bytes()
    assert data == stream_bytes(0, len(data)) and len(data) > len(HEADER)


@pytest.mark.parametrize("verbose", [False, True], ids=["default", "verbose"])
def test_the_module_log_shows_with_verbose_only(cli, http_server, verbose):
    url = http_server.route("/gone", lambda handler: handler.send_error(404))
    result = cli.run(url, "--direct", "-o", "take.mp3", *(["-v"] if verbose else []))
    assert_failure(result, "error: the server answered 404 Not Found")
    module_text = cli.document()["error_message"]
    not_found = request_failure(["HTTPError"], f"404 Client Error: Not Found for url: {url}", marked=False)
    assert not_found.fullmatch(module_text), module_text
    assert (MODULE_LOG in result.stdout) == verbose
    assert ("Stream recorded to" in result.stdout) == verbose
    assert (f"state document ({cli.state_file}): " in result.stdout) == verbose
    if not verbose:
        assert result.stdout == ""
        assert [line for line in result.stderr.splitlines() if not line.startswith("[")] == error_lines(result.stderr)


@slow_downloader_start
def test_hls_recording_through_the_given_downloader(cli):
    result = cli.run("--hls", "-o", "demo.wav", "-t", "3", "--downloader", DOWNLOADER)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("recorded Tunecast demo (http://127.0.0.1:")
    assert result.stdout.endswith(f"/hls/live.m3u8) for 3 s: {kept(cli.directory / 'demo.wav')}\n")
    assert_station_audio((cli.directory / "demo.wav").read_bytes())
    assert cli.document() == STOPPED


@slow_downloader_start
@pytest.mark.usefixtures("mount_namespaces")
@pytest.mark.parametrize("installed", [False, True], ids=["not-installed", "installed"])
def test_hls_goes_through_the_installed_downloader_or_the_projects(cli, tmp_path, installed):
    result = run_with_usr_bin_hlsdl(cli, tmp_path, downloader_script(HLSDL) if installed else None,
                                    "--hls", "-o", "demo.wav", "-t", "3")
    assert result.returncode == 0, result.stderr
    # The demo station's HLS has an initialisation section (its WAV header), which /usr/bin/hlsdl leaves out.
    why = ("cannot record a stream with an initialisation section (#EXT-X-MAP, as fMP4 has): its file would not play"
           if installed else "is not installed")
    assert result.stdout.endswith(f"; recorded through tools/hlsdl.py, since /usr/bin/hlsdl {why}\n"), result.stdout
    assert_station_audio((cli.directory / "demo.wav").read_bytes())


def test_a_finite_stream_is_recorded_whole(cli, http_server):
    # A URL that is really a file of declared length: the body ends complete, nothing is lost.
    data = bytes(range(256)) * 300
    url = http_server.route("/short.mp3", body(data, content_type="audio/mpeg"))
    result = cli.run(url)
    assert result.returncode == 0, result.stderr
    assert ", until the stream ended: recordings/127-0-0-1-" in result.stdout
    recorded = list((cli.directory / "recordings").iterdir())
    assert [p.suffix for p in recorded] == [".mp3"] and recorded[0].name.startswith("127-0-0-1-")
    assert recorded[0].read_bytes() == data
    assert cli.document() == STOPPED


@pytest.mark.parametrize("station_name, stem", [
    ("Ünïcode Radio", "Ünïcode-Radio-"),
    ("Радио Москва / 101.2", "Радио-Москва-101-2-"),
    ("Rock & <Roll> $(date) `id`", "Rock-Roll-date-id-"),
    ("x" * 300, None),
    ("Ω" * 200, None),  # two bytes each: the name is cut between letters
], ids=["latin", "cyrillic", "punctuation", "too-long", "too-long-multibyte"])
def test_file_names_from_station_names(cli, http_server, station_name, stem):
    data = b"ID3" + bytes(5000)
    url = http_server.route("/live.mp3", body(data, content_type="audio/mpeg"))
    result = cli.run(url, "--station", station_name)
    assert result.returncode == 0, result.stderr
    [recorded] = (cli.directory / "recordings").iterdir()
    assert recorded.read_bytes() == data and recorded.suffix == ".mp3"
    assert len(os.fsencode(recorded.name)) <= os.pathconf(cli.directory, "PC_NAME_MAX")
    name = recorded.name.rsplit("-", 2)[0]
    if stem is None:
        assert len(os.fsencode(recorded.name)) > 200 and set(name) == set(station_name)
    else:
        assert recorded.name.startswith(stem)
    assert f": recordings/{recorded.name} (" in result.stdout


@pytest.mark.parametrize("url, start", [
    ("http://[::1]:8000/live", "ip6-1-"),
    ("http://[2001:db8::7]/live", "ip6-2001-db8-7-"),
    ("http://127.0.0.1:8000/live", "127-0-0-1-"),
    ("http://radio.example/live", "radio-example-"),
])
def test_file_names_from_station_hosts(tmp_path, url, start):
    # Imported here: the front end's packages are not there for the emulated run, which collects this file.
    from frontend import names

    assert names.recording_path(tmp_path, names.host_name(url), ".mp3").name.startswith(start)


@pytest.mark.parametrize("args", [
    ["-t", "1"],
    pytest.param(["--hls", "-t", "3", "--downloader", DOWNLOADER], marks=slow_downloader_start),
], ids=["direct", "hls"])
def test_force_records_over_an_existing_file(cli, args):
    take = cli.directory / "take.wav"
    take.write_bytes(b"an earlier recording" * 10000)
    result = cli.run("-o", "take.wav", "-f", *args)
    assert result.returncode == 0, result.stderr
    assert_station_audio(take.read_bytes())


# Standard output.

def test_recording_to_standard_output(cli, station):
    result = cli.run(station.url, "-o", "-", "-t", "2", "--station", "Demo FM", text=False)
    assert result.returncode == 0, result.stderr
    assert len(result.stdout) > len(HEADER) + 22050 and result.stdout == stream_bytes(0, len(result.stdout))
    summary = f"recorded Demo FM ({station.url}) for 2 s: standard output ({len(result.stdout) / 1024:.1f} KiB)\n"
    assert result.stderr.decode().endswith(summary)
    assert sorted(p.name for p in cli.directory.iterdir()) == ["plugin"]


def test_a_player_that_goes_away_stops_the_recording(cli, station):
    process = cli.start(station.url, "-o", "-", "-t", "0", text=False)
    heard = process.stdout.read(50000)
    process.stdout.close()  # the player quits
    stderr = process.stderr.read().decode()
    assert process.wait(timeout=90) == 0, stderr
    assert heard == stream_bytes(0, len(heard))
    assert ", then stopped by the reader of standard output going away: standard output (" in stderr
    assert cli.document() == STOPPED


def test_an_hls_station_is_not_recorded_over_what_is_no_regular_file(cli, http_server):
    # The downloader removes what is at its path before it writes: a device or a pipe would go.
    url, _, _ = hls_station(http_server)
    os.mkfifo(cli.directory / "pipe")
    result = cli.run(url, "-o", "pipe", "--downloader", DOWNLOADER)
    assert_one_line_error(result, 2, "pipe is no regular file, and the HLS downloader replaces what is at its path")
    assert stat.S_ISFIFO((cli.directory / "pipe").stat().st_mode)


def test_an_hls_station_to_standard_output_is_refused(cli, http_server):
    url, _, _ = hls_station(http_server)
    result = cli.run(url, "-o", "-", "--downloader", DOWNLOADER)
    assert_one_line_error(result, 2, "-o - records direct streams only, and this station is HLS")
    assert not cli.state_file.exists()
