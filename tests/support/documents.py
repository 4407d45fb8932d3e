"""The recording state document: its shapes, and the form in which the module stores it."""

STOPPED = {"state": "stopped", "download_id": None, "url": None, "filename": None, "error_message": None}
# The stopped document as the module stores it, byte for byte.
STOPPED_LINE = '{"state": "stopped", "download_id": null, "url": null, "filename": null, "error_message": null}'


def recording_document(state="started", download_id="id-1", url="http://127.0.0.1/x", filename="Tunecast-QRB",
                       error_message=None):
    """The document of a recording; without arguments, that of one under way."""
    return {"state": state, "download_id": download_id, "url": url, "filename": filename,
            "error_message": error_message}


def error_document(text):
    """The document that a failed recording leaves: its failure text and nothing else."""
    return dict(STOPPED, state="error", error_message=text)
