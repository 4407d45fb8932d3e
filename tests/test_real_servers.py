"""The recorder against real server software, through the screen class and through ./record: Icecast
fed by ffmpeg for a direct MP3 stream (also on a mount that allows one listener), and nginx serving
HLS that ffmpeg keeps writing (MPEG-TS, fMP4, AES-128, a master playlist of two variants), a VOD
playlist and VOD master playlists whose variants are of video only, their sound in an audio
rendition (MPEG-TS, fMP4), recorded with tools/hlsdl.py, and the .pls and .m3u playlists that
stations publish.

scripts/install-servers.sh installs the programs (./run-tests calls it for the runs that select
these tests). Each server runs as a process of its own on 127.0.0.1 and a free port, with its
configuration in the test's directory, and stops after the tests. Recorded files must decode with
ffmpeg and last at least their time limit.
"""
import functools
import json
import os
import re
import secrets
import shlex
import shutil
import signal
import socket
import subprocess
import time

import pytest
import requests

from support.cli import error_lines
from support.documents import STOPPED, error_document
from support.emulation import not_under_emulation
from support.hls import HLSDL, Recording
from support.paths import ROOT
from support.processes import foreign_environment, processes
from support.screens import timeline
from support.servers import free_port
from support.waiting import DEADLINE, file_size, wait_for
from support.workers import wait_for_workers

pytestmark = [pytest.mark.servers, not_under_emulation("the servers and ffmpeg are this machine's programs, and "
                                                       "the recordings need the downloader to keep pace with a live "
                                                       "stream")]

PROGRAMS = ["icecast2", "ffmpeg", "nginx"]
SINE = ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"]
VOD_SECONDS = 4
LIVE_SHAPES = ["ts", "fmp4", "aes", "master"]
PLAYLISTS = {"ts": "ts/live.m3u8", "fmp4": "fmp4/live.m3u8", "aes": "aes/live.m3u8", "master": "master/master.m3u8"}
BURST = 65536  # bytes of a mount that Icecast sends a new listener at once
ONE_LISTENER = "/one-listener.mp3"  # a mount that Icecast keeps for a single listener


class Program:
    """A server program (or ffmpeg) in the background, its output in a log file."""

    def __init__(self, command, log_path):
        self.log_path = log_path
        with open(log_path, "wb") as log:
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                            env=foreign_environment())

    def log(self):
        return self.log_path.read_text(errors="replace")

    def assert_running(self):
        assert self.process.poll() is None, f"{self.process.args[0]} ended:\n{self.log()}"

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(DEADLINE)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def installed(program):
    """The program's path; nginx lives in /usr/sbin, which a user's PATH may lack."""
    return shutil.which(program, path=f"{os.environ.get('PATH', os.defpath)}:/usr/sbin")


@pytest.fixture(scope="module", autouse=True)
def programs():
    missing = [program for program in PROGRAMS if not installed(program)]
    if missing:
        pytest.fail(f"missing {', '.join(missing)}: scripts/install-servers.sh installs them")


def listening(port):
    """A connection to the port is taken. (No request goes with it: Icecast 2.4 can die of one it
    refuses, a HEAD, while it is still starting.)"""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        return True
    except ConnectionRefusedError:
        return False


# ---- Icecast and its MP3 sources


ICECAST_CONFIG = """<icecast>
  <location>test</location>
  <admin>test@127.0.0.1</admin>
  <hostname>127.0.0.1</hostname>
  <limits><sources>8</sources><burst-on-connect>1</burst-on-connect><burst-size>{burst}</burst-size></limits>
  <authentication>
    <source-password>{password}</source-password>
    <admin-user>admin</admin-user><admin-password>{admin_password}</admin-password>
  </authentication>
  <listen-socket><port>{port}</port><bind-address>127.0.0.1</bind-address></listen-socket>
  <paths>
    <basedir>/usr/share/icecast2</basedir><logdir>{directory}</logdir>
    <webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot>
  </paths>
  <logging><accesslog>-</accesslog><errorlog>-</errorlog><loglevel>3</loglevel></logging>
  <security><chroot>0</chroot>{owner}</security>
  <mount><mount-name>{one_listener}</mount-name><max-listeners>1</max-listeners></mount>
</icecast>
"""
# What a source sends, by codec. Without the bit reservoir every MP3 frame decodes on its own, the
# first one a listener gets too.
SOURCE_CODECS = {
    "mp3": ["-c:a", "libmp3lame", "-b:a", "128k", "-reservoir", "0", "-content_type", "audio/mpeg", "-f", "mp3"],
    "vorbis": ["-c:a", "libvorbis", "-content_type", "audio/ogg", "-f", "ogg"],
    "opus": ["-c:a", "libopus", "-b:a", "64k", "-content_type", "audio/ogg", "-f", "ogg"],
    "flac": ["-c:a", "flac", "-content_type", "audio/ogg", "-f", "ogg"],
}
# Icecast refuses to run as root unless it changes to another user.
CHANGE_OWNER = "<changeowner><user>nobody</user><group>nogroup</group></changeowner>"


class Icecast:
    def __init__(self, directory):
        self.directory, self.port = directory, free_port()
        self.password = secrets.token_urlsafe(16)  # a new one for every run
        config = directory / "icecast.xml"
        config.write_text(ICECAST_CONFIG.format(
            burst=BURST, password=self.password, admin_password=secrets.token_urlsafe(16), port=self.port,
            directory=directory, owner=CHANGE_OWNER if os.geteuid() == 0 else "", one_listener=ONE_LISTENER))
        # Both logs go to its output, which a file of ours takes: the user it changes to could not
        # open a file here.
        self.server = Program(["icecast2", "-c", str(config)], directory / "icecast.log")
        wait_for(lambda: self.server.assert_running() or (
            "server started" in self.server.log() and listening(self.port)), "Icecast to listen")

    def url(self, mount):
        return f"http://127.0.0.1:{self.port}{mount}"

    def source(self, mount, codec="mp3", burst=BURST):
        """ffmpeg sending a sine tone in `codec` (one of SOURCE_CODECS) to `mount` at its real pace;
        returns once Icecast holds `burst` bytes of it (a whole burst unless told otherwise), so that
        a listener gets at least that much at once and then keeps pace."""
        source = Program(["ffmpeg", "-nostdin", "-v", "error", "-re", *SINE, *SOURCE_CODECS[codec],
                          f"icecast://source:{self.password}@127.0.0.1:{self.port}{mount}"],
                         self.directory / f"source{mount.replace('/', '-')}.log")
        try:
            wait_for(lambda: self.server.assert_running() or source.assert_running() or self.burst_ready(mount, burst),
                     f"the source of {mount}")
        except BaseException:
            source.stop()
            raise
        return source

    def listen(self, mount, body_size):
        """A listener of `mount` while Icecast keeps sending, until `body_size` bytes of the body have
        come: (the answer header with its blank line, the body)."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as listener:
            listener.sendall(f"GET {mount} HTTP/1.0\r\n\r\n".encode())
            listener.settimeout(0.5)
            received = b""
            try:
                while b"\r\n\r\n" not in received or len(received.partition(b"\r\n\r\n")[2]) < body_size:
                    piece = listener.recv(65536)
                    if not piece:
                        break
                    received += piece
            except TimeoutError:
                pass
        header, _, body = received.partition(b"\r\n\r\n")
        return header + b"\r\n\r\n", body

    def burst_ready(self, mount, burst):
        header, body = self.listen(mount, burst)
        return header.startswith(b"HTTP/1.0 200") and len(body) >= burst

    def header_size(self, mount):
        """The size of Icecast's answer header for `mount`, which its access log counts in with the
        body."""
        return len(self.listen(mount, 0)[0])

    def bytes_sent(self, mount, agent):
        """The bytes that the access log says went to the listener of `mount` with this user agent
        (logged when the listener leaves), or None."""
        found = re.findall(rf'"GET {re.escape(mount)} HTTP/1\.1" 200 (\d+) "-" "{re.escape(agent)}', self.server.log())
        return int(found[-1]) if found else None


@pytest.fixture(scope="module")
def icecast(tmp_path_factory):
    server = Icecast(tmp_path_factory.mktemp("icecast"))
    yield server
    server.server.stop()


def fed_mount(icecast, mount, codec="mp3"):
    """`mount` fed by its own ffmpeg while the fixture lasts: (URL, mount, source)."""
    source = icecast.source(mount, codec)
    yield icecast.url(mount), mount, source
    source.stop()


@pytest.fixture(scope="module")
def mp3_mount(icecast):
    """A mount that the module's tests only listen to (a source takes seconds to fill its burst)."""
    yield from fed_mount(icecast, "/radio.mp3")


@pytest.fixture
def own_mp3_mount(icecast):
    """A mount of the test's own, whose source it may end."""
    yield from fed_mount(icecast, f"/radio-{secrets.token_hex(4)}.mp3")


@pytest.fixture(scope="module")
def one_listener_mount(icecast):
    """The mount that allows one listener: its URL. A listener more is refused with 403 Forbidden."""
    for url, _, _ in fed_mount(icecast, ONE_LISTENER):
        yield url


# ---- nginx and the HLS streams that ffmpeg writes


NGINX_CONFIG = """daemon off;
{user}
worker_processes 1;
pid {directory}/nginx.pid;
error_log stderr;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {directory}/temp;
  proxy_temp_path {directory}/temp;
  fastcgi_temp_path {directory}/temp;
  uwsgi_temp_path {directory}/temp;
  scgi_temp_path {directory}/temp;
  types {{ application/vnd.apple.mpegurl m3u8; video/mp2t ts; video/mp4 mp4 m4s; audio/x-mpegurl m3u;
           audio/x-scpls pls; text/plain txt; text/html html; }}
  default_type application/octet-stream;
  server {{ listen 127.0.0.1:{port}; root {root}; }}
}}
"""


def live_hls(root, shape, log):
    """ffmpeg writing the live stream `shape` under root/shape at its real pace: one-second
    segments, the newest six listed."""
    directory = root / shape
    directory.mkdir()
    output = ["-f", "hls", "-hls_time", "1", "-hls_list_size", "6", "-hls_flags", "delete_segments"]
    if shape == "fmp4":
        output += ["-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4"]
    if shape == "aes":
        (directory / "key.bin").write_bytes(os.urandom(16))
        (root / "aes.keyinfo").write_text(f"key.bin\n{directory / 'key.bin'}\n")
        output += ["-hls_key_info_file", str(root / "aes.keyinfo")]
    if shape == "master":
        # A mono variant at 32 kbit/s and a stereo one at 128 kbit/s.
        codec = ["-map", "0:a", "-map", "0:a", "-c:a", "aac", "-b:a:0", "32k", "-ac:a:0", "1", "-b:a:1", "128k",
                 "-ac:a:1", "2"]
        output += ["-var_stream_map", "a:0 a:1", "-master_pl_name", "master.m3u8",
                   "-hls_segment_filename", f"{directory}/v%v/segment%d.ts", f"{directory}/v%v/live.m3u8"]
    else:
        codec = ["-c:a", "aac", "-b:a", "64k", "-ac", "1"]
        output.append(str(directory / "live.m3u8"))
    return Program(["ffmpeg", "-nostdin", "-v", "error", "-re", *SINE, *codec, *output], log)


class Nginx:
    def __init__(self, directory):
        self.port, self.root = free_port(), directory / "www"
        (directory / "temp").mkdir()
        self.root.mkdir()
        self.directory, self.config = directory, directory / "nginx.conf"
        # Its workers read the files as root when it starts as root, as the directory allows only that.
        self.config.write_text(NGINX_CONFIG.format(user="user root;" if os.geteuid() == 0 else "",
                                                   directory=directory, port=self.port, root=self.root))
        self.start()

    def start(self):
        self.server = Program([installed("nginx"), "-p", str(self.directory), "-c", str(self.config), "-e", "stderr"],
                              self.directory / "nginx.log")
        wait_for(lambda: self.server.assert_running() or listening(self.port), "nginx to listen")

    def url(self, path):
        return f"http://127.0.0.1:{self.port}/{path}"


def window_listed(writer, url):
    """The live stream at `url` lists a whole window; its writer has not ended."""
    writer.assert_running()
    return listed_segments(url) >= 6


def listed_segments(url):
    answer = requests.get(url, timeout=10)
    return answer.text.count("#EXTINF") if answer.status_code == 200 else 0


@pytest.fixture(scope="module")
def hls(tmp_path_factory):
    """nginx serving the live streams of every shape and a VOD playlist; the live playlists list a
    whole window once this returns."""
    directory = tmp_path_factory.mktemp("nginx")
    nginx = Nginx(directory)
    (nginx.root / "vod").mkdir()
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                    f"sine=frequency=440:sample_rate=44100:duration={VOD_SECONDS}", "-c:a", "aac", "-b:a", "64k",
                    "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod", str(nginx.root / "vod" / "vod.m3u8")],
                   check=True, env=foreign_environment(), timeout=DEADLINE)
    writers = [live_hls(nginx.root, shape, directory / f"{shape}.log") for shape in LIVE_SHAPES]
    try:
        for writer, shape in zip(writers, LIVE_SHAPES, strict=True):
            media = "master/v1/live.m3u8" if shape == "master" else PLAYLISTS[shape]
            wait_for(functools.partial(window_listed, writer, nginx.url(media)), f"the {shape} stream's first window")
        yield nginx
    finally:
        for program in [*writers, nginx.server]:
            program.stop()


# Variants of video only, their sound in an audio rendition, as video services publish them; the
# segments' options of each shape.
VIDEO_SHAPES = {"ts": ["-hls_segment_type", "mpegts"], "fmp4": ["-hls_segment_type", "fmp4"]}
RENDITION_NAME = "audio_2"  # ffmpeg's NAME for the third stream of its map, the audio


@pytest.fixture(scope="module")
def video_hls(hls):
    """nginx serving, under video-SHAPE/ for each of VIDEO_SHAPES, a VOD master playlist
    (master.m3u8) of two variants of video only, whose sound is in an audio rendition
    (vaudio/index.m3u8), VOD_SECONDS long."""
    for shape, segments in VIDEO_SHAPES.items():
        directory = hls.root / f"video-{shape}"
        directory.mkdir()
        suffix = "m4s" if shape == "fmp4" else "ts"
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                        f"testsrc=size=160x120:rate=10:duration={VOD_SECONDS}", "-f", "lavfi", "-i",
                        f"sine=frequency=440:sample_rate=44100:duration={VOD_SECONDS}", "-map", "0:v", "-map", "0:v",
                        "-map", "1:a", "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-b:v:0", "200k",
                        "-b:v:1", "100k", "-c:a", "aac", "-b:a", "64k", "-f", "hls", "-hls_time", "1",
                        "-hls_playlist_type", "vod", *segments, "-var_stream_map",
                        "v:0,agroup:aud v:1,agroup:aud a:0,agroup:aud,name:audio", "-master_pl_name", "master.m3u8",
                        "-hls_segment_filename", f"{directory}/v%v/segment%d.{suffix}", f"{directory}/v%v/index.m3u8"],
                       check=True, env=foreign_environment(), timeout=DEADLINE)
    return hls


# ---- What a recording holds


def decoded(path):
    """ffmpeg decodes the whole file: its error lines and the seconds of audio it got."""
    result = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(path), "-f", "s16le", "-ac", "1", "-ar",
                             "8000", "-"], capture_output=True, env=foreign_environment(), timeout=DEADLINE)
    return result.stderr.decode(errors="replace").splitlines(), len(result.stdout) / (8000 * 2)


def stream_types(path):
    """The kinds of the streams in the file as ffprobe finds them ("audio", "video"), in order. (Its
    JSON, since its other forms list an MPEG-TS program's streams twice, as streams of the program.)"""
    result = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "json",
                             str(path)], capture_output=True, text=True, env=foreign_environment(), timeout=DEADLINE)
    return [stream["codec_type"] for stream in json.loads(result.stdout)["streams"]]


def channels(path):
    result = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=channels",
                             "-of", "csv=p=0", str(path)], capture_output=True, text=True, env=foreign_environment(),
                            timeout=DEADLINE)
    return int(result.stdout.split()[0])


# What ffmpeg says of one frame cut short at the end of a file: a line of the audio decoder, one of its
# own and, in an MP4 file, one of the demuxer. Each may come once.
CUT_FRAME = [re.compile(r"\[(aac|mp3float) @ 0x[0-9a-f]+\] "), re.compile(r"Error while decoding stream #0:0: "),
             re.compile(r"\[mov,mp4,m4a,3gp,3g2,mj2 @ 0x[0-9a-f]+\] stream 0, offset 0x[0-9a-f]+: partial file$")]


def assert_plays(path, at_least=0.0, cut=True):
    """The file decodes and holds at least `at_least` seconds of audio. A recording that ended in the
    middle of the stream (a time limit, a stop, a source that dropped: the direct recording stops
    between two chunks, the downloader dies of SIGTERM, perhaps in a write) may end inside a frame,
    and that one frame may fail to decode; a recording that ended by itself (`cut` false) may not."""
    errors, seconds = decoded(path)
    for pattern in CUT_FRAME if cut else []:
        cut_lines = [line for line in errors if pattern.match(line)]
        if len(cut_lines) == 1:
            errors.remove(cut_lines[0])
    assert errors == [], f"{path.name} does not decode cleanly"
    assert seconds >= at_least


# ---- Through the screen class


def test_icecast_stream_with_a_time_limit(screen, state_file, mp3_mount, tmp_path):
    url, _, _ = mp3_mount
    destination = tmp_path / "radio.mp3"
    screen.record(url, str(destination), 3, "Sine FM")
    wait_for_workers()
    assert json.loads(state_file.read_text()) == STOPPED
    assert timeline(screen) == ["show", "Starting", "Success", "Saved", "hide"]
    assert_plays(destination, at_least=3)


def test_icecast_source_dropping_keeps_every_byte_received(screen, state_file, icecast, own_mp3_mount, tmp_path):
    url, mount, source = own_mp3_mount
    destination = tmp_path / "radio.mp3"
    screen.record(url, str(destination), 0, "Sine FM")
    wait_for(lambda: file_size(destination) > BURST, "the burst and more")
    header_size = icecast.header_size(mount)
    source.process.kill()
    wait_for_workers()

    assert json.loads(state_file.read_text()) == error_document("Connection to server lost.")
    assert timeline(screen) == ["show", "Starting", "Error", "Error", "hide"]
    agent = f"python-requests/{requests.__version__}"
    wait_for(lambda: icecast.bytes_sent(mount, agent) is not None, "the access log's line for the recording")
    # Icecast counts its answer header in too; every byte of the body is in the file.
    assert destination.stat().st_size == icecast.bytes_sent(mount, agent) - header_size
    assert_plays(destination)


@pytest.mark.parametrize("shape", LIVE_SHAPES)
def test_live_hls_with_a_time_limit(screen, state_file, downloader, hls, tmp_path, shape):
    destination = tmp_path / f"{shape}.recording"
    children = downloader(HLSDL)
    url = hls.url(PLAYLISTS[shape])
    assert Recording(screen, url, str(destination), "hls-1", 4).finish() is None
    assert json.loads(state_file.read_text()) == STOPPED
    assert screen.texts()[-1] == "Success" and screen.events[-1] == ("hide",)
    assert children.started[0].returncode == -signal.SIGTERM  # ended by the time limit
    assert_plays(destination, at_least=4)
    # -b: the master playlist's stereo variant of 128 kbit/s.
    assert channels(destination) == (2 if shape == "master" else 1)


def test_a_stop_from_another_process_ends_the_downloader(screen, state_file, downloader, hls, tmp_path):
    destination = tmp_path / "ts.recording"
    children = downloader(HLSDL)
    recording = Recording(screen, hls.url(PLAYLISTS["ts"]), str(destination), "hls-1", 0)
    wait_for(lambda: file_size(destination) > 0, "the first segments")
    stop = record_command("stop", "hls-1", state=state_file)
    assert stop.returncode == 0, stop.stderr
    assert recording.finish() is None
    assert children.started[0].returncode == -signal.SIGTERM
    assert json.loads(state_file.read_text()) == STOPPED
    assert_plays(destination)


OLD_RECORDING = b"an older recording at the same path " * 1000


@pytest.mark.parametrize("kind", ["direct", "HLS"])
def test_an_existing_destination_is_recorded_over(screen, state_file, downloader, request, tmp_path, kind):
    destination = tmp_path / "recording"
    destination.write_bytes(OLD_RECORDING)
    if kind == "direct":
        screen.record(request.getfixturevalue("mp3_mount")[0], str(destination), 2, "Sine FM")
        wait_for_workers()
    else:
        downloader(HLSDL)
        url = request.getfixturevalue("hls").url(PLAYLISTS["ts"])
        assert Recording(screen, url, str(destination), "hls-1", 2).finish() is None
    assert json.loads(state_file.read_text()) == STOPPED
    assert OLD_RECORDING[:100] not in destination.read_bytes()
    assert_plays(destination, at_least=2)


# ---- tools/hlsdl.py on its own


@pytest.mark.parametrize("shape", VIDEO_SHAPES)
def test_the_downloader_records_the_sound_of_video_variants_from_their_audio_rendition(video_hls, tmp_path, shape):
    destination = tmp_path / "recording"
    result = subprocess.run([*HLSDL, "-b", "-f", "-o", str(destination), video_hls.url(f"video-{shape}/master.m3u8")],
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=DEADLINE)
    assert result.returncode == 0, result.stderr
    assert stream_types(destination) == ["audio"]
    assert_plays(destination, at_least=VOD_SECONDS, cut=False)


# ---- Through ./record, the front end, with the stand-in downloader named


def record_command(*arguments, state):
    """./record run to its end from the project's directory, as a user runs it."""
    return subprocess.run(["./record", *map(str, arguments)], cwd=ROOT, capture_output=True, text=True,
                          timeout=DEADLINE, env=record_environment(state), stdin=subprocess.DEVNULL)


def record_environment(state):
    environment = dict(os.environ, TUNECASTQRB_STATE_FILE=str(state))
    environment.pop("TUNECAST_PROG", None)
    return environment


@pytest.fixture
def front_end_state(tmp_path):
    return tmp_path / "front-end-state.json"


def test_record_icecast_with_a_time_limit(mp3_mount, front_end_state, tmp_path):
    destination = tmp_path / "radio.mp3"
    result = record_command(mp3_mount[0], "-o", destination, "-t", "3", state=front_end_state)
    assert result.returncode == 0, result.stderr
    assert json.loads(front_end_state.read_text()) == STOPPED
    assert_plays(destination, at_least=3)


def test_record_a_vod_playlist(hls, front_end_state, tmp_path):
    destination = tmp_path / "vod.ts"
    result = record_command(hls.url("vod/vod.m3u8"), "-o", destination, "--downloader", "tools/hlsdl.py",
                            state=front_end_state)
    assert result.returncode == 0, result.stderr
    assert json.loads(front_end_state.read_text()) == STOPPED
    assert_plays(destination, at_least=VOD_SECONDS, cut=False)


@pytest.mark.parametrize("shape, suffix", [("ts", ".ts"), ("fmp4", ".m4a")])
def test_record_video_variants_through_their_audio_rendition(video_hls, cli, shape, suffix):
    """The front end gives the downloader the audio rendition's playlist in place of the master
    playlist, so that /usr/bin/hlsdl records the sound too; the summary names both. The file is
    named by the rendition's shape."""
    master, rendition = (video_hls.url(f"video-{shape}/{path}") for path in ("master.m3u8", "vaudio/index.m3u8"))
    result = cli.run(master, "--downloader", shlex.join(HLSDL))
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"recorded {rendition} (the audio rendition '{RENDITION_NAME}' of {master}) "
                                    "for "), result.stdout
    [recorded] = (cli.directory / "recordings").iterdir()
    assert recorded.suffix == suffix
    assert stream_types(recorded) == ["audio"]
    assert_plays(recorded, at_least=VOD_SECONDS, cut=False)


def downloaders_writing(path):
    """The processes of tools/hlsdl.py that write `path`."""
    return [each.pid for each in processes()
            if any(argument.endswith("hlsdl.py") for argument in each.arguments) and str(path) in each.arguments]


def test_record_live_hls_stopped_from_another_process(hls, front_end_state, tmp_path):
    destination = tmp_path / "live.ts"
    recorder = subprocess.Popen(["./record", hls.url(PLAYLISTS["aes"]), "-o", str(destination), "--downloader",
                                 "tools/hlsdl.py"], cwd=ROOT, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=record_environment(front_end_state))
    try:
        wait_for(lambda: file_size(destination) > 0, "the first segments")
        assert downloaders_writing(destination)
        stop = record_command("stop", state=front_end_state)
        assert stop.returncode == 0, stop.stderr
        _, stderr = recorder.communicate(timeout=DEADLINE)
    finally:
        if recorder.poll() is None:
            recorder.kill()
            recorder.communicate()
    assert recorder.returncode == 0, stderr
    assert downloaders_writing(destination) == []
    assert json.loads(front_end_state.read_text()) == STOPPED
    assert_plays(destination)


def refused_listeners(icecast, mount):
    """The requests for `mount` that Icecast refused, by its access log."""
    return re.findall(rf'"GET {re.escape(mount)} HTTP/1\.1" 403 ', icecast.server.log())


def test_record_a_mount_that_allows_one_listener(icecast, one_listener_mount, front_end_state, tmp_path):
    """Icecast refuses the module's HEAD, so the front end looks at the answer to a GET; the
    recording takes that answer over, and never asks for a second listener's slot."""
    for number in range(3):
        destination = tmp_path / f"take-{number}.mp3"
        result = record_command(one_listener_mount, "-o", destination, "-t", "2", state=front_end_state)
        assert result.returncode == 0, result.stderr
        assert_plays(destination, at_least=2)
    assert refused_listeners(icecast, ONE_LISTENER) == []


@pytest.mark.parametrize("name, text, recorded", [
    ("listen.pls", "[playlist]\nNumberOfEntries=2\nFile1={dead}\nFile2={mount}\nTitle2=Sine FM\nVersion=2\n", "mount"),
    ("listen.m3u", "#EXTM3U\n#EXTINF:-1,Sine FM\n{mount}\n", "mount"),
    ("listen.txt", "{mount}\n", "mount"),
    ("hls.m3u", "#EXTM3U\n#EXTINF:-1,Sine FM in HLS\n../ts/live.m3u8\n", "hls"),  # relative to the playlist
    ("ts/live.m3u", None, "itself"),  # the HLS playlist itself, served as audio/x-mpegurl
], ids=["pls", "extended-m3u", "plain-m3u-as-text", "m3u-of-hls", "hls-as-m3u"])
def test_record_a_published_playlist(hls, icecast, one_listener_mount, front_end_state, tmp_path, name, text,
                                     recorded):
    playlist = hls.root / name
    if text is None:
        playlist.symlink_to("live.m3u8")
    else:
        playlist.write_text(text.format(dead=f"http://127.0.0.1:{free_port()}/off-the-air", mount=one_listener_mount))
    url = hls.url(name)
    destination = tmp_path / "take"
    try:
        # The HLS ones go through the project's downloader, whatever this machine has at /usr/bin/hlsdl.
        result = record_command(url, "-o", destination, "-t", "3", "--downloader", "tools/hlsdl.py",
                                state=front_end_state)
    finally:
        playlist.unlink()
    assert result.returncode == 0, result.stderr
    assert_plays(destination, at_least=3)
    expected = {"mount": f"{one_listener_mount} (from the playlist {url})",
                "hls": f"{hls.url(PLAYLISTS['ts'])} (from the playlist {url})", "itself": url}[recorded]
    assert result.stdout.startswith(f"recorded {expected} for 3 s: {destination} (")
    assert refused_listeners(icecast, ONE_LISTENER) == []


# ---- What ./record refuses, says and keeps of stations as they are


@pytest.mark.parametrize("page", ["icecast-status", "nginx-page", "nginx-page-direct"])
def test_a_web_page_is_refused_as_no_stream(icecast, hls, cli, page):
    """The page people copy from a browser, or Icecast's status page, is no stream: one line, no file."""
    (hls.root / "listen.html").write_text('<!DOCTYPE html>\n<html><body><audio src="/radio.mp3"></audio></body>'
                                          '</html>\n')
    url = icecast.url("/status.xsl") if page == "icecast-status" else hls.url("listen.html")
    result = cli.run(url, *(["--direct"] if page.endswith("direct") else []))
    served_as = "text/xml" if page == "icecast-status" else "text/html"
    assert result.returncode == 1, result.stderr
    assert error_lines(result.stderr) == [f"error: {url} is a web page (served as {served_as}), not a stream: give the "
                                          "address of the stream itself (the station's .pls or .m3u, or the stream "
                                          "that its page plays)"]
    assert not (cli.directory / "recordings").exists() or not list((cli.directory / "recordings").iterdir())


@pytest.fixture(scope="module")
def ogg_mounts(icecast):
    """Ogg mounts of Opus and of FLAC, fed long enough before a recording for their granule
    positions to be far from 0, as a station's are: {codec: URL}."""
    mounts = {codec: f"/age-{codec}.ogg" for codec in ("opus", "flac")}
    sources = [icecast.source(mount, codec, burst=0) for codec, mount in mounts.items()]
    time.sleep(8)
    yield {codec: icecast.url(mount) for codec, mount in mounts.items()}
    for source in sources:
        source.stop()


def audio_said(stdout):
    """The seconds of audio that the summary gives, or None where it gives none."""
    found = re.search(r", (\d+\.\d) s of audio\)", stdout)
    return None if found is None else float(found[1])


@pytest.mark.parametrize("codec", ["opus", "flac"])
def test_the_audio_of_a_live_ogg_stream_is_told_as_it_decodes(ogg_mounts, cli, codec):
    # The container's own duration counts from granule position 0, not from where the station was.
    result = cli.run(ogg_mounts[codec], "-o", "take.ogg", "-t", "3")
    assert result.returncode == 0, result.stderr
    _, seconds = decoded(cli.directory / "take.ogg")
    assert audio_said(result.stdout) == pytest.approx(seconds, abs=0.15), result.stdout


def test_the_audio_of_hls_with_a_discontinuity_is_told_as_it_decodes(hls, cli):
    # Two pieces encoded apart, each with its time stamps from 0, joined by #EXT-X-DISCONTINUITY.
    directory = hls.root / "discontinuity"
    directory.mkdir()
    for piece in ("a", "b"):
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=44100:duration=2", "-c:a", "aac", "-b:a", "64k", "-f", "hls",
                        "-hls_time", "1", "-hls_playlist_type", "vod", "-hls_segment_filename",
                        str(directory / f"{piece}%d.ts"), str(directory / f"{piece}.m3u8")],
                       check=True, env=foreign_environment(), timeout=DEADLINE)
    a, b = ((directory / f"{piece}.m3u8").read_text().split("#EXT-X-ENDLIST")[0] for piece in ("a", "b"))
    segments_of_b = b[b.index("#EXTINF"):]
    (directory / "joined.m3u8").write_text(f"{a}#EXT-X-DISCONTINUITY\n{segments_of_b}#EXT-X-ENDLIST\n")
    result = cli.run(hls.url("discontinuity/joined.m3u8"), "-o", "take.ts", "--downloader", shlex.join(HLSDL))
    assert result.returncode == 0, result.stderr
    _, seconds = decoded(cli.directory / "take.ts")
    assert seconds > 3.5 and audio_said(result.stdout) == pytest.approx(seconds, abs=0.15), result.stdout


def test_a_recording_without_audio_tells_no_seconds_of_audio(hls, cli):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2",
                    "-c:v", "libx264", "-preset", "ultrafast", "-f", "mpegts", str(hls.root / "silent.ts")],
                   check=True, env=foreign_environment(), timeout=DEADLINE)
    result = cli.run(hls.url("silent.ts"), "-o", "take.ts")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"recorded {hls.url('silent.ts')} for ") and "of audio" not in result.stdout
    assert result.stdout.endswith(f": take.ts ({(cli.directory / 'take.ts').stat().st_size / 1024:.1f} KiB)\n")


# ---- Through drops: the station's source, or the server, goes away and comes back


JOIN_ERRORS = 8  # the decoder's error lines that a join of two connections may cost at most


@pytest.mark.parametrize("codec, suffix", [("mp3", ".mp3"), ("vorbis", ".ogg")])
def test_a_recording_goes_on_through_a_source_that_is_restarted(icecast, cli, codec, suffix):
    """Icecast ends its listeners when the source goes and knows the mount again when it comes
    back: the recording connects again into the same file, which decodes (Ogg as a chained stream)."""
    mount = f"/restarted-{secrets.token_hex(4)}{suffix}"
    source = icecast.source(mount, codec, burst=0)
    destination = cli.directory / f"take{suffix}"
    recorder = cli.start(icecast.url(mount), "-o", destination, "-t", "16")
    try:
        wait_for(lambda: file_size(destination) > 16384, "the recording to be under way")
        source.stop()
        time.sleep(2)
        source = icecast.source(mount, codec, burst=0)  # the recorder finds it when it is on the air
        stdout, stderr = recorder.communicate(timeout=DEADLINE)
    finally:
        source.stop()
    assert recorder.returncode == 0, stderr
    # The source's end closes the connection; Icecast may take the next one before it has let the mount
    # go, and then close it too, or answer 404 until the source is back.
    summary, *gaps = stdout.splitlines()
    assert summary.startswith(f"recorded {icecast.url(mount)} for 16 s: ") and re.search(r"; \d gaps?$", summary)
    assert re.fullmatch(r"gap 1: at 0:00:0\d, for \d+ s: the station closed the connection", gaps[0]), gaps
    assert all(re.fullmatch(r"gap \d: at 0:00:\d\d, for \d+ s: (the station closed the connection|the server "
                            r"answered 404 File Not Found)", gap) for gap in gaps), gaps
    errors, seconds = decoded(destination)
    assert len(errors) <= JOIN_ERRORS, errors
    assert seconds >= 10


def test_a_recording_goes_on_through_an_hls_server_that_is_restarted(cli, tmp_path):
    """nginx goes away while ffmpeg keeps writing the live stream, and comes back: the downloader is
    started again and the recording goes on, each segment once."""
    (tmp_path / "nginx").mkdir()
    nginx = Nginx(tmp_path / "nginx")
    writer = live_hls(nginx.root, "ts", tmp_path / "writer.log")
    destination = cli.directory / "take.ts"
    try:
        wait_for(functools.partial(window_listed, writer, nginx.url(PLAYLISTS["ts"])), "the stream's first window")
        recorder = cli.start(nginx.url(PLAYLISTS["ts"]), "-o", destination, "-t", "20", "--downloader",
                             shlex.join(HLSDL))
        wait_for(lambda: file_size(destination) > 0, "the recording to be under way")
        time.sleep(2)
        nginx.server.stop()
        time.sleep(3)
        nginx.start()
        stdout, stderr = recorder.communicate(timeout=DEADLINE)
    finally:
        writer.stop()
        nginx.server.stop()
    assert recorder.returncode == 0, stderr
    summary, *gaps = stdout.splitlines()
    assert summary.startswith(f"recorded {nginx.url(PLAYLISTS['ts'])} for 20 s: ") and summary.endswith(" gap")
    assert gaps and all(": the downloader failed: nothing is listening at 127.0.0.1:" in gap for gap in gaps), gaps
    errors, seconds = decoded(destination)
    assert len(errors) <= JOIN_ERRORS, errors
    assert seconds >= 15  # the window, six segments, bridges the time away: no segment is missed, none twice
