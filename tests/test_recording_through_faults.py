"""The short version of bench/reconnect.py: a few seconds of a live station recorded by the front
end through a close, a reset and a stall that the fault proxy injects. The file must hold every
byte of the stream that the proxy sent, in the order sent, but for what a reset drops in flight;
and each fault must be reported as a gap of its kind."""

import pytest

from support.cli import only_natively
from support.fault_proxy import close, reset, stall
from support.servers import numbered_bytes
from support.through_faults import STATION_RATE, Carried, RecordingThroughFaults, held_in, held_of

pytestmark = only_natively

# What a reset may drop in flight: the proxy lets all it sent reach the recorder's TCP before it
# resets (within its drain_seconds), and Linux lets the recorder read all that reached it before it
# reports the reset, so only what the proxy could not deliver is lost: its `dropped`, the bytes
# left in its send queue, 0 unless the recorder stopped reading. The recorder's HTTP client hands on
# what has arrived as it arrives, so a failed read (a reset, a stall's time-out) loses nothing of
# its own; nor does the stop, the station having gone silent.
TIMEOUT = 2  # seconds without data after which the recorder connects again
STOPPED_BY_SIGTERM = 143  # the file kept


def test_every_byte_sent_is_kept_and_every_fault_is_a_gap(tmp_path):
    faults = [close(100_000), reset(250_000), stall(400_000, TIMEOUT + 4)]
    rate = 4 * STATION_RATE
    with RecordingThroughFaults(tmp_path, faults=faults, bytes_per_second=rate, length=12 * rate, timeout=TIMEOUT,
                                retry_window=30) as recording:
        recording.start()
        recording.wait_for_the_end_of_the_broadcast()
        outcome = recording.stop()
        carried, injected = recording.carried(), recording.proxy.injected
    assert outcome.status == STOPPED_BY_SIGTERM, outcome.stderr
    assert [fault.kind for fault in injected] == ["close", "reset", "stall"]
    gaps = [(gap.number, gap.kind) for gap in outcome.gaps]
    assert gaps == [(1, "close"), (2, "reset"), (3, "stall")], outcome.stdout
    assert [connection.ended for connection in carried] == ["close", "reset", "stall", "client closed"]
    held = held_of(carried, recording.path)  # ValueError at bytes that are not what the proxy sent, in order
    lost = [connection.end - connection.start - size for connection, size in zip(carried, held, strict=True)]
    assert all(each <= connection.dropped for each, connection in zip(lost, carried, strict=True)), (lost, carried)


RUNS = [Carried(100, 200, "close", 0), Carried(5000, 20_000, "reset", 0), Carried(1_000_003, 3_500_000, "stall", 0)]


@pytest.mark.parametrize("pieces, held", [
    ([(100, 100), (5000, 15_000), (1_000_003, 2_499_997)], [100, 15_000, 2_499_997]),  # all, over 1 MiB blocks
    ([(100, 100), (5000, 9_000), (1_000_003, 7)], [100, 9_000, 7]),  # ends lost
    # the next run goes on the one before for 2 bytes by chance (words of nearby positions share high bytes)
    ([(100, 100), (5000, 8_000), (1_000_003, 100)], [100, 8_000, 100]),
    ([(100, 100), (5000, 8_000)], [100, 8_000, 0]),  # the last not at all
    ([], [0, 0, 0]),
])
def test_what_a_file_holds_of_each_run(pieces, held):
    data = b"".join(numbered_bytes(start, size) for start, size in pieces)
    assert held_in(data, RUNS) == held


@pytest.mark.parametrize("pieces", [
    [(100, 100), (5000, 15_000), (1_000_003, 2_500_000)],  # more than was sent
    [(100, 100), (1_000_003, 100)],  # a run left out, in the middle
    [(100, 100), (5000, 100), (5200, 100)],  # a hole in a run
    [(100, 100), (5000, 15_000), (1_000_011, 100)],  # a run that starts late
    [(120, 80)],  # that starts late
])
def test_a_file_of_other_bytes_is_refused(pieces):
    data = b"".join(numbered_bytes(start, size) for start, size in pieces) + b"x" * (not pieces)
    with pytest.raises(ValueError, match="of the file is"):
        held_in(data, RUNS)
