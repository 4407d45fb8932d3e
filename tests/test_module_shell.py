"""Loading the module: its globals, the screen class, the function objects and their arguments."""
import inspect
import sys
import textwrap
import types

import pytest

from support.children import run_python
from support.documents import STOPPED, recording_document
from support.paths import HOST, PACKAGE, PLUGIN_ROOT
from support.plugin import make_plugin

# The module's imports in order, as (name, fromlist, level) reach __import__; each binds the names
# it takes, or the module's own name. The screen class and the function follow.
IMPORTS_IN_ORDER = [
    ("__init__", ("_",), 1), ("os", None, 0), ("time", None, 0), ("json", None, 0), ("uuid", None, 0),
    ("requests", None, 0), ("threading", None, 0), ("subprocess", None, 0),
    ("enigma", ("eTimer",), 0), ("Components.Label", ("Label",), 0), ("Screens.Screen", ("Screen",), 0),
    ("Components.Pixmap", ("Pixmap",), 0), ("Components.config", ("config",), 0),
    ("variable", ("_PLUGIN_NAME", "_PLUGIN_PATH", "RECORDING_STATE_FILE"), 1),
]
GLOBALS_IN_ORDER = [*(name for module, names, _ in IMPORTS_IN_ORDER for name in names or (module,)),
                    "QRBTunecastRecord", "is_hls_stream"]
METHODS_IN_ORDER = [
    "__init__", "load_state", "save_state", "is_downloading", "download_hls_stream", "record", "stop",
]


def test_module_globals_in_binding_order(vidarirev):
    import json
    import os
    import subprocess
    import threading
    import time
    import uuid

    import requests

    from Components.config import config
    from Components.Label import Label
    from Components.Pixmap import Pixmap
    from enigma import eTimer
    from Screens.Screen import Screen

    names = [name for name in vars(vidarirev) if not name.startswith("__")]
    assert names == GLOBALS_IN_ORDER
    assert vidarirev.__doc__ is None
    assert vidarirev.__builtins__ is __builtins__ or vidarirev.__builtins__ is sys.modules["builtins"]
    for module in (os, time, json, uuid, requests, threading, subprocess):
        assert getattr(vidarirev, module.__name__) is module
    assert (vidarirev.eTimer, vidarirev.Label, vidarirev.Screen, vidarirev.Pixmap, vidarirev.config) == (
        eTimer, Label, Screen, Pixmap, config)
    # `_` comes from the package's __init__ imported as a module of its own.
    assert vidarirev._ is sys.modules["TunecastQRB.__init__"]._
    assert vidarirev._PLUGIN_PATH == str(PACKAGE) + "/"
    assert sys.modules["vidarirev"] is vidarirev


def test_screen_class(vidarirev):
    from Screens.Screen import Screen

    cls = vidarirev.QRBTunecastRecord
    assert cls.__bases__ == (Screen,) and type(cls) is type(Screen)
    assert (cls.__module__, cls.__qualname__, cls.__name__, cls.__doc__) == (
        "vidarirev", "QRBTunecastRecord", "QRBTunecastRecord", None)
    assert list(vars(cls))[:3] == ["__module__", "skinfile", "skin"]  # type() takes __qualname__ out
    assert [name for name in vars(cls) if name in METHODS_IN_ORDER] == METHODS_IN_ORDER
    assert cls.skinfile == str(PACKAGE) + "/skin/QRBTunecastRecord.xml"
    assert cls.skin == (PACKAGE / "skin" / "QRBTunecastRecord.xml").read_text()


SIGNATURES = [
    ("__init__", "QRBTunecastRecord.__init__", "(self, session)", None),
    ("load_state", "QRBTunecastRecord.load_state", "(self)", None),
    ("save_state", "QRBTunecastRecord.save_state", "(self, state)", None),
    ("is_downloading", "QRBTunecastRecord.is_downloading", "(self)", None),
    ("download_hls_stream", "QRBTunecastRecord.download_hls_stream",
     "(self, download_url, destination_path, download_id, recording_duration)", None),
    ("record", "QRBTunecastRecord.record",
     "(self, download_url, destination_path, recording_duration=0, station_name='Tunecast-QRB')",
     (0, "Tunecast-QRB")),
    ("stop", "QRBTunecastRecord.stop", "(self, expected_id=None)", (None,)),
]


@pytest.mark.parametrize("name, qualname, signature, defaults", SIGNATURES)
def test_method_objects(vidarirev, name, qualname, signature, defaults):
    function = vars(vidarirev.QRBTunecastRecord)[name]
    assert (function.__name__, function.__qualname__, function.__module__, function.__doc__) == (
        name, qualname, "vidarirev", None)
    assert function.__defaults__ == defaults and function.__kwdefaults__ is None
    assert function.__annotations__ == {}
    assert str(inspect.signature(function)) == signature
    assert function.__code__.co_varnames == tuple(inspect.signature(function).parameters)
    # Read through the class it stays the function; through an instance it binds.
    assert getattr(vidarirev.QRBTunecastRecord, name) is function
    screen = vidarirev.QRBTunecastRecord("session")
    bound = getattr(screen, name)
    assert isinstance(bound, types.MethodType)
    assert bound.__self__ is screen and bound.__func__ is function
    assert str(inspect.signature(bound)) == "(" + signature[len("(self, "):] if signature != "(self)" else "()"


def test_module_function_object(vidarirev):
    function = vidarirev.is_hls_stream
    assert (function.__name__, function.__qualname__, function.__module__, function.__doc__) == (
        "is_hls_stream", "is_hls_stream", "vidarirev", None)
    assert function.__defaults__ is None
    assert str(inspect.signature(function)) == "(url)"
    assert repr(function).startswith("<function is_hls_stream at 0x")


def test_function_attributes_behave_like_a_python_function(vidarirev):
    function = vidarirev.QRBTunecastRecord.stop
    function.custom = 5
    assert function.__dict__ == {"custom": 5}
    with pytest.raises(TypeError, match="__name__ must be set to a string object"):
        function.__name__ = 1
    with pytest.raises(TypeError, match="__defaults__ must be set to a tuple object"):
        function.__defaults__ = [None]
    with pytest.raises(AttributeError):
        function.__code__ = None
    del function.custom


# The screen's methods bound to it, so that the screen counts among the positional arguments given,
# and the module's function.
@pytest.mark.parametrize("function, args, kwargs, message", [
    ("screen.record", ("u",), {}, "record() takes at least 3 positional arguments (2 given)"),
    ("screen.record", ("u", "p", 1, "s", "x"), {}, "record() takes at most 5 positional arguments (6 given)"),
    ("screen.record", (), {"destination_path": "p"}, "record() takes at least 3 positional arguments (1 given)"),
    ("screen.record", ("u", "p"), {"self": 1}, "record() got multiple values for keyword argument 'self'"),
    ("screen.record", ("u", "p"), {"download_url": 1},
     "record() got multiple values for keyword argument 'download_url'"),
    ("screen.record", ("u", "p"), {"bogus": 1}, "record() got an unexpected keyword argument 'bogus'"),
    ("screen.stop", (1, 2), {}, "stop() takes at most 2 positional arguments (3 given)"),
    ("screen.stop", (), {"x": 1}, "stop() got an unexpected keyword argument 'x'"),
    ("screen.load_state", (1,), {}, "load_state() takes exactly 1 positional argument (2 given)"),
    ("screen.save_state", (), {}, "save_state() takes exactly 2 positional arguments (1 given)"),
    ("screen.download_hls_stream", ("u", "p", "i"), {},
     "download_hls_stream() takes exactly 5 positional arguments (4 given)"),
    ("screen.__init__", (), {}, "__init__() takes exactly 2 positional arguments (1 given)"),
    ("module.is_hls_stream", (), {}, "is_hls_stream() takes exactly 1 positional argument (0 given)"),
    ("module.is_hls_stream", ("a", "b"), {}, "is_hls_stream() takes exactly 1 positional argument (2 given)"),
    ("module.is_hls_stream", ("a",), {"url": "b"}, "is_hls_stream() got multiple values for keyword argument 'url'"),
    ("module.is_hls_stream", (), {"uri": "a"}, "is_hls_stream() takes exactly 1 positional argument (0 given)"),
])
def test_argument_errors(vidarirev, screen, function, args, kwargs, message):
    owner, name = function.split(".")
    with pytest.raises(TypeError) as raised:
        getattr({"screen": screen, "module": vidarirev}[owner], name)(*args, **kwargs)
    assert str(raised.value) == message


def test_arguments_by_keyword_self_included(vidarirev, screen, state_file):
    cls = vidarirev.QRBTunecastRecord
    assert cls.save_state(state=STOPPED, self=screen) is None
    assert cls.load_state(self=screen) == STOPPED
    assert cls.is_downloading(screen) is False
    assert cls.stop(screen, expected_id=None) is None
    assert screen.stop(None) is None and screen.stop() is None


def test_calls_leak_no_references(screen, memory_state_file):
    document = recording_document("started", "other", None, None)
    expected = "some-id"
    keyword = "expected_id"
    before = sys.getrefcount(document), sys.getrefcount(expected), sys.getrefcount(screen)
    for _ in range(3000):
        screen.save_state(document)
        screen.stop(expected)
        screen.stop(expected_id=expected)
        with pytest.raises(TypeError):
            screen.stop(expected, expected)
        with pytest.raises(TypeError):
            screen.stop(**{keyword: expected, "bogus": document})
    assert (sys.getrefcount(document), sys.getrefcount(expected), sys.getrefcount(screen)) == before


# Loading scenarios that need a fresh interpreter.

IMPORT = "import TunecastQRB.vidarirev as v\n"


def test_reimport_returns_the_same_module(tmp_path):
    make_plugin(tmp_path)
    result = run_python(IMPORT + textwrap.dedent("""
        import sys, importlib
        first = v
        del sys.modules["TunecastQRB.vidarirev"], sys.modules["vidarirev"]
        import TunecastQRB.vidarirev as again
        assert again is first, "a new module object"
        print("same", "vidarirev" in sys.modules)
    """), path=[HOST, tmp_path])
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["same", "False"]


def test_a_loader_that_runs_the_slots_itself_gets_the_specs_attributes():
    # importlib's module_from_spec sets these after the create slot; a loader that calls
    # create_module and then exec_module itself has only what the create slot sets.
    result = run_python(textwrap.dedent("""
        import importlib.machinery, importlib.util, sys
        spec = importlib.util.find_spec("TunecastQRB.vidarirev")
        package = importlib.machinery.ModuleSpec(spec.name, spec.loader, origin=spec.origin, is_package=True)
        package.submodule_search_locations.append("elsewhere")
        print(spec.loader.create_module(package).__path__)
        module = spec.loader.create_module(spec)
        print(module.__loader__ is spec.loader, module.__file__ == spec.origin, module.__package__,
              hasattr(module, "__path__"))
        sys.modules[spec.name] = module
        spec.loader.exec_module(module)
        print(module.QRBTunecastRecord.__name__)
    """), path=[HOST, PLUGIN_ROOT])
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["['elsewhere']", "True True TunecastQRB False", "QRBTunecastRecord"]


def test_executing_another_module_object_is_refused(tmp_path):
    make_plugin(tmp_path)
    result = run_python(textwrap.dedent("""
        import importlib.util, sys
        import TunecastQRB
        spec = importlib.util.find_spec("TunecastQRB.vidarirev")
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        assert first is not second
        sys.modules[spec.name] = first
        spec.loader.exec_module(first)
        spec.loader.exec_module(first)  # the same module again: nothing happens
        try:
            spec.loader.exec_module(second)
        except RuntimeError as error:
            print(error)
        print(first.QRBTunecastRecord.__name__)
    """), path=[HOST, tmp_path])
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "Module 'vidarirev' has already been imported. Re-initialisation is not supported.",
        "QRBTunecastRecord",
    ]


def test_second_interpreter_is_refused(tmp_path):
    make_plugin(tmp_path)
    result = run_python(IMPORT + textwrap.dedent(f"""
        import _interpreters
        code = "import sys; sys.path[:0] = [{str(HOST)!r}, {str(tmp_path)!r}]; import TunecastQRB.vidarirev"
        for config in ("legacy", "isolated"):
            interpreter = _interpreters.create(config)
            failure = _interpreters.exec(interpreter, code)
            print(config, failure.type.__name__, failure.msg)
            _interpreters.destroy(interpreter)
        del v
        import sys; del sys.modules["TunecastQRB.vidarirev"]
        interpreter = _interpreters.create("legacy")
        print("after", _interpreters.exec(interpreter, code).msg)
    """), path=[HOST, tmp_path])
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    change = "Interpreter change detected - this module can only be loaded into one interpreter per process."
    assert lines[0] == "legacy ImportError " + change
    assert lines[1].startswith("isolated ImportError")  # refused before the module's own check
    assert lines[2] == "after " + change


def test_import_order_and_from_lists(tmp_path):
    make_plugin(tmp_path)
    result = run_python(textwrap.dedent("""
        import builtins
        seen = []
        original = builtins.__import__
        def spy(name, globals=None, locals=None, fromlist=(), level=0):
            if globals and globals.get("__name__") == "TunecastQRB.vidarirev":
                seen.append((name, fromlist, level))
            return original(name, globals, locals, fromlist, level)
        builtins.__import__ = spy
        import TunecastQRB.vidarirev
        for entry in seen:
            print(entry)
    """), path=[HOST, tmp_path])
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [str(entry) for entry in IMPORTS_IN_ORDER]


def fake_host(root, *, without):
    """A copy of the stand-in host with one name removed from its module."""
    host = root / "host"
    import shutil
    shutil.copytree(HOST, host)
    module, name = without
    path = host / (module.replace(".", "/") + ".py")
    path.write_text(path.read_text() + f"\ndel {name}\n")
    return host


LOAD_FAILURES = [
    # (what is changed, plugin options, host change, extra code before import, exception, message part)
    ("no skin file", {"skin": False}, None, "", "FileNotFoundError", "skin/QRBTunecastRecord.xml"),
    ("plugin path without its slash", {"plugin_path_suffix": ""}, None, "", "FileNotFoundError",
     "TunecastQRBskin/QRBTunecastRecord.xml"),
    ("host without eTimer", {}, ("enigma", "eTimer"), "", "ImportError", "cannot import name eTimer"),
    ("host without Pixmap", {}, ("Components.Pixmap", "Pixmap"), "", "ImportError",
     "cannot import name Pixmap"),
    ("requests missing", {}, None, "import sys; sys.modules['requests'] = None\n", "ModuleNotFoundError",
     "requests"),
]


@pytest.mark.parametrize("case, plugin, host_change, before, exception, message", LOAD_FAILURES,
                         ids=[case[0] for case in LOAD_FAILURES])
def test_failed_load_leaves_nothing_behind(tmp_path, case, plugin, host_change, before, exception, message):
    make_plugin(tmp_path / "plugin", **plugin)
    host = fake_host(tmp_path, without=host_change) if host_change else HOST
    result = run_python(before + textwrap.dedent("""
        import sys
        try:
            import TunecastQRB.vidarirev
        except Exception as error:
            print(type(error).__name__, error)
        print("TunecastQRB.vidarirev" in sys.modules, "vidarirev" in sys.modules)
    """), path=[host, tmp_path / "plugin"])
    assert result.returncode == 0, result.stderr
    first, second = result.stdout.splitlines()
    assert first.startswith(exception + " ") and message in first
    assert second == "False False"


def test_failed_load_runs_every_step_again(tmp_path):
    package = make_plugin(tmp_path, skin=False)
    result = run_python(textwrap.dedent(f"""
        import shutil, sys
        try:
            import TunecastQRB.vidarirev
        except FileNotFoundError:
            print("failed")
        shutil.copytree({str(PACKAGE / "skin")!r}, {str(package / "skin")!r})
        import TunecastQRB.vidarirev as v
        print(v.QRBTunecastRecord.__name__, v.is_hls_stream.__name__, sys.modules["vidarirev"] is v)
    """), path=[HOST, tmp_path])
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["failed", "QRBTunecastRecord", "is_hls_stream", "True"]


def test_submodule_stands_in_for_a_missing_name(tmp_path):
    make_plugin(tmp_path / "plugin")
    host = fake_host(tmp_path, without=("enigma", "eTimer"))
    result = run_python(textwrap.dedent("""
        import sys, types
        import enigma
        sys.modules["enigma.eTimer"] = marker = types.ModuleType("enigma.eTimer")
        import TunecastQRB.vidarirev as v
        print(v.eTimer is marker)
    """), path=[host, tmp_path / "plugin"])
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True"]


def test_missing_screen_global_at_class_creation(tmp_path):
    package = make_plugin(tmp_path)
    variable = package / "variable.py"
    variable.write_text(variable.read_text() + textwrap.dedent("""
        import sys
        del sys.modules[__package__ + ".vidarirev"].Screen
    """))
    result = run_python(textwrap.dedent("""
        try:
            import TunecastQRB.vidarirev
        except NameError as error:
            print(error)
    """), path=[HOST, tmp_path])
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "name 'Screen' is not defined"


OWN_SKIN = '<screen name="QRBTunecastRecord"><!-- this package\'s own --></screen>'


def test_skin_is_read_from_the_plugins_file_once_at_load(tmp_path):
    # Not the sample package's skin: the one in the package loaded, as it was when the module loaded.
    package = make_plugin(tmp_path)
    skin = package / "skin" / "QRBTunecastRecord.xml"
    skin.write_text(OWN_SKIN)
    result = run_python(IMPORT + textwrap.dedent(f"""
        loaded = v.QRBTunecastRecord.skin
        open({str(skin)!r}, "w").write("<changed/>")
        screen = v.QRBTunecastRecord(None)
        print(loaded)
        print(screen.skin == v.QRBTunecastRecord.skin == loaded)
    """), path=[HOST, tmp_path])
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [OWN_SKIN, "True"]
