"""The recording screen: construction, is_downloading, and every outcome of stop."""
import json

import pytest

from support.documents import STOPPED, STOPPED_LINE, recording_document

MISMATCH = "<No active recording to stop or ID mismatch.>"


def test_construction_registers_an_empty_label_and_nothing_else(vidarirev, state_file):
    from Components.Label import Label

    screen = vidarirev.QRBTunecastRecord("the session")
    assert screen.session == "the session"
    assert screen.skinName == "QRBTunecastRecord"
    assert isinstance(screen["save_path"], Label) and screen["save_path"].getText() == ""
    assert not hasattr(screen, "Shown")
    assert screen.events == [] and not state_file.exists()


@pytest.mark.parametrize("content, expected", [
    (None, False),
    (recording_document("started"), True),
    (recording_document("Started"), False),
    (recording_document("started "), False),
    (recording_document("initializing"), False),
    (recording_document("error", None), False),
    ({"state": "started"}, True),
])
def test_is_downloading(screen, state_file, content, expected):
    if content is not None:
        state_file.write_text(json.dumps(content))
    assert screen.is_downloading() is expected


@pytest.mark.parametrize("content, error", [
    ({"download_id": "x"}, KeyError),
    ([1, 2], TypeError),
])
def test_is_downloading_on_a_document_without_state(screen, state_file, content, error):
    state_file.write_text(json.dumps(content))
    with pytest.raises(error):
        screen.is_downloading()


STOP_OUTCOMES = [
    # (case, document in the file or None for no file, expected_id, stopped?, label text or None)
    ("started, no id given", recording_document(download_id="a"), None, True, "<Stopped>"),
    ("started, its id", recording_document(download_id="a"), "a", True, "<Stopped>"),
    ("started, another id", recording_document(download_id="a"), "b", False, MISMATCH),
    ("started with a null id, no id given", recording_document(download_id=None), None, True, "<Stopped>"),
    ("started with a null id, an id given", recording_document(download_id=None), "a", False, MISMATCH),
    ("stopped, an id given", STOPPED, "a", False, MISMATCH),
    ("error, an id given", recording_document("error", None, None, None, "boom"), "a", False, MISMATCH),
    ("no file, an id given", None, "a", False, MISMATCH),
    # A recording that still waits for its server's answer is stopped like a running one.
    ("initializing, no id given", recording_document("initializing", download_id="a"), None, True, "<Stopped>"),
    ("initializing, its id", recording_document("initializing", download_id="a"), "a", True, "<Stopped>"),
    ("initializing, another id", recording_document("initializing", download_id="a"), "b", False, MISMATCH),
    ("stopped, no id given", STOPPED, None, False, None),
    ("no file, no id given", None, None, False, None),
    ("started in other letters, no id given", recording_document("STARTED"), None, False, None),
]


@pytest.mark.usefixtures("marked_translation")
@pytest.mark.parametrize("case, content, expected_id, stopped, label", STOP_OUTCOMES,
                         ids=[case[0] for case in STOP_OUTCOMES])
def test_stop_outcomes(screen, state_file, case, content, expected_id, stopped, label):
    if content is not None:
        state_file.write_text(json.dumps(dict(content, extra="kept until a write")))
    before = state_file.read_bytes() if content is not None else None
    screen.Shown = True
    assert screen.stop(expected_id) is None
    expected_events = ([("text", "save_path", label)] if label else []) + [("hide",)]
    assert screen.events == expected_events
    assert screen.Shown is False
    if stopped:
        assert state_file.read_text() == STOPPED_LINE
        assert screen.is_downloading() is False
    elif content is None:
        assert not state_file.exists()
    else:
        assert state_file.read_bytes() == before


def test_second_stop_only_hides(screen, state_file, marked_translation):
    state_file.write_text(json.dumps(recording_document()))
    screen.stop()
    screen.stop()
    assert screen.events == [("text", "save_path", "<Stopped>"), ("hide",), ("hide",)]


@pytest.mark.parametrize("content, expected_id, error", [
    ({"state": "started", "url": None}, None, KeyError),
    ({"state": "started", "url": None}, "a", KeyError),
    ({"download_id": "a"}, "a", KeyError),
    ([1], None, TypeError),
])
def test_stop_raises_and_changes_nothing(screen, state_file, content, expected_id, error):
    state_file.write_text(json.dumps(content))
    before = state_file.read_bytes()
    with pytest.raises(error):
        screen.stop(expected_id)
    assert state_file.read_bytes() == before
    assert screen.events == [] and not hasattr(screen, "Shown")


def test_stopped_document_without_download_id_is_fine(screen, state_file):
    state_file.write_text('{"state": "stopped"}')
    screen.stop("a")
    assert screen.events[-1] == ("hide",)


def test_stop_calls_through_the_instance(vidarirev, state_file, marked_translation):
    """A subclass's load_state, save_state and hide take effect."""
    calls = []

    class Custom(vidarirev.QRBTunecastRecord):
        def load_state(self):
            calls.append("load")
            return recording_document(download_id="mine")

        def save_state(self, state):
            calls.append(("save", state))

        def hide(self):
            calls.append("hide")

    screen = Custom(None)
    screen.stop("mine")
    assert calls == ["load", ("save", STOPPED), "hide"]
    assert screen["save_path"].getText() == "<Stopped>" and screen.Shown is False
    assert screen.is_downloading() is True


def test_failed_save_leaves_label_and_visibility(vidarirev, state_file, marked_translation):
    class Failing(vidarirev.QRBTunecastRecord):
        def save_state(self, state):
            raise OSError("disk gone")

    state_file.write_text(json.dumps(recording_document()))
    screen = Failing(None)
    with pytest.raises(OSError, match="disk gone"):
        screen.stop()
    assert screen.events == [] and not hasattr(screen, "Shown")


def test_stop_compares_with_the_documents_value_on_the_left(screen, state_file, vidarirev):
    """`document["download_id"] == expected_id`: the document's text decides, then the reflection."""
    calls = []

    class Identifier:
        def __eq__(self, other):
            calls.append(other)
            return True

    state_file.write_text(json.dumps(recording_document(download_id="abc")))
    screen.stop(Identifier())
    assert calls == ["abc"]  # str.__eq__ returned NotImplemented first, then the reflection ran
    assert state_file.read_text() == STOPPED_LINE
