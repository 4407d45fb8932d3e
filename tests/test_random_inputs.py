"""Random inputs: state files of random bytes and random JSON, and random arguments of every type to
every callable. Each run happens in a child interpreter, so that a crash fails the test instead of
ending pytest; the child compares every outcome with what the behaviour says and writes a report.

The state files meet every operation that reads the document, each compared with the same steps
written in Python: the same value, or the same exception with the same text. The random arguments
must bind as a Python function of the same signature binds them (or fail with the TypeError of
the binding), and the call must then return or raise an ordinary exception: never SystemError,
never a crash, and it must leave the reference counts of its arguments as they were.
"""
import json

from support.children import run_python
from support.paths import SEARCH_PATH, TESTS

STATE_FILE_CASES = 500
ARGUMENT_CALLS = 4000
SEED = 20240613


def run_child(function, tmp_path, *arguments):
    """Runs `function(report_path, *arguments)` of support.random_inputs in a child interpreter;
    returns its report, which the run writes once its last case has run."""
    report = tmp_path / "report.json"
    call = f"import support.random_inputs as runs; runs.{function}({str(report)!r}, *{arguments!r})"
    result = run_python(call, path=[*SEARCH_PATH, TESTS], timeout=600)
    assert result.returncode == 0, result.stderr[-5000:]
    return json.loads(report.read_text())


def test_random_state_files(tmp_path):
    report = run_child("state_file_run", tmp_path, str(tmp_path), SEED, STATE_FILE_CASES)
    assert report["mismatches"] == []
    # The cases reach every kind of outcome: values, parse errors, decoding errors, missing members.
    assert {"dict", "list", "JSONDecodeError", "UnicodeDecodeError", "KeyError", "TypeError"} <= set(
        report["outcomes"]), report["outcomes"]
    assert report["accepted_recordings"] > 0 and report["stopped"] > 0
    assert report["left_running"] == []


def test_random_arguments(tmp_path):
    report = run_child("argument_run", tmp_path, str(tmp_path), SEED, ARGUMENT_CALLS)
    assert report["mismatches"] == []
    outcomes = report["outcomes"]
    assert outcomes["bound"] > ARGUMENT_CALLS // 4 and outcomes["not bound"] > ARGUMENT_CALLS // 4, outcomes
    assert outcomes["returned"] > 0 and outcomes["Boom"] > 0, outcomes
    assert report["recordings"] > 0 and report["worker_exceptions"], report
    assert "SystemError" not in report["worker_exceptions"]
    assert report["left_running"] == []
