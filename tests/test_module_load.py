"""Importing GUI: the load steps, the install fallback, one module object per process."""
import importlib.metadata
import json
import subprocess
import sys
import textwrap

import GUI
import pytest

IMPORT_SYSTEM_NAMES = ["__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"]
LOADED_NAMES = ["os", "tkinter", "customtkinter", "webbrowser", "shutil", "Image", "subprocess",
                "korvath", "customtkinter_model", "Entry_Table", "Set_Table", "Set_Button",
                "CTkCalendar", "try_except", "try_except_log", "Parameters", "GUI", "__version__"]

# Prepended to every child script: a meta path finder that makes chosen modules unimportable,
# and os.system recorded (optionally "installing" by lifting the block).
PRELUDE = '''
import json, os, sys
class Blocker:
    blocked = set()
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in self.blocked:
            raise ImportError(f"No module named {name!r} (blocked)")
blocker = Blocker()
sys.meta_path.insert(0, blocker)
commands = []
def recording_system(command, installs=False):
    commands.append(command)
    if installs:
        blocker.blocked.clear()
    return 0 if installs else 1
def report(**values):
    print("REPORT " + json.dumps(values, ensure_ascii=False))
'''


def run_child(tmp_path, body, stdin="", extra_path=()):
    script = PRELUDE + textwrap.dedent(body)
    env_path = ":".join(str(p) for p in extra_path)
    proc = subprocess.run([sys.executable, "-c", script], input=stdin, capture_output=True,
                          text=True, cwd=tmp_path, timeout=60,
                          env={**_env(), "PYTHONPATH": env_path})
    lines = proc.stdout.splitlines()
    reports = [json.loads(line[len("REPORT "):]) for line in lines if line.startswith("REPORT ")]
    printed = [line for line in lines if not line.startswith("REPORT ")]
    return proc, (reports[-1] if reports else None), printed


def _env():
    import os
    return {**os.environ, "PYTHONIOENCODING": "utf-8", "PYTHONDONTWRITEBYTECODE": "1"}


def test_names_are_bound_in_load_order():
    names = list(vars(GUI))
    assert names[:len(IMPORT_SYSTEM_NAMES)] == IMPORT_SYSTEM_NAMES
    assert names[len(IMPORT_SYSTEM_NAMES):] == LOADED_NAMES
    assert GUI.__name__ == "GUI" and GUI.__file__.endswith(".so")
    import PIL.Image

    import korvath通用模組
    assert GUI.Image is PIL.Image and GUI.korvath is korvath通用模組
    assert GUI.Set_Table is GUI.customtkinter_model.Set_Table
    assert GUI.try_except_log.__self__ is GUI.try_except
    # The version the wheel was built as, from the installed package's own metadata.
    assert GUI.__version__ == importlib.metadata.version("zelq-gui")


def test_settings_defaults_and_their_types():
    settings = GUI.Parameters().parameters
    assert list(settings.items()) == [
        ("顯示免用統一發票章", False), ("顯示負責人章", False), ("顯示日期", True),
        ("文字大小比例", 1), ("中文文字字體", "標楷體"), ("英文文字字體", "Calibri"),
        ("分析最接近專利數量", 5)]
    assert [type(v) for v in settings.values()] == [bool, bool, bool, int, str, str, int]
    assert GUI.Parameters().parameters is not GUI.Parameters().parameters


def test_settings_class_is_plain():
    cls = GUI.Parameters
    assert cls.__bases__ == (object,) and cls.__module__ == "GUI"
    assert set(vars(cls)) - {"__module__", "__dict__", "__weakref__", "__doc__"} == {"__init__"}


GUI_COUNT = "GUI() takes exactly 2 positional arguments ({} given)"
INIT_COUNT = "__init__() takes exactly 1 positional argument ({} given)"


@pytest.mark.parametrize("call, message", [
    (lambda: GUI.GUI(), GUI_COUNT.format(0)),
    (lambda: GUI.GUI({}), GUI_COUNT.format(1)),
    (lambda: GUI.GUI({}, {}, {}), GUI_COUNT.format(3)),
    (lambda: GUI.GUI(Event_All_variable={}), GUI_COUNT.format(0)),
    (lambda: GUI.GUI(Queue_All_variable={}), GUI_COUNT.format(1)),
    (lambda: GUI.GUI({}, {}, {}, queues={}), GUI_COUNT.format(3)),
    (lambda: GUI.GUI({}, queues={}), "GUI() got an unexpected keyword argument 'queues'"),
    (lambda: GUI.GUI({}, Queue_All_variable={}),
     "GUI() got multiple values for keyword argument 'Queue_All_variable'"),
    (lambda: GUI.Parameters(1), INIT_COUNT.format(2)),
    (lambda: GUI.Parameters(1, 2), INIT_COUNT.format(3)),
    # A keyword is one argument too many like any other; the count is of the positional ones.
    (lambda: GUI.Parameters(x=1), INIT_COUNT.format(1)),
    (lambda: GUI.Parameters(parameters={}), INIT_COUNT.format(1)),
    (lambda: GUI.Parameters(1, x=1), INIT_COUNT.format(2)),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


# A stand-in common module that counts how often the load uses it.
FAKE_COMMON = '''
import sys
sys.common_loads = getattr(sys, "common_loads", 0)
class Customtkinter_Model:
    def __init__(self):
        sys.common_loads += 1
        self.Entry_Table = self.Set_Table = self.Set_Button = object
        if not getattr(sys, "break_common", False):
            self.CTkCalendar = object
class Try_Except_Model:
    def try_except_log(self, handler):
        return handler
'''


@pytest.fixture
def fake_common(tmp_path):
    folder = tmp_path / "fake"
    folder.mkdir()
    (folder / "korvath通用模組.py").write_text(FAKE_COMMON, encoding="utf-8")
    return folder


def test_second_import_is_the_same_module_and_runs_no_load_step(tmp_path, fake_common):
    proc, report_, printed = run_child(tmp_path, '''
        os.system = recording_system
        import GUI
        first, parameters = GUI, GUI.Parameters
        del sys.modules["GUI"]
        import GUI
        report(same=GUI is first, params=GUI.Parameters is parameters, loads=sys.common_loads,
               commands=commands)
    ''', extra_path=[fake_common])
    assert proc.returncode == 0, proc.stderr
    assert report_ == {"same": True, "params": True, "loads": 1, "commands": []}
    assert printed == []


def test_failed_load_forgets_the_module_so_the_next_import_starts_over(tmp_path, fake_common):
    proc, report_, _ = run_child(tmp_path, '''
        sys.break_common = True
        try:
            import GUI
        except AttributeError as error:
            failure = str(error)
        sys.break_common = False
        import GUI
        report(failure=failure, loads=sys.common_loads, has_gui=callable(GUI.GUI))
    ''', extra_path=[fake_common])
    assert proc.returncode == 0, proc.stderr
    assert report_ == {"failure": "'Customtkinter_Model' object has no attribute 'CTkCalendar'",
                       "loads": 2, "has_gui": True}


def test_exec_for_a_second_module_object_is_refused(tmp_path):
    proc, report_, _ = run_child(tmp_path, '''
        import _imp, importlib.util
        spec = importlib.util.find_spec("GUI")
        first, second = _imp.create_dynamic(spec), _imp.create_dynamic(spec)
        _imp.exec_dynamic(first)
        try:
            _imp.exec_dynamic(second)
        except RuntimeError as error:
            report(distinct=first is not second, error=str(error))
    ''')
    assert proc.returncode == 0, proc.stderr
    assert report_ == {"distinct": True, "error": "Module 'GUI' has already been imported. "
                                                  "Re-initialisation is not supported."}


def test_import_in_a_subinterpreter_is_refused(tmp_path):
    proc, report_, _ = run_child(tmp_path, '''
        import GUI, _xxsubinterpreters as interpreters
        interpreter = interpreters.create()
        try:
            interpreters.run_string(interpreter, "import GUI")
        except interpreters.RunFailedError as error:
            report(error=str(error))
    ''')
    assert proc.returncode == 0, proc.stderr
    assert report_ == {"error": "<class 'ImportError'>: Interpreter change detected - this module "
                                "can only be loaded into one interpreter per process."}


def quoted_command(module):
    import shlex
    return f"{shlex.quote(sys.executable)} -m pip install {module}"


@pytest.mark.parametrize("platform, command", [
    ("linux", quoted_command("customtkinter")),
    ("win32", "py -m pip install customtkinter"),
])
def test_missing_customtkinter_installed_by_the_fallback(tmp_path, platform, command):
    proc, report_, printed = run_child(tmp_path, f'''
        import customtkinter  # importable only under its own platform: "installed" from here
        installed = sys.modules.pop("customtkinter")
        blocker.blocked.add("customtkinter")
        def installing_system(command):
            sys.modules["customtkinter"] = installed
            return recording_system(command, installs=True)
        os.system = installing_system
        sys.platform = {platform!r}
        import GUI
        sys.platform = "linux"
        report(commands=commands, bound="customtkinter" in vars(GUI), no="no" in vars(GUI))
    ''')
    assert proc.returncode == 0, proc.stderr
    assert report_ == {"commands": [command], "bound": True, "no": False}
    assert printed == []


@pytest.mark.parametrize("platform, command", [
    ("linux", quoted_command("customtkinter")),
    ("win32", "py -m pip install customtkinter"),
])
def test_missing_customtkinter_not_installable(tmp_path, platform, command):
    proc, report_, printed = run_child(tmp_path, f'''
        blocker.blocked.add("customtkinter")
        os.system = recording_system
        sys.platform = {platform!r}
        import GUI
        sys.platform = "linux"
        try:
            GUI.GUI({{}}, {{}})
        except NameError as error:
            failure = str(error)
        report(commands=commands, no=GUI.no, failure=failure, names=list(vars(GUI))[6:])
    ''', stdin="好\nnot read\n")
    assert proc.returncode == 0, proc.stderr
    names = [n for n in LOADED_NAMES if n != "customtkinter"] + ["no"]
    names.insert(2, "no")
    names.pop()
    assert report_ == {"commands": [command], "no": "好", "names": names,
                       "failure": "name 'customtkinter' is not defined"}
    assert printed == ["請安裝 " + command]


def test_missing_tkinter_comes_first_then_customtkinter(tmp_path):
    proc, report_, printed = run_child(tmp_path, '''
        blocker.blocked.update({"tkinter", "_tkinter"})
        os.system = recording_system
        import GUI
        report(commands=commands, no=GUI.no,
               bound=[n for n in ("tkinter", "customtkinter") if n in vars(GUI)])
    ''', stdin="first\nsecond\n")
    assert proc.returncode == 0, proc.stderr
    assert report_ == {"commands": [quoted_command("tkinter"), quoted_command("customtkinter")],
                       "no": "second", "bound": []}
    assert printed == ["請安裝 " + quoted_command("tkinter"),
                       "請安裝 " + quoted_command("customtkinter")]


def test_end_of_input_at_the_fallback_stops_the_load(tmp_path):
    proc, report_, _ = run_child(tmp_path, '''
        blocker.blocked.add("customtkinter")
        os.system = recording_system
        try:
            import GUI
        except EOFError:
            report(eof=True, loaded="GUI" in sys.modules)
    ''', stdin="")
    assert proc.returncode == 0, proc.stderr
    assert report_ == {"eof": True, "loaded": False}


def test_missing_common_module_fails_the_import_and_installs_nothing(tmp_path):
    proc, report_, printed = run_child(tmp_path, '''
        blocker.blocked.add("korvath通用模組")
        os.system = recording_system
        try:
            import GUI
        except ImportError as error:
            report(error=str(error), commands=commands)
    ''')
    assert proc.returncode == 0, proc.stderr
    assert report_ == {"error": "No module named 'korvath通用模組' (blocked)", "commands": []}
    assert printed == []
