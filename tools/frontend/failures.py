"""Plain sentences for what went wrong, made from the texts that a failure leaves behind: the module's
failure text of a direct stream (which holds the HTTP package's exception as repr writes it), such
an exception from the front end's own look at the station, and the downloader's standard error."""
import http
import json
import re
import urllib.parse
from typing import NamedTuple


def where(text, url):
    """host:port of the connection that failed: as the HTTP package names it, else the URL's."""
    named = re.search(r"host='([^']*)', port=(\d+)", text)
    if named:
        return f"{named[1]}:{named[2]}"
    parts = urllib.parse.urlsplit(url)
    return f"{parts.hostname}:{parts.port or (443 if parts.scheme == 'https' else 80)}"


def status_text(code, reason=""):
    try:
        reason = reason or http.HTTPStatus(code).phrase
    except ValueError:
        pass
    return f"{code} {reason}".rstrip()


class Failed(NamedTuple):
    """A failure of a kind that people meet: what happened, what to do about it (or ""), and its
    kind: "status", "certificate", "name", "refused", "no answer", "reset", "closed" or "disk"."""

    what: str
    advice: str
    kind: str

    def sentence(self):
        return f"{self.what}: {self.advice}" if self.advice else self.what


DISK_FULL = Failed("the disk is full", "free some space or record elsewhere (-o)", "disk")


def no_answer(place, timeout=None):
    """The sentence for a station at `place` (host:port) that did not answer within `timeout` s."""
    return _no_answer(place, timeout).sentence()


def _no_answer(place, timeout):
    within = f"within {timeout:g} s" if timeout else "in time"
    return Failed(f"no answer from {place} {within}", "the station may be down or busy, try again later", "no answer")


def what_failed(text, url, timeout=None):
    """The Failed that a failure's text tells of, or None for a failure of another kind."""
    answered = re.search(r"\b(\d{3}) (?:Client|Server) Error: (.*?) for url: ", text)
    if answered:
        return Failed(f"the server answered {status_text(int(answered[1]), answered[2])}", "", "status")
    if "CERTIFICATE_VERIFY_FAILED" in text:
        reason = re.search(r"certificate verify failed: ([^(')\"]+?) *[(')\"]", text)
        detail = f" ({reason[1]})" if reason else ""
        return Failed(f"the certificate of {where(text, url)} is not trusted{detail}",
                      "if you trust it, set REQUESTS_CA_BUNDLE to a file holding it or the certificate of its "
                      "authority", "certificate")
    if "SSL certificate problem" in text:  # the downloader's, whose trust is its own
        return Failed(f"the certificate of {where(text, url)} is not trusted", "", "certificate")
    if "NameResolutionError" in text or "Couldn't resolve host" in text:
        return Failed(f"the host name {urllib.parse.urlsplit(url).hostname} cannot be found", "check the address",
                      "name")
    if "Connection refused" in text or "Couldn't connect to server" in text:
        return Failed(f"nothing is listening at {where(text, url)}",
                      "check the address, or try again when the station is on the air", "refused")
    if re.search(r"timed out|Timeout was reached", text):
        return _no_answer(where(text, url), timeout)
    if re.search(r"Connection reset by peer|ConnectionResetError", text):
        return Failed("the connection was reset", "", "reset")
    if re.search(r"Connection broken|IncompleteRead|Transferred a partial file", text):
        return Failed("the station closed the connection in the middle of the stream", "", "closed")
    if "No space left on device" in text or "OSError(28," in text:
        return DISK_FULL
    return None


def describe(text, url, timeout=None):
    """The sentence for a failure of a kind that people meet, or None for any other."""
    found = what_failed(text, url, timeout)
    return None if found is None else found.sentence()


def recording_failure(text, url, timeout, connection_lost):
    """The sentence for the module's failure text of a direct stream; `connection_lost` is that
    text as the plugin translates it."""
    known = describe(text, url, timeout)
    if known:
        return known
    if text == connection_lost:
        return "the station closed the connection in the middle of the stream"
    bad_status = re.search(r"\{(\d{3})\}\Z", text)
    if bad_status:
        return f"the server answered {status_text(int(bad_status[1]))}, not 200 OK"
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    value = re.search(r"\{(.*)\}\Z", text, re.S)
    if value and lines:
        return f"{lines[0]} {value[1]}"
    return " ".join(lines) or "the recording failed without saying why"


def downloader_report(line):
    """The downloader's closing report, {"error_code": N, "error_msg": "..."}, or None."""
    try:
        report = json.loads(line)
    except ValueError:
        return None
    return report if isinstance(report, dict) and "error_code" in report else None


def downloader_failed(text, url):
    """The Failed that the standard error of a downloader that failed tells of in its closing
    report, or None."""
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    report = downloader_report(lines[-1]) if lines else None
    if report is None:
        return None
    code = report["error_code"]
    if isinstance(code, int) and code >= 100:
        return Failed(f"the server answered {status_text(code)}", "", "status")
    return what_failed("\n".join(lines[:-1]), url)


def downloader_failure(text, url):
    """The sentence for the standard error of a downloader that failed: its closing report or its
    last line."""
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    if not lines:
        return "the downloader failed without a word on its standard error"
    report = downloader_report(lines[-1])
    if report is None:
        return f"the downloader failed: {lines[-1]}"
    found = downloader_failed(text, url)
    reason = found.sentence() if found else report.get("error_msg") or (lines[-2] if len(lines) > 1 else "")
    return f"the downloader could not fetch the playlist: {reason or lines[-1]}"
