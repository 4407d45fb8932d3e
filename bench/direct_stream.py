"""Direct-stream recording on loopback: throughput next to curl, CPU cost, state reads, stop latency;
and the same stream recorded by the terminal front end, ./record, whose CPU per MB counts what it
adds to the module's (its stand-in for the HTTP package, the pipe and its copy into the file).

Every client reads the same unthrottled local stream, served by a separate process so that the
server does not share the recorder's interpreter lock. Prints figures; asserts nothing. The front
end measured is this checkout's, or the tools/tunecast.py that FRONT_END names (another checkout's,
to compare with).

    .venv/bin/python bench/direct_stream.py [seconds] [FRONT_END]
"""
import os
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from support.paths import SEARCH_PATH

sys.path[:0] = SEARCH_PATH

CURL = "/usr/bin/curl"
MB = 1e6


def serve():
    """The stream server: an endless body as fast as the client reads it; prints its URL."""
    from support.servers import LocalServer, live

    server = LocalServer()
    print(server.route("/stream", live(bytes(range(256)), bytes_per_second=None, piece_size=1 << 20)), flush=True)
    sys.stdin.read()  # until the benchmark closes the pipe
    server.close()


def curl_rate(url, seconds, directory):
    target = Path(directory) / "curl.bin"
    start = time.perf_counter()
    subprocess.run([CURL, "-s", "-o", str(target), "--max-time", str(seconds), url], check=False)
    elapsed = time.perf_counter() - start
    return target.stat().st_size / elapsed


def record(url, seconds, directory, vidarirev):
    class CountingScreen(vidarirev.QRBTunecastRecord):
        reads = 0

        def load_state(self):
            self.reads += 1
            return super().load_state()

    vidarirev.RECORDING_STATE_FILE = str(Path(directory) / "state.json")
    target = Path(directory) / "recorder.bin"
    screen = CountingScreen("session")
    before = set(threading.enumerate())
    cpu_start, start = time.process_time(), time.perf_counter()
    download_id = screen.record(url, str(target))
    (worker,) = set(threading.enumerate()) - before
    time.sleep(seconds)
    recorded, elapsed = target.stat().st_size, time.perf_counter() - start
    reads = screen.reads - 1  # the first read is record's own is_downloading
    stop_start = time.perf_counter()
    screen.stop(download_id)
    worker.join(30)
    stop_latency = time.perf_counter() - stop_start
    cpu = time.process_time() - cpu_start
    return {
        "rate": recorded / elapsed,
        "cpu_per_100mb": cpu / (target.stat().st_size / 100e6),
        "reads_per_second": reads / elapsed,
        "stop_latency": stop_latency,
        "alive": worker.is_alive(),
    }


def front_end(url, seconds, directory, tunecast):
    """./record of the stream for `seconds`, as a child process: its rate and its CPU per 100 MB."""
    target = Path(directory) / "front-end.bin"
    environment = dict(os.environ, TUNECASTQRB_STATE_FILE=str(Path(directory) / "front-end-state.json"))
    start = time.perf_counter()
    child = subprocess.Popen([sys.executable, str(tunecast), url, "--direct", "-o", str(target), "-t", f"{seconds:g}"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             env=environment)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - start
    recorded = target.stat().st_size
    return {"rate": recorded / elapsed, "cpu_per_100mb": (usage.ru_utime + usage.ru_stime) / (recorded / 100e6),
            "status": os.waitstatus_to_exitcode(status)}


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 4.0
    tunecast = Path(sys.argv[2]) if len(sys.argv) > 2 else Path(__file__).resolve().parents[1] / "tools" / "tunecast.py"
    import TunecastQRB.vidarirev as vidarirev

    server = subprocess.Popen([sys.executable, __file__, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    try:
        url = server.stdout.readline().strip()
        with tempfile.TemporaryDirectory() as directory:
            curl = curl_rate(url, seconds, directory)
            os.remove(Path(directory) / "curl.bin")
            devnull = open(os.devnull, "w")
            stdout, sys.stdout = sys.stdout, devnull  # the recorder's log lines
            try:
                result = record(url, seconds, directory, vidarirev)
            finally:
                sys.stdout = stdout
            recorded_by_front_end = front_end(url, seconds, directory, tunecast)
    finally:
        server.stdin.close()
        server.wait(10)
    print(f"stream: unthrottled local HTTP stream, {seconds:g} s per client")
    print(f"curl            {curl / MB:10.1f} MB/s")
    print(f"recorder        {result['rate'] / MB:10.1f} MB/s   ({result['rate'] / curl:.1%} of curl)")
    print(f"                {8192 / 0.1 / MB:10.3f} MB/s at most with a 0.1 s pause after each 8192-byte chunk")
    print(f"CPU             {result['cpu_per_100mb']:10.3f} s per 100 MB recorded")
    print(f"state reads     {result['reads_per_second']:10.1f} per second")
    print(f"stop latency    {result['stop_latency'] * 1000:10.1f} ms (stop() to the worker's end)"
          + ("  WORKER STILL RUNNING" if result["alive"] else ""))
    print(f"./record        {recorded_by_front_end['rate'] / MB:10.1f} MB/s   (its start and end included; "
          f"exit status {recorded_by_front_end['status']})")
    print(f"./record CPU    {recorded_by_front_end['cpu_per_100mb']:10.3f} s per 100 MB recorded ({tunecast})")


if __name__ == "__main__":
    serve() if sys.argv[1:] == ["--serve"] else main()
