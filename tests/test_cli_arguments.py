"""The command-line front end (see support.cli): the arguments and the input it refuses, each
in one line, its help and its version; and the set-up that ./record does before it."""
import os
import pty
import shutil
import subprocess
import sys

import pytest

from frontend.arguments import parse_arguments
from support.cli import (
    DOWNLOADER,
    RECORDING_ID,
    assert_one_line_error,
    assert_station_audio,
    kept,
    only_natively,
)
from support.emulation import slow_downloader_start
from support.paths import ROOT, TOOLS
from support.processes import foreign_environment

pytestmark = only_natively


# Arguments and bad input: nothing is recorded, one line says why. The parser meets the cases in
# this process, where it exits through argparse's exit; two of them run whole.

URL = "http://127.0.0.1:9/live"


@pytest.fixture
def parse(cli, monkeypatch, capsys):
    """parse(*args): the parser run in this process, in a directory with a plugin package as a
    user's (cli.directory): the arguments, or the exit status and the text on standard error."""
    monkeypatch.chdir(cli.directory)
    monkeypatch.setenv("TUNECAST_PROG", "tunecast.py")

    def run(*args):
        try:
            return parse_arguments(list(args))[1]
        except SystemExit as end:
            out, err = capsys.readouterr()
            assert out == ""
            return end.code, err

    return run


def assert_refused(outcome, message):
    assert isinstance(outcome, tuple), outcome
    status, stderr = outcome
    assert status == 2 and stderr.count("\n") == 1 and stderr.endswith(" (see --help)\n"), stderr
    assert ": error: " in stderr and message in stderr, stderr


@pytest.mark.parametrize("args, message", [
    (["example.com/stream"], "argument URL: not an http:// or https:// URL: 'example.com/stream'"),
    (["localhost:8000/stream"], "not an http:// or https:// URL"),
    (["http://[::1/live"], "argument URL: not a valid URL: 'http://[::1/live'"),
    (["-t", "-3"], "argument -t/--time-limit: must be 0 or more seconds: '-3'"),
    (["--time-limit=-1:30"], "must be 0 or more seconds: '-1:30'"),
    (["-t", "soon"], "not a duration: 'soon' (give seconds, as 90, 90s, 1.5 or 500ms, or [HH:]MM:SS, as 1:30"),
    (["-t", "nan"], "not a duration: 'nan'"),
    (["-t", "1.5.2"], "not a duration: '1.5.2'"),
    (["-t", "90m"], "not a duration: '90m'"),
    (["-t", "1:30s"], "not a duration: '1:30s'"),
    (["-t", ".5"], "not a duration: '.5'"),
    (["-t", "1:60"], "minutes and seconds run from 0 to 59 in [HH:]MM:SS: '1:60'"),
    (["-t", "75:00"], "minutes and seconds run from 0 to 59"),
    (["-t", "1:00:100"], "not a duration"),
    (["-t", "9223372036855"], "too long a duration: '9223372036855'"),
    (["-o", "missing/take.wav"], "cannot write to missing/take.wav: No such file or directory"),
    (["-o", "."], "cannot write to .: Is a directory"),
    (["-o", "plugin/TunecastQRB/__init__.py/take.wav"], "Not a directory"),
    (["-o", "plugin/TunecastQRB/variable.py"], "plugin/TunecastQRB/variable.py exists: -f records over it"),
    ([URL, "--hls", "-o", "-"], "-o - records direct streams only"),
    (["--hls", "--direct"], "not allowed with argument"),
    (["--downloader", "no-such-downloader"], "downloader not found: no-such-downloader"),
    (["--downloader", "missing.py"], "downloader not found: missing.py"),
    (["--downloader", "./plugin"], "downloader not found: ./plugin"),
    (["--downloader", "'unclosed"], "cannot read the command \"'unclosed\": No closing quotation"),
    (["record", "http://127.0.0.1:9/a", "http://127.0.0.1:9/b"], "unrecognized arguments: http://127.0.0.1:9/b"),
    ([URL, "-3"], "unrecognized arguments: -3"),
    (["stop", "a", "b"], "unrecognized arguments: b"),
    (["stop", "--reset", RECORDING_ID], "--reset writes the stopped document for any recording: give no ID"),
    # An unknown option is named, whatever took its value, and wherever it stands.
    (["--retry", "3"], "tunecast.py [record]: error: unrecognized option --retry (see"),
    ([URL, "--retry", "3"], "error: unrecognized option --retry (see"),
    (["--retry=3", URL], "error: unrecognized option --retry (see"),
    (["-x", URL, "--no-such", "-t", "5"], "error: unrecognized options -x, --no-such (see"),
    (["stop", "--all", RECORDING_ID], "tunecast.py stop: error: unrecognized option --all (see"),
    (["state", "--yaml"], "tunecast.py state: error: unrecognized option --yaml (see"),
])
def test_bad_input_is_refused_in_one_line(parse, cli, args, message):
    before = sorted(cli.directory.rglob("*"))
    assert_refused(parse(*args), message)
    assert sorted(cli.directory.rglob("*")) == before


@pytest.mark.parametrize("args, message", [
    (["--retry", "3"], "error: unrecognized option --retry (see --help)"),
    (["-o", "plugin/TunecastQRB/variable.py"], "plugin/TunecastQRB/variable.py exists: -f records over it"),
])
def test_bad_input_is_refused_before_anything_is_done(cli, args, message):
    before = (cli.package / "variable.py").read_bytes()
    result = cli.run(*args)
    assert_one_line_error(result, 2, message)
    assert result.stdout == ""
    assert not cli.state_file.exists()
    assert sorted(p.name for p in cli.directory.iterdir()) == ["plugin"]
    assert (cli.package / "variable.py").read_bytes() == before


@pytest.mark.parametrize("given, seconds", [
    ("0", 0), ("90", 90), ("90s", 90), ("1.5", 1.5), ("90.", 90), ("500ms", 0.5), ("2500000us", 2.5),
    ("1:30", 90), ("1:5", 65), ("01:30:00", 5400), ("100:00:00", 360000), ("0:00:01.25", 1.25), ("-0", 0),
])
def test_time_limits_are_read_as_ffmpeg_reads_durations(parse, given, seconds):
    limit = parse("-t", given).time_limit
    # A whole number of seconds stays an int: it is shown as one ("90 s").
    assert (limit, type(limit)) == (seconds, type(seconds))


def test_no_option_is_known_by_its_start_alone(parse):
    """The unknown options are told apart from the parser's own, whatever they are: none is listed.
    An unknown option that starts another's name stays unknown."""
    assert parse("--station=-x", "-fv", URL).station == "-x"
    assert_refused(parse("--time", "5", URL), "unrecognized option --time (see")
    args = parse("--retry-window", "30", URL, "--no-retry")
    assert (args.url, args.retry_window, args.retry) == (URL, 30, False)
    assert_refused(parse("--retry", "3", URL), "unrecognized option --retry (see")


@pytest.fixture
def downloaders(cli):
    """Files in the user's directory that a downloader's command may name; `mydl` and `sh` are
    programs."""
    for name in ("dl.py", "dl.sh", "cfg.txt", "mydl", "sh"):
        (cli.directory / name).write_text("#!/bin/sh\n")
        (cli.directory / name).chmod(0o755)
    return cli.directory


@pytest.mark.parametrize("command, expected", [
    ("dl.py", [sys.executable, "{here}/dl.py"]),
    ("sh dl.sh -v cfg.txt out.ts", ["{sh}", "{here}/dl.sh", "-v", "{here}/cfg.txt", "out.ts"]),
    ("./mydl --quiet", ["{here}/mydl", "--quiet"]),
    ("mydl", ["{here}/mydl"]),  # on no PATH: the file here
    ("sh", ["{sh}"]),  # on PATH: not the file of that name here
    (f"{sys.executable} plugin/TunecastQRB/__init__.py", [sys.executable, "{here}/plugin/TunecastQRB/__init__.py"]),
], ids=["bare-script", "bare-words", "relative-program", "program-here", "program-on-path", "relative-path"])
def test_every_file_in_the_downloaders_command_is_given_absolute(parse, downloaders, command, expected):
    # The downloader runs in the recording's directory.
    values = {"here": str(downloaders), "sh": shutil.which("sh")}
    assert parse("--downloader", command).downloader == [word.format(**values) for word in expected]


@slow_downloader_start
def test_a_downloader_named_by_a_bare_script_name_records_into_the_recordings_directory(cli):
    # A script of the user's own that runs the project's downloader.
    (cli.directory / "mydl.py").write_text(f"import runpy, sys\nsys.path.insert(0, {str(TOOLS)!r})\n"
                                           f"runpy.run_path({str(TOOLS / 'hlsdl.py')!r}, run_name='__main__')\n")
    result = cli.run("--hls", "-t", "3", "--downloader", "mydl.py")
    assert result.returncode == 0, result.stderr
    [recording] = (cli.directory / "recordings").iterdir()
    assert result.stdout.endswith(f"/hls/live.m3u8) for 3 s: recordings/{kept(recording)}\n")
    assert_station_audio(recording.read_bytes())


@pytest.mark.parametrize("args", [
    ["-o", "take.wav"],  # the demo station, a direct stream
    ["--hls", "-o", "take.wav", "--downloader", DOWNLOADER],
    ["http://127.0.0.1:9/live.m3u8", "-o", "take.wav"],
], ids=["direct", "hls", "any-url"])
def test_an_existing_file_is_kept_without_force(cli, args):
    (cli.directory / "take.wav").write_bytes(b"an earlier recording")
    result = cli.run(*args)
    assert_one_line_error(result, 2, "take.wav exists: -f records over it")
    assert (cli.directory / "take.wav").read_bytes() == b"an earlier recording"
    assert not cli.state_file.exists()


def test_standard_output_on_a_terminal_is_refused(cli):
    terminal, other_end = pty.openpty()
    try:
        result = subprocess.run(cli.command("-o", "-"), cwd=cli.directory, env=cli.env, stdout=other_end,
                                stderr=subprocess.PIPE, text=True, timeout=180)
    finally:
        os.close(terminal)
        os.close(other_end)
    assert_one_line_error(result, 2, "standard output, which is a terminal here: pipe it into a player")


@pytest.mark.parametrize("args, env, usage, environment", [
    (["--help"], {}, "usage: tunecast.py [-h] [--version] {record,state,stop} ...\n", True),
    (["record", "--help"], {}, "usage: tunecast.py [record] [-h] ", True),
    (["http://127.0.0.1:9/live", "-t", "5", "--help"], {}, "usage: tunecast.py [record] [-h] ", True),
    (["state", "--help"], {}, "usage: tunecast.py state [-h] [--json]\n", False),
    (["stop", "-h"], {"TUNECAST_PROG": "./record"}, "usage: ./record stop [-h] ", False),
], ids=["main", "record", "record-by-default", "state", "stop-through-the-record-script"])
def test_help(cli, args, env, usage, environment):
    result = cli.run(*args, env={"COLUMNS": "80", **env})
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.startswith(usage)
    # The environment's table keeps its layout, and every text fits a terminal of 80 columns.
    assert ("\nenvironment:\n  REQUESTS_CA_BUNDLE     a file of certificates " in result.stdout) == environment
    assert max(map(len, result.stdout.splitlines())) <= 78, result.stdout


def test_version(cli):
    result = cli.run("--version")
    assert result.returncode == 0 and result.stderr == ""
    assert result.stdout.startswith("tunecast.py 1.1 (recorder module: ")
    assert f"Python {sys.version.split()[0]}" in result.stdout and "requests 2." in result.stdout


@pytest.mark.parametrize("value, message", [
    ("soon", "TUNECAST_QUIET_SECONDS: not a duration: 'soon'"),
    ("-1", "TUNECAST_QUIET_SECONDS: must be 0 or more seconds: '-1'"),
])
def test_a_bad_quiet_threshold_is_refused_in_one_line(cli, value, message):
    result = cli.run("-o", "take.wav", env={"TUNECAST_QUIET_SECONDS": value})
    assert_one_line_error(result, 2, message, "(see --help)")
    assert sorted(p.name for p in cli.directory.iterdir()) == ["plugin"]
    assert not cli.state_file.exists()


# Set-up.

@pytest.fixture(scope="session")
def other_python():
    """A Python interpreter on this machine that is not 3.13; skips the test where there is none."""
    for name in ("python3", "python3.12", "python3.11", "python3.10", "python3.9"):
        for directory in ("/usr/bin", "/usr/local/bin"):
            path = os.path.join(directory, name)
            if os.access(path, os.X_OK):
                version = subprocess.run([path, "-c", "import sys; print(sys.version_info[:2])"],
                                         capture_output=True, text=True, env=foreign_environment()).stdout
                if version.strip() != "(3, 13)":
                    return path
    pytest.skip("needs a Python other than 3.13 on this machine")


def test_setup_without_python_3_13_says_so_once_and_what_to_install(other_python, tmp_path):
    tree = tmp_path / "tree"
    (tree / "scripts").mkdir(parents=True)
    for name in ("record", "requirements.txt", "scripts/bootstrap.sh"):
        shutil.copy(ROOT / name, tree / name)
    # A PATH with only what the script itself runs, and a Python that is not 3.13 under both names.
    bin_directory = tmp_path / "bin"
    bin_directory.mkdir()
    os.symlink(shutil.which("dirname"), bin_directory / "dirname")
    os.symlink(other_python, bin_directory / "python3")
    env = {"PATH": str(bin_directory), "HOME": str(tmp_path / "home"), "VIDARIREV_PYTHON": other_python}
    result = subprocess.run(["/bin/bash", str(tree / "record")], env=env, capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == ("Python 3.13 was not found: install it (apt-get install python3.13, or pyenv install "
                             "3.13) or set VIDARIREV_PYTHON to one.\n")
    assert not (tree / ".venv").exists()
