"""The command-line front end, run as a user runs it: a child process per command, with its own copy
of the plugin package (and so its own state file), against the demo station and the test servers.
Where many cases meet one part of it, the part meets them in this process, and one case runs whole."""
import functools
import json
import os
import pty
import select
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time
import urllib.parse

import pytest

from demo_station import BYTE_RATE, HEADER, SEGMENT_BYTES, pcm_bytes, stream_bytes
from frontend import Failure
from frontend.state import StateDocument
from support.children import python_command
from support.cli import RECORDING_ID, STARTED, assert_one_line_error, error_lines, only_natively
from support.documents import STOPPED
from support.emulation import slow_downloader_start
from support.failure_texts import request_failure
from support.hls import FAULTY_HLSDL, HLSDL, script
from support.logs import STOP_LINE
from support.paths import ROOT
from support.processes import ABANDONED_THREADS_LEAK, child_processes, foreign_environment, process_gone
from support.servers import (
    LocalServer,
    SocketServer,
    body,
    dripping,
    dropped,
    free_port,
    held,
    hls_recording,
    live,
    media_playlist,
    numbered_bytes,
    stalled,
)
from support.waiting import file_size, wait_for
from support.workers import CHUNK

pytestmark = only_natively

DOWNLOADER = shlex.join(HLSDL)
MODULE_LOG = "Tunecast-QRB - _download_stream"  # how the module's log lines of a direct stream begin


def assert_failure(result, *texts):
    """A recording that failed: status 1, and one error line, the last, with the texts."""
    assert result.returncode == 1, result.stderr
    assert "Traceback" not in result.stderr
    errors = error_lines(result.stderr)
    assert len(errors) == 1 and result.stderr.endswith(errors[0] + "\n"), result.stderr
    for text in texts:
        assert text in errors[0]
    return errors[0]


def kept(path):
    """How the summary names a recording of the demo station (a WAV file): its size and, where
    ffprobe is on the machine, its seconds of audio."""
    size = path.stat().st_size
    audio = f", {(size - len(HEADER)) / BYTE_RATE:.1f} s of audio" if shutil.which("ffprobe") else ""
    return f"{path.name} ({size / 1024:.1f} KiB{audio})"


def assert_station_audio(data):
    """`data` is what the demo station sent: the WAV header, then the tune from one of its segment
    boundaries on (from the very start for the direct stream)."""
    assert data.startswith(HEADER) and len(data) > len(HEADER)
    audio = data[len(HEADER):]
    assert any(audio == pcm_bytes(first * SEGMENT_BYTES, len(audio)) for first in range(120)), "not the tune"


# Arguments and bad input: nothing is recorded, one line says why.

@pytest.mark.parametrize("args, message", [
    (["example.com/stream"], "not an http:// or https:// URL: 'example.com/stream'"),
    (["localhost:8000/stream"], "not an http:// or https:// URL"),
    (["-t", "-3"], "must be 0 or more seconds: '-3'"),
    (["-t", "soon"], "not a number of seconds: 'soon'"),
    (["-t", "nan"], "must be 0 or more seconds"),
    (["-o", "missing/take.wav"], "cannot write to missing/take.wav: No such file or directory"),
    (["-o", "."], "cannot write to .: Is a directory"),
    (["-o", "plugin/TunecastQRB/__init__.py/take.wav"], "Not a directory"),
    (["-o", "plugin/TunecastQRB/variable.py"], "plugin/TunecastQRB/variable.py exists: -f records over it"),
    (["http://127.0.0.1:9/live", "--hls", "-o", "-"], "-o - records direct streams only"),
    (["--hls", "--direct"], "not allowed with argument"),
    (["--downloader", "no-such-downloader"], "downloader not found: no-such-downloader"),
    (["record", "http://127.0.0.1:9/a", "http://127.0.0.1:9/b"], "unrecognized arguments"),
    (["stop", "a", "b"], "unrecognized arguments"),
    (["stop", "--reset", RECORDING_ID], "--reset writes the stopped document for any recording: give no ID"),
])
def test_bad_input_is_refused_in_one_line(cli, args, message):
    before = (cli.package / "variable.py").read_bytes()
    result = cli.run(*args)
    assert_one_line_error(result, 2, message, "(see --help)")
    assert result.stdout == ""
    assert not cli.state_file.exists()
    assert sorted(p.name for p in cli.directory.iterdir()) == ["plugin"]
    assert (cli.package / "variable.py").read_bytes() == before


@pytest.mark.parametrize("args", [
    ["-o", "take.wav"],  # the demo station, a direct stream
    ["--hls", "-o", "take.wav", "--downloader", DOWNLOADER],
    ["http://127.0.0.1:9/live.m3u8", "-o", "take.wav"],
], ids=["direct", "hls", "any-url"])
def test_an_existing_file_is_kept_without_force(cli, args):
    (cli.directory / "take.wav").write_bytes(b"an earlier recording")
    result = cli.run(*args)
    assert_one_line_error(result, 2, "take.wav exists: -f records over it")
    assert (cli.directory / "take.wav").read_bytes() == b"an earlier recording"
    assert not cli.state_file.exists()


def test_standard_output_on_a_terminal_is_refused(cli):
    terminal, other_end = pty.openpty()
    try:
        result = subprocess.run(cli.command("-o", "-"), cwd=cli.directory, env=cli.env, stdout=other_end,
                                stderr=subprocess.PIPE, text=True, timeout=180)
    finally:
        os.close(terminal)
        os.close(other_end)
    assert_one_line_error(result, 2, "standard output, which is a terminal here: pipe it into a player")


@pytest.mark.parametrize("args, env, usage, environment", [
    (["--help"], {}, "usage: tunecast.py [-h] [--version] {record,state,stop} ...\n", True),
    (["record", "--help"], {}, "usage: tunecast.py [record] [-h] ", True),
    (["http://127.0.0.1:9/live", "-t", "5", "--help"], {}, "usage: tunecast.py [record] [-h] ", True),
    (["state", "--help"], {}, "usage: tunecast.py state [-h]\n", False),
    (["stop", "-h"], {"TUNECAST_PROG": "./record"}, "usage: ./record stop [-h] ", False),
], ids=["main", "record", "record-by-default", "state", "stop-through-the-record-script"])
def test_help(cli, args, env, usage, environment):
    result = cli.run(*args, env={"COLUMNS": "80", **env})
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.startswith(usage)
    # The environment's table keeps its layout, and every text fits a terminal of 80 columns.
    assert ("\nenvironment:\n  REQUESTS_CA_BUNDLE     a file of certificates " in result.stdout) == environment
    assert max(map(len, result.stdout.splitlines())) <= 78, result.stdout


def test_version(cli):
    result = cli.run("--version")
    assert result.returncode == 0 and result.stderr == ""
    assert result.stdout.startswith("tunecast.py 1.1 (recorder module: ")
    assert f"Python {sys.version.split()[0]}" in result.stdout and "requests 2." in result.stdout


# The state document and stop, from any process.

def test_state_prints_the_document_as_stored(cli):
    missing = cli.run("state")
    stored = json.dumps(STARTED, indent=1)
    cli.state_file.write_text(stored + "\n")
    present = cli.run("state")
    assert (missing.returncode, json.loads(missing.stdout)) == (0, STOPPED)
    assert (present.returncode, present.stdout) == (0, stored + "\n")


def unreadable(path, problem):
    """The start of the text that names an unreadable state document at `path` (with the problem, or
    its start), and its end."""
    return (f"the state document {path} cannot be read ({problem}",
            "): 'tunecast.py stop --reset' replaces it with a stopped one")


@pytest.mark.parametrize("content, problem", [
    (b"", "it is empty"),
    (b"\n", "it is empty"),
    (b"{not json", "it is not JSON: Expecting property name enclosed in double quotes at line 1 column 2"),
    (b'{"state": "started"', "it is not JSON: Expecting ',' delimiter"),
    (b"\xff\xfe{}", "it is not UTF-8 text"),
    (b"[1, 2]", "it holds no recording state"),
    (b'{"download_id": null}', "it holds no recording state"),
], ids=["empty", "blank", "malformed", "cut-short", "not-utf8", "a-list", "no-state"])
def test_an_unreadable_state_document_is_named_with_the_way_out(vidarirev, screen, state_file, content, problem):
    # What the module's load_state makes of the file, in the front end's words.
    state_file.write_bytes(content)
    with pytest.raises(Failure) as failure:
        StateDocument(vidarirev, screen, "tunecast.py").read()
    start, end = unreadable(state_file, problem)
    assert str(failure.value).startswith(start) and str(failure.value).endswith(end), failure.value
    assert state_file.read_bytes() == content


def test_an_unreadable_state_document_stops_every_command_but_the_reset(cli):
    content = b"{not json"
    cli.state_file.write_bytes(content)
    start, end = unreadable(cli.state_file, "it is not JSON: ")
    for command in ("state", "stop", "record"):
        assert_one_line_error(cli.run(command), 1, "error: " + start, end)
    assert cli.state_file.read_bytes() == content
    reset = cli.run("stop", "--reset")
    assert (reset.returncode, reset.stdout) == (0, f"the state document {cli.state_file} now says stopped\n")
    assert cli.document() == STOPPED
    assert json.loads(cli.run("state").stdout) == STOPPED


@pytest.mark.parametrize("document, owner, args, status, output, document_after", [
    (STARTED, "living_recorder", [], 0, f"stopped the recording {RECORDING_ID} (http://127.0.0.1:9/live)", STOPPED),
    (STARTED, "living_recorder", [RECORDING_ID], 0, f"stopped the recording {RECORDING_ID}", STOPPED),
    (STARTED, "living_recorder", ["another-id"], 1, f"error: the recording running is {RECORDING_ID}, not "
                                                    "another-id: nothing was stopped", STARTED),
    (STARTED, "dead_recorder", [], 1, f"error: nothing to stop: the recorder of the recording {RECORDING_ID} "
                                      "(http://127.0.0.1:9/live) is gone (killed, or the power failed); its state "
                                      "document now says stopped", STOPPED),
    (dict(STARTED, state="initializing"), "dead_recorder", [RECORDING_ID], 1, "is gone", STOPPED),
    # A recording that no recorder of ours names, as the plugin itself starts one: stopped as usual.
    (STARTED, None, [], 0, f"stopped the recording {RECORDING_ID} (http://127.0.0.1:9/live)", STOPPED),
    (STOPPED, None, [], 1, "error: no recording is running (the state document says stopped)", STOPPED),
    (None, None, [RECORDING_ID], 1, "error: no recording is running", None),
], ids=["running", "running-by-id", "another-id", "recorder-gone", "gone-while-connecting", "another-program",
        "stopped", "no-file"])
def test_stop_from_another_process(cli, request, document, owner, args, status, output, document_after):
    if document is not None:
        cli.write_document(document)
    if owner:
        request.getfixturevalue(owner)
    result = cli.run("stop", *args)
    assert result.returncode == status
    assert output in (result.stdout if status == 0 else result.stderr)
    assert (result.stdout if status else result.stderr) == ""
    assert (cli.document() if cli.state_file.exists() else None) == document_after


def test_a_recording_of_another_program_is_not_judged_gone(cli):
    """A started document that no recorder of ours names, as the plugin itself writes one, is left
    alone: a new recording is refused and says how to end the other one."""
    cli.write_document(STARTED)
    result = cli.run("http://127.0.0.1:9/other.mp3", "-o", "other.mp3", "--direct")
    assert_one_line_error(result, 1, f"error: a recording is in progress (http://127.0.0.1:9/live, id {RECORDING_ID}), "
                                     "started by another program: 'tunecast.py stop' ends it")
    assert cli.document() == STARTED and not (cli.directory / "other.mp3").exists()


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


@pytest.fixture(scope="session")
def mount_namespaces():
    """Skips the test where this process cannot make mount namespaces (that takes root)."""
    if not shutil.which("unshare") or subprocess.run(["unshare", "--mount", "true"], env=foreign_environment(),
                                                     capture_output=True, timeout=60).returncode:
        pytest.skip("needs mount namespaces (root) to show /usr/bin/hlsdl present or absent whatever the machine has")


def with_usr_bin_hlsdl(command, scratch, hlsdl, small_disk=None):
    """`command` in a mount namespace of its own, where /usr/bin is an overlay of the machine's in
    which /usr/bin/hlsdl is the script `hlsdl`, or does not exist (None); the machine's /usr/bin
    stays as it is. `small_disk`, a directory, holds a file system of 1 MiB there."""
    upper, work = scratch / "upper", scratch / "work"
    upper.mkdir()
    work.mkdir()
    if hlsdl is None:
        os.mknod(upper / "hlsdl", stat.S_IFCHR, os.makedev(0, 0))  # the overlay's mark of a removed file
    else:
        (upper / "hlsdl").write_text(hlsdl)
        (upper / "hlsdl").chmod(0o755)
    mount = f'mount -t overlay overlay -o "lowerdir=/usr/bin,upperdir={upper},workdir={work}" /usr/bin && '
    if small_disk is not None:
        mount += f"mount -t tmpfs -o size=1m tmpfs {shlex.quote(str(small_disk))} && "
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", mount + 'LD_PRELOAD="$PRELOAD" exec "$@"',
            "sh", *command]


def downloader_script(command):
    """The text of /usr/bin/hlsdl when it is `command`."""
    return f"#!/bin/sh\nexec {shlex.join(command)} \"$@\"\n"


def run_with_usr_bin_hlsdl(cli, scratch, hlsdl, *args, small_disk=None):
    """The front end run to its end with /usr/bin/hlsdl as with_usr_bin_hlsdl makes it."""
    command = with_usr_bin_hlsdl(cli.command(*args), scratch, hlsdl, small_disk)
    # unshare, sh and mount run without the sanitizer runtime; the front end gets it back.
    env = {name: value for name, value in cli.env.items() if name != "LD_PRELOAD"}
    env["PRELOAD"] = cli.env.get("LD_PRELOAD", "")
    return subprocess.run(command, cwd=cli.directory, env=env, capture_output=True, text=True, timeout=180)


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


# Stations as they are.

def hidden_playlist(playlist, *, head, content_type):
    """Serves `playlist` to a GET as `content_type`; a HEAD gets `head`: "405" (refused), "drop"
    (the connection closed without an answer) or "answer" (the GET's headers)."""

    def answer(handler):
        if handler.command == "HEAD" and head == "405":
            handler.send_error(405)
        elif handler.command == "HEAD" and head == "drop":
            handler.close_connection = True  # closed once the handler returns, with nothing sent
        else:
            body(playlist, content_type=content_type)(handler)

    return answer


def hls_station(server, *, head="answer", content_type="application/vnd.apple.mpegurl", prefix=b""):
    """A finished HLS recording of three segments behind a playlist served as given; returns its
    URL, the playlist and the segments."""
    segments = [b"segment %d;" % number * 500 for number in range(3)]
    for number, segment in enumerate(segments):
        server.route(f"/hidden/{number}.ts", body(segment, content_type="video/mp2t"))
    playlist = prefix + media_playlist([f"{number}.ts" for number in range(3)])
    url = server.route("/hidden/live", hidden_playlist(playlist, head=head, content_type=content_type))
    return url, playlist, segments


@pytest.mark.parametrize("head, content_type, prefix", [
    ("405", "application/vnd.apple.mpegurl", b""),
    ("drop", "application/x-mpegURL", b""),
    ("answer", "text/plain", b""),
    ("answer", "audio/mpegurl", b"\xef\xbb\xbf"),
    ("405", "application/octet-stream", b""),
], ids=["head-refused", "head-dropped", "text-plain", "audio-mpegurl-with-bom", "octet-stream-head-refused"])
def test_a_playlist_the_probe_misses_is_recorded_as_hls(cli, http_server, head, content_type, prefix):
    url, _, segments = hls_station(http_server, head=head, content_type=content_type, prefix=prefix)
    result = cli.run(url, "-o", "take.ts", "--downloader", DOWNLOADER)
    assert result.returncode == 0, result.stderr
    assert (cli.directory / "take.ts").read_bytes() == b"".join(segments)
    assert "until the stream ended: take.ts" in result.stdout


@pytest.mark.parametrize("flag", ["--direct", "--hls"])
def test_the_kind_of_stream_can_be_forced(cli, http_server, flag):
    url, playlist, segments = hls_station(http_server)
    result = cli.run(url, "-o", "take.ts", flag, "--downloader", DOWNLOADER)
    assert result.returncode == 0, result.stderr
    assert (cli.directory / "take.ts").read_bytes() == (playlist if flag == "--direct" else b"".join(segments))
    assert [method for method, *_ in http_server.requests].count("HEAD") == 0  # the station was not asked


# Station URLs as stations publish them: playlists, followed to the first stream that answers.

FINITE_STREAM = b"ID3" + bytes(range(256)) * 40


def refusing_head(answer):
    """`answer` to a GET; a HEAD is refused as Icecast refuses it (400), so that only a GET tells
    what the URL serves."""

    def route(handler):
        if handler.command == "HEAD":
            handler.send_error(400)
        else:
            answer(handler)

    return route


@pytest.fixture
def listed_stream(http_server):
    """A stream at /radio/live that refuses HEAD, and a URL where nothing listens: (stream, dead)."""
    stream = http_server.route("/radio/live", refusing_head(body(FINITE_STREAM, content_type="audio/mpeg")))
    return stream, f"http://127.0.0.1:{free_port()}/live"


LISTED_PLS = "[playlist]\nFile1={dead}\nFile2={stream}\nNumberOfEntries=2\n"  # what the nested one lists


@pytest.mark.parametrize("path, content_type, text", [
    ("/listen.pls", "audio/x-scpls", "[playlist]\nNumberOfEntries=2\nFile2={stream}\nTitle2=Radio\nLength2=-1\n"
                                     "File1={dead}\nTitle1=Off the air\nVersion=2\n"),
    ("/listen.m3u", "audio/x-mpegurl", "#EXTM3U\n#EXTINF:-1,Off the air\n{dead}\n#EXTINF:-1,Radio\n{stream}\n"),
    ("/radio/listen.m3u", "text/plain", "# the station\n\nlive\n"),  # an entry relative to the playlist
    ("/listen", "application/octet-stream", "{dead}\r\n{stream}\r\n"),
    ("/radio/gone-first.m3u", "audio/mpegurl", "gone\n{stream}\n"),  # the first entry answers 404
    ("/nested.m3u", "audio/x-mpegurl", "{base}/listen.pls\n"),  # a playlist that lists a playlist
], ids=["pls", "extended-m3u", "relative-text-plain", "octet-stream", "not-found-first", "nested"])
def test_a_playlist_is_followed_to_its_first_stream_that_answers(cli, http_server, listed_stream, path, content_type,
                                                                  text):
    stream, dead = listed_stream
    values = {"stream": stream, "dead": dead, "base": http_server.url("")}
    http_server.route("/listen.pls", body(LISTED_PLS.format(**values).encode(), content_type="audio/x-scpls"))
    url = http_server.route(path, body(text.format(**values).encode(), content_type=content_type))
    result = cli.run(url)
    assert result.returncode == 0, result.stderr
    [recorded] = (cli.directory / "recordings").iterdir()
    assert recorded.read_bytes() == FINITE_STREAM
    assert recorded.name.startswith("127-0-0-1-") and recorded.suffix == ".mp3"  # named by its type: audio/mpeg
    assert result.stdout.startswith(f"recorded {stream} (from the playlist {url}) for ")
    assert f", until the stream ended: recordings/{recorded.name} (10.0 KiB" in result.stdout
    # The front end's look at the stream's answer became the recording: one GET, one connection.
    assert [method for method, path, _ in http_server.requests if path == "/radio/live"] == ["HEAD", "GET"]
    assert cli.document() == STOPPED


@pytest.mark.parametrize("content_type, text, message", [
    ("audio/x-scpls", "[playlist]\nNumberOfEntries=0\nVersion=2\n", "lists no stream to record"),
    ("audio/x-mpegurl", "#EXTM3U\n#EXTINF:-1,Radio\n", "lists no stream to record"),
    ("audio/x-mpegurl", "rtsp://127.0.0.1/live\nfile:///music/take.mp3\n",
     "lists no stream to record (its 2 entries are no http:// or https:// URL)"),
    ("audio/x-scpls", "[playlist]\nFile1={dead}\nFile2={base}/gone\n",
     "none of the 2 streams that the playlist {url} lists answers (the last: the server answered 404 Not Found)"),
    ("audio/x-mpegurl", "{dead}\n", "the stream that the playlist {url} lists does not answer: nothing is listening at "
                                    "127.0.0.1:{port}"),
    ("audio/x-mpegurl", "#EXTM3U\n" + "#" * 300_000 + "\n", "is larger than 256 KiB, more than a station's"),
], ids=["empty-pls", "comments-only", "other-schemes", "none-answers", "one-dead", "too-large"])
def test_a_playlist_without_a_stream_that_answers_is_one_line(cli, http_server, listed_stream, content_type, text,
                                                               message):
    _, dead = listed_stream
    values = {"dead": dead, "base": http_server.url(""), "port": urllib.parse.urlsplit(dead).port}
    url = http_server.route("/listen", body(text.format(**values).encode(), content_type=content_type))
    result = cli.run(url)
    assert_one_line_error(result, 1, message.format(url=url, **values))
    assert result.stdout == ""
    assert not cli.state_file.exists() and not (cli.directory / "recordings").exists()


def icy(methods):
    """The answer of an older radio server, for a SocketServer: to every request the status line
    "ICY 200 OK" and its icy- headers, then, unless the request is a HEAD, the stream (numbered
    bytes, paced) until the listener goes. `methods` receives the method of each request."""

    def answer(connection, closing):
        request = b""
        while b"\r\n\r\n" not in request:
            piece = connection.recv(4096)
            if not piece:
                return
            request += piece
        method = request.split(b" ", 1)[0].decode()
        methods.append(method)
        connection.sendall(b"ICY 200 OK\r\nicy-name: Old Radio\r\nicy-br: 128\r\n"
                           b"content-type: audio/mpeg\r\nicy-metaint: 0\r\n\r\n")
        sent = 0
        while method != "HEAD" and not closing.is_set():
            try:
                connection.sendall(numbered_bytes(sent, 4096))
            except OSError:
                return
            sent += 4096
            time.sleep(0.05)

    return answer


def test_an_old_radio_server_answering_icy_is_recorded(cli):
    methods = []
    with SocketServer(icy(methods)) as station:
        url = station.url("/;stream.mp3")
        result = cli.run(url, "-o", "take.mp3", "-t", "2")
    assert result.returncode == 0, result.stderr
    data = (cli.directory / "take.mp3").read_bytes()
    assert len(data) > 4096 and data == numbered_bytes(0, len(data))
    assert methods == ["HEAD", "GET"]  # the module's probe, whose audio/mpeg decides; the recording
    assert result.stdout.startswith(f"recorded {url} for 2 s: take.mp3 (")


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
    result = cli.run(url, "-o", output, *args)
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
     "the downloader wrote nothing to take.ts in 2 s: nothing was recorded"),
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
    assert process.returncode == 1, stderr  # a recording that left nothing is an error, however it ended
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
def test_a_full_disk_cuts_an_hls_recording_short(cli, http_server, tmp_path):
    # Four segments of 400 kB each, more than the disk of 1 MiB holds; the downloader writes on regardless.
    segments = [numbered_bytes(number * 400_000, 400_000) for number in range(4)]
    master, _ = hls_recording(http_server, "/big", [(128000, segments)])
    disk = cli.directory / "disk"
    disk.mkdir()
    result = run_with_usr_bin_hlsdl(cli, tmp_path, downloader_script(FAULTY_HLSDL), master, "-o", disk / "take.ts",
                                    small_disk=disk)
    assert_failure(result, f"error: the disk that holds {disk / 'take.ts'} is full: the recording was cut short at ",
                   " MiB, which the file keeps")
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


def test_a_live_hls_station_that_stops_advancing_says_so(cli, http_server):
    # A live playlist (no #EXT-X-ENDLIST) whose window never moves: the downloader waits for more.
    segments = [b"segment %d;" % number * 500 for number in range(3)]
    for number, segment in enumerate(segments):
        http_server.route(f"/frozen/{number}.ts", body(segment, content_type="video/mp2t"))
    url = http_server.route("/frozen/live.m3u8", body(media_playlist([f"{n}.ts" for n in range(3)], ended=False),
                                                       content_type="application/vnd.apple.mpegurl"))
    result = cli.run(url, "-o", "take.ts", "-t", "33", "--downloader", DOWNLOADER)
    assert result.returncode == 0, result.stderr
    assert (cli.directory / "take.ts").read_bytes() == b"".join(segments)
    # Each status line from then on says it, the first once 30 s have passed.
    quiet = [line for line in result.stderr.splitlines() if "nothing new for " in line]
    assert quiet and quiet[0].endswith(" | nothing new for 30 s: the station's playlist does not advance")
    assert result.stdout.startswith(f"recorded {url} for 33 s: take.ts (")


# The time limit holds, whatever the station does.

SENT_BEFORE_STALLING = numbered_bytes(0, 2 * CHUNK)  # whole chunks, which the module writes as they come


@pytest.mark.parametrize("station, args, status, message", [
    ("stalled", ["--direct"], 1, "error: the station answered but sent nothing within the time limit (2 s, and 2 s "
                                 "more): nothing was recorded"),
    ("stalled-after-data", ["--direct"], 0, ", the time limit; the station had sent nothing for the last 2 s: "
                                            "take.mp3 ("),
    ("dripping", ["--direct"], 1, "error: the station did not answer within the time limit (2 s, and 2 s more): "
                                  "nothing was recorded"),
    ("dripping", [], 1, "error: the station did not answer within the time limit (2 s, and 2 s more): nothing was "
                        "recorded"),
], ids=["stalled", "stalled-after-data", "dripping", "dripping-probe-and-look"])
def test_the_time_limit_holds_whatever_the_station_does(cli, http_server, station, args, status, message):
    release = threading.Event()
    answers = {"stalled": stalled(release), "stalled-after-data": stalled(release, SENT_BEFORE_STALLING),
               "dripping": dripping(release)}
    url = http_server.route("/live.mp3", answers[station])
    cli.configure_request_timeout(30)  # the station's own time-out ends nothing here
    try:
        started = time.monotonic()
        result = cli.run(url, "-o", "take.mp3", "-t", "2", *args, timeout=90, env=ABANDONED_THREADS_LEAK)
        took = time.monotonic() - started
    finally:
        release.set()
    assert result.returncode == status, result.stderr
    assert message in (result.stdout if status == 0 else result.stderr)
    assert took < 20, f"{took:.1f} s"  # the limit and its grace, not the station's time-out of 30 s
    take = cli.directory / "take.mp3"
    assert (take.read_bytes() if take.exists() else None) == (SENT_BEFORE_STALLING if status == 0 else None)
    if "--direct" in args:
        assert cli.document() == STOPPED  # stopped through the module
    else:
        assert not cli.state_file.exists()


# Interrupts, stops and recorders that die.

def start_recording(cli, kind, station, *extra):
    if kind == "direct":
        process = cli.start(station.url, "-o", "take.wav", "-t", "0", *extra)
    else:
        process = cli.start("--hls", "-o", "take.wav", "-t", "0", "--downloader", DOWNLOADER, *extra)
    take = cli.directory / "take.wav"

    def under_way():
        assert process.poll() is None, process.communicate()
        started = cli.state_file.exists() and cli.document()["state"] == "started"
        return started and file_size(take) > len(HEADER)

    wait_for(under_way, "the recording to be under way")
    return process, take


@pytest.mark.parametrize("kind, number, to_the_job, stopped_by", [
    ("direct", signal.SIGINT, True, "Ctrl-C"),  # Ctrl-C: the terminal signals the whole job
    ("hls", signal.SIGINT, True, "Ctrl-C"),
    ("direct", signal.SIGTERM, False, "a termination request (SIGTERM)"),  # kill PID
    ("hls", signal.SIGHUP, False, "the terminal closing (SIGHUP)"),
], ids=["ctrl-c-direct", "ctrl-c-hls", "sigterm-direct", "sighup-hls"])
def test_an_interrupt_stops_the_recording_and_keeps_the_file(cli, station, kind, number, to_the_job, stopped_by):
    process, take = start_recording(cli, kind, station, "-v")
    (os.killpg if to_the_job else os.kill)(process.pid, number)
    stdout, stderr = process.communicate(timeout=90)
    assert process.returncode == 128 + number, stderr
    assert "stopping the recording " in stdout
    assert_station_audio(take.read_bytes())
    assert stdout.endswith(f", then stopped by {stopped_by}: {kept(take)}\n")
    assert cli.document()["state"] != "started"
    if kind == "direct":
        assert take.read_bytes() == stream_bytes(0, take.stat().st_size)
        assert "\nlabel: Stopped\n" in stdout and cli.document() == STOPPED
    else:
        assert STOP_LINE in stdout


def test_closing_the_terminal_stops_the_recording_and_keeps_the_file(cli, station):
    terminal, other_end = pty.openpty()
    # The recorder leads a session whose controlling terminal is the pty, as a shell in a terminal runs it.
    process = subprocess.Popen(["setsid", "--ctty", *cli.command(station.url, "-o", "take.wav", "-t", "0")],
                               cwd=cli.directory, env=cli.env, stdin=other_end, stdout=other_end, stderr=other_end)
    os.close(other_end)
    cli.processes.append(process)
    reading = threading.Event()
    reading.set()

    def read_the_terminal():
        while reading.is_set():
            if select.select([terminal], [], [], 0.05)[0]:
                os.read(terminal, 65536)

    reader = threading.Thread(target=read_the_terminal, daemon=True)
    reader.start()
    take = cli.directory / "take.wav"
    wait_for(lambda: cli.state_file.exists() and cli.document()["state"] == "started" and file_size(take) > len(HEADER),
             "the recording to be under way")
    reading.clear()
    reader.join()
    os.close(terminal)  # the terminal goes: its session is sent SIGHUP, and what is written to it fails
    assert process.wait(timeout=90) == 128 + signal.SIGHUP
    assert take.stat().st_size > len(HEADER) and take.read_bytes() == stream_bytes(0, take.stat().st_size)
    assert cli.document() == STOPPED


@pytest.mark.parametrize("delay", [0.1, 0.2, 0.3, 0.4, 0.5])
def test_ctrl_c_in_the_first_half_second_ends_in_one_line(cli, delay):
    process = cli.start("-o", "take.wav", "-t", "1")
    time.sleep(delay)
    os.killpg(process.pid, signal.SIGINT)
    stdout, stderr = process.communicate(timeout=90)
    assert "Traceback" not in stderr, stderr
    # One line that says what was interrupted, or, once the recording was under way, its summary.
    errors = error_lines(stderr)
    # 130 for an interruption, 1 for a recording that had started but got nothing (an error).
    assert process.returncode == (1 if errors and "before the station sent anything" in errors[0] else 130), stderr
    assert ((errors == [] and ", then stopped by Ctrl-C: take.wav (" in stdout)
            or (len(errors) == 1 and stderr.endswith(errors[0] + "\n") and stdout == "")), stderr


@pytest.mark.parametrize("command, interrupted", [
    ("state", "while reading the state document"),
    ("stop", "while stopping the recording: 'tunecast.py state' tells whether it stopped"),
])
def test_an_interrupt_of_state_or_stop_says_what_it_interrupted(cli, command, interrupted):
    # A state document that is slow to read: the plugin's package makes json.load, which the module
    # reads the document with, tell that it has begun and then wait.
    began = cli.directory / "reading"
    with open(cli.package / "__init__.py", "a") as init:
        init.write(f"\nimport json, time\n_load = json.load\n"
                   f"json.load = lambda *args, **kwargs: (open({str(began)!r}, 'w').close(), time.sleep(600),"
                   f" _load(*args, **kwargs))[2]\n")
    cli.write_document(STOPPED)
    process = cli.start(command)
    wait_for(lambda: began.exists() or process.poll() is not None, f"{command} to read the state document")
    os.killpg(process.pid, signal.SIGINT)
    stdout, stderr = process.communicate(timeout=90)
    assert process.returncode == 130, stderr
    assert (stdout, stderr) == ("", f"error: interrupted by Ctrl-C {interrupted}\n")


def answer_head_at_once(answer):
    """`answer` to a GET; a HEAD gets an answer at once, whose type does not tell a stream."""

    def route(handler):
        if handler.command == "HEAD":
            body(b"", content_type="application/octet-stream")(handler)
        else:
            answer(handler)

    return route


@pytest.mark.parametrize("waiting_for, args, message", [
    ("HEAD", [], "while asking the station whether it is HLS: nothing was recorded"),
    ("GET", [], "while reading the start of the station's answer: nothing was recorded"),
    ("GET", ["--direct"], "before the station sent anything: nothing was recorded"),
], ids=["hls-probe", "look-at-the-answer", "connecting"])
def test_ctrl_c_while_the_station_keeps_us_waiting_ends_at_once(cli, http_server, waiting_for, args, message):
    release = threading.Event()
    answer = held(live(bytes_per_second=None), release)
    url = http_server.route("/slow.mp3", answer if waiting_for == "HEAD" else answer_head_at_once(answer))
    # The program ends with a thread still waiting on the station.
    process = cli.start(url, "-o", "take.mp3", *args, env=ABANDONED_THREADS_LEAK)
    try:
        wait_for(lambda: [method for method, *_ in http_server.requests][-1:] == [waiting_for],
                 f"the {waiting_for} request to arrive")
        signalled = time.monotonic()
        os.killpg(process.pid, signal.SIGINT)
        stdout, stderr = process.communicate(timeout=90)
        took = time.monotonic() - signalled
    finally:
        release.set()
    # Interrupted before the recording started, or a recording that got nothing (an error).
    assert process.returncode == (1 if "--direct" in args else 130), stderr
    assert error_lines(stderr) == [f"error: interrupted by Ctrl-C {message}"] and stdout == ""
    assert stderr.endswith(error_lines(stderr)[0] + "\n")
    # Not after the station's time-out (5 s for the probe, 10 s for an answer): the station still waits.
    assert took < 4.5, f"{took:.1f} s"
    assert not (cli.directory / "take.mp3").exists()
    assert not cli.state_file.exists() or cli.document() == STOPPED


@pytest.mark.parametrize("kind", ["direct", "hls"])
def test_stop_from_a_second_process_ends_the_recording(cli, station, kind):
    process, take = start_recording(cli, kind, station, "-v")
    recording_id = cli.document()["download_id"]
    stop = cli.run("stop")
    stdout, stderr = process.communicate(timeout=90)
    assert stop.returncode == 0 and f"stopped the recording {recording_id}" in stop.stdout
    assert_station_audio(take.read_bytes())
    if kind == "direct":
        assert process.returncode == 0, stderr
        assert "\nlabel: Stopped\n" in stdout and cli.document() == STOPPED
        assert stdout.endswith(f", then stopped ('tunecast.py stop', or another recording): {kept(take)}\n")
    else:
        # The downloader's exit after the module ended it decides between success and error.
        assert STOP_LINE in stdout
        final = cli.document()
        assert final["state"] in ("stopped", "error")
        assert process.returncode == (0 if final["state"] == "stopped" else 1), stderr


def test_a_second_recording_is_refused_while_the_first_recorder_lives(cli, station):
    process, _ = start_recording(cli, "direct", station)
    first = cli.document()
    second = cli.run(station.url, "-o", "second.wav", "-t", "1")
    assert_one_line_error(second, 1, f"error: a recording is in progress ({station.url}, id {first['download_id']}, "
                          f"recorder pid {process.pid}): 'tunecast.py stop' ends it")
    assert not (cli.directory / "second.wav").exists()
    assert cli.document() == first and process.poll() is None


@pytest.mark.parametrize("kind, then", [
    ("direct", "stop"),
    ("direct", "record"),
    ("hls", "record"),
])
def test_a_recorder_killed_outright_leaves_nothing_stuck(cli, station, kind, then):
    process, _ = start_recording(cli, kind, station)
    left = cli.document()
    downloaders = [pid for pid, _ in child_processes(process.pid)]
    assert len(downloaders) == (kind == "hls")
    os.kill(process.pid, signal.SIGKILL)  # as the power failing would, without a word
    process.communicate(timeout=90)
    assert cli.document() == left and left["state"] == "started"
    gone_line = (f"the recorder of the recording {left['download_id']} ({left['url']}) is gone (killed, or the power "
                 "failed); its state document now says stopped")
    if then == "stop":
        assert_one_line_error(cli.run("stop"), 1, f"error: nothing to stop: {gone_line}")
        assert cli.document() == STOPPED
    else:
        again = cli.run(station.url, "-o", "again.wav", "-t", "1")
        assert again.returncode == 0, again.stderr
        assert again.stdout.startswith(gone_line + "\nrecorded ")
        assert_station_audio((cli.directory / "again.wav").read_bytes())
        assert cli.document() == STOPPED
    # A downloader whose recorder died ends by itself.
    for pid in downloaders:
        wait_for(functools.partial(process_gone, pid), "the downloader to end")


# Set-up.

@pytest.fixture(scope="session")
def other_python():
    """A Python interpreter on this machine that is not 3.13; skips the test where there is none."""
    for name in ("python3", "python3.12", "python3.11", "python3.10", "python3.9"):
        for directory in ("/usr/bin", "/usr/local/bin"):
            path = os.path.join(directory, name)
            if os.access(path, os.X_OK):
                version = subprocess.run([path, "-c", "import sys; print(sys.version_info[:2])"],
                                         capture_output=True, text=True, env=foreign_environment()).stdout
                if version.strip() != "(3, 13)":
                    return path
    pytest.skip("needs a Python other than 3.13 on this machine")


def test_setup_without_python_3_13_says_so_once_and_what_to_install(other_python, tmp_path):
    tree = tmp_path / "tree"
    (tree / "scripts").mkdir(parents=True)
    for name in ("record", "requirements.txt", "scripts/bootstrap.sh"):
        shutil.copy(ROOT / name, tree / name)
    # A PATH with only what the script itself runs, and a Python that is not 3.13 under both names.
    bin_directory = tmp_path / "bin"
    bin_directory.mkdir()
    os.symlink(shutil.which("dirname"), bin_directory / "dirname")
    os.symlink(other_python, bin_directory / "python3")
    env = {"PATH": str(bin_directory), "HOME": str(tmp_path / "home"), "VIDARIREV_PYTHON": other_python}
    result = subprocess.run(["/bin/bash", str(tree / "record")], env=env, capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == ("Python 3.13 was not found: install it (apt-get install python3.13, or pyenv install "
                             "3.13) or set VIDARIREV_PYTHON to one.\n")
    assert not (tree / ".venv").exists()
