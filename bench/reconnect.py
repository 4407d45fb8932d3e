"""Recording through a station's faults: an hour of a 320 kbit/s station, sent faster than real
time, recorded by ./record through the project's fault proxy, which closes, resets and stalls the
connection at set offsets. Prints the bytes the proxy sent against those the file kept and which
runs of the stream the file holds, the gaps injected against those the recorder reported, the
recorder's RSS after the first minute and at the end, and the wall time. Asserts nothing.

    .venv/bin/python bench/reconnect.py [--speed TIMES] [--minutes 60] [--faults 12] [--timeout 10]

The recorder's clocks run in real time while the stream goes by faster: a stall costs the
station's time-out (--timeout, the plugin's setting), and a connection is made again at once only
after one that recorded for CALM_SECONDS, else after a wait that doubles each time (1, 2, 4 … s).
So the stream goes, by default, as fast as lets every connection between two faults record that
long (about 7 times real time for 12 faults: 8 minutes for the hour); a higher --speed shows the waits
growing, and the stream that goes by meanwhile lost.
"""
import argparse
import collections
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from support.paths import SEARCH_PATH

sys.path[:0] = SEARCH_PATH
from frontend.recordings import CALM_SECONDS  # noqa: E402 - found through SEARCH_PATH
from support.fault_proxy import close, reset, stall  # noqa: E402
from support.through_faults import STATION_RATE, RecordingThroughFaults, held_of  # noqa: E402

MB = 1e6
KINDS = ("close", "reset", "stall")
RECONNECT_SECONDS = 2  # what connecting again takes, at most, in the faults' plan
CALM_MARGIN = 1.15  # each connection's planned time, over CALM_SECONDS


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--speed", type=float, help="times real time (default: see above)")
    parser.add_argument("--minutes", type=float, default=60, help="of the station's stream (default 60)")
    parser.add_argument("--faults", type=int, default=12, help="closes, resets and stalls in turn (default 12)")
    parser.add_argument("--timeout", type=int, default=10, help="the station's time-out, s (default 10)")
    parser.add_argument("--retry-window", type=int, default=120, help="given to ./record (default 120)")
    return parser.parse_args()


def stall_seconds(faults, timeout):
    """What the stalls cost in all, in real time: each is given up at the time-out."""
    return faults // len(KINDS) * (timeout + RECONNECT_SECONDS)


def calm_speed(minutes, faults, timeout):
    """The speed at which each connection between two faults records CALM_SECONDS and a little more."""
    return minutes * 60 / ((faults + 1) * CALM_SECONDS * CALM_MARGIN + stall_seconds(faults, timeout))


def planned_faults(count, length, rate, timeout):
    """`count` faults, the kinds in turn, spread evenly over the bytes the proxy should send: the
    stream less what the stalls cost. Each stall lasts longer than the time-out, so that the
    recorder gives up on it."""
    sent = length - stall_seconds(count, timeout) * rate
    makers = {"close": close, "reset": reset, "stall": lambda offset: stall(offset, timeout + 5)}
    return [makers[KINDS[number % len(KINDS)]](int(sent * (number + 1) / (count + 1))) for number in range(count)]


def stream_time(position):
    seconds = position / STATION_RATE
    return f"{int(seconds // 3600)}:{int(seconds // 60 % 60):02}:{seconds % 60:04.1f}"


def mib(size):
    return f"{size / 2**20:.1f} MiB"


def main():
    args = arguments()
    speed = args.speed or calm_speed(args.minutes, args.faults, args.timeout)
    rate, length = STATION_RATE * speed, int(STATION_RATE * args.minutes * 60)
    faults = planned_faults(args.faults, length, rate, args.timeout)
    rss = {}
    with tempfile.TemporaryDirectory() as directory, RecordingThroughFaults(
        Path(directory), faults=faults, bytes_per_second=rate, length=length, timeout=args.timeout,
        retry_window=args.retry_window,
    ) as recording:
        start = time.monotonic()
        recording.start()
        first_minute = threading.Timer(60, lambda: rss.setdefault("first minute", recording.rss()))
        first_minute.start()
        recording.wait_for_the_end_of_the_broadcast()
        first_minute.cancel()
        rss["end"] = recording.rss()
        outcome = recording.stop()
        wall = time.monotonic() - start
        proxy, carried = recording.proxy, recording.carried()
        kept_size = recording.path.stat().st_size if recording.path.exists() else 0
        try:
            held = held_of(carried, recording.path)
        except ValueError as error:
            held = error
    injected = [fault.kind for fault in proxy.injected]
    reported = [gap.kind or gap.reason for gap in outcome.gaps]
    stream_sent = sum(run.end - run.start for run in carried)

    print(f"station      {args.minutes:g} min of a 320 kbit/s stream ({length / MB:.1f} MB) at {speed:.3g} times "
          f"real time, time-out {args.timeout} s, {len(faults)} faults")
    print(f"wall time    {wall:.1f} s, recorder start to end (exit status {outcome.status})")
    print(f"bytes        {proxy.sent:,} sent by the proxy over {len(proxy.connections)} connections, "
          f"{stream_sent:,} of them the stream's")
    print(f"             {kept_size:,} kept in the file: {kept_size / max(stream_sent, 1):.4%} of the stream's bytes "
          f"sent, {stream_sent - kept_size:,} lost")
    if isinstance(held, ValueError):
        print(f"runs         the file is not the runs the proxy sent: {held}")
    else:
        print(f"runs         the file holds {sum(1 for size in held if size)} of the {len(carried)} runs of the stream "
              "that the proxy sent, one per connection (in stream time):")
        for run, size in zip(carried, held, strict=True):
            lost = run.end - run.start - size
            print(f"             {stream_time(run.start)} - {stream_time(run.start + size)}  {size:>12,} bytes"
                  + (f", {lost:,} lost" if lost else "") + f"  (connection ended: {run.ended})")
    print(f"gaps         injected {len(injected)} ({tally(injected)}), reported {len(reported)} ({tally(reported)}); "
          + ("the same, in order" if injected == reported else "NOT THE SAME"))
    for fault, gap in zip(proxy.injected, outcome.gaps, strict=False):
        print(f"             {fault.kind:<5} at byte {fault.offset:>11,}  ->  gap {gap.number}: at {gap.at}, "
              f"for {gap.duration}: {gap.reason}")
    for when, sizes in rss.items():
        print(f"RSS          {when:<12} " + (f"{mib(sizes[0])} (peak so far {mib(sizes[1])})" if sizes else
                                             "none: the recorder had ended"))
    if outcome.status != 0:
        print("recorder's standard error, last lines:", *outcome.stderr.splitlines()[-5:], sep="\n  ")


def tally(kinds):
    return ", ".join(f"{count} {kind}" for kind, count in collections.Counter(kinds).items()) or "none"


if __name__ == "__main__":
    main()
