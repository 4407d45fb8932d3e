"""The emulated AArch64 run, and what it cannot run faithfully."""
import os

import pytest

# Set by scripts/aarch64.sh while the suite runs on the AArch64 interpreter under qemu-aarch64.
EMULATED = bool(os.environ.get("VIDARIREV_EMULATED"))


def not_under_emulation(reason):
    """Skips a test that the emulator cannot run faithfully, on the emulated run only."""
    return pytest.mark.skipif(EMULATED, reason=f"not under emulation: {reason}")


# For a recording with a 3 s time limit through tools/hlsdl.py.
slow_downloader_start = not_under_emulation(
    "the Python downloader needs seconds under qemu just to start and import its HTTP client, as long "
    "as the time limit, so it writes nothing in time")
