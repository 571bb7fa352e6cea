"""The set-up scripts and the package: what setup.sh finds missing and installs, when it builds
again, and the wheel as another machine gets it — repaired to a manylinux tag, installed with
no index into a fresh environment, its stubs seen by mypy and its command run.

The set-up runs with stub commands on PATH (fc-list, apt-get, sudo, an interpreter), so the
suite never installs anything; the wheel is built once per session, outside the project tree.
"""
import os
import re
import shutil
import subprocess
import sys
import textwrap
import tomllib
import zipfile
from pathlib import Path

import pytest

PROJECT = Path(__file__).resolve().parent.parent
SCRIPTS = PROJECT / "scripts"
BASH = shutil.which("bash")

# Every command the detection looks for, and the package that brings it.
COMMANDS = {"Xvfb": "xvfb", "xdotool": "xdotool", "xwd": "x11-apps", "xdg-open": "xdg-utils",
            "c++": "g++"}
# The interpreter probes, by a word of the code each runs, and the package each stands for.
PROBES = {"tkinter": "python3-tk", "ensurepip": "python3-venv", "Python.h": "python3-dev"}
# Real tools beside the stubs: what the scripts use, and grep, so that a probe written as a
# pipeline into grep would run, and be caught by the long fc-list listing below.
REAL_TOOLS = ("env", "dirname", "rm", "grep")
NOTO = "Noto Sans CJK TC,Noto Sans CJK TC Regular"


def write_stub(folder: Path, name: str, body: str) -> None:
    stub = folder / name
    stub.write_text("#!/bin/sh\n" + textwrap.dedent(body))
    stub.chmod(0o755)


def stub_machine(folder: Path, *, absent=(), fonts=NOTO, failing_probes=(), uid=0) -> dict:
    """A PATH of stubs standing for a machine; what is absent has no stub. Returns the
    environment for the scripts; stubs that install write what they were asked to log.txt."""
    folder.mkdir()
    for command in [*COMMANDS, "fc-list", "apt-get", "sudo", "id", *REAL_TOOLS]:
        if command in absent:
            continue
        if command == "fc-list":
            # A long listing, far over a pipe's buffer, with the font in its first line: a
            # reader that stops at the first match makes fc-list die of SIGPIPE.
            write_stub(folder, command, f"""\
                printf '%s\\n' "{fonts}"
                i=0
                while [ $i -lt 3000 ]; do
                    printf 'DejaVu Sans Mono,DejaVu Sans Mono Book Oblique Bold %s\\n' $i
                    i=$((i + 1))
                done
                """)
        elif command in ("apt-get", "sudo"):
            write_stub(folder, command, f"""\
                printf '%s\\n' "{command} $*" >>"{folder}/log.txt"
                [ "{command}" = sudo ] && exec "$@"
                exit 0
                """)
        elif command == "id":
            write_stub(folder, command, f"echo {uid}\n")
        elif command in REAL_TOOLS:
            (folder / command).symlink_to(shutil.which(command))
        else:
            write_stub(folder, command, "exit 0\n")
    # The interpreter answers every probe, except those that stand for a missing package: it
    # then fails the way a real one without that part does.
    script = ['if [ "$1" = -c ]; then', '    case "$2" in']
    script += [f"        *{word}*) exit 1 ;;" for word in failing_probes]
    script += ["    esac", "    exit 0", "fi", f'exec "{sys.executable}" "$@"', ""]
    write_stub(folder, "python3", "\n".join(script))
    return {"PATH": str(folder), "HOME": os.environ["HOME"], "ZELQ_PYTHON": str(folder / "python3")}


def run_bash(script: str, env: dict, cwd: Path = PROJECT) -> subprocess.CompletedProcess:
    return subprocess.run([BASH, "-c", script], env=env, cwd=cwd, capture_output=True,
                          text=True, timeout=60)


@pytest.mark.parametrize(("machine", "missing"), [
    ({}, []),
    ({"absent": ["Xvfb"]}, ["xvfb"]),
    ({"absent": ["xdotool", "xwd"]}, ["xdotool", "x11-apps"]),
    ({"absent": ["xdg-open"]}, ["xdg-utils"]),
    ({"absent": ["c++"]}, ["g++"]),
    ({"fonts": "DejaVu Sans,DejaVu Sans Bold"}, ["fonts-noto-cjk"]),
    ({"fonts": "noto sans cjk jp"}, []),
    ({"absent": ["fc-list"]}, ["fontconfig", "fonts-noto-cjk"]),
    ({"failing_probes": ["tkinter"]}, ["python3-tk"]),
    ({"failing_probes": ["ensurepip"]}, ["python3-venv"]),
    ({"failing_probes": ["Python.h"]}, ["python3-dev"]),
    ({"absent": [*COMMANDS, "fc-list"], "failing_probes": list(PROBES)},
     ["xvfb", "xdotool", "x11-apps", "fontconfig", "fonts-noto-cjk", "xdg-utils", "g++",
      "python3-tk", "python3-venv", "python3-dev"]),
], ids=["nothing missing", "no Xvfb", "no X tools", "no opener", "no compiler",
        "no CJK font", "font name in other case", "no fontconfig", "no Tk", "no venv",
        "no headers", "everything missing"])
def test_detection_lists_exactly_what_is_missing(tmp_path, machine, missing):
    env = stub_machine(tmp_path / "bin", **machine)
    # The script runs under pipefail, as in setup.sh, where a SIGPIPE in a pipeline used to
    # count as missing.
    result = run_bash(f"{BASH} {SCRIPTS / 'system_packages.sh'}", env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == missing


def test_detection_asks_the_real_interpreter(tmp_path):
    """The probes run for real against this interpreter, which has Tk, venv and its headers."""
    env = stub_machine(tmp_path / "bin")
    env["ZELQ_PYTHON"] = sys.executable
    result = run_bash(f"{BASH} {SCRIPTS / 'system_packages.sh'}", env)
    assert (result.returncode, result.stdout) == (0, "")


@pytest.mark.parametrize(("parts", "absent", "missing"), [
    ("clang", [], []),
    ("clang", ["clang++"], ["clang"]),
    ("", ["clang++"], []),
])
def test_the_strict_build_adds_clang_only_when_asked(tmp_path, parts, absent, missing):
    env = stub_machine(tmp_path / "bin", absent=absent)
    if "clang++" not in absent:
        write_stub(tmp_path / "bin", "clang++", "exit 0\n")
    result = run_bash(f"{BASH} {SCRIPTS / 'system_packages.sh'} {parts}", env)
    assert (result.returncode, result.stdout.split()) == (0, missing)


@pytest.mark.parametrize(("machine", "log"), [
    ({}, None),
    ({"uid": 1000}, None),
    ({"absent": ["xdg-open"], "fonts": "DejaVu Sans"},
     ["apt-get -o DPkg::Lock::Timeout=600 update -qq",
      "apt-get -o DPkg::Lock::Timeout=600 install -y -qq fonts-noto-cjk xdg-utils"]),
    ({"absent": ["xdg-open"], "uid": 1000},
     ["sudo apt-get -o DPkg::Lock::Timeout=600 update -qq",
      "apt-get -o DPkg::Lock::Timeout=600 update -qq",
      "sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y "
      "-qq xdg-utils",
      "apt-get -o DPkg::Lock::Timeout=600 install -y -qq xdg-utils"]),
], ids=["nothing missing as root", "nothing missing as a user", "missing as root",
        "missing as a user"])
def test_install_asks_for_root_and_the_network_only_for_what_is_missing(tmp_path, machine, log):
    env = stub_machine(tmp_path / "bin", **machine)
    result = run_bash(f"source {SCRIPTS / 'system_packages.sh'}; zelq_install_missing", env)
    assert result.returncode == 0, result.stderr
    log_file = tmp_path / "bin" / "log.txt"
    assert (log_file.read_text().splitlines() if log_file.exists() else None) == log


# --- The rebuild decision ----------------------------------------------------------------------

SITE = "lib/python3.11/site-packages"


@pytest.fixture
def small_project(tmp_path):
    """A project tree with the real set-up scripts, a few build inputs and a virtual
    environment whose pip only writes down that it installed the project."""
    project = tmp_path / "project"
    (project / "scripts").mkdir(parents=True)
    for name in ("setup.sh", "system_packages.sh", "build_stamp.py"):
        shutil.copy(SCRIPTS / name, project / "scripts" / name)
    files = {"pyproject.toml": "[project]\nname = 'x'\n", "CMakeLists.txt": "project(x)\n",
             "model/module.cpp": "int x;\n", "zelq_host/__init__.py": "",
             "tests/test_x.py": "", "格式範本/logo.png": "png"}
    for name, text in files.items():
        (project / name).parent.mkdir(parents=True, exist_ok=True)
        (project / name).write_text(text)
    venv = tmp_path / "venv"
    (venv / "bin").mkdir(parents=True)
    (venv / SITE).mkdir(parents=True)
    write_stub(venv / "bin", "python", f"""\
        printf '%s\\n' "$*" >>"{tmp_path}/installs.txt"
        [ -f "{tmp_path}/pip-fails" ] && exit 1
        : >"{venv / SITE}/GUI.cpython-311-x86_64-linux-gnu.so"
        """)
    env = stub_machine(tmp_path / "bin")
    env["ZELQ_VENV"] = str(venv)
    return project, venv, env


def _edit(path: Path, text: str) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


STEPS = [
    ("first start", lambda p, v, t: None, True),
    ("second start", lambda p, v, t: None, False),
    ("files touched, contents kept", lambda p, v, t: [f.touch() for f in p.rglob("*")], False),
    ("a test changed", lambda p, v, t: _edit(p / "tests/test_x.py", "x = 1\n"), False),
    ("a source changed", lambda p, v, t: _edit(p / "model/module.cpp", "int y;\n"), True),
    ("a source added", lambda p, v, t: _edit(p / "model/jobflow/poller.cpp", "\n"), True),
    ("a resource changed", lambda p, v, t: _edit(p / "格式範本/logo.png", "PNG"), True),
    ("a host file removed", lambda p, v, t: (p / "zelq_host/__init__.py").unlink(), True),
    ("the build files changed", lambda p, v, t: _edit(p / "CMakeLists.txt", "project(y)\n"), True),
    ("the module uninstalled", lambda p, v, t: next((v / SITE).glob("GUI*.so")).unlink(), True),
    ("a build that fails", lambda p, v, t: (_edit(p / "model/module.cpp", "int z;\n"),
                                            (t / "pip-fails").touch()), True),
    ("the start after a failed build", lambda p, v, t: (t / "pip-fails").unlink(), True),
    ("and the one after it", lambda p, v, t: None, False),
]


def test_setup_builds_again_only_when_the_inputs_changed(small_project, tmp_path):
    project, venv, env = small_project
    installs = tmp_path / "installs.txt"
    for name, change, builds in STEPS:
        change(project, venv, tmp_path)
        before = installs.read_text() if installs.exists() else ""
        result = run_bash(f"{BASH} {project / 'scripts/setup.sh'}", env, cwd=tmp_path)
        after = installs.read_text() if installs.exists() else ""
        new = after[len(before):].splitlines()
        assert (result.returncode == 0) == (name != "a build that fails"), (name, result.stderr)
        assert new == ([f"-m pip install -q {project}[test,lint]"] if builds else []), name
    # Only the machine's probes ran: no package was installed on the way.
    assert not (tmp_path / "bin" / "log.txt").exists()


# --- The wheel, as another machine gets it -----------------------------------------------------

def _run(command: list, **options) -> subprocess.CompletedProcess:
    result = subprocess.run(command, capture_output=True, text=True, timeout=600, **options)
    assert result.returncode == 0, (command, result.stdout[-3000:], result.stderr[-3000:])
    return result


@pytest.fixture(scope="session")
def wheelhouse(tmp_path_factory):
    """The project's wheel built once, repaired by auditwheel, beside the wheels of its
    dependencies: everything an offline install needs. Fetching the dependencies from
    the configured index is the one step of these tests that needs the network."""
    work = tmp_path_factory.mktemp("wheel")
    pip = [sys.executable, "-m", "pip"]
    # The build folder lies outside the project tree, which the tests leave as they found it.
    _run([*pip, "wheel", "-q", "--no-deps", "-w", str(work / "raw"),
          "-C", f"build-dir={work / 'build'}", str(PROJECT)])
    (raw,) = (work / "raw").glob("*.whl")
    house = work / "house"
    # auditwheel runs patchelf, which pip installed beside this interpreter.
    path = f"{Path(sys.executable).parent}{os.pathsep}{os.environ['PATH']}"
    _run([sys.executable, "-m", "auditwheel", "repair", "-w", str(house), str(raw)],
         env={**os.environ, "PATH": path})
    with open(PROJECT / "pyproject.toml", "rb") as handle:
        dependencies = tomllib.load(handle)["project"]["dependencies"]
    _run([*pip, "download", "-q", "-d", str(house), "--only-binary=:all:", *dependencies])
    return raw, house


@pytest.fixture(scope="session")
def fresh_venv(wheelhouse, tmp_path_factory):
    """A new virtual environment with the project installed from the wheelhouse alone."""
    _raw, house = wheelhouse
    venv = tmp_path_factory.mktemp("fresh") / "venv"
    _run([sys.executable, "-m", "venv", "--without-pip", str(venv)])
    _run([sys.executable, "-m", "pip", "--python", str(venv / "bin/python"), "install", "-q",
          "--no-index", "--find-links", str(house), "zelq-gui"])
    return venv


def test_the_repaired_wheel_has_a_manylinux_tag(wheelhouse):
    raw, house = wheelhouse
    assert raw.name == "zelq_gui-0.1.0-cp311-cp311-linux_x86_64.whl"
    (repaired,) = house.glob("zelq_gui-*.whl")
    assert re.fullmatch(r"zelq_gui-0\.1\.0-cp311-cp311-manylinux_2_\d+_x86_64"
                        r"(\.manylinux\w+_x86_64)*\.whl", repaired.name), repaired.name


def test_the_wheel_carries_stubs_license_command_and_metadata(wheelhouse):
    _raw, house = wheelhouse
    (repaired,) = house.glob("zelq_gui-*.whl")
    with zipfile.ZipFile(repaired) as wheel:
        names = set(wheel.namelist())
        metadata = wheel.read("zelq_gui-0.1.0.dist-info/METADATA").decode()
        entry_points = wheel.read("zelq_gui-0.1.0.dist-info/entry_points.txt").decode()
    assert {"GUI-stubs/__init__.pyi", "zelq_gui-0.1.0.dist-info/licenses/LICENSE",
            "zelq_host/host.py", "korvath通用模組/__init__.py", "格式範本/logo.png",
            "zelq_host/data/報告範本.docx", "zelq_host/search/fold_table.txt"} <= names
    assert "GUI.pyi" not in names
    assert "[gui_scripts]\nzelq = zelq_host.cli:main" in entry_points
    for line in ["License-Expression: LicenseRef-Proprietary",
                 "Classifier: Operating System :: Microsoft :: Windows",
                 "Classifier: Programming Language :: Python :: 3.11",
                 "Requires-Dist: customtkinter<6.1,>=6.0",
                 "Requires-Dist: docxtpl<0.21,>=0.20",
                 "Project-URL: Source, https://git.zelq.example/zelq-gui"]:
        assert line in metadata.splitlines()


def test_the_installed_command_shows_its_help(fresh_venv, tmp_path):
    result = subprocess.run([str(fresh_venv / "bin/zelq"), "--help"], capture_output=True,
                            text=True, timeout=60, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "--worker {thread,process}" in result.stdout


def test_the_installed_command_prints_the_user_guide_it_carries(fresh_venv, tmp_path):
    result = subprocess.run([str(fresh_venv / "bin/zelq"), "說明"], capture_output=True,
                            text=True, encoding="utf-8", timeout=60, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("# ZELQ專利檢索軟體 使用說明\n")
    assert "{{符合筆數}}" in result.stdout


def test_the_installed_module_reports_the_package_version(fresh_venv, tmp_path):
    result = _run([str(fresh_venv / "bin/python"), "-c", "import GUI; print(GUI.__version__)"],
                  cwd=tmp_path)
    assert result.stdout == "0.1.0\n"


USER_FILE = """\
import queue
import threading

import GUI

Queue_All_variable: dict[str, queue.Queue[object]] = {
    "起始數據": queue.Queue(), "get_receipt": queue.Queue(), "end": queue.Queue()}
Event_All_variable = {"get_receipt": threading.Event(), "end": threading.Event()}
settings: dict[str, bool | int | float | str] = GUI.Parameters().parameters
version: str = GUI.__version__
GUI.GUI(Queue_All_variable, Event_All_variable)
"""


@pytest.mark.parametrize(("extra", "expected"), [
    ("", []),
    ("GUI.GUI(1, {})\n",
     ['user.py:12: error: Argument 1 to "GUI" has incompatible type "int"; expected '
      '"Mapping[str, Any]"  [arg-type]']),
    ("count: int = GUI.Parameters()\n",
     ['user.py:12: error: Incompatible types in assignment (expression has type "Parameters", '
      'variable has type "int")  [assignment]']),
], ids=["correct use", "wrong argument", "wrong type"])
def test_mypy_finds_the_installed_stubs(fresh_venv, tmp_path, extra, expected):
    (tmp_path / "user.py").write_text(USER_FILE + extra)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--python-executable",
         str(fresh_venv / "bin/python"), "--cache-dir", str(tmp_path / "cache"),
         "--no-error-summary", "user.py"],
        capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert result.stdout.splitlines() == expected, result.stderr
    assert result.returncode == (1 if expected else 0)
