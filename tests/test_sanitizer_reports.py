"""scripts/sanitizer-reports.sh, which judges the reports that the sanitized suite leaves: ours
fail the stage, other programs' are counted in one line."""
import subprocess

import pytest

from support.paths import ROOT
from support.processes import foreign_environment

OURS = "==42==ERROR: LeakSanitizer: detected memory leaks\n"


def judge(reports):
    # Without the sanitizer runtime, as the stage runs it: the shell's and its tools' own reports
    # would land among those the sanitized suite judges.
    return subprocess.run([ROOT / "scripts" / "sanitizer-reports.sh", reports], capture_output=True, text=True,
                          timeout=60, env=foreign_environment())


@pytest.mark.parametrize("files, status, stderr", [
    ([], 0, ""),
    (["asan.hlsdl.101", "asan.hlsdl.102", "asan.ninja.7", "asan.x86_64-linux-gnu-ld.bfd.9"], 0,
     "Not judged: 4 sanitizer reports of other programs (hlsdl ninja x86_64-linux-gnu-ld.bfd) in {reports}\n"),
    (["asan.python3.13.55"], 1, "Sanitizer reports:\n" + OURS),
    (["asan.bash.3", "asan.python.56"], 1,
     "Not judged: 1 sanitizer report of another program (bash) in {reports}\nSanitizer reports:\n" + OURS),
], ids=["none", "other-programs", "ours", "both"])
def test_reports_are_judged(tmp_path, files, status, stderr):
    for name in files:
        (tmp_path / name).write_text(OURS if name.startswith("asan.python") else "a report of another program\n")
    result = judge(tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (status, "", stderr.format(reports=tmp_path))
