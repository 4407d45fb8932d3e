"""Recording through a network that fails: a connection that the station closes, resets or lets fall
silent is made again, and the recording goes on in the same file; every byte that came is kept, a
slow station's too; each gap is told as it happens and in the summary; a stop ends the wait for
the next connection at once. With --no-retry the first break ends the recording."""
import os
import shlex
import signal
import threading
import time

import pytest

from support.cli import error_lines, only_natively
from support.documents import STOPPED
from support.hls import HLSDL
from support.servers import SocketServer, cut, live, numbered_bytes, one_after_another, stalled
from support.waiting import wait_for

pytestmark = only_natively

DOWNLOADER = shlex.join(HLSDL)
FIRST = 20_000  # bytes of the stream that the first connection carries
REASONS = {"close": "the station closed the connection", "reset": "the connection was reset",
           "silence": "no data for 1 s"}


@pytest.fixture
def release():
    event = threading.Event()
    yield event
    event.set()


@pytest.mark.parametrize("how", ["close", "reset", "silence"])
def test_a_lost_connection_is_made_again_into_the_same_file(cli, http_server, release, how):
    # The first connection carries the stream's first bytes, the next goes on from there, as a live
    # station goes on while its listener is away.
    url = http_server.route("/live.mp3", one_after_another(
        cut(numbered_bytes(0, FIRST), how, release), live(bytes_per_second=20_000, offset=FIRST)))
    cli.configure_request_timeout(1)
    result = cli.run(url, "-o", "take.mp3", "--direct", "-t", "4")
    assert result.returncode == 0, result.stderr
    kept = (cli.directory / "take.mp3").read_bytes()
    assert len(kept) > FIRST + 20_000 and kept == numbered_bytes(0, len(kept))  # every byte, in order, once
    summary, gap = result.stdout.splitlines()
    assert summary.startswith(f"recorded {url} for 4 s: take.mp3 (") and summary.endswith("); 1 gap")
    assert gap.startswith("gap 1: at 0:00:0") and gap.endswith(f": {REASONS[how]}")
    assert "lost the station at 0:00:0" in result.stderr and f": {REASONS[how]}; connecting again" in result.stderr
    assert "recording again at 0:00:0" in result.stderr
    assert [method for method, *_ in http_server.requests] == ["GET", "GET"]


@pytest.mark.parametrize("how, message", [
    ("close", "the station closed the connection in the middle of the stream"),
    ("reset", "the connection was reset"),
    ("silence", "no answer from 127.0.0.1:{port} within 1 s: the station may be down or busy, try again later"),
])
def test_without_retrying_the_first_break_ends_the_recording(cli, http_server, release, how, message):
    url = http_server.route("/live.mp3", one_after_another(
        cut(numbered_bytes(0, FIRST), how, release), live(bytes_per_second=None, offset=FIRST)))
    cli.configure_request_timeout(1)
    result = cli.run(url, "-o", "take.mp3", "--direct", "-t", "4", "--no-retry")
    assert result.returncode == 1, result.stderr
    assert error_lines(result.stderr) == [
        f"error: {message.format(port=http_server.port)}; take.mp3 (19.5 KiB) keeps what came before"]
    assert (cli.directory / "take.mp3").read_bytes() == numbered_bytes(0, FIRST)
    assert [method for method, *_ in http_server.requests] == ["GET"]


def unavailable(handler):
    handler.send_error(503)


def start_waiting_recording(cli, http_server, *args):
    """A recording whose station sent FIRST bytes, went away and answers 503 since: it waits to
    connect again, the state document saying so."""
    url = http_server.route("/live.mp3", one_after_another(cut(numbered_bytes(0, FIRST), "close"), unavailable))
    process = cli.start(url, "-o", "take.mp3", "--direct", *args)
    wait_for(lambda: (cli.directory / "take.mp3").exists() and cli.state_file.exists()
             and cli.document()["state"] == "initializing" and len(http_server.requests) >= 3,
             "the recording to wait for the station")
    return process


@pytest.mark.parametrize("how, status, stopped_by", [
    ("stop", 0, "('tunecast.py stop', or another recording)"),
    ("ctrl-c", 130, "by Ctrl-C"),
    ("sigterm", 128 + signal.SIGTERM, "by a termination request (SIGTERM)"),
    ("sighup", 128 + signal.SIGHUP, "by the terminal closing (SIGHUP)"),
])
def test_a_stop_ends_the_wait_for_the_station_at_once(cli, http_server, how, status, stopped_by):
    process = start_waiting_recording(cli, http_server, "-t", "600")
    if how == "stop":
        assert cli.run("stop").returncode == 0
    else:
        signals = {"ctrl-c": signal.SIGINT, "sigterm": signal.SIGTERM, "sighup": signal.SIGHUP}
        (os.killpg if how == "ctrl-c" else os.kill)(process.pid, signals[how])
    stopped = time.monotonic()  # once the stop is made: the stop command's own start is not the recorder's
    stdout, stderr = process.communicate(timeout=60)
    took = time.monotonic() - stopped
    assert process.returncode == status, stderr
    assert took < 2, f"{took:.1f} s"  # not the next try's delay, which has grown past that
    summary, gap = stdout.splitlines()
    assert f", then stopped {stopped_by}: take.mp3 (19.5 KiB" in summary and summary.endswith("; 1 gap")
    assert gap.startswith("gap 1: at 0:00:00, for ")
    assert gap.endswith(", until the end: the station closed the connection")
    assert (cli.directory / "take.mp3").read_bytes() == numbered_bytes(0, FIRST)
    assert cli.document() == STOPPED
    assert not list(cli.directory.glob(".tunecast-*"))


def test_without_a_time_limit_the_station_is_tried_again_for_the_retry_window(cli, http_server):
    url = http_server.route("/live.mp3", one_after_another(cut(numbered_bytes(0, FIRST), "close"), unavailable))
    started = time.monotonic()
    process = cli.start(url, "-o", "take.mp3", "--direct", "--retry-window", "3")
    stdout, stderr = process.communicate(timeout=60)
    took = time.monotonic() - started
    assert process.returncode == 1, stderr
    assert error_lines(stderr) == [
        "error: the station did not come back within 3 s of its last data (the last try: the server answered 503 "
        "Service Unavailable); take.mp3 (19.5 KiB) keeps what came before"]
    assert 3 <= took < 10, f"{took:.1f} s"
    assert stdout.startswith("gap 1: at 0:00:00, for ")
    assert (cli.directory / "take.mp3").read_bytes() == numbered_bytes(0, FIRST)
    assert cli.document()["state"] == "error" and "did not come back" in cli.document()["error_message"]
    # At once, then backing off: 0, 1 and 3 s after the drop (the end of the window, not 1 + 2 s).
    assert [method for method, *_ in http_server.requests] == ["GET"] * 4


@pytest.mark.parametrize("args", [[], ["--no-retry"]], ids=["retrying", "not-retrying"])
def test_a_slow_station_is_kept_byte_for_byte(cli, http_server, args):
    # Talk radio at 8 kbit/s: the file grows as the bytes come, not by 8 KiB at a time.
    url = http_server.route("/talk.mp3", live(bytes_per_second=1000, piece_size=100))
    result = cli.run(url, "-o", "take.mp3", "--direct", "-t", "5", *args)
    assert result.returncode == 0, result.stderr
    kept = (cli.directory / "take.mp3").read_bytes()
    assert 4000 <= len(kept) <= 6000 and kept == numbered_bytes(0, len(kept))
    assert f"for 5 s: take.mp3 ({len(kept) / 1024:.1f} KiB)" in result.stdout  # its size, when it ended
    # The status lines show it growing, each second, in steps well below 8 KiB.
    sizes = [line.split("]", 1)[1].split("|")[0].strip() for line in result.stderr.splitlines() if "|" in line]
    assert len({size for size in sizes if size.endswith("bytes") and size != "0 bytes"}) >= 2, sizes


@pytest.mark.parametrize("how", ["stall", "reset"])
def test_every_byte_before_a_stall_or_a_reset_is_kept(cli, http_server, release, how):
    sent = numbered_bytes(0, 32_000 if how == "stall" else 16_000)
    answer = stalled(release, sent) if how == "stall" else cut(sent, "reset")
    url = http_server.route("/live.mp3", answer)
    cli.configure_request_timeout(30)  # the time limit ends the stall, not the station's time-out
    result = cli.run(url, "-o", "take.mp3", "--direct", "-t", "2", "--no-retry")
    assert (cli.directory / "take.mp3").read_bytes() == sent
    assert result.returncode == (0 if how == "stall" else 1), result.stderr


@pytest.mark.parametrize("how, status, stopped_by", [
    ("stop", 0, "('tunecast.py stop', or another recording)"),
    ("sigterm", 128 + signal.SIGTERM, "by a termination request (SIGTERM)"),
])
def test_a_stop_while_the_station_is_silent_ends_the_recording_without_a_gap(cli, http_server, release, how, status,
                                                                             stopped_by):
    url = http_server.route("/live.mp3", cut(numbered_bytes(0, FIRST), "silence", release))
    cli.configure_request_timeout(5)
    process = cli.start(url, "-o", "take.mp3", "--direct")
    wait_for(lambda: cli.state_file.exists() and cli.document()["state"] == "started"
             and (cli.directory / "take.mp3").exists() and (cli.directory / "take.mp3").stat().st_size == FIRST,
             "the station to fall silent")
    if how == "stop":
        assert cli.run("stop").returncode == 0
    else:
        process.send_signal(signal.SIGTERM)
    stopped = time.monotonic()
    stdout, stderr = process.communicate(timeout=60)
    assert time.monotonic() - stopped < 3  # not the station's time-out, and no new connection after it
    assert process.returncode == status, stderr
    assert stdout.startswith(f"recorded {url} for ") and f"then stopped {stopped_by}: take.mp3" in stdout
    assert "gap" not in stdout
    # The status lines (one a label, standard error being no terminal) end on the stop, not on the
    # module's error for the connection that the stop ended.
    labels = [line.split("]")[0] + "]" for line in stderr.splitlines() if line.startswith("[")]
    assert labels[-1] == "[Stopped]" and "[Error]" not in labels, stderr
    assert [method for method, *_ in http_server.requests] == ["GET"]
    assert cli.document() == STOPPED


def test_an_hls_station_that_never_answers_ends_after_the_retry_window(cli):
    with SocketServer() as silent:  # accepts, and never says a word
        cli.configure_request_timeout(1)
        started = time.monotonic()
        result = cli.run(silent.url("/live.m3u8"), "--hls", "-o", "take.ts", "--downloader", DOWNLOADER,
                         "--retry-window", "4")
        took = time.monotonic() - started
    assert result.returncode == 1, result.stderr
    assert error_lines(result.stderr) == ["error: the station never answered, tried for 4 s (the last try: the "
                                          "station did not answer for 1 s)"]
    assert 4 <= took < 20, f"{took:.1f} s"
    assert not (cli.directory / "take.ts").exists()
