"""Figures of the HLS recording: what supervising a live recording costs this process in CPU, and how
long the child takes to end after stop().

The live HLS server runs in a process of its own and the downloader (tools/hlsdl.py) is a child, so
the CPU time of this process (getrusage RUSAGE_SELF) is the supervision's alone.

    .venv/bin/python bench/hls.py [--seconds 10] [--stops 5]
"""
import argparse
import os
import random
import resource
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from support.paths import SEARCH_PATH, TOOLS
from support.waiting import wait_for

sys.path[:0] = SEARCH_PATH


POLL = 0.001  # seconds between two looks at what a recording is doing: the figures' resolution


def serve():
    """The live stream, in this process until standard input closes: prints its playlist URL."""
    from support.servers import LiveHls, LocalServer

    server = LocalServer()
    live = LiveHls(server, "/radio", seconds=1.0, window=3, size=32 * 1024)  # 256 kbit/s
    print(live.url, flush=True)
    sys.stdin.read()
    server.close()


def cpu_seconds(who):
    usage = resource.getrusage(who)
    return usage.ru_utime + usage.ru_stime


def child_has_ended(pid):
    """True once the child has ended, without reaping it; a child that the recording has reaped
    already has ended too."""
    try:
        return os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None
    except ChildProcessError:
        return True


def stopped_recording(vidarirev, screen, url, destination, download_id):
    """A recording ended by stop() at a random moment: the seconds from stop() until the child has
    ended, until the recording has reaped it, and until download_hls_stream has returned."""
    recording = threading.Thread(target=screen.download_hls_stream, args=(url, str(destination), download_id, 0))
    recording.start()
    wait_for(lambda: destination.exists() and destination.stat().st_size > 0, "the first segment", interval=POLL)
    # The supervision's passes keep step with the child's output; stop at any moment of one.
    time.sleep(random.uniform(0.5, 1.5))
    process = vidarirev.subprocess.started[-1]
    stop_time = time.monotonic()
    screen.stop(download_id)
    wait_for(lambda: child_has_ended(process.pid), "the child to end", interval=POLL)
    ended = time.monotonic() - stop_time
    wait_for(lambda: process.returncode is not None, "the recording to reap the child", interval=POLL)
    reaped = time.monotonic() - stop_time
    recording.join()
    return ended, reaped, time.monotonic() - stop_time


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=int, default=10, help="length of the supervised recording")
    parser.add_argument("--stops", type=int, default=10, help="recordings ended by stop()")
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.serve:
        return serve()

    import TunecastQRB.vidarirev as vidarirev
    from hlsdl_redirect import redirect

    work = Path(tempfile.mkdtemp(prefix="hls-bench-"))
    vidarirev.RECORDING_STATE_FILE = str(work / "state.json")
    vidarirev.print = lambda *args: None  # the recorder's log lines would mix with the figures
    redirect(vidarirev, [sys.executable, str(TOOLS / "hlsdl.py")])
    server = subprocess.Popen([sys.executable, __file__, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    url = server.stdout.readline().strip()
    screen = vidarirev.QRBTunecastRecord("bench")
    try:
        own_before, children_before = cpu_seconds(resource.RUSAGE_SELF), cpu_seconds(resource.RUSAGE_CHILDREN)
        start = time.monotonic()
        screen.download_hls_stream(url, str(work / "timed.ts"), "timed", options.seconds)
        wall = time.monotonic() - start
        own = cpu_seconds(resource.RUSAGE_SELF) - own_before
        downloader = cpu_seconds(resource.RUSAGE_CHILDREN) - children_before
        print(f"supervised recording: {wall:.2f} s wall, {(work / 'timed.ts').stat().st_size} bytes recorded")
        print(f"  supervision CPU (this process): {own * 1000:.1f} ms = {own / wall * 100:.2f} % of one core")
        print(f"  downloader CPU (the child, for comparison): {downloader * 1000:.1f} ms")

        stops = [stopped_recording(vidarirev, screen, url, work / f"stop-{number}.ts", f"stop-{number}")
                 for number in range(options.stops)]
        ended, reaped, returned = zip(*stops, strict=True)
        for label, figures in (("child ended", ended), ("child reaped by the recording", reaped),
                               ("download_hls_stream returned", returned)):
            print(f"stop() -> {label}: median {statistics.median(figures) * 1000:.1f} ms, "
                  f"max {max(figures) * 1000:.1f} ms over {len(figures)} stops")
    finally:
        server.stdin.close()
        server.wait()


if __name__ == "__main__":
    sys.exit(main())
