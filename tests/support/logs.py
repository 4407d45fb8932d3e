"""The log lines that the module prints: the direct-stream worker's, each after the plugin's name,
and the HLS recorder's, as they stand."""

PLUGIN = "Radio-Q"  # the plugin name the tests give the module, to see it read at each log line


def url_line(url):
    return f"{PLUGIN} - _download_stream - Recording url: {url}"


def recorded_to_line(path):
    return f"{PLUGIN} - _download_stream - Stream recorded to: {path}"


def failure_lines(text):
    return [f"{PLUGIN} - _download_stream - {text}",
            f"{PLUGIN} - _download_stream - Download FINISHED WITH ERROR: {text}"]


FINISHED = f"{PLUGIN} - _download_stream - Recording SUCCESSFULLY finished."
STOPPED_BY_USER = f"{PLUGIN} - _download_stream: Recording stopped - user stopped it or another process interrupted it."
TIME_LIMIT = f"{PLUGIN} - _download_stream: Recording successfully completed (time limit reached)."


def log(*lines):
    """What printing each of `lines` writes."""
    return "".join(line + "\n" for line in lines)


NOT_FOUND_LINE = "hlsdl nije pronađen."
TIME_LIMIT_LINE = "Automatsko preuzimanje je uspješno završeno i status je ažuriran."
STOP_LINE = ("Preuzimanje prekinuto - korisnik je zaustavio preuzimanje ili je došlo do promjene stanja "
             "(npr. promjena download_id).")
FAILED = "Greška pri HLS preuzimanju: "  # then the downloader's failure text
SUCCEEDED = "HLS preuzimanje završeno uspješno: "  # then the destination
EXCEPTION = "Greška tijekom preuzimanja: "  # then the text of the exception


def printed(capsys):
    """The lines printed since the last look."""
    return capsys.readouterr().out.splitlines()
