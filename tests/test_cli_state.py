"""The command-line front end (see support.cli): the state document as `state` prints it and as
`stop` changes it, from a process other than the recorder. Where many cases meet one part of it,
the part meets them in this process, and one case runs whole."""
import json

import pytest

from frontend import Failure
from frontend.state import StateDocument
from support.cli import RECORDING_ID, STARTED, assert_one_line_error, only_natively
from support.documents import STOPPED

pytestmark = only_natively


# The state document and stop, from any process.

def test_state_prints_the_document_as_stored(cli):
    missing = cli.run("state")
    stored = json.dumps(STARTED, indent=1)
    cli.state_file.write_text(stored + "\n")
    present = cli.run("state")
    assert (missing.returncode, json.loads(missing.stdout)) == (0, STOPPED)
    assert (present.returncode, present.stdout) == (0, stored + "\n")


def unreadable(path, problem):
    """The start of the text that names an unreadable state document at `path` (with the problem, or
    its start), and its end."""
    return (f"the state document {path} cannot be read ({problem}",
            "): 'tunecast.py stop --reset' replaces it with a stopped one")


@pytest.mark.parametrize("content, problem", [
    (b"", "it is empty"),
    (b"\n", "it is empty"),
    (b"{not json", "it is not JSON: Expecting property name enclosed in double quotes at line 1 column 2"),
    (b'{"state": "started"', "it is not JSON: Expecting ',' delimiter"),
    (b"\xff\xfe{}", "it is not UTF-8 text"),
    (b"[1, 2]", "it holds no recording state"),
    (b'{"download_id": null}', "it holds no recording state"),
], ids=["empty", "blank", "malformed", "cut-short", "not-utf8", "a-list", "no-state"])
def test_an_unreadable_state_document_is_named_with_the_way_out(vidarirev, screen, state_file, content, problem):
    # What the module's load_state makes of the file, in the front end's words.
    state_file.write_bytes(content)
    with pytest.raises(Failure) as failure:
        StateDocument(vidarirev, screen, "tunecast.py").read()
    start, end = unreadable(state_file, problem)
    assert str(failure.value).startswith(start) and str(failure.value).endswith(end), failure.value
    assert state_file.read_bytes() == content


def test_an_unreadable_state_document_stops_every_command_but_the_reset(cli):
    content = b"{not json"
    cli.state_file.write_bytes(content)
    start, end = unreadable(cli.state_file, "it is not JSON: ")
    for command in ("state", "stop", "record"):
        assert_one_line_error(cli.run(command), 1, "error: " + start, end)
    assert cli.state_file.read_bytes() == content
    reset = cli.run("stop", "--reset")
    assert (reset.returncode, reset.stdout) == (0, f"the state document {cli.state_file} now says stopped\n")
    assert cli.document() == STOPPED
    assert json.loads(cli.run("state").stdout) == STOPPED


@pytest.mark.parametrize("document, owner, args, status, output, document_after", [
    (STARTED, "living_recorder", [], 0, f"stopped the recording {RECORDING_ID} (http://127.0.0.1:9/live)", STOPPED),
    (STARTED, "living_recorder", [RECORDING_ID], 0, f"stopped the recording {RECORDING_ID}", STOPPED),
    (STARTED, "living_recorder", ["another-id"], 1, f"error: the recording running is {RECORDING_ID}, not "
                                                    "another-id: nothing was stopped", STARTED),
    (STARTED, "dead_recorder", [], 1, f"error: nothing to stop: the recorder of the recording {RECORDING_ID} "
                                      "(http://127.0.0.1:9/live) is gone (killed, or the power failed); its state "
                                      "document now says stopped", STOPPED),
    (dict(STARTED, state="initializing"), "dead_recorder", [RECORDING_ID], 1, "is gone", STOPPED),
    # A recording that no recorder of ours names, as the plugin itself starts one: stopped as usual.
    (STARTED, None, [], 0, f"stopped the recording {RECORDING_ID} (http://127.0.0.1:9/live)", STOPPED),
    (STOPPED, None, [], 1, "error: no recording is running (the state document says stopped)", STOPPED),
    (None, None, [RECORDING_ID], 1, "error: no recording is running", None),
], ids=["running", "running-by-id", "another-id", "recorder-gone", "gone-while-connecting", "another-program",
        "stopped", "no-file"])
def test_stop_from_another_process(cli, request, document, owner, args, status, output, document_after):
    if document is not None:
        cli.write_document(document)
    if owner:
        request.getfixturevalue(owner)
    result = cli.run("stop", *args)
    assert result.returncode == status
    assert output in (result.stdout if status == 0 else result.stderr)
    assert (result.stdout if status else result.stderr) == ""
    assert (cli.document() if cli.state_file.exists() else None) == document_after


def test_a_recording_of_another_program_is_not_judged_gone(cli):
    """A started document that no recorder of ours names, as the plugin itself writes one, is left
    alone: a new recording is refused and says how to end the other one."""
    cli.write_document(STARTED)
    result = cli.run("http://127.0.0.1:9/other.mp3", "-o", "other.mp3", "--direct")
    assert_one_line_error(result, 1, f"error: a recording is in progress (http://127.0.0.1:9/live, id {RECORDING_ID}), "
                                     "started by another program: 'tunecast.py stop' ends it")
    assert cli.document() == STARTED and not (cli.directory / "other.mp3").exists()
