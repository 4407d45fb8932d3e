"""The command-line front end as a user runs it: a child process per command, with its own copy of
the plugin package (and so its own state file), what its one-line errors look like, what it
recorded from the demo station, the HLS station that several of its tests record, and a run of it
with /usr/bin/hlsdl present or absent."""
import contextlib
import fcntl
import json
import os
import shlex
import shutil
import signal
import stat
import subprocess
from pathlib import Path

from demo_station import BYTE_RATE, HEADER, SEGMENT_BYTES, pcm_bytes
from support.children import python_command
from support.emulation import not_under_emulation
from support.hls import HLSDL
from support.paths import TOOLS
from support.plugin import make_plugin
from support.servers import body, media_playlist
from support.waiting import file_size, wait_for

TUNECAST = TOOLS / "tunecast.py"
RECORDING_ID = "5d0c6a8e-4f4b-4d8a-9a53-1e1f3b7c2a10"
STARTED = {"state": "started", "download_id": RECORDING_ID, "url": "http://127.0.0.1:9/live",
           "filename": "Radio", "error_message": None}
DOWNLOADER = shlex.join(HLSDL)
# A short stream of declared length, which a recording keeps whole.
FINITE_STREAM = b"ID3" + bytes(range(256)) * 40

only_natively = not_under_emulation(
    "the terminal front end is a tool of the developer's machine, not of the box, and its tests start "
    "emulated interpreters that take seconds each; the module it drives is tested under emulation by the "
    "other suites")


class Cli:
    def __init__(self, directory):
        self.directory = directory
        self.package = make_plugin(directory / "plugin")
        self.state_file = self.package / "state.json"
        self.env = dict(os.environ, VIDARIREV_PLUGIN_ROOT=str(directory / "plugin"), PYTHONUNBUFFERED="1")
        self.env.pop("TUNECAST_PROG", None)
        self.processes = []

    @property
    def lock_file(self):
        """The recorder's lock file beside the state file."""
        return Path(f"{self.state_file}.lock")

    def move_state_file(self, path):
        """Makes the plugin keep its state file at `path`."""
        with open(self.package / "variable.py", "a") as variable:
            variable.write(f"RECORDING_STATE_FILE = {str(path)!r}\n")
        self.state_file = path

    def take_state_file_from_the_environment(self):
        """Makes the plugin keep its state file at TUNECASTQRB_STATE_FILE where that is set, as the
        sample plugin does."""
        with open(self.package / "variable.py", "a") as variable:
            variable.write("RECORDING_STATE_FILE = os.environ.get('TUNECASTQRB_STATE_FILE', RECORDING_STATE_FILE)\n")

    def command(self, *args):
        return [*python_command(), str(TUNECAST), *map(str, args)]

    def run(self, *args, timeout=180, env=(), text=True):
        return subprocess.run(
            self.command(*args), cwd=self.directory, env=dict(self.env, **dict(env)), capture_output=True,
            text=text, timeout=timeout,
        )

    def start(self, *args, text=True, env=()):
        """A recording in the background, in a process group of its own as a terminal's job is."""
        process = subprocess.Popen(
            self.command(*args), cwd=self.directory, env=dict(self.env, **dict(env)), stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=text, start_new_session=True,
        )
        self.processes.append(process)
        return process

    def document(self):
        return json.loads(self.state_file.read_text())

    def write_document(self, document):
        self.state_file.write_text(json.dumps(document))

    def configure_request_timeout(self, seconds):
        """Sets the plugin's configured time-out for a station's answer, as the box's settings do."""
        with open(self.package / "__init__.py", "a") as init:
            init.write(f"\nconfig.plugins.tunecastqrb.SmallTimeout.value = {seconds}\n")

    def close(self):
        for process in self.processes:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
            process.communicate()


@contextlib.contextmanager
def lock_held_here(path, line):
    """The recorder's lock at `path`, held by this process with `line` in it, as a recorder that
    lives holds it."""
    with open(path, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        lock.write(line)
        lock.flush()
        yield


def error_lines(stderr):
    return [line for line in stderr.splitlines() if line.startswith("error: ")]


def assert_one_line_error(result, status, *texts):
    assert result.returncode == status, result.stderr
    assert result.stderr.count("\n") == 1 and "Traceback" not in result.stderr, result.stderr
    for text in texts:
        assert text in result.stderr


def assert_failure(result, *texts):
    """A recording that failed: status 1, and one error line, the last, with the texts."""
    assert result.returncode == 1, result.stderr
    assert "Traceback" not in result.stderr
    errors = error_lines(result.stderr)
    assert len(errors) == 1 and result.stderr.endswith(errors[0] + "\n"), result.stderr
    for text in texts:
        assert text in errors[0]
    return errors[0]


def kept(path):
    """How the summary names a recording of the demo station (a WAV file): its size and, where
    ffprobe is on the machine, its seconds of audio."""
    size = path.stat().st_size
    audio = f", {(size - len(HEADER)) / BYTE_RATE:.1f} s of audio" if shutil.which("ffprobe") else ""
    return f"{path.name} ({size / 1024:.1f} KiB{audio})"


def assert_station_audio(data):
    """`data` is what the demo station sent: the WAV header, then the tune from one of its segment
    boundaries on (from the very start for the direct stream)."""
    assert data.startswith(HEADER) and len(data) > len(HEADER)
    audio = data[len(HEADER):]
    assert any(audio == pcm_bytes(first * SEGMENT_BYTES, len(audio)) for first in range(120)), "not the tune"


def hidden_playlist(playlist, *, head, content_type):
    """Serves `playlist` to a GET as `content_type`; a HEAD gets `head`: "405" (refused), "drop"
    (the connection closed without an answer) or "answer" (the GET's headers)."""

    def answer(handler):
        if handler.command == "HEAD" and head == "405":
            handler.send_error(405)
        elif handler.command == "HEAD" and head == "drop":
            handler.close_connection = True  # closed once the handler returns, with nothing sent
        else:
            body(playlist, content_type=content_type)(handler)

    return answer


def hls_station(server, *, head="answer", content_type="application/vnd.apple.mpegurl", prefix=b""):
    """A finished HLS recording of three segments behind a playlist served as given; returns its
    URL, the playlist and the segments."""
    segments = [b"segment %d;" % number * 500 for number in range(3)]
    for number, segment in enumerate(segments):
        server.route(f"/hidden/{number}.ts", body(segment, content_type="video/mp2t"))
    playlist = prefix + media_playlist([f"{number}.ts" for number in range(3)])
    url = server.route("/hidden/live", hidden_playlist(playlist, head=head, content_type=content_type))
    return url, playlist, segments


def usr_bin_hlsdl(scratch, hlsdl, small_disk=None):
    """The mounts that make /usr/bin an overlay of the machine's in which /usr/bin/hlsdl is the
    script `hlsdl`, or does not exist (None); the machine's /usr/bin stays as it is. `small_disk`,
    a directory, holds a file system of 1 MiB there."""
    upper, work = scratch / "upper", scratch / "work"
    upper.mkdir()
    work.mkdir()
    if hlsdl is None:
        os.mknod(upper / "hlsdl", stat.S_IFCHR, os.makedev(0, 0))  # the overlay's mark of a removed file
    else:
        (upper / "hlsdl").write_text(hlsdl)
        (upper / "hlsdl").chmod(0o755)
    mount = f'mount -t overlay overlay -o "lowerdir=/usr/bin,upperdir={upper},workdir={work}" /usr/bin && '
    if small_disk is not None:
        mount += f"mount -t tmpfs -o size=1m tmpfs {shlex.quote(str(small_disk))} && "
    return mount


def downloader_script(command):
    """The text of /usr/bin/hlsdl when it is `command`."""
    return f"#!/bin/sh\nexec {shlex.join(command)} \"$@\"\n"


def run_with_usr_bin_hlsdl(cli, scratch, hlsdl, *args, small_disk=None):
    """The front end run to its end with /usr/bin/hlsdl as usr_bin_hlsdl makes it."""
    return run_after_mounts(cli, usr_bin_hlsdl(scratch, hlsdl, small_disk), *args)


def run_after_mounts(cli, mounts, *args):
    """The front end run to its end in a mount namespace of its own, after the shell's `mounts`
    (commands, each followed by "&& ")."""
    command = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
               mounts + 'LD_PRELOAD="$PRELOAD" exec "$@"', "sh", *cli.command(*args)]
    # unshare, sh and mount run without the sanitizer runtime; the front end gets it back.
    env = {name: value for name, value in cli.env.items() if name != "LD_PRELOAD"}
    env["PRELOAD"] = cli.env.get("LD_PRELOAD", "")
    return subprocess.run(command, cwd=cli.directory, env=env, capture_output=True, text=True, timeout=180)


def start_recording(cli, kind, station, *extra):
    """A recording of the demo station into take.wav in the background, until it is stopped, once
    its document says started and its file holds some of the tune: (the process, the file)."""
    if kind == "direct":
        process = cli.start(station.url, "-o", "take.wav", "-t", "0", *extra)
    else:
        process = cli.start("--hls", "-o", "take.wav", "-t", "0", "--downloader", DOWNLOADER, *extra)
    take = cli.directory / "take.wav"

    def under_way():
        assert process.poll() is None, process.communicate()
        started = cli.state_file.exists() and cli.document()["state"] == "started"
        return started and file_size(take) > len(HEADER)

    wait_for(under_way, "the recording to be under way")
    return process, take
