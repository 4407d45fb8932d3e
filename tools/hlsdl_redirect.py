"""Points the recorder module's fixed downloader path, /usr/bin/hlsdl, at another command."""
import shlex
import types

HLSDL = "/usr/bin/hlsdl"


def redirect(module, command):
    """Makes `module` find HLSDL and run `command` (a list) in its place; returns the undo."""
    real_os, real_subprocess = module.os, module.subprocess
    replacement = "exec " + shlex.join(command)

    def exists(path):
        return path == HLSDL or real_os.path.exists(path)

    def popen(cmd, *args, **kwargs):
        if isinstance(cmd, str) and cmd.startswith(HLSDL + " "):
            cmd = replacement + cmd[len(HLSDL) :]
        return real_subprocess.Popen(cmd, *args, **kwargs)

    path = types.SimpleNamespace(**{**vars(real_os.path), "exists": exists})
    module.os = types.SimpleNamespace(**{**vars(real_os), "path": path})
    module.subprocess = types.SimpleNamespace(**{**vars(real_subprocess), "Popen": popen})

    def undo():
        module.os, module.subprocess = real_os, real_subprocess

    return undo
