"""The interpreters of a run: the one running the tests and the children they start are of one
platform (under emulation too), and each loads the module built for that platform."""
import platform
import sysconfig
from pathlib import Path

from support.children import child_program, run_python


def test_children_run_the_platform_of_the_tests(vidarirev):
    assert Path(vidarirev.__file__).name == "vidarirev" + sysconfig.get_config_var("EXT_SUFFIX")
    result = run_python(child_program("import platform\nprint(platform.machine(), v.__file__)"), path=[])
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [platform.machine(), vidarirev.__file__]
