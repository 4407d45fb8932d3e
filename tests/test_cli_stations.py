"""The command-line front end (see support.cli): stations as they are, and station URLs as
stations publish them: HLS that the probe misses, playlists of streams, older servers."""
import time
import urllib.parse

import pytest

from support.cli import DOWNLOADER, FINITE_STREAM, hls_station, only_natively
from support.documents import STOPPED
from support.servers import SocketServer, body, free_port, numbered_bytes

pytestmark = only_natively


# Stations as they are.

@pytest.mark.parametrize("head, content_type, prefix", [
    ("405", "application/vnd.apple.mpegurl", b""),
    ("drop", "application/x-mpegURL", b""),
    ("answer", "text/plain", b""),
    ("answer", "audio/mpegurl", b"\xef\xbb\xbf"),
    ("405", "application/octet-stream", b""),
], ids=["head-refused", "head-dropped", "text-plain", "audio-mpegurl-with-bom", "octet-stream-head-refused"])
def test_a_playlist_the_probe_misses_is_recorded_as_hls(cli, http_server, head, content_type, prefix):
    url, _, segments = hls_station(http_server, head=head, content_type=content_type, prefix=prefix)
    result = cli.run(url, "-o", "take.ts", "--downloader", DOWNLOADER)
    assert result.returncode == 0, result.stderr
    assert (cli.directory / "take.ts").read_bytes() == b"".join(segments)
    assert "until the stream ended: take.ts" in result.stdout


@pytest.mark.parametrize("flag", ["--direct", "--hls"])
def test_the_kind_of_stream_can_be_forced(cli, http_server, flag):
    url, playlist, segments = hls_station(http_server)
    result = cli.run(url, "-o", "take.ts", flag, "--downloader", DOWNLOADER)
    assert result.returncode == 0, result.stderr
    assert (cli.directory / "take.ts").read_bytes() == (playlist if flag == "--direct" else b"".join(segments))
    assert [method for method, *_ in http_server.requests].count("HEAD") == 0  # the station was not asked


# Station URLs as stations publish them: playlists, followed to the first stream that answers.

def refusing_head(answer):
    """`answer` to a GET; a HEAD is refused as Icecast refuses it (400), so that only a GET tells
    what the URL serves."""

    def route(handler):
        if handler.command == "HEAD":
            handler.send_error(400)
        else:
            answer(handler)

    return route


@pytest.fixture
def listed_stream(http_server):
    """A stream at /radio/live that refuses HEAD, and a URL where nothing listens: (stream, dead)."""
    stream = http_server.route("/radio/live", refusing_head(body(FINITE_STREAM, content_type="audio/mpeg")))
    return stream, f"http://127.0.0.1:{free_port()}/live"


LISTED_PLS = "[playlist]\nFile1={dead}\nFile2={stream}\nNumberOfEntries=2\n"  # what the nested one lists


@pytest.mark.parametrize("path, content_type, text", [
    ("/listen.pls", "audio/x-scpls", "[playlist]\nNumberOfEntries=2\nFile2={stream}\nTitle2=Radio\nLength2=-1\n"
                                     "File1={dead}\nTitle1=Off the air\nVersion=2\n"),
    ("/listen.m3u", "audio/x-mpegurl", "#EXTM3U\n#EXTINF:-1,Off the air\n{dead}\n#EXTINF:-1,Radio\n{stream}\n"),
    ("/radio/listen.m3u", "text/plain", "# the station\n\nlive\n"),  # an entry relative to the playlist
    ("/listen", "application/octet-stream", "{dead}\r\n{stream}\r\n"),
    ("/radio/gone-first.m3u", "audio/mpegurl", "gone\n{stream}\n"),  # the first entry answers 404
    ("/nested.m3u", "audio/x-mpegurl", "{base}/listen.pls\n"),  # a playlist that lists a playlist
], ids=["pls", "extended-m3u", "relative-text-plain", "octet-stream", "not-found-first", "nested"])
def test_a_playlist_is_followed_to_its_first_stream_that_answers(cli, http_server, listed_stream, path, content_type,
                                                                  text):
    stream, dead = listed_stream
    values = {"stream": stream, "dead": dead, "base": http_server.url("")}
    http_server.route("/listen.pls", body(LISTED_PLS.format(**values).encode(), content_type="audio/x-scpls"))
    url = http_server.route(path, body(text.format(**values).encode(), content_type=content_type))
    result = cli.run(url)
    assert result.returncode == 0, result.stderr
    [recorded] = (cli.directory / "recordings").iterdir()
    assert recorded.read_bytes() == FINITE_STREAM
    assert recorded.name.startswith("127-0-0-1-") and recorded.suffix == ".mp3"  # named by its type: audio/mpeg
    assert result.stdout.startswith(f"recorded {stream} (from the playlist {url}) for ")
    assert f", until the stream ended: recordings/{recorded.name} (10.0 KiB" in result.stdout
    # The front end's look at the stream's answer became the recording: one GET, one connection.
    assert [method for method, path, _ in http_server.requests if path == "/radio/live"] == ["HEAD", "GET"]
    assert cli.document() == STOPPED


@pytest.mark.parametrize("content_type, text, skipped, message", [
    ("audio/x-scpls", "[playlist]\nNumberOfEntries=0\nVersion=2\n", 0, "lists no stream to record"),
    ("audio/x-mpegurl", "#EXTM3U\n#EXTINF:-1,Radio\n", 0, "lists no stream to record"),
    ("audio/x-mpegurl", "rtsp://127.0.0.1/live\nfile:///music/take.mp3\n", 0,
     "lists no stream to record (its 2 entries are no http:// or https:// URL)"),
    ("audio/x-scpls", "[playlist]\nFile1={dead}\nFile2={base}/gone\n", 2,
     "none of the 2 streams that the playlist {url} lists answers (the last: the server answered 404 Not Found)"),
    ("audio/x-mpegurl", "{dead}\n", 1, "the stream that the playlist {url} lists does not answer: nothing is listening "
                                       "at 127.0.0.1:{port}"),
    ("audio/x-mpegurl", "#EXTM3U\n" + "#" * 300_000 + "\n", 0, "is larger than 256 KiB, more than a station's"),
], ids=["empty-pls", "comments-only", "other-schemes", "none-answers", "one-dead", "too-large"])
def test_a_playlist_without_a_stream_that_answers_is_one_line(cli, http_server, listed_stream, content_type, text,
                                                               skipped, message):
    _, dead = listed_stream
    values = {"dead": dead, "base": http_server.url(""), "port": urllib.parse.urlsplit(dead).port}
    url = http_server.route("/listen", body(text.format(**values).encode(), content_type=content_type))
    result = cli.run(url)
    # One line for each entry tried, then the one error line.
    *skips, error = result.stderr.splitlines()
    assert result.returncode == 1 and "Traceback" not in result.stderr, result.stderr
    assert error.startswith("error: ") and message.format(url=url, **values) in error
    assert [line.split(" (")[0] for line in skips] == [
        f"skipped entry {number} of {skipped} of the playlist {url}" for number in range(1, skipped + 1)]
    assert result.stdout == ""
    assert not cli.state_file.exists() and not (cli.directory / "recordings").exists()


def icy(methods):
    """The answer of an older radio server, for a SocketServer: to every request the status line
    "ICY 200 OK" and its icy- headers, then, unless the request is a HEAD, the stream (numbered
    bytes, paced) until the listener goes. `methods` receives the method of each request."""

    def answer(connection, closing):
        request = b""
        while b"\r\n\r\n" not in request:
            piece = connection.recv(4096)
            if not piece:
                return
            request += piece
        method = request.split(b" ", 1)[0].decode()
        methods.append(method)
        connection.sendall(b"ICY 200 OK\r\nicy-name: Old Radio\r\nicy-br: 128\r\n"
                           b"content-type: audio/mpeg\r\nicy-metaint: 0\r\n\r\n")
        sent = 0
        while method != "HEAD" and not closing.is_set():
            try:
                connection.sendall(numbered_bytes(sent, 4096))
            except OSError:
                return
            sent += 4096
            time.sleep(0.05)

    return answer


def test_an_old_radio_server_answering_icy_is_recorded(cli):
    methods = []
    with SocketServer(icy(methods)) as station:
        url = station.url("/;stream.mp3")
        result = cli.run(url, "-o", "take.mp3", "-t", "2")
    assert result.returncode == 0, result.stderr
    data = (cli.directory / "take.mp3").read_bytes()
    assert len(data) > 4096 and data == numbered_bytes(0, len(data))
    assert methods == ["HEAD", "GET"]  # the module's probe, whose audio/mpeg decides; the recording
    assert result.stdout.startswith(f"recorded {url} for 2 s: take.mp3 (")
