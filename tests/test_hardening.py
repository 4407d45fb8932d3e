"""What a hostile host, a careless plugin or a misbehaving peer does to the module: values of odd
shapes from Python code, threads with small stacks, Ctrl-C pressed twice, an interpreter that exits
under a recording, servers that drip and downloaders that chatter. Whatever happens, the module
raises what Python code would raise, and no downloader or probe outlives its recording.

Runs that could crash the interpreter, or that end it, happen in child interpreters.
"""
import json
import os
import signal
import subprocess
import threading
import time

import pytest

from support.children import child_program, python_command, run_python
from support.documents import STOPPED, error_document
from support.hls import probe_answer, script, waiting_downloader
from support.processes import LEAK_CHECK_OFF, process_gone
from support.servers import dripping, live
from support.waiting import DEADLINE, wait_for

# ---- Values of odd shapes from Python code


def python_unpacking_error(value):
    """What `hours, rem = value` raises in Python code."""
    try:
        _hours, _rem = value
    except Exception as error:  # noqa: BLE001 - whatever Python raises is the reference
        return type(error).__name__, str(error)
    return None


# A clock whose times, and the elapsed times made from them, answer divmod() with `SHAPE`.
ODD_CLOCK = """
class Seconds(float):
    def __sub__(self, other):
        return Seconds(float(self) - float(other))

    def __divmod__(self, other):
        return SHAPE


class Clock:
    def time(self):
        return Seconds(time.time())

    def __getattr__(self, name):
        return getattr(time, name)


v.time = Clock()
v._ = lambda text: text
v.print = lambda *values: None
v.RECORDING_STATE_FILE = STATE
screen = v.QRBTunecastRecord(None)
redirect(v, [sys.executable, "-c", "import time; time.sleep(60)"])
screen.download_hls_stream("http://127.0.0.1:9/a.m3u8", OUT + ".ts", "hls-1", 1.5)
hls = screen.load_state()
screen.record(URL, OUT + ".mp3", 1.5)
wait_for_workers()
print(json.dumps([hls, screen.load_state()]))
"""

SHAPES = [
    ("not iterable", "5"),
    ("three values", "(1, 2, 3)"),
    ("one value", "(1,)"),
    ("no value", "()"),
    ("a list", "[0, 1]"),
]


@pytest.mark.parametrize("shape", [case[1] for case in SHAPES], ids=[case[0] for case in SHAPES])
def test_elapsed_times_of_odd_shapes_raise_what_python_raises(http_server, tmp_path, shape):
    url = http_server.route("/live", live(bytes_per_second=64 * 1024))
    result = run_python(child_program(f"SHAPE = {shape}\n" + ODD_CLOCK, STATE=str(tmp_path / "state.json"),
                                   OUT=str(tmp_path / "out"), URL=url), path=[])
    assert result.returncode == 0, result.stderr
    hls, direct = json.loads(result.stdout)
    expected = python_unpacking_error(eval(shape))  # the test's own literal
    if expected is None:  # an iterable of two unpacks as in Python: both recordings end at their limit
        assert hls["state"] == direct["state"] == "stopped"
        return
    kind, message = expected
    assert hls == error_document(message)
    assert direct["state"] == "error"
    assert direct["error_message"] == f"An unexpected error occurred.\nServer response:\n\n{{{kind}({message!r})}}"


def test_recordings_run_on_threads_with_small_stacks(http_server, tmp_path):
    """Large buffers live off the stack: a thread made after threading.stack_size(65536) records (or
    after the least size that the system allows, where that is more: 128 KiB on AArch64)."""
    url = http_server.route("/live", live(bytes_per_second=64 * 1024))
    chatty = script("import sys, time\nfor n in range(300):\n    print('x' * 100, file=sys.stderr)\n"
                    "    time.sleep(0.001)\nsys.exit(3)")
    result = run_python(child_program("""
        v._ = lambda text: text
        v.print = lambda *values: None
        v.RECORDING_STATE_FILE = STATE
        threading.stack_size(max(65536, os.sysconf("SC_THREAD_STACK_MIN")))
        screen = v.QRBTunecastRecord(None)
        redirect(v, CHATTY)
        documents = []
        hls = threading.Thread(target=lambda: documents.append(
            (screen.download_hls_stream("http://127.0.0.1:9/a.m3u8", OUT + ".ts", "hls-1", 0), screen.load_state())))
        hls.start()
        hls.join()
        screen.save_state({"state": "stopped"})
        screen.record(URL, OUT + ".mp3", 1)
        wait_for_workers()
        documents.append(screen.load_state())
        print(json.dumps(documents))
    """, STATE=str(tmp_path / "state.json"), OUT=str(tmp_path / "out"), URL=url, CHATTY=chatty), path=[])
    assert result.returncode == 0, result.stderr
    (result_, hls), direct = json.loads(result.stdout)
    assert result_ is None and hls["state"] == "error" and hls["error_message"].startswith("x" * 100)
    assert direct["state"] == "stopped" and (tmp_path / "out.mp3").stat().st_size > 0


# ---- No downloader outlives its recording


def test_a_second_ctrl_c_during_the_closing_wait_ends_the_downloader_first(tmp_path):
    """The first Ctrl-C stops the recording, whose closing steps then wait for a downloader that
    ignores SIGTERM; a second one ends that wait, but only once the downloader is killed and
    collected."""
    out, state = tmp_path / "out.ts", tmp_path / "state.json"
    recorder = subprocess.Popen([*python_command(), "-c", child_program("""
        from support.processes import process
        v._ = lambda text: text
        v.RECORDING_STATE_FILE = STATE
        redirect(v, DOWNLOADER)
        screen = v.QRBTunecastRecord(None)
        try:
            screen.download_hls_stream("http://127.0.0.1:9/a.m3u8", OUT, "hls-1", 0)
        except KeyboardInterrupt as interrupt:
            pid = int(open(OUT).read())
            print("ended" if process(pid) is None else "still there", flush=True)  # not even a zombie
            print("context:", type(interrupt.__context__).__name__, flush=True)
        else:
            print("not interrupted", flush=True)
    """, STATE=str(state), OUT=str(out), DOWNLOADER=waiting_downloader(ignores_sigterm=True))],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for(out.exists, "the downloader")
        recorder.send_signal(signal.SIGINT)
        # The closing steps write the stopped document, then wait for the downloader, which ignores
        # the SIGTERM they send it.
        wait_for(lambda: "stopped" in state.read_text(), "the closing steps")
        recorder.send_signal(signal.SIGINT)
        stdout, stderr = recorder.communicate(timeout=DEADLINE)
    finally:
        if recorder.poll() is None:
            recorder.kill()
            recorder.wait()
    assert stdout.splitlines() == ["ended", "context: KeyboardInterrupt"], stderr
    assert process_gone(int(out.read_text()))


def test_the_downloader_ends_when_the_interpreter_exits_under_its_recording(tmp_path):
    """A recording on a daemon thread when the interpreter exits: nothing is left to stop its
    downloader but the module's end at finalisation."""
    out = tmp_path / "out.ts"
    result = run_python(child_program("""
        v._ = lambda text: text
        v.RECORDING_STATE_FILE = STATE
        redirect(v, DOWNLOADER)
        screen = v.QRBTunecastRecord(None)
        threading.Thread(target=screen.download_hls_stream, args=("http://127.0.0.1:9/a.m3u8", OUT, "hls-1", 0),
                         daemon=True).start()
        while not os.path.exists(OUT):
            time.sleep(0.01)
        print("exiting", flush=True)
    """, STATE=str(tmp_path / "state.json"), OUT=str(out), DOWNLOADER=waiting_downloader()), path=[],
        env=LEAK_CHECK_OFF)
    assert result.stdout.splitlines() == ["exiting"], result.stderr
    pid = int(out.read_text())
    wait_for(lambda: process_gone(pid), "the downloader to end")


def test_a_forked_child_that_exits_leaves_the_recording_alone(tmp_path):
    """A host that forks a helper during an HLS recording: the helper's exit through sys.exit() runs
    the interpreter's exit handlers, and must not end the parent's downloader."""
    out, state = tmp_path / "out.ts", tmp_path / "state.json"
    result = run_python(child_program("""
        from support.processes import process
        v._ = lambda text: text
        v.print = lambda *values: None
        v.RECORDING_STATE_FILE = STATE
        redirect(v, DOWNLOADER)
        screen = v.QRBTunecastRecord(None)
        recording = threading.Thread(target=screen.download_hls_stream,
                                     args=("http://127.0.0.1:9/a.m3u8", OUT, "hls-1", 0))
        recording.start()
        while not os.path.exists(OUT):
            time.sleep(0.01)
        helper = os.fork()
        if helper == 0:
            sys.exit(0)
        os.waitpid(helper, 0)
        pid = int(open(OUT).read())
        downloader = process(pid).state
        screen.stop("hls-1")
        recording.join()
        print(json.dumps([downloader, screen["save_path"].text, screen.load_state()]))
    """, STATE=str(state), OUT=str(out), DOWNLOADER=waiting_downloader()), path=[], env=LEAK_CHECK_OFF)
    assert result.returncode == 0, result.stderr
    downloader_state, label, document = json.loads(result.stdout)
    # Still running (or sleeping) after the helper's exit; then the stop ends the recording well.
    assert downloader_state in "RS" and (label, document) == ("Success", STOPPED)


# ---- Bounded waits


def probes():
    return [thread for thread in threading.enumerate() if thread.name.endswith("(_probe)")]


def test_is_hls_stream_answers_within_its_bound_whatever_the_server_does(vidarirev, http_server):
    release, closed_by_client = threading.Event(), []
    url = http_server.route("/stream.m3u8", dripping(release, every=0.5, closed_by_client=closed_by_client))
    try:
        assert probe_answer(vidarirev, url, "drips its header") is False
        # The given-up probe's connection is shut down, and its thread ends.
        wait_for(lambda: not probes(), "the probe's thread to end")
        wait_for(lambda: closed_by_client, "the probe's connection to close")
    finally:
        release.set()


def test_probes_given_up_end_quietly():
    """Many probes whose server answers just after they are given up, in a host whose objects have
    finalizers that the collector may run on any thread, a probe's included. The interpreter prints
    nothing about the probes, each ends, and each connection that one made is closed by its end.
    (On a slow machine a probe may be given up before it connects: then it makes no connection.)"""
    result = run_python(child_program("""
        import gc
        from support.servers import SocketServer

        class HostObject:
            def __init__(self):
                self.itself = self  # a cycle: only the collector frees it

            def __del__(self):
                sum(range(100))

        def host_garbage():
            while not answered.is_set():
                [HostObject() for _ in range(100)]
                time.sleep(0.001)

        def late_answer(connection, closing):
            connection.recv(65536)
            closing.wait(5.0 + index.pop() * 0.3 / PROBES)
            try:
                connection.sendall(b"HTTP/1.1 200 OK\\r\\nContent-Type: text/plain\\r\\nContent-Length: 0\\r\\n\\r\\n")
                closed.append(connection.recv(1) == b"")
            except OSError:
                closed.append(True)

        gc.set_threshold(50, 5, 5)
        answered = threading.Event()
        threading.Thread(target=host_garbage, daemon=True).start()
        index, closed, answers = list(range(PROBES)), [], []
        with SocketServer(late_answer) as server:
            callers = [threading.Thread(target=lambda: answers.append(v.is_hls_stream(server.url("/late.m3u8"))))
                       for _ in range(PROBES)]
            for caller in callers:
                caller.start()
            for caller in callers:
                caller.join()
            answered.set()  # the garbage has done its part; a probe still running now must end by itself
            while any(thread.name.endswith("(_probe)") for thread in threading.enumerate()):
                time.sleep(0.05)
            time.sleep(0.5)  # the server accepts what is still in its backlog
            made = len(server.connections)
            while len(closed) < made:  # a connection that its probe never ends keeps this waiting
                time.sleep(0.05)
            print(json.dumps([answers.count(False), closed.count(False), made]))
    """, PROBES=240), path=[], env=LEAK_CHECK_OFF)
    assert result.returncode == 0, result.stderr
    given_up, not_ended_by_the_probe, connections = json.loads(result.stdout)
    assert given_up == 240
    assert 0 < connections <= 240
    assert not_ended_by_the_probe == 0
    assert result.stderr == ""


def test_hls_supervision_reads_the_state_document_at_most_ten_times_a_second(vidarirev, state_file, downloader,
                                                                             tmp_path):
    reads = []

    class CountingScreen(vidarirev.QRBTunecastRecord):
        def load_state(self):
            reads.append(time.monotonic())
            return super().load_state()

    downloader(script("import sys, time\nfor n in range(2000):\n    print(n, file=sys.stderr, flush=True)\n"
                      "    time.sleep(0.001)\n"))
    screen = CountingScreen(None)
    started = time.monotonic()
    assert screen.download_hls_stream("http://127.0.0.1:9/a.m3u8", str(tmp_path / "a.ts"), "hls-1", 0) is None
    elapsed = time.monotonic() - started
    assert state_file.read_text() == json.dumps(STOPPED)
    # One read per pass of a tenth of a second, and the closing one.
    assert len(reads) <= elapsed / 0.1 + 2, (len(reads), elapsed)


# ---- Behaves like Python in the small things


class Manager:
    """A file stand-in whose __exit__ does what the test says with the exception in flight."""

    def __init__(self, on_exit):
        self.on_exit = on_exit

    def __enter__(self):
        return self

    def read(self, *size):
        raise LookupError("the read failed")

    def __exit__(self, kind, value, traceback):
        return self.on_exit(value)


def reraise(value):
    raise value


def raise_another(value):
    raise ValueError("from __exit__")


def use_files_of(vidarirev, state_file, monkeypatch, make):
    """Makes the module's open() give what make() gives; a descriptor it is handed is closed."""
    state_file.write_text("{}")

    def fake_open(file, mode):
        if isinstance(file, int):
            os.close(file)
        return make()

    monkeypatch.setattr(vidarirev, "open", fake_open, raising=False)


def python_load_state(vidarirev, state_file):
    """load_state in Python, on the same globals."""

    def load_state():
        with vidarirev.open(str(state_file), "r") as file:
            return vidarirev.json.load(file)

    return load_state


@pytest.mark.parametrize("on_exit, raised, context", [
    (reraise, LookupError, None),
    (raise_another, ValueError, LookupError),
    (lambda value: False, LookupError, None),
], ids=["the same exception again", "another exception", "not suppressed"])
def test_exceptions_from_exit_are_chained_as_in_python(vidarirev, state_file, monkeypatch, on_exit, raised, context):
    use_files_of(vidarirev, state_file, monkeypatch, lambda: Manager(on_exit))
    for load_state in (vidarirev.QRBTunecastRecord(None).load_state, python_load_state(vidarirev, state_file)):
        with pytest.raises(raised) as error:
            load_state()
        assert type(error.value.__context__) is (type(None) if context is None else context), load_state
        assert error.value.__context__ is not error.value


class Readable:
    def read(self, *size):
        return "{}"


class WellFormed(Readable):
    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        return None


class EnterOnly(Readable):
    def __enter__(self):
        return self


class ExitOnly(Readable):
    def __exit__(self, *exc_info):
        return None


class OnTheInstanceOnly(Readable):
    def __init__(self):
        self.__enter__ = lambda: self
        self.__exit__ = lambda *exc_info: None


class StaticEnter(WellFormed):
    __enter__ = staticmethod(lambda: Readable())


class EnterThatCannotBeRead(WellFormed):
    @property
    def __enter__(self):
        raise KeyError("no enter today")


class ExitIsNone(WellFormed):
    __exit__ = None


class EnterOnTheMetaclass(type):
    def __enter__(cls):
        return cls


class OnTheMetaclassOnly(Readable, metaclass=EnterOnTheMetaclass):
    pass


CONTEXT_MANAGERS = [WellFormed, EnterOnly, ExitOnly, OnTheInstanceOnly, StaticEnter, EnterThatCannotBeRead, ExitIsNone,
                    OnTheMetaclassOnly]


@pytest.mark.parametrize("shape", CONTEXT_MANAGERS, ids=[shape.__name__ for shape in CONTEXT_MANAGERS])
def test_with_takes_context_managers_as_python_does(vidarirev, state_file, monkeypatch, shape):
    """__enter__ and __exit__ are looked up on the type, __enter__ first, and what lacks one is
    refused with Python's own TypeError."""
    use_files_of(vidarirev, state_file, monkeypatch, shape)
    outcomes = []
    for load_state in (vidarirev.QRBTunecastRecord(None).load_state, python_load_state(vidarirev, state_file)):
        try:
            outcomes.append(("returned", load_state()))
        except Exception as error:  # noqa: BLE001 - whatever Python raises is the reference
            outcomes.append(("raised", type(error), str(error)))
    assert outcomes[0] == outcomes[1]
