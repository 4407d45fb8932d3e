"""Points the recorder at a downloader of our choice instead of the fixed /usr/bin/hlsdl.

The recorder tests that path with `os.path.exists` and starts it with `subprocess.Popen`, both read
from its module globals at each use. `redirect` replaces those two globals with thin stand-ins: the
path exists, and a child started with the argument list [/usr/bin/hlsdl, *rest] runs as
[*command, *rest] instead, still a real process with the real pipes. Everything else goes to the
real modules.

    undo = redirect(vidarirev, [sys.executable, "tools/hlsdl.py"])
    ...
    undo()
"""
DOWNLOADER_PATH = "/usr/bin/hlsdl"


class _Delegate:
    def __init__(self, real):
        self._real = real

    def __getattr__(self, name):
        return getattr(self._real, name)


class _Path(_Delegate):
    def exists(self, path):
        return path == DOWNLOADER_PATH or self._real.exists(path)


class _Os(_Delegate):
    def __init__(self, real):
        super().__init__(real)
        self.path = _Path(real.path)


class _Subprocess(_Delegate):
    def __init__(self, real, command):
        super().__init__(real)
        self.command = list(command)
        self.started = []  # every downloader process started through this stand-in, in order

    def Popen(self, args, *more, **options):
        downloader = isinstance(args, (list, tuple)) and len(args) > 0 and args[0] == DOWNLOADER_PATH
        if downloader:
            args = [*self.command, *args[1:]]
        process = self._real.Popen(args, *more, **options)
        if downloader:
            self.started.append(process)
        return process


def redirect(module, command):
    """Makes `module` start `command` (a list) for /usr/bin/hlsdl; returns the function that undoes
    it. The stand-in for `subprocess` becomes `module.subprocess`, whose `started` lists the
    downloader processes."""
    real_os, real_subprocess = module.os, module.subprocess
    module.os = _Os(real_os)
    module.subprocess = _Subprocess(real_subprocess, command)

    def undo():
        module.os, module.subprocess = real_os, real_subprocess

    return undo
