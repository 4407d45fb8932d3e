"""The random-inputs runs of tests/test_random_inputs.py, executed in a child interpreter so that a
crash fails the test instead of ending pytest. Each run compares every outcome with what the
behaviour says and writes a report for the test to judge.

state_file_run: state files of random bytes and random JSON meet every operation that reads the
document, each compared with the same steps written in Python (OracleScreen).
argument_run: random arguments of every type to every callable, which must bind as a Python
function of the same signature binds them and then return or raise an ordinary exception, leaving
the reference counts of the arguments as they were.
"""
import gc
import inspect
import json
import os
import random
import re
import sys
import threading
import time
import uuid

from hlsdl_redirect import redirect
from support.documents import STOPPED
from support.no_downloader import hide_downloader
from support.servers import LocalServer, body, free_port, hls_recording
from support.workers import workers

# ---- Shared by both runs.


def outcome(action):
    """("returned", type of the value, its repr) or ("raised", type of the exception, its text)."""
    try:
        value = action()
    except Exception as raised:  # noqa: BLE001 - every kind is an outcome
        return ("raised", type(raised).__name__, printable(raised, str))
    return ("returned", type(value).__name__, printable(value))


def printable(value, form=repr):
    try:
        return form(value)
    except Exception as raised:  # noqa: BLE001 - a value that cannot be shown is shown as such
        return f"<unprintable: {type(raised).__name__}>"


def workers_left_after_waiting(deadline=60):
    """Waits for the recording workers; the names of those still running after `deadline` seconds."""
    end = time.monotonic() + deadline
    while workers() and time.monotonic() < end:
        time.sleep(0.002)
    return [thread.name for thread in workers()]


def write_report(path, report):
    """Written once the last case has run: a run that ends before leaves none."""
    with open(path, "w") as file:
        json.dump(report, file, indent=1)


def load_module(directory):
    import TunecastQRB.vidarirev as vidarirev

    vidarirev.RECORDING_STATE_FILE = os.path.join(directory, "state.json")
    vidarirev.print = lambda *line: None
    return vidarirev


# ---- State files of random bytes and random JSON.

STATE_WORDS = ["started", "stopped", "error", "initializing", "Started", "started ", "", "\u017e", "\U0001f3b5"]
KEYS = ["state", "download_id", "url", "filename", "error_message"]
IDS = ["id-1", "id-2", "", "\u0000"]


def random_value(rng, depth):
    kind = rng.randrange(9 if depth < 4 else 6)
    if kind == 0:
        return rng.choice([None, True, False])
    if kind == 1:
        return rng.choice([0, -1, 7, 2 ** 63, -(10 ** 30), rng.randrange(-1000, 1000)])
    if kind == 2:
        return rng.choice([0.5, -0.0, 1e300, float("nan"), float("inf"), rng.random()])
    if kind in (3, 4, 5):
        return rng.choice(STATE_WORDS + IDS + ["".join(chr(rng.randrange(1, 0x3000)) for _ in range(5))])
    if kind in (6, 7):
        return {rng.choice([*KEYS, "x", ""]): random_value(rng, depth + 1) for _ in range(rng.randrange(6))}
    return [random_value(rng, depth + 1) for _ in range(rng.randrange(4))]


def random_document(rng):
    """Mostly objects with the document's members, so that the checks past the parse run too."""
    if rng.random() < 0.8:
        document = {key: random_value(rng, 1) for key in rng.sample(KEYS, rng.randrange(len(KEYS) + 1))}
        if rng.random() < 0.5:
            document["state"] = rng.choice(STATE_WORDS)
        if rng.random() < 0.5:
            document["download_id"] = rng.choice([*IDS, None])
        if rng.random() < 0.05:
            document["filename"] = "\ud800"  # stored as an escape, or as bytes no decoder takes
        return document
    return random_value(rng, 0)


def random_content(rng):
    """The bytes of a state file: JSON text, damaged JSON text, or bytes of any kind."""
    text = json.dumps(random_document(rng), ensure_ascii=rng.random() < 0.5, indent=rng.choice([None, None, 0, 2]))
    kind = rng.randrange(10)
    if kind < 4:
        return text.encode("utf-8", "surrogatepass")
    data = text.encode("utf-8", "surrogatepass")
    if kind == 4:
        return data[: rng.randrange(len(data) + 1)]
    if kind == 5:
        position = rng.randrange(len(data))
        return data[:position] + bytes([rng.randrange(256)]) + data[position + 1:]
    if kind == 6:
        return rng.choice([b"\xef\xbb\xbf", b"\x00", b" \t\r\n", b"{}", b"]"]) + data
    if kind == 7:
        return text.encode("utf-16", "surrogatepass")
    if kind == 8:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(40)))
    return rng.choice([b"", b"null", b"NaN", b"-Infinity", b'"started"', b"[" * 100000, b'{"a":' * 100000,
                       b" " * 100000 + b"{}", b'{"state": "started", "state": "stopped"}',
                       b'{"state": "started", "download_id": "id-1", "download_id": "id-2"}'])


class OracleScreen:
    """The screen operations that read the document, as the behaviour gives them, in Python, with
    the screen's events kept as the stand-in host keeps them."""

    def __init__(self, path):
        self.path = path
        self.events = []

    def load_state(self):
        try:
            file = open(self.path)
        except FileNotFoundError:
            return dict(STOPPED)
        with file:
            return json.load(file)

    def is_downloading(self):
        return self.load_state()["state"] == "started"

    def stop(self, expected_id=None):
        document = self.load_state()

        def active():  # a running recording, or one that waits for its server's answer
            state = document["state"]
            return state == "started" or state == "initializing"

        if expected_id is None:
            if not active():
                self.events.append(("hide",))
                return None
            expected_id = document["download_id"]
        matches = active() and document["download_id"] == expected_id
        if matches:
            with open(self.path, "w") as file:
                json.dump(STOPPED, file)
        self.events += [("text", "save_path", "Stopped" if matches else "No active recording to stop or ID mismatch."),
                        ("hide",)]
        return None

    def record(self):
        if self.is_downloading():
            self.events.append(("text", "save_path", "In progress"))
            return None
        return "accepted"


def state_file_run(report_path, directory, seed, count):
    vidarirev = load_module(directory)
    path = vidarirev.RECORDING_STATE_FILE
    refused = f"http://127.0.0.1:{free_port()}/stream"
    rng = random.Random(seed)
    report = {"mismatches": [], "outcomes": {}, "accepted_recordings": 0, "stopped": 0, "left_running": []}

    def run(action, content, screen):
        with open(path, "wb") as file:
            file.write(content)
        result = outcome(lambda: action(screen))
        with open(path, "rb") as file:
            return result, file.read(), screen.events

    for case in range(count):
        content = random_content(rng)
        expected_id = rng.choice(IDS)
        actions = [
            ("load_state", lambda screen: screen.load_state()),
            ("is_downloading", lambda screen: screen.is_downloading()),
            ("stop()", lambda screen: screen.stop()),
            ("stop(id)", lambda screen, expected_id=expected_id: screen.stop(expected_id)),
        ]
        for name, action in actions:
            seen = run(action, content, vidarirev.QRBTunecastRecord(None))
            expected = run(action, content, OracleScreen(path))
            if seen != expected:
                report["mismatches"].append([case, name, printable(content[:200]), printable(seen)[:500],
                                             printable(expected)[:500]])
            report["outcomes"][seen[0][1]] = report["outcomes"].get(seen[0][1], 0) + 1
            report["stopped"] += name.startswith("stop") and seen[1] != content
        # record(): refused while the document says "started", else a recording that fails at once.
        with open(path, "wb") as file:
            file.write(content)
        seen = outcome(lambda: vidarirev.QRBTunecastRecord(None).record(refused, os.path.join(directory, "out")))
        report["left_running"] += workers_left_after_waiting()
        document = outcome(lambda: OracleScreen(path).load_state()["state"])
        with open(path, "wb") as file:
            file.write(content)
        expected = outcome(lambda: OracleScreen(path).record())
        if seen[:2] == ("returned", "str"):
            report["accepted_recordings"] += 1
            # The recording fails at once, and its error document replaces the initializing one.
            if expected != ("returned", "str", "'accepted'") or document != ("returned", "str", "'error'"):
                report["mismatches"].append([case, "record", printable(content[:200]), seen, expected])
        elif seen != expected:
            report["mismatches"].append([case, "record", printable(content[:200]), seen, expected])
    write_report(report_path, report)


# ---- Random arguments of every type to every callable.


class Boom(Exception):
    """What the hostile values raise."""


class Hostile:
    """Every protocol that the module might use raises."""

    def _raise(self, *args, **kwargs):
        raise Boom("hostile")

    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = __hash__ = __str__ = __repr__ = __bool__ = _raise
    __format__ = __index__ = __int__ = __float__ = __len__ = __iter__ = __getitem__ = __fspath__ = _raise
    __add__ = __radd__ = __sub__ = __rsub__ = __divmod__ = __rdivmod__ = _raise


class HostileText(str):
    """A text whose comparisons and hash raise; C code that takes it for a plain text would not."""

    def _raise(self, *args):
        raise Boom("hostile text")

    __eq__ = __ne__ = __hash__ = _raise


class TextFromStr(str):
    """A text whose __str__ gives no text."""

    def __str__(self):
        return 42


class HostileNumber(float):
    def _raise(self, *args):
        raise Boom("hostile number")

    __eq__ = __ne__ = __gt__ = __ge__ = __lt__ = __le__ = __rsub__ = __sub__ = _raise


class HostileDict(dict):
    def _raise(self, *args):
        raise Boom("hostile mapping")

    __getitem__ = get = _raise


class FalseTruth:
    """Compares as a value whose truth raises."""

    def __eq__(self, other):
        return Hostile()

    __ne__ = __gt__ = __ge__ = __eq__
    __hash__ = None


def value_pool(directory, server):
    """Values of the kind each parameter takes, and values of every type. Small non-negative integers
    and booleans are left out: open() takes them as file descriptors, so a destination of 1 would
    write into and close standard output."""
    import decimal
    import fractions
    import pathlib

    looped = [1]
    looped.append(looped)
    closed_file = open(os.path.join(directory, "closed"), "w")
    closed_file.close()
    stopped = dict(STOPPED)
    urls = ["http://127.0.0.1:1/stream", server.url("/finite"), server.url("/missing"), server.url("/hls/radio.m3u8")]
    paths = ["/dev/full", os.path.join(directory, "out.bin"), os.path.join(directory, "absent", "out.bin"),
             pathlib.Path(directory, "path.bin")]
    likely = {"url": urls, "download_url": urls, "destination_path": paths, "recording_duration": [0, 0.05, 1],
              "station_name": ["Station"], "download_id": ["hls-1"], "expected_id": [None, "hls-1"],
              "state": [stopped, dict(stopped, state="started", download_id="hls-1")]}
    return likely, [
        None, -1, 2 ** 64, -(10 ** 100), 10 ** 100, sys.maxsize,
        0.0, -0.0, 0.05, 1e308, float("nan"), float("inf"), float("-inf"), complex(1, 2),
        decimal.Decimal("NaN"), decimal.Decimal("0.01"), fractions.Fraction(1, 20),
        b"", b"\xff\xfe", b"http://127.0.0.1:1/", bytearray(b"x"), memoryview(b"ab"),
        "", "started", "\ud800", "a\x00b", "x" * 100000, *urls, *paths, "hls-\u017e",
        [], [1, "a"], looped, {}, stopped, dict(stopped, state="started", download_id="hls-\u017e"), {1: 2},
        {("t",): 1}, (), (1,), {1, 2}, frozenset(), range(3), Ellipsis, NotImplemented,
        object(), Hostile(), HostileText("http://127.0.0.1:1/x"), TextFromStr("y"), HostileNumber(1.0),
        HostileDict(state="started"), FalseTruth(), len, lambda: None, (n for n in range(2)), closed_file,
        threading.Lock(), type, Boom("value"), uuid.uuid4(),
    ]


BINDING_ERROR = ("{}\\(\\) (takes (exactly|at least|at most) \\d+ positional arguments? \\(\\d+ given\\)"
                 "|got an unexpected keyword argument '.*'|got multiple values for keyword argument '.*')")


def callables(vidarirev, screen):
    """(label, callable, name, signature) of every callable: the module function, each method read
    from the class and bound to a screen, and a recording's worker."""
    cls = vidarirev.QRBTunecastRecord
    found = [("is_hls_stream", vidarirev.is_hls_stream)]
    for name in ("__init__", "load_state", "save_state", "is_downloading", "download_hls_stream", "record",
                 "stop"):
        found += [(f"{name} (unbound)", vars(cls)[name]), (f"{name} (bound)", getattr(screen, name))]
    return [(label, function, function.__name__, inspect.signature(function)) for label, function in found]


def worker_of_a_recording(vidarirev, screen, url, path):
    """The worker function of a recording, taken from its thread: a callable with no parameters."""
    screen.record(url, path, 0, "Station")
    (thread,) = workers()
    worker = thread._target
    thread.join()
    return worker


def random_arguments(rng, pool, likely, signature, bound_screen):
    """Positional and keyword arguments: often exactly the parameters, in a random mix of positions
    and keywords, each value often of the kind the parameter takes; else any count, any names."""
    names = list(signature.parameters)
    if rng.random() < 0.5:
        split = rng.randrange(len(names) + 1)
        values = [bound_screen if name == "self" and rng.random() < 0.7
                  else rng.choice(likely[name]) if name in likely and rng.random() < 0.6 else rng.choice(pool)
                  for name in names]
        return values[:split], dict(zip(names[split:], values[split:], strict=True))
    positional = [rng.choice(pool) for _ in range(rng.choice([0, 0, 1, 1, 2, 3, 4, 5, 6, 7]))]
    keywords = {rng.choice([*names, "bogus", "self", "url", "expected_id", "State"]): rng.choice(pool)
                for _ in range(rng.choice([0, 0, 1, 2, 3]))}
    return positional, keywords


def same_references(values, references):
    """Whether `values` hold the reference counts they had, once the garbage that a failure leaves
    in cycles (an exception, its traceback and the frames that hold it) is collected."""
    if [sys.getrefcount(value) for value in values] == references:
        return True
    gc.collect()
    return [sys.getrefcount(value) for value in values] == references


def argument_run(report_path, directory, seed, count):
    vidarirev = load_module(directory)
    vidarirev.config.plugins.tunecastqrb.SmallTimeout.value = 5
    server = LocalServer()
    server.route("/finite", body(b"0123456789" * 3000))
    hls_recording(server, "/hls", [(64000, [b"segment"])])
    worker_exceptions = {}
    threading.excepthook = lambda hook: worker_exceptions.__setitem__(
        type(hook.exc_value).__name__, worker_exceptions.get(type(hook.exc_value).__name__, 0) + 1)

    screen = vidarirev.QRBTunecastRecord("random")
    likely, pool = value_pool(directory, server)
    targets = callables(vidarirev, screen)
    worker = worker_of_a_recording(vidarirev, screen, server.url("/finite"), os.path.join(directory, "worker.bin"))
    targets.append(("_download_stream (worker)", worker, worker.__name__, inspect.signature(worker)))
    rng = random.Random(seed)
    report = {"mismatches": [], "outcomes": {}, "recordings": 0, "left_running": []}
    # What the run has made so far lives to its end: the collections of same_references need not walk
    # it again and again. (A cycle through it cannot be collected: it would show as a mismatch, never
    # hide one.)
    gc.freeze()

    def count_outcome(kind):
        report["outcomes"][kind] = report["outcomes"].get(kind, 0) + 1

    for call in range(count):
        label, function, name, signature = rng.choice(targets)
        # Now and then the function's defaults are replaced, with values of any kind and at times
        # more of them than it has parameters (a binding no Python function can be compared with).
        function_object = getattr(function, "__func__", function)
        defaults = function_object.__defaults__
        if rng.random() < 0.1:
            parameters = len(function_object.__code__.co_varnames)
            function_object.__defaults__ = tuple(rng.choice(pool) for _ in range(rng.randrange(parameters + 3)))
            signature = inspect.signature(function) if len(function_object.__defaults__) <= parameters else None
        args, kwargs = random_arguments(rng, pool, likely, signature or inspect.signature(len), screen)
        # Half the HLS recordings find a downloader (one that ends at once, well or badly), the other
        # half none, whatever this machine has at the fixed path.
        undo = (redirect(vidarirev, rng.choice([["/bin/true"], ["/bin/false"]])) if rng.random() < 0.5
                else hide_downloader(vidarirev))
        try:
            bound = signature is None or bool(signature.bind(*args, **kwargs))
        except TypeError:
            bound = False
        arguments = [*args, *kwargs.values()]
        references = [sys.getrefcount(value) for value in arguments]
        before = len(workers())
        try:
            function(*args, **kwargs)
            raised = None
            count_outcome("returned")
        except Exception as error:  # noqa: BLE001 - every kind is an outcome
            raised = error
            count_outcome(type(error).__name__)
        report["recordings"] += len(workers()) > before
        report["left_running"] += workers_left_after_waiting()
        undo()
        count_outcome("bound" if bound else "not bound")
        binding_error = (isinstance(raised, TypeError)
                         and re.fullmatch(BINDING_ERROR.format(re.escape(name)), printable(raised, str)))
        problem = None
        if isinstance(raised, SystemError):
            problem = "SystemError"
        elif signature is not None and bound == bool(binding_error):
            problem = "binding differs from a Python function's"
        shown = printable(raised)[:300]
        del raised  # an exception may hold an argument (an OSError its file name)
        # __init__ keeps its session on the screen: the one call that holds on to an argument.
        if not problem and name != "__init__" and not same_references(arguments, references):
            problem = "reference counts of the arguments changed"
        if problem:
            report["mismatches"].append([call, label, problem, printable(args)[:300], printable(kwargs)[:300], shown])
        del arguments
        function_object.__defaults__ = defaults
    report["worker_exceptions"] = worker_exceptions
    server.close()
    write_report(report_path, report)
