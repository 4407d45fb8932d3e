"""The fixed downloader path made absent for a loaded module, whatever this machine has there: the
counterpart of hlsdl_redirect.redirect, for the recordings that are to find no downloader."""
import types

from hlsdl_redirect import DOWNLOADER_PATH


def hide_downloader(module):
    """Makes `module` find nothing at /usr/bin/hlsdl; returns the function that undoes it. The module
    reads `os` from its globals at each use: the stand-in answers os.path.exists for that one path and
    leaves everything else to the real os."""
    real_os = module.os

    def exists(path):
        return path != DOWNLOADER_PATH and real_os.path.exists(path)

    path = types.SimpleNamespace(**{**vars(real_os.path), "exists": exists})
    module.os = types.SimpleNamespace(**{**vars(real_os), "path": path})

    def undo():
        module.os = real_os

    return undo
