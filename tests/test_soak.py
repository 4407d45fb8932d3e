"""Soak: hundreds of direct-stream and HLS recordings started and ended back to back against local
servers, ending every way they can end. Each one keeps what it was sent and leaves the document it
should; afterwards nothing is left behind: no thread, no file descriptor, no child process (zombies
included), memory at a plateau, and every object passed in holds the references it held before.

VIDARIREV_SOAK_SCALE multiplies the number of cycles (default 1: 400 direct and 200 HLS).
"""
import ctypes
import gc
import json
import os
import sys
import threading

import pytest

from support.documents import STOPPED, error_document
from support.emulation import EMULATED
from support.hls import HLSDL, Recording, hlsdl_request_failure
from support.processes import child_processes
from support.servers import LiveHls, body, free_port, hls_recording, live, numbered_bytes
from support.waiting import wait_for
from support.workers import wait_for_workers

SCALE = float(os.environ.get("VIDARIREV_SOAK_SCALE", "1"))
WINDOWS = 8  # the cycles run in windows, and the memory in use is taken after each
WARM_UP = 2  # windows after which the memory in use is the baseline
DIRECT_PER_WINDOW = max(1, round(50 * SCALE))
HLS_PER_WINDOW = max(1, round(25 * SCALE))
# Growth of the memory in use allowed after the warm-up, in proportion to the recordings made but
# never under 256 KiB. The figure moves by a few tens of KiB from window to window; a reference
# leaked on every chunk recorded (about 600 KiB a window at full scale) passes the limit within two
# windows, and within four at a tenth of the scale.
MEMORY_GROWTH_LIMIT = max(256 * 1024, round(1024 * 1024 * SCALE))

class MallocTotals(ctypes.Structure):
    """The C library's struct mallinfo2: the heap's totals, in bytes."""
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def memory_in_use():
    """The resident size of this process, with two exceptions. Under AddressSanitizer: the heap
    bytes in use as the sanitizer counts them, since the memory it holds back after a free stays
    resident. Under the emulator: the heap bytes that malloc has handed out and not taken back
    (the run allocates every object with malloc), since the resident size there is the emulator's
    and grows with the code it translates."""
    process = ctypes.CDLL(None)
    sanitizer_count = getattr(process, "__sanitizer_get_current_allocated_bytes", None)
    if sanitizer_count is not None:
        sanitizer_count.restype = ctypes.c_size_t
        return sanitizer_count()
    if EMULATED:
        process.mallinfo2.restype = MallocTotals
        totals = process.mallinfo2()
        return totals.uordblks + totals.hblkhd
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def open_descriptors():
    """Every file descriptor of this process and what it refers to."""
    found = {}
    for entry in os.listdir("/proc/self/fd"):
        try:
            found[int(entry)] = os.readlink(f"/proc/self/fd/{entry}")
        except OSError:
            pass  # the descriptor that listed the directory
    return found


def text(value):
    """An equal text that is a new object, so that its reference count is this test's own."""
    return "".join(list(value))


class Soak:
    """The servers, the screens and the values passed in, and one cycle of each kind."""

    def __init__(self, vidarirev, server, state_file, downloader, directory):
        self.server, self.state_file, self.directory = server, state_file, directory
        self.screen = vidarirev.QRBTunecastRecord("soak")
        self.gui = vidarirev.QRBTunecastRecord("gui")
        self.children = downloader(HLSDL)
        self.live_url = text(server.route("/live", live(bytes_per_second=512 * 1024)))
        self.finite_data = numbered_bytes(0, 3 * 8192 + 123)
        self.finite_url = text(server.route("/finite", body(self.finite_data)))
        self.missing_url = text(server.url("/missing"))
        self.refused_url = text(f"http://127.0.0.1:{free_port()}/stream")
        self.path = text(str(directory / "direct.mp3"))
        self.no_limit, self.short_limit = float("0"), float("0.05")
        self.station = text("Soak FM")
        self.live_hls = LiveHls(server, "/hls-live", seconds=0.25)
        self.hls_live_url = text(self.live_hls.url)
        self.segments = [bytes([65 + number]) * 3000 for number in range(3)]
        self.hls_finite_url = text(hls_recording(server, "/hls-finite", [(64000, self.segments)])[0])
        self.hls_missing_url = text(server.url("/hls-missing.m3u8"))
        self.hls_path = text(str(directory / "hls.ts"))
        self.hls_id = text("soak-hls")
        self.cycles = {"direct": 0, "hls": 0, "bytes": 0}

    def passed_in(self):
        return [self.screen, self.live_url, self.finite_url, self.missing_url, self.refused_url, self.path,
                self.no_limit, self.short_limit, self.station, self.hls_live_url, self.hls_finite_url,
                self.hls_missing_url, self.hls_path, self.hls_id]

    def document(self):
        return json.loads(self.state_file.read_text())

    def remove_recordings(self):
        for path in (self.path, self.hls_path):
            if os.path.exists(path):
                os.unlink(path)

    def recorded(self, path):
        data = open(path, "rb").read() if os.path.exists(path) else b""
        self.cycles["bytes"] += len(data)
        return data

    # Direct-stream recordings, one per ending.

    def direct_stopped(self):
        download_id = self.screen.record(self.live_url, self.path, self.no_limit, self.station)
        wait_for(lambda: self.screen.load_state()["state"] == "started", "the started document")
        self.screen.stop(download_id)
        wait_for_workers()
        data = self.recorded(self.path)
        assert data == numbered_bytes(0, len(data))
        assert self.document() == STOPPED

    def direct_stream_over(self):
        self.screen.record(self.finite_url, self.path, self.no_limit, self.station)
        wait_for_workers()
        assert self.recorded(self.path) == self.finite_data
        assert self.document() == STOPPED

    def direct_time_limit(self):
        self.screen.record(self.live_url, self.path, self.short_limit, self.station)
        wait_for_workers()
        data = self.recorded(self.path)
        assert len(data) > 0 and data == numbered_bytes(0, len(data))
        assert self.document() == STOPPED

    def direct_failed(self, url):
        self.screen.record(url, self.path, self.no_limit, self.station)
        wait_for_workers()
        assert self.document()["state"] == "error"

    # HLS recordings, one per ending.

    def hls_stopped(self, with_data):
        recording = Recording(self.screen, self.hls_live_url, self.hls_path, self.hls_id, self.no_limit)
        wait_for(lambda: self.gui.load_state()["download_id"] == self.hls_id, "the started document")
        if with_data:
            wait_for(lambda: os.path.exists(self.hls_path) and os.path.getsize(self.hls_path) > 0, "a segment")
        self.gui.stop(self.hls_id)
        assert recording.finish() is None
        data = self.recorded(self.hls_path)
        if with_data:
            self.live_hls.first_segment_of(data)
        assert self.document() == STOPPED

    def hls_finished(self):
        recording = Recording(self.screen, self.hls_finite_url, self.hls_path, self.hls_id, self.no_limit)
        assert recording.finish() is None
        assert self.recorded(self.hls_path) == b"".join(self.segments)
        assert self.document() == STOPPED

    def hls_failed(self):
        recording = Recording(self.screen, self.hls_missing_url, self.hls_path, self.hls_id, self.no_limit)
        assert recording.finish() is None
        assert self.document() == error_document(hlsdl_request_failure(404))

    def window(self):
        direct = [self.direct_stopped, self.direct_stopped, self.direct_stream_over, self.direct_stopped,
                  self.direct_time_limit, lambda: self.direct_failed(self.missing_url),
                  lambda: self.direct_failed(self.refused_url)]
        hls = [lambda: self.hls_stopped(False), lambda: self.hls_stopped(True), self.hls_finished,
               lambda: self.hls_stopped(False), self.hls_failed]
        for _ in range(DIRECT_PER_WINDOW):
            self.remove_recordings()
            direct[self.cycles["direct"] % len(direct)]()
            self.cycles["direct"] += 1
        for _ in range(HLS_PER_WINDOW):
            self.remove_recordings()
            hls[self.cycles["hls"] % len(hls)]()
            self.cycles["hls"] += 1
        # What the stand-ins keep of every cycle is theirs, not the module's: let it go.
        assert all(child.returncode is not None for child in self.children.started)
        self.children.started.clear()
        self.server.requests.clear()
        del self.screen.events[:], self.gui.events[:]


@pytest.fixture
def quiet(vidarirev, monkeypatch):
    """The log lines of hundreds of recordings go nowhere."""
    monkeypatch.setattr(vidarirev, "print", lambda *line: None, raising=False)


def test_soak(vidarirev, http_server, state_file, downloader, quiet, tmp_path, capsys):
    soak = Soak(vidarirev, http_server, state_file, downloader, tmp_path)
    threads, descriptors, children = set(threading.enumerate()), open_descriptors(), child_processes()
    references = [sys.getrefcount(value) for value in soak.passed_in()]

    memory = []
    for _ in range(WINDOWS):
        soak.window()
        gc.collect()
        memory.append(memory_in_use())

    with capsys.disabled():
        print(f"\nsoak: {soak.cycles['direct']} direct and {soak.cycles['hls']} HLS recordings, "
              f"{soak.cycles['bytes']} bytes recorded; memory in use after each window (KiB): "
              f"{[size // 1024 for size in memory]}")
    # The server ends its answers once the recorder has closed the connection.
    wait_for(lambda: set(threading.enumerate()) <= threads, "the threads to end")
    wait_for(lambda: open_descriptors() == descriptors, "the file descriptors to close")
    assert child_processes() <= children  # none left behind (a zombie of an earlier test may be collected)
    gc.collect()
    assert [sys.getrefcount(value) for value in soak.passed_in()] == references
    assert max(memory[WARM_UP:]) - memory[WARM_UP - 1] <= MEMORY_GROWTH_LIMIT, memory
