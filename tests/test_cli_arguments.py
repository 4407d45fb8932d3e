"""The command-line front end (see support.cli): the arguments and the input it refuses, each
in one line, its help and its version; and the set-up that ./record does before it."""
import os
import pty
import shutil
import subprocess
import sys

import pytest

from support.cli import DOWNLOADER, RECORDING_ID, assert_one_line_error, only_natively
from support.paths import ROOT
from support.processes import foreign_environment

pytestmark = only_natively


# Arguments and bad input: nothing is recorded, one line says why.

@pytest.mark.parametrize("args, message", [
    (["example.com/stream"], "not an http:// or https:// URL: 'example.com/stream'"),
    (["localhost:8000/stream"], "not an http:// or https:// URL"),
    (["-t", "-3"], "must be 0 or more seconds: '-3'"),
    (["-t", "soon"], "not a number of seconds: 'soon'"),
    (["-t", "nan"], "must be 0 or more seconds"),
    (["-o", "missing/take.wav"], "cannot write to missing/take.wav: No such file or directory"),
    (["-o", "."], "cannot write to .: Is a directory"),
    (["-o", "plugin/TunecastQRB/__init__.py/take.wav"], "Not a directory"),
    (["-o", "plugin/TunecastQRB/variable.py"], "plugin/TunecastQRB/variable.py exists: -f records over it"),
    (["http://127.0.0.1:9/live", "--hls", "-o", "-"], "-o - records direct streams only"),
    (["--hls", "--direct"], "not allowed with argument"),
    (["--downloader", "no-such-downloader"], "downloader not found: no-such-downloader"),
    (["record", "http://127.0.0.1:9/a", "http://127.0.0.1:9/b"], "unrecognized arguments"),
    (["stop", "a", "b"], "unrecognized arguments"),
    (["stop", "--reset", RECORDING_ID], "--reset writes the stopped document for any recording: give no ID"),
])
def test_bad_input_is_refused_in_one_line(cli, args, message):
    before = (cli.package / "variable.py").read_bytes()
    result = cli.run(*args)
    assert_one_line_error(result, 2, message, "(see --help)")
    assert result.stdout == ""
    assert not cli.state_file.exists()
    assert sorted(p.name for p in cli.directory.iterdir()) == ["plugin"]
    assert (cli.package / "variable.py").read_bytes() == before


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
    (["state", "--help"], {}, "usage: tunecast.py state [-h]\n", False),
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
    ("soon", "TUNECAST_QUIET_SECONDS: not a number of seconds: 'soon'"),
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
