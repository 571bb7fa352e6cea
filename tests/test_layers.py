"""The host's package in one-way layers: every import of a module points to its own layer or
one below, the engine depends on nothing of the program above it, and nothing imports the
command line.  Read from the import statements of the package's files, with `ast`."""
from __future__ import annotations

import ast
import sys
import textwrap
from pathlib import Path

import pytest

import zelq_host

# Bottom first: a module imports from its own layer and from the layers below it only.
LAYERS = (
    "zelq_host.data",
    "zelq_host.search",
    "zelq_host.protocol",
    "zelq_host.jobfiles",
    "zelq_host.worker",
    "zelq_host.watchdog",
    "zelq_host.host",
    "zelq_host.arguments",
    "zelq_host.cli",
    "zelq_host.__main__",
)
# What each layer may import from outside the standard library and the package.
OTHERS = {"zelq_host.search": {"tqdm", "openpyxl", "opensearchpy", "tantivy"},
          "zelq_host.jobfiles": {"docx", "docxtpl", "jinja2"}, "zelq_host.host": {"GUI"}}


def module_name(root: Path, path: Path) -> str:
    parts = path.relative_to(root.parent).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def imports(root: Path, path: Path) -> list[tuple[int, str]]:
    """Every module that the file imports, by its absolute name, with the line."""
    name = module_name(root, path)
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    found = []
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            found += [(node.lineno, alias.name) for alias in node.names]
        elif isinstance(node, ast.ImportFrom):
            base = package.split(".")
            if node.level:
                base = base[:len(base) - node.level + 1]
                target = ".".join(base + ([node.module] if node.module else []))
            else:
                target = node.module or ""
            if node.module is None:
                # from . import a, b: each name is a module of the package.
                found += [(node.lineno, f"{target}.{alias.name}") for alias in node.names]
            else:
                found.append((node.lineno, target))
    return found


def layer_of(name: str) -> int | None:
    for index, layer in enumerate(LAYERS):
        if name == layer or name.startswith(layer + "."):
            return index
    return None


def faults(root: Path) -> list[str]:
    """Each import of the package at `root` that breaks the layering, as a readable line."""
    found = []
    for path in sorted(root.rglob("*.py")):
        name = module_name(root, path)
        here = layer_of(name)
        where = f"{path.relative_to(root.parent)}"
        if here is None:
            if name != root.name:
                found.append(f"{where}: in no layer")
            continue
        for line, target in imports(root, path):
            top = target.partition(".")[0]
            if top != root.name:
                if top not in sys.stdlib_module_names and top not in OTHERS.get(LAYERS[here], ()):
                    found.append(f"{where}:{line}: imports {target}, outside its layer's reach")
                continue
            there = layer_of(target)
            if there is None or there > here:
                found.append(f"{where}:{line}: imports {target}, a layer above it")
            elif target.startswith(f"{root.name}.cli") and name != f"{root.name}.__main__":
                found.append(f"{where}:{line}: imports the command line")
    return found


def test_every_import_of_the_host_points_down():
    assert faults(Path(zelq_host.__file__).parent) == []


@pytest.mark.parametrize("files, expected", [
    ({"search/sql.py": "from ..protocol import DONE\n"},
     ["zelq_host/search/sql.py:1: imports zelq_host.protocol, a layer above it"]),
    ({"worker.py": "import zelq_host.cli\n"},
     ["zelq_host/worker.py:1: imports zelq_host.cli, a layer above it"]),
    ({"protocol.py": "from . import worker\n"},
     ["zelq_host/protocol.py:1: imports zelq_host.worker, a layer above it"]),
    ({"search/text.py": "import docx\n"},
     ["zelq_host/search/text.py:1: imports docx, outside its layer's reach"]),
    ({"notes.py": "import os\n"}, ["zelq_host/notes.py: in no layer"]),
    ({"jobfiles/report.py": "import docx\nfrom ..search import text\nfrom ..protocol import END\n",
      "cli.py": "from .host import run_host\n", "__main__.py": "from .cli import main\n"}, []),
])
def test_the_check_sees_an_upward_import(tmp_path, files, expected):
    root = tmp_path / "zelq_host"
    for name, text in {"__init__.py": "", **files}.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(textwrap.dedent(text))
    assert faults(root) == expected
