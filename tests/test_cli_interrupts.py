"""The command-line front end (see support.cli): the time limit, whatever the station does,
and interrupts, stops and recorders that die."""
import functools
import json
import os
import pty
import select
import signal
import subprocess
import threading
import time

import pytest

from demo_station import HEADER, stream_bytes
from support.cli import (
    assert_one_line_error,
    assert_station_audio,
    error_lines,
    kept,
    only_natively,
    start_recording,
)
from support.documents import STOPPED
from support.logs import STOP_LINE
from support.processes import LEAK_CHECK_OFF, catches, child_processes, process_gone
from support.servers import body, dripping, held, live, numbered_bytes, stalled
from support.waiting import file_size, wait_for
from support.workers import CHUNK

pytestmark = only_natively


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
        # The program ends with the module's worker still waiting on the station.
        result = cli.run(url, "-o", "take.mp3", "-t", "2", *args, timeout=90, env=LEAK_CHECK_OFF)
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


@pytest.mark.parametrize("delay", [0, 0.1, 0.2, 0.3, 0.4, 0.5])
def test_ctrl_c_in_the_first_half_second_ends_in_one_line(cli, delay):
    process = cli.start("-o", "take.wav", "-t", "1")
    # The interpreter's own start comes first, in which no program has a say; the half second counts
    # from the program's first step, which gives it handlers of its own (the interpreter's catch
    # SIGINT only).
    wait_for(lambda: catches(process.pid, signal.SIGHUP), "the program's first step")
    time.sleep(delay)
    os.killpg(process.pid, signal.SIGINT)
    stdout, stderr = process.communicate(timeout=90)
    assert "Traceback" not in stderr, stderr
    # One line that says what was interrupted, or, once the recording was under way, its summary.
    errors = error_lines(stderr)
    # 130 for an interruption, whether or not the recording had started and got something.
    assert process.returncode == 130, stderr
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
    process = cli.start(url, "-o", "take.mp3", *args, env=LEAK_CHECK_OFF)
    try:
        wait_for(lambda: [method for method, *_ in http_server.requests][-1:] == [waiting_for],
                 f"the {waiting_for} request to arrive")
        signalled = time.monotonic()
        os.killpg(process.pid, signal.SIGINT)
        stdout, stderr = process.communicate(timeout=90)
        took = time.monotonic() - signalled
    finally:
        release.set()
    # Interrupted before the recording started, or before it got anything: 130 either way, so that a
    # shell loop over stations stops.
    assert process.returncode == 130, stderr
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


def test_a_second_recording_is_refused_and_records_alongside_with_a_state_document_of_its_own(cli, station):
    cli.take_state_file_from_the_environment()
    process, take = start_recording(cli, "direct", station)
    first = cli.document()
    refused = cli.run(station.url, "-o", "second.wav", "-t", "1")
    assert_one_line_error(refused, 1, f"error: a recording is in progress ({station.url}, id {first['download_id']}, "
                          f"recorder pid {process.pid}): 'tunecast.py stop' ends it; to record another station at the "
                          "same time, give that recording a state document of its own: "
                          "TUNECASTQRB_STATE_FILE=$HOME/second-recording.json tunecast.py URL\n")
    assert not (cli.directory / "second.wav").exists()
    assert cli.document() == first and process.poll() is None

    own_document = cli.directory / "second-recording.json"
    second = cli.run(station.url, "-o", "second.wav", "-t", "1", env={"TUNECASTQRB_STATE_FILE": str(own_document)})
    assert second.returncode == 0, second.stderr
    assert_station_audio((cli.directory / "second.wav").read_bytes())
    assert json.loads(own_document.read_text()) == STOPPED
    # The first went on meanwhile, and still does.
    size = take.stat().st_size
    wait_for(lambda: take.stat().st_size > size, "the first recording to go on")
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
