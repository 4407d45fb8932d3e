"""The plugin package under test, and copies of it that a test may change."""
import os
import shutil
import sysconfig
from pathlib import Path

import pytest

from support.paths import PACKAGE


def built_module():
    """The shared object under test: VIDARIREV_MODULE, or the one built into the sample package for
    this interpreter (builds for other architectures may sit beside it, each with its own suffix)."""
    if os.environ.get("VIDARIREV_MODULE"):
        return Path(os.environ["VIDARIREV_MODULE"])
    module = PACKAGE / f"vidarirev{sysconfig.get_config_var('EXT_SUFFIX')}"
    if not module.exists():
        pytest.exit(f"the module is not built ({module.name}): run ./run-tests", returncode=2)
    return module


def make_plugin(root, *, plugin_path_suffix="/", skin=True):
    """A copy of the sample plugin package under `root`, to be changed by a test."""
    package = root / "TunecastQRB"
    package.mkdir(parents=True)
    shutil.copy(PACKAGE / "__init__.py", package)
    shutil.copy(built_module(), package)
    (package / "variable.py").write_text(
        "import os\n"
        "_PLUGIN_NAME = 'Tunecast-QRB'\n"
        f"_PLUGIN_PATH = os.path.dirname(os.path.abspath(__file__)) + {plugin_path_suffix!r}\n"
        "RECORDING_STATE_FILE = os.path.join(os.path.dirname(__file__), 'state.json')\n"
    )
    if skin:
        shutil.copytree(PACKAGE / "skin", package / "skin")
    return package
