"""The command-line front end, run as a user runs it: a child process per command, with its own copy
of the plugin package (and so its own state file), against the demo station and the test servers."""
import json
import os
import shlex
import signal
import subprocess
import sys
import time
import wave

import pytest

from conftest import ROOT, make_plugin, python_command, slow_downloader_start, wait_for
from servers import body

sys.path.insert(0, str(ROOT / "tools"))
from demo_station import HEADER, SEGMENT_BYTES, DemoStation, pcm_bytes, stream_bytes  # noqa: E402

TUNECAST = ROOT / "tools" / "tunecast.py"
DOWNLOADER = shlex.join([*python_command(), str(ROOT / "tools" / "hlsdl.py")])
STOPPED = {"state": "stopped", "download_id": None, "url": None, "filename": None, "error_message": None}
RECORDING_ID = "5d0c6a8e-4f4b-4d8a-9a53-1e1f3b7c2a10"
STARTED = {"state": "started", "download_id": RECORDING_ID, "url": "http://127.0.0.1:9/live",
           "filename": "Radio", "error_message": None}


def recording_bodies_built():
    """Every recording starts by asking is_hls_stream; the build may not have the recording yet."""
    import TunecastQRB.vidarirev as module

    try:
        module.is_hls_stream("http://127.0.0.1:9/")
    except NotImplementedError:
        return False
    return True


needs_recording = pytest.mark.skipif(not recording_bodies_built(), reason="the module cannot record in this build yet")


class Cli:
    def __init__(self, directory):
        self.directory = directory
        self.state_file = make_plugin(directory / "plugin") / "state.json"
        self.env = dict(os.environ, VIDARIREV_PLUGIN_ROOT=str(directory / "plugin"), PYTHONUNBUFFERED="1")
        self.env.pop("TUNECAST_PROG", None)
        self.processes = []

    def command(self, *args):
        return [*python_command(), str(TUNECAST), *map(str, args)]

    def run(self, *args, timeout=180):
        return subprocess.run(
            self.command(*args), cwd=self.directory, env=self.env, capture_output=True, text=True, timeout=timeout
        )

    def start(self, *args):
        """A recording in the background, in a process group of its own as a terminal's job is."""
        process = subprocess.Popen(
            self.command(*args), cwd=self.directory, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, start_new_session=True,
        )
        self.processes.append(process)
        return process

    def document(self):
        return json.loads(self.state_file.read_text())

    def write_document(self, document):
        self.state_file.write_text(json.dumps(document))

    def close(self):
        for process in self.processes:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
            process.communicate()


@pytest.fixture
def cli(tmp_path):
    runner = Cli(tmp_path)
    yield runner
    runner.close()


@pytest.fixture
def station():
    with DemoStation() as running:
        yield running


def wait_for(condition, what, timeout=90):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.1)


def assert_one_line_error(result, status, *texts):
    assert result.returncode == status, result.stderr
    assert result.stderr.count("\n") == 1 and "Traceback" not in result.stderr, result.stderr
    for text in texts:
        assert text in result.stderr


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
    (["--hls", "http://127.0.0.1:9/live"], "--hls records the demo station: give no URL with it"),
    (["--downloader", "no-such-downloader"], "downloader not found: no-such-downloader"),
    (["record", "http://127.0.0.1:9/a", "http://127.0.0.1:9/b"], "unrecognized arguments"),
    (["stop", "a", "b"], "unrecognized arguments"),
])
def test_bad_input_is_refused_in_one_line(cli, args, message):
    result = cli.run(*args)
    assert_one_line_error(result, 2, message, "(see --help)")
    assert result.stdout == ""
    assert not cli.state_file.exists()
    assert sorted(p.name for p in cli.directory.iterdir()) == ["plugin"]


@pytest.mark.parametrize("args, shows", [
    (["--help"], ["{record,state,stop}", "TUNECASTQRB_STATE_FILE"]),
    (["record", "--help"], ["[URL]", "--output PATH", "--time-limit SECONDS", "--station NAME",
                            "--downloader COMMAND", "--hls", "Exit status"]),
    (["state", "--help"], ["state document"]),
    (["stop", "--help"], ["[ID]"]),
])
def test_help(cli, args, shows):
    result = cli.run(*args)
    assert result.returncode == 0 and result.stdout.startswith("usage: tunecast.py ")
    for text in shows:
        assert text in result.stdout


# The state document and stop, from any process.

def test_state_prints_the_document_as_stored(cli):
    missing = cli.run("state")
    stored = json.dumps(STARTED, indent=1)
    cli.state_file.write_text(stored + "\n")
    present = cli.run("state")
    assert (missing.returncode, json.loads(missing.stdout)) == (0, STOPPED)
    assert (present.returncode, present.stdout) == (0, stored + "\n")


def test_an_unreadable_state_document_is_one_line(cli):
    cli.state_file.write_text("{not json")
    for command in ("state", "stop", "record"):
        assert_one_line_error(cli.run(command), 1, "error: JSONDecodeError: ")
    assert cli.state_file.read_text() == "{not json"


@pytest.mark.parametrize("document, args, status, output, document_after", [
    (STARTED, [], 0, f"stopped the recording {RECORDING_ID} (http://127.0.0.1:9/live)", STOPPED),
    (STARTED, [RECORDING_ID], 0, f"stopped the recording {RECORDING_ID}", STOPPED),
    (STARTED, ["another-id"], 1, "error: No active recording to stop or ID mismatch.", STARTED),
    (STOPPED, [], 1, "error: no active recording to stop", STOPPED),
    (None, [RECORDING_ID], 1, "error: No active recording to stop or ID mismatch.", None),
])
def test_stop_from_another_process(cli, document, args, status, output, document_after):
    if document is not None:
        cli.write_document(document)
    result = cli.run("stop", *args)
    assert result.returncode == status
    assert output in (result.stdout if status == 0 else result.stderr)
    assert (cli.document() if cli.state_file.exists() else None) == document_after


def test_record_is_refused_while_another_recording_runs(cli):
    cli.write_document(STARTED)
    result = cli.run("http://127.0.0.1:9/live", "-o", "take.mp3")
    assert_one_line_error(
        result, 1, f"a recording is in progress (http://127.0.0.1:9/live, id {RECORDING_ID})", "stop' ends it")
    assert cli.document() == STARTED
    assert not (cli.directory / "take.mp3").exists()


# Recordings, end to end.

@needs_recording
def test_timed_recording_of_a_direct_stream_is_what_the_station_sent(cli, station):
    result = cli.run(station.url, "-o", "take.wav", "-t", "2", "--station", "Demo FM")
    data = (cli.directory / "take.wav").read_bytes()
    assert result.returncode == 0, result.stderr
    assert len(data) > len(HEADER) + 22050  # at least half a second of the two
    assert data == stream_bytes(0, len(data))
    assert len(station.listeners) == 1
    wait_for(lambda: len(data) <= station.listeners[0]["sent"], "the station to count what it sent")
    assert f"\nlabel: Saved\nstate document ({cli.state_file}): {json.dumps(STOPPED)}\n" in result.stdout
    assert f"file: take.wav ({len(data)} bytes" in result.stdout
    assert "[Starting]" in result.stderr and "[ 00:00:01]" in result.stderr and "[Success]" in result.stderr
    assert cli.document() == STOPPED


@needs_recording
def test_with_no_url_it_records_the_demo_station(cli):
    result = cli.run("-o", "demo.wav", "-t", "2")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("demo station on the air: http://127.0.0.1:")
    data = (cli.directory / "demo.wav").read_bytes()
    assert data == stream_bytes(0, len(data)) and len(data) > len(HEADER)
    with wave.open(str(cli.directory / "demo.wav")) as audio:
        assert (audio.getnchannels(), audio.getsampwidth(), audio.getframerate()) == (1, 2, 22050)


@needs_recording
@slow_downloader_start
def test_hls_recording_through_the_given_downloader(cli):
    result = cli.run("--hls", "-o", "demo.wav", "-t", "3", "--downloader", DOWNLOADER)
    assert result.returncode == 0, result.stderr
    assert "(HLS) to demo.wav, 3 s" in result.stdout
    assert "\nlabel: Success\n" in result.stdout
    assert_station_audio((cli.directory / "demo.wav").read_bytes())
    assert cli.document() == STOPPED


@needs_recording
def test_a_finite_stream_is_recorded_whole(cli, http_server):
    # A URL that is really a file of declared length: the body ends complete, nothing is lost.
    data = bytes(range(256)) * 300
    url = http_server.route("/short.mp3", body(data, content_type="audio/mpeg"))
    result = cli.run(url)
    assert result.returncode == 0, result.stderr
    assert "\nlabel: Saved\n" in result.stdout
    recorded = list((cli.directory / "recordings").iterdir())
    assert [p.suffix for p in recorded] == [".mp3"] and recorded[0].name.startswith("127-0-0-1-")
    assert recorded[0].read_bytes() == data
    assert cli.document() == STOPPED
    assert recorded[0].read_bytes() == data[: recorded[0].stat().st_size]


@needs_recording
def test_a_failed_recording_exits_with_the_failure_text(cli, http_server):
    result = cli.run(http_server.url("/gone"), "-o", "take.mp3", "-t", "2")
    assert result.returncode == 1
    assert "error: Error while recording.\nServer response:\n\n{HTTPError(" in result.stderr
    assert "404" in result.stderr and "Traceback" not in result.stderr
    assert cli.document()["state"] == "error"
    assert "\nlabel: Error\n" in result.stdout


def start_recording(cli, kind, station):
    if kind == "direct":
        process = cli.start(station.url, "-o", "take.wav", "-t", "0")
    else:
        process = cli.start("--hls", "-o", "take.wav", "-t", "0", "--downloader", DOWNLOADER)
    take = cli.directory / "take.wav"

    def under_way():
        assert process.poll() is None, process.communicate()
        started = cli.state_file.exists() and cli.document()["state"] == "started"
        return started and take.exists() and take.stat().st_size > len(HEADER)

    wait_for(under_way, "the recording to be under way")
    return process, take


INTERRUPTION = "Preuzimanje prekinuto"  # the HLS recorder's line when it notices the stop


@needs_recording
@pytest.mark.parametrize("kind, number, to_the_job", [
    ("direct", signal.SIGINT, True),  # Ctrl-C: the terminal signals the whole job
    ("hls", signal.SIGINT, True),
    ("direct", signal.SIGTERM, False),  # kill PID
], ids=["ctrl-c-direct", "ctrl-c-hls", "sigterm-direct"])
def test_an_interrupt_stops_the_recording_and_keeps_the_file(cli, station, kind, number, to_the_job):
    process, take = start_recording(cli, kind, station)
    (os.killpg if to_the_job else os.kill)(process.pid, number)
    stdout, stderr = process.communicate(timeout=90)
    assert process.returncode == 128 + number, stderr
    assert "stopping the recording " in stdout
    assert_station_audio(take.read_bytes())
    assert f"file: take.wav ({take.stat().st_size} bytes" in stdout
    assert cli.document()["state"] != "started"
    if kind == "direct":
        assert take.read_bytes() == stream_bytes(0, take.stat().st_size)
        assert "\nlabel: Stopped\n" in stdout and cli.document() == STOPPED
    else:
        assert INTERRUPTION in stdout


@needs_recording
@pytest.mark.parametrize("kind", ["direct", "hls"])
def test_stop_from_a_second_process_ends_the_recording(cli, station, kind):
    process, take = start_recording(cli, kind, station)
    recording_id = cli.document()["download_id"]
    stop = cli.run("stop")
    stdout, stderr = process.communicate(timeout=90)
    assert stop.returncode == 0 and f"stopped the recording {recording_id}" in stop.stdout
    assert_station_audio(take.read_bytes())
    if kind == "direct":
        assert process.returncode == 0, stderr
        assert "\nlabel: Stopped\n" in stdout and cli.document() == STOPPED
    else:
        # The downloader's exit after the module ended it decides between success and error.
        assert INTERRUPTION in stdout
        final = cli.document()
        assert final["state"] in ("stopped", "error")
        assert process.returncode == (0 if final["state"] == "stopped" else 1), stderr
