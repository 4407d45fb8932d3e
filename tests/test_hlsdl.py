"""tools/hlsdl.py, the stand-in for /usr/bin/hlsdl, run as a program against real local servers: its
command line, its messages on standard error (standard output stays empty), its exit statuses and
the file it writes, as the real downloader has them."""
import ctypes
import os
import shutil
import signal
import subprocess

import pytest
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from support.children import python_command
from support.emulation import not_under_emulation
from support.hls import HLSDL, hlsdl_request_failure, hlsdl_vod_lines
from support.processes import foreign_environment, process, resident_size
from support.servers import (
    PLAYLIST_TYPE,
    SEGMENT_TYPE,
    LiveHls,
    LocalServer,
    body,
    dropped,
    free_port,
    hls_recording,
    live,
    media_playlist,
    self_signed_certificate,
)
from support.waiting import DEADLINE, file_size, wait_for

pytestmark = not_under_emulation(
    "the stand-in downloader is a tool of the developer's machine (the box runs the real one), and its "
    "tests start emulated interpreters that take seconds each")
USAGE = "Usage: hlsdl [-b] [-f] [-o PATH] [--] URL"
PROMPT = "File already exists. Overwrite? (y/n) "
DECLINED = "Warning: Choose a different filename. Exiting."


def hlsdl(*arguments, answer=None, cwd=None, env=None):
    """Runs the stand-in to its end. Its standard input is /dev/null, as the recorder gives it, or a
    pipe that holds `answer` and then ends."""
    stdin = {"stdin": subprocess.DEVNULL} if answer is None else {"input": answer}
    return subprocess.run([*HLSDL, *arguments], capture_output=True, cwd=cwd, env=env, timeout=DEADLINE, **stdin)


def assert_outcome(result, status, stderr_lines):
    assert (result.returncode, result.stdout, result.stderr.decode().splitlines()) == (status, b"", stderr_lines)


def segments_of(sizes):
    return [os.urandom(size) for size in sizes]


@pytest.fixture
def radio(http_server):
    """A finished recording offered in three variants, the best one in the middle."""
    variants = {bandwidth: segments_of([1000, 1, 3000]) for bandwidth in (128000, 256000, 64000)}
    master, media = hls_recording(http_server, "/radio", list(variants.items()))
    return master, media, variants


# ---- The command line


@pytest.mark.parametrize("arguments, best", [
    (["-b", "-o", "{out}", "{url}"], True),
    (["{url}", "-o", "{out}", "-b"], True),
    (["-f", "-b", "-o", "{out}", "--", "{url}"], True),  # as the recorder passes them
    (["-bf", "-o{out}", "{url}"], True),
    (["-o", "{out}", "{url}"], False),
], ids=["options first", "url first", "recorder's order", "grouped", "first variant without -b"])
def test_command_line_shapes(radio, tmp_path, arguments, best):
    master, _, variants = radio
    out = tmp_path / "out.ts"
    result = hlsdl(*(argument.format(out=out, url=master) for argument in arguments))
    recorded = variants[256000 if best else 128000]
    assert_outcome(result, 0, hlsdl_vod_lines([len(segment) for segment in recorded], 3))
    assert out.read_bytes() == b"".join(recorded)


def test_default_output_in_the_working_directory(radio, tmp_path):
    master, _, variants = radio
    assert_outcome(hlsdl(master, cwd=tmp_path), 0, hlsdl_vod_lines([1000, 1, 3000], 3))
    assert [path.name for path in tmp_path.iterdir()] == ["000_hls_output.ts"]
    assert (tmp_path / "000_hls_output.ts").read_bytes() == b"".join(variants[128000])


@pytest.mark.parametrize("arguments, status, stderr", [
    (["-x", "{url}"], 1, ["hlsdl: invalid option -- 'x'", USAGE]),
    (["{url}", "-o"], 1, ["hlsdl: option requires an argument -- 'o'", USAGE]),
    (["--verbose", "{url}"], 1, ["hlsdl: unrecognized option '--verbose'", USAGE]),
    (["-b", "-o", "{out}"], 1, ["hlsdl: one URL is needed", USAGE]),
    (["{url}", "{url}"], 1, ["hlsdl: only one URL is taken", USAGE]),
    (["-o", "{out}", "--", "{url}", "-b"], 1, ["hlsdl: only one URL is taken", USAGE]),  # -- ended the options
], ids=["unknown option", "-o without its argument", "unknown long option", "no URL", "two URLs",
        "option after --"])
def test_wrong_command_lines(http_server, radio, tmp_path, arguments, status, stderr):
    out = tmp_path / "out.ts"
    result = hlsdl(*(argument.format(out=out, url=radio[0]) for argument in arguments))
    assert_outcome(result, status, stderr)
    assert not out.exists() and http_server.requests == []


@pytest.mark.parametrize("arguments", [[], ["-h"], ["-b", "-h", "http://127.0.0.1:9/a.m3u8"]],
                         ids=["no arguments", "-h", "-h among others"])
def test_usage_on_standard_output(arguments):
    result = hlsdl(*arguments)
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout.decode().splitlines()[0] == USAGE


# ---- What a playlist becomes


def fmp4(http_server):
    init, segments = b"ftyp-moov" * 100, segments_of([500, 700])
    http_server.route("/fmp4/init.mp4", body(init))
    for number, segment in enumerate(segments):
        http_server.route(f"/fmp4/s{number}.m4s", body(segment))
    url = http_server.route("/fmp4/radio.m3u8", body(media_playlist(
        ["s0.m4s", "s1.m4s"], tags={0: ['#EXT-X-MAP:URI="init.mp4"']}), content_type=PLAYLIST_TYPE))
    # Written once, before the first segment; the progress counts its bytes.
    return url, [init + segments[0], segments[1]], hlsdl_vod_lines([len(init) + 500, 700], 2)


def retried(http_server):
    """A playlist that the server refuses twice before it answers."""
    segments = segments_of([2000])
    http_server.route("/retry/s0.ts", body(segments[0], content_type=SEGMENT_TYPE))
    answers = [body(b"", status=503), body(b"", status=503),
               body(media_playlist(["s0.ts"]), content_type=PLAYLIST_TYPE)]
    url = http_server.route("/retry/radio.m3u8", lambda handler: answers.pop(0)(handler))
    lines = ["Error: URL 503 tries[3]", "Error: URL 503 tries[2]", *hlsdl_vod_lines([2000], 1)]
    return url, segments, lines


def cut_short(http_server):
    """A segment whose first answer breaks off halfway; the second try gets it whole."""
    segments = segments_of([300_000])
    answers = [dropped(segments[0][:150_000], declared=300_000), body(segments[0], content_type=SEGMENT_TYPE)]
    http_server.route("/cut/s0.ts", lambda handler: answers.pop(0)(handler))
    url = http_server.route("/cut/radio.m3u8", body(media_playlist(["s0.ts"]), content_type=PLAYLIST_TYPE))
    vod = hlsdl_vod_lines([300_000], 1)
    lines = [*vod[:3], "Error: curl_easy_perform() failed: Transferred a partial file", "Error: URL 200 tries[3]",
             *vod[3:]]
    return url, segments, lines


def loosely_written(http_server):
    """A target duration with a fraction, and tags that the downloader does not read written wrong."""
    segments = segments_of([400])
    http_server.route("/loose/s0.ts", body(segments[0], content_type=SEGMENT_TYPE))
    text = ("#EXTM3U\n#EXT-X-VERSION:three\n#EXT-X-TARGETDURATION:1.5\n#EXT-X-PROGRAM-DATE-TIME:yesterday\n"
            "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=many\n#EXT-X-DISCONTINUITY\n#EXTINF:1.0,\ns0.ts\n#EXT-X-ENDLIST\n")
    url = http_server.route("/loose/radio.m3u8", body(text.encode(), content_type=PLAYLIST_TYPE))
    return url, segments, hlsdl_vod_lines([400], 1)


@pytest.mark.parametrize("make", [fmp4, retried, cut_short, loosely_written],
                         ids=["fMP4 initialisation section", "third try answered", "segment cut short, then whole",
                              "tags it does not read"])
def test_vod_playlists(http_server, tmp_path, make):
    url, written, stderr = make(http_server)
    out = tmp_path / "out"
    assert_outcome(hlsdl("-o", str(out), url), 0, stderr)
    assert out.read_bytes() == b"".join(written)


# A master playlist's audio renditions and variants: each names a media playlist of one segment of
# its own (a0, a1, v0, v1 under /renditions/), so that the file tells which one was recorded.
VIDEO = 'CODECS="avc1.64001f,mp4a.40.2"'  # as encoders list the codecs of a variant of video only


def audio(name, default, group="aud", uri=True):
    return (f'#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="{group}",NAME="{name}",DEFAULT={default}'
            + (f',URI="{name}.m3u8"' if uri else ""))


def variant(name, attributes, bandwidth=1000):
    return [f"#EXT-X-STREAM-INF:BANDWIDTH={bandwidth},{attributes}", f"{name}.m3u8"]


TWO_GROUPS = [audio("a0", "YES", group="low"), audio("a1", "YES", group="high"),
              *variant("v0", f'{VIDEO},AUDIO="low"'), *variant("v1", f'{VIDEO},AUDIO="high"', bandwidth=2000)]


@pytest.mark.parametrize("master, best, recorded", [
    ([audio("a0", "NO"), audio("a1", "YES"), *variant("v0", f'{VIDEO},AUDIO="aud"')], True, "a1"),
    ([audio("a0", "NO"), audio("a1", "NO"), *variant("v0", f'{VIDEO},AUDIO="aud"')], True, "a0"),
    ([audio("a1", "YES"), *variant("v0", 'AUDIO="aud"')], True, "a1"),
    ([audio("a0", "YES", uri=False), audio("a1", "NO"), *variant("v0", f'{VIDEO},AUDIO="aud"')], True, "v0"),
    ([audio("a1", "YES"), *variant("v0", 'CODECS="mp4a.40.2",AUDIO="aud"')], True, "v0"),
    ([audio("a1", "YES"), *variant("v0", f'{VIDEO},AUDIO="other"')], True, "v0"),
    ([audio("a1", "YES"), *variant("v0", VIDEO)], True, "v0"),
    (TWO_GROUPS, True, "a1"),
    (TWO_GROUPS, False, "a0"),
], ids=["the group's default rendition", "no default: the group's first", "no CODECS",
        "default rendition in the variant", "variant of audio only", "group without renditions", "no audio group",
        "-b: the best variant's group", "the first variant's group"])
def test_a_variant_of_video_only_is_recorded_from_its_audio_rendition(http_server, tmp_path, master, best, recorded):
    contents = {name: name.encode() * 100 for name in ("a0", "a1", "v0", "v1")}
    for name, content in contents.items():
        http_server.route(f"/renditions/{name}/s0.ts", body(content, content_type=SEGMENT_TYPE))
        http_server.route(f"/renditions/{name}.m3u8", body(media_playlist([f"{name}/s0.ts"]),
                                                           content_type=PLAYLIST_TYPE))
    url = http_server.route("/renditions/master.m3u8", in_turn(master))
    out = tmp_path / "out.ts"
    assert_outcome(hlsdl(*(["-b"] if best else []), "-o", str(out), url), 0, hlsdl_vod_lines([200], 1))
    assert out.read_bytes() == contents[recorded]


def encrypt(data, key, iv):
    padder = padding.PKCS7(128).padder()
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return encryptor.update(padder.update(data) + padder.finalize()) + encryptor.finalize()


SEQUENCE = 7  # the media sequence number of the first segment


@pytest.mark.parametrize("explicit_iv, rotated", [(True, False), (False, False), (False, True)],
                         ids=["explicit IV", "sequence number as IV", "a second key"])
def test_aes_128_segments_are_decrypted(http_server, tmp_path, explicit_iv, rotated):
    # A segment of whole blocks gets a whole block of padding; the long one arrives in many pieces.
    plain = segments_of([1000, 16, 200_000, 3])
    keys = [os.urandom(16), os.urandom(16)]
    iv = os.urandom(16)
    tags = {}
    for position, segment in enumerate(plain):
        key_number = int(rotated and position >= 2)
        if position in (0, 2):
            tags[position] = [f'#EXT-X-KEY:METHOD=AES-128,URI="key{key_number}.bin"'
                              + (f",IV=0x{iv.hex()}" if explicit_iv else "")]
        segment_iv = iv if explicit_iv else (SEQUENCE + position).to_bytes(16, "big")
        http_server.route(f"/aes/s{position}.ts", body(encrypt(segment, keys[key_number], segment_iv)))
    for number, key in enumerate(keys):
        http_server.route(f"/aes/key{number}.bin", body(key))
    url = http_server.route("/aes/radio.m3u8", body(media_playlist(
        [f"s{n}.ts" for n in range(4)], sequence=SEQUENCE, tags=tags), content_type=PLAYLIST_TYPE))
    out = tmp_path / "out.ts"

    result = hlsdl("-o", str(out), url)

    lines = hlsdl_vod_lines([len(segment) for segment in plain], 4)
    assert_outcome(result, 0, ["HLS Stream is AES-128 encrypted.", *lines[1:]])
    assert out.read_bytes() == b"".join(plain)
    key_requests = [path for method, path, _ in http_server.requests if path.startswith("/aes/key")]
    assert key_requests == (["/aes/key0.bin", "/aes/key1.bin"] if rotated else ["/aes/key0.bin"])


# ---- Failures


VOD = '{"d_t":"vod"}'


def in_turn(*playlists):
    """Serves the playlists (each a list of lines after #EXTM3U) one after the other, the last one
    from then on."""
    answers = [body(("\n".join(["#EXTM3U", *lines]) + "\n").encode(), content_type=PLAYLIST_TYPE)
               for lines in playlists]

    def answer(handler):
        (answers.pop(0) if len(answers) > 1 else answers[0])(handler)

    return answer


# Each case: the playlists served under /refused/ by name, each a list of lines or, served in turn, a
# tuple of them; the first one's URL is given. Then the standard error, with the URLs by name.
@pytest.mark.parametrize("playlists, stderr", [
    ({"radio": ["#EXTINF:one,", "s0.ts"]}, ["Error: {radio}: 'one' is not a number"]),
    ({"radio": ["#EXT-X-TARGETDURATION:ten", "#EXTINF:1,", "s0.ts"]}, ["Error: {radio}: 'ten' is not a number"]),
    ({"radio": ["#EXT-X-MEDIA-SEQUENCE:first", "#EXTINF:1,", "s0.ts"]}, ["Error: {radio}: 'first' is not a number"]),
    ({"radio": ['#EXT-X-STREAM-INF:BANDWIDTH=fast,CODECS="mp4a.40.2"', "inner.m3u8"]},
     ["Error: {radio}: 'fast' is not a number"]),
    ({"radio": ["#EXTINF:1,", "#EXT-X-BYTERANGE:1000@0", "s0.ts"]}, ["Error: byte-range segments are not supported"]),
    ({"radio": ["#EXT-X-STREAM-INF:BANDWIDTH=1000", "inner.m3u8"],
      "inner": ["#EXT-X-STREAM-INF:BANDWIDTH=1000", "radio.m3u8"]},
     ["Error: {inner} is a master playlist inside a master playlist"]),
    ({"radio": (["#EXT-X-TARGETDURATION:1", "#EXTINF:1,", "s0.ts"], ["#EXT-X-STREAM-INF:BANDWIDTH=1000", "s0.m3u8"])},
     ["HLS Stream is NONE encrypted.", '{"d_t":"live"}', "Downloading part 1", '{"t_d":1,"d_d":1,"d_s":300}',
      "Error: {radio} became a master playlist"]),
    ({"radio": ['#EXT-X-KEY:METHOD=SAMPLE-AES,URI="key"', "#EXTINF:1,", "s0.ts", "#EXT-X-ENDLIST"]},
     ["HLS Stream is SAMPLE-AES encrypted.", VOD, "Downloading part 1",
      "Error: SAMPLE-AES encryption is not supported"]),
    ({"radio": ["#EXT-X-KEY:METHOD=AES-128", "#EXTINF:1,", "s0.ts", "#EXT-X-ENDLIST"]},
     ["HLS Stream is AES-128 encrypted.", VOD, "Downloading part 1", "Error: the AES-128 key of {s0} has no URI"]),
], ids=["duration", "target duration", "media sequence", "bandwidth", "byte range", "master in a master",
        "live playlist that becomes a master", "SAMPLE-AES", "AES-128 key without URI"])
def test_playlists_it_refuses(http_server, tmp_path, playlists, stderr):
    urls = {"s0": http_server.route("/refused/s0.ts", body(b"a" * 300, content_type=SEGMENT_TYPE))}
    for name, served in playlists.items():
        urls[name] = http_server.route(f"/refused/{name}.m3u8",
                                       in_turn(*served) if isinstance(served, tuple) else in_turn(served))
    result = hlsdl("-o", str(tmp_path / "out.ts"), urls["radio"])
    expected = stderr
    for name, url in urls.items():
        expected = [line.replace(f"{{{name}}}", url) for line in expected]
    assert_outcome(result, 1, expected)


def playlist_not_found(http_server, out):
    url = http_server.url("/gone.m3u8")
    return url, hlsdl_request_failure(404).splitlines(), [("GET", "/gone.m3u8")] * 3


def connection_refused(http_server, out):
    url = f"http://127.0.0.1:{free_port()}/stream.m3u8"  # nothing listens there
    return url, hlsdl_request_failure(0, "Couldn't connect to server").splitlines(), []


def no_output_directory(http_server, out):
    url, _ = hls_recording(http_server, "/radio", [(64000, [b"x" * 100])])
    return url, [*hlsdl_vod_lines([], 1), "Error: Error can not open output file"], None


def segment_not_found(http_server, out):
    http_server.route("/hls/s0.ts", body(b"a" * 300, content_type=SEGMENT_TYPE))
    url = http_server.route("/hls/radio.m3u8", body(media_playlist(["s0.ts", "s1.ts"]), content_type=PLAYLIST_TYPE))
    return url, [*hlsdl_vod_lines([300], 2), "Downloading part 2", *hlsdl_request_failure(404).splitlines()], None


def not_a_playlist(http_server, out):
    url = http_server.route("/page.m3u8", body(b"<html></html>", content_type="text/html"))
    return url, [f"Error: {url} is not an HLS playlist"], None


# Each makes the server's side and gives the URL, the expected standard error and, when the playlist
# itself failed, the requests that the server saw.

@pytest.mark.parametrize("make, missing_directory", [
    (playlist_not_found, False), (connection_refused, False), (no_output_directory, True),
    (segment_not_found, False), (not_a_playlist, False),
], ids=["playlist 404", "connection refused", "no output directory", "segment 404", "not a playlist"])
def test_failures(http_server, tmp_path, make, missing_directory):
    out = tmp_path / "missing" / "out.ts" if missing_directory else tmp_path / "out.ts"
    url, stderr, playlist_requests = make(http_server, out)
    result = hlsdl("-o", str(out), url)
    assert_outcome(result, 1, stderr)
    if playlist_requests is not None:  # tried three times over HTTP; nothing was written
        assert [request[:2] for request in http_server.requests] == playlist_requests
        assert not out.exists()


# ---- https


@pytest.fixture
def https_radio(tls):
    """A finished recording served over https:// with a self-signed certificate: (its URL, its
    segments, the certificate's file)."""
    context, certificate = tls
    server = LocalServer(tls=context)
    segments = segments_of([1000, 2000])
    url, _ = hls_recording(server, "/radio", [(64000, segments)])
    yield url, segments, certificate
    server.close()


UNTRUSTED = "SSL certificate problem: self-signed certificate"


@pytest.mark.skipif(not shutil.which("openssl"), reason="openssl makes the certificates")
@pytest.mark.parametrize("trusted, reason", [
    ({"REQUESTS_CA_BUNDLE": "station"}, None),
    ({"SSL_CERT_FILE": "station"}, None),
    ({"REQUESTS_CA_BUNDLE": "station", "SSL_CERT_FILE": "other"}, None),  # the first one wins, as in requests
    ({"REQUESTS_CA_BUNDLE": "other", "SSL_CERT_FILE": "station"}, UNTRUSTED),
    ({}, UNTRUSTED),
    ({"REQUESTS_CA_BUNDLE": "missing"}, "error setting certificate file: {missing}"),
], ids=["REQUESTS_CA_BUNDLE", "SSL_CERT_FILE", "both, the first names it", "both, the first does not name it",
        "neither", "a bundle that is not there"])
def test_the_certificates_to_trust(https_radio, tmp_path, trusted, reason):
    """REQUESTS_CA_BUNDLE, else SSL_CERT_FILE, names the certificates to trust; a certificate that is
    not trusted is named in the transfer's reason, and nothing is written."""
    url, segments, certificate = https_radio
    (tmp_path / "other").mkdir()
    files = {"station": str(certificate), "other": str(self_signed_certificate(tmp_path / "other")[1]),
             "missing": str(tmp_path / "missing.pem")}
    env = {name: value for name, value in os.environ.items() if name not in ("REQUESTS_CA_BUNDLE", "SSL_CERT_FILE")}
    env.update((name, files[value]) for name, value in trusted.items())
    out = tmp_path / "out.ts"
    result = hlsdl("-o", str(out), url, env=env)
    if reason is None:
        assert_outcome(result, 0, hlsdl_vod_lines([1000, 2000], 2))
        assert out.read_bytes() == b"".join(segments)
    else:
        assert_outcome(result, 1, hlsdl_request_failure(0, reason.format(**files)).splitlines())
        assert not out.exists()


# ---- An existing output


def existing_file(path):
    path.write_bytes(b"kept")
    return path


def existing_link(path):
    target = path.with_name("target")
    target.write_bytes(b"kept")
    path.symlink_to(target)
    return target


WRITTEN = hlsdl_vod_lines([1000, 1, 3000], 3)
DECLINED_LINES = [*WRITTEN[:2], PROMPT + DECLINED]
ACCEPTED_LINES = [*WRITTEN[:2], PROMPT + WRITTEN[2], *WRITTEN[3:]]  # the prompt ends without a line end


@pytest.mark.parametrize("make, options, answer, stderr, out_holds, link_after, target_holds", [
    (existing_file, ["-f"], None, WRITTEN, "new", False, None),
    (existing_link, ["-f"], None, WRITTEN, "new", False, "old"),  # the link goes, its target stays
    (existing_file, [], None, DECLINED_LINES, "old", False, None),
    (existing_file, [], b"n\n", DECLINED_LINES, "old", False, None),
    (existing_file, [], b"y\n", ACCEPTED_LINES, "new", False, None),
    (existing_link, [], b"y\n", ACCEPTED_LINES, "new", True, "new"),  # written through the link
], ids=["file, -f", "symbolic link, -f", "file, standard input /dev/null", "file, answered n", "file, answered y",
        "symbolic link, answered y"])
def test_existing_output(radio, tmp_path, make, options, answer, stderr, out_holds, link_after, target_holds):
    master, _, variants = radio
    contents = {"old": b"kept", "new": b"".join(variants[128000])}
    out = tmp_path / "out.ts"
    target = make(out)
    result = hlsdl(*options, "-o", str(out), master, answer=answer)
    assert_outcome(result, 0, stderr)
    assert out.read_bytes() == contents[out_holds] and out.is_symlink() == link_after
    if target_holds:
        assert target.read_bytes() == contents[target_holds]


# ---- A segment that never ends

ENDLESS_PATTERN = bytes(range(256))  # a whole number of times in each piece the server sends
WRITTEN_AT_LEAST = 64 * 1024 * 1024
GROWTH_ALLOWED = 16 * 1024 * 1024


def test_a_segment_that_never_ends_goes_to_the_file_in_bounded_memory(http_server, tmp_path):
    http_server.route("/endless/s0.ts", live(ENDLESS_PATTERN, bytes_per_second=None, piece_size=65536))
    url = http_server.route("/endless/radio.m3u8", body(media_playlist(["s0.ts"]), content_type=PLAYLIST_TYPE))
    out = tmp_path / "out.ts"
    # Without the sanitizer runtime, which keeps freed memory resident for a while to catch its reuse.
    process = subprocess.Popen([*HLSDL, "-o", str(out), url], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, env=foreign_environment())
    try:
        wait_for(lambda: ("GET", "/endless/s0.ts") in [request[:2] for request in http_server.requests],
                 "the segment's request")
        before = resident_size(process.pid)
        grown = []

        def written_or_grown():
            grown.append(resident_size(process.pid) - before)
            return file_size(out) >= WRITTEN_AT_LEAST or grown[-1] > GROWTH_ALLOWED

        wait_for(written_or_grown, "the segment to reach the file, or the memory to grow")
    finally:
        process.kill()
        process.wait()
    assert max(grown) <= GROWTH_ALLOWED, f"{max(grown) / 2**20:.0f} MiB more memory, {file_size(out)} bytes written"
    data = out.read_bytes()
    assert len(data) >= WRITTEN_AT_LEAST
    assert data == (ENDLESS_PATTERN * (len(data) // len(ENDLESS_PATTERN) + 1))[: len(data)]


# ---- A playlist or a key that never ends


def held_memory(pid):
    """The bytes that the process `pid` holds resident; 0 once it has ended and waits to be collected
    (its /proc/PID/statm then shows nothing held)."""
    with open(f"/proc/{pid}/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def run_watched(url, out, cap):
    """Runs the stand-in on `url` to its end, writing `out` over, killed should it hold more than
    `cap` bytes: its exit status, the lines of its standard error and the most memory that it held."""
    process = subprocess.Popen([*HLSDL, "-f", "-o", str(out), url], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=foreign_environment())
    ended = []

    def collected():
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid:
            ended[:] = [os.waitstatus_to_exitcode(status), usage.ru_maxrss * 1024]
        elif held_memory(process.pid) > cap:
            process.kill()
        return bool(pid)

    try:
        wait_for(collected, "the downloader to end")
    finally:
        if not ended:
            process.kill()
            process.wait()
    process.returncode = ended[0]
    _, stderr = process.communicate(timeout=DEADLINE)
    return ended[0], stderr.decode().splitlines(), ended[1]


@pytest.mark.parametrize("endless", ["playlist", "key"])
def test_a_playlist_or_key_that_never_ends_is_refused_in_bounded_memory(http_server, tmp_path, endless):
    key, iv = os.urandom(16), os.urandom(16)
    http_server.route("/bounded/s0.ts", body(encrypt(b"x" * 1000, key, iv), content_type=SEGMENT_TYPE))
    http_server.route("/bounded/key.bin", body(key))
    endless_url = http_server.route(f"/bounded/endless-{endless}", live(
        b"#EXTM3U\n" if endless == "playlist" else ENDLESS_PATTERN, bytes_per_second=None, piece_size=65536))
    playlist_urls = {}
    for key_name in ("key.bin", "endless-key"):
        tag = f'#EXT-X-KEY:METHOD=AES-128,URI="{key_name}",IV=0x{iv.hex()}'
        playlist_urls[key_name] = http_server.route(f"/bounded/{key_name}.m3u8", body(
            media_playlist(["s0.ts"], tags={0: [tag]}), content_type=PLAYLIST_TYPE))
    # The whole recording of the playlist with its key, the cryptography package imported, for the
    # memory that the stand-in holds anyway.
    status, _, usual = run_watched(playlist_urls["key.bin"], tmp_path / "out.ts", cap=1 << 30)
    assert status == 0

    url = endless_url if endless == "playlist" else playlist_urls["endless-key"]
    status, stderr, peak = run_watched(url, tmp_path / "out.ts", cap=usual + 2 * GROWTH_ALLOWED)

    refused = f"Error: {endless_url} is larger than 256 KiB, more than a playlist or a key"
    before = [] if endless == "playlist" else ["HLS Stream is AES-128 encrypted.", VOD, "Downloading part 1"]
    assert (status, stderr) == (1, [*before, refused])
    assert peak - usual <= GROWTH_ALLOWED, f"{(peak - usual) / 2**20:.0f} MiB more memory than a recording"


# ---- Live playlists and the ways the program ends


def test_a_live_playlist_is_followed_until_it_ends(http_server, tmp_path):
    live = LiveHls(http_server, "/live", seconds=0.25, segments=20)
    out = tmp_path / "live.ts"
    result = hlsdl("-o", str(out), live.url)
    lines = result.stderr.decode().splitlines()
    assert (result.returncode, result.stdout) == (0, b"")
    assert lines[:2] == ["HLS Stream is NONE encrypted.", '{"d_t":"live"}']
    data = out.read_bytes()
    # From the first segment of the window first served to the last one.
    assert live.first_segment_of(data) == live.windows[0]
    assert len(data) // live.size == 20 - live.windows[0]
    parts = 20 - live.windows[0]
    seconds = parts // 4  # of a quarter each
    assert lines[-2:] == [f"Downloading part {parts}", f'{{"t_d":{seconds},"d_d":{seconds},"d_s":{len(data)}}}']


def test_sigterm_ends_it_at_once(http_server, tmp_path):
    live = LiveHls(http_server, "/live", seconds=0.25)
    out = tmp_path / "live.ts"
    process = subprocess.Popen([*HLSDL, "-o", str(out), live.url], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    # Past the first window: it follows the playlist.
    wait_for(lambda: file_size(out) > (live.window + 2) * live.size, "the recording to go on")
    process.terminate()
    stdout, stderr = process.communicate(timeout=DEADLINE)
    assert (process.returncode, stdout) == (-signal.SIGTERM, b"")
    assert stderr.decode().splitlines()[:2] == ["HLS Stream is NONE encrypted.", '{"d_t":"live"}']
    assert live.first_segment_of(out.read_bytes()) == live.windows[0]


PR_SET_CHILD_SUBREAPER = 36

# Starts the command in its arguments, prints its process id and waits for it.
PARENT = """
import subprocess, sys
child = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print(child.pid, flush=True)
child.wait()
"""


@pytest.fixture
def subreaper():
    """This process becomes the parent of its orphaned descendants during the test, so that it can
    wait for a grandchild whose parent died."""
    prctl = ctypes.CDLL(None, use_errno=True).prctl
    assert prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    yield
    prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)


def test_it_ends_when_its_parent_dies(http_server, tmp_path, subreaper):
    live_stream = LiveHls(http_server, "/live", seconds=0.25)
    out = tmp_path / "live.ts"
    parent = subprocess.Popen([*python_command(), "-c", PARENT, *HLSDL, "-o", str(out), live_stream.url],
                              stdout=subprocess.PIPE, text=True)
    pid = int(parent.stdout.readline())
    statuses = []

    def reaped():
        ended, status = os.waitpid(pid, os.WNOHANG)
        statuses.extend([os.waitstatus_to_exitcode(status)] if ended else [])
        return ended

    try:
        wait_for(lambda: file_size(out) > 0, "the first segment")
        parent.kill()
        assert parent.wait(DEADLINE) == -signal.SIGKILL
        wait_for(lambda: process(pid).parent == os.getpid(), "the orphaned downloader to come to this process")
        wait_for(reaped, "the orphaned downloader to end")
    finally:
        parent.stdout.close()
        if not statuses:  # still recording, or never handed to this process
            os.kill(pid, signal.SIGKILL)
            parent.kill()
    assert statuses == [-signal.SIGTERM]
    live_stream.first_segment_of(out.read_bytes())
