"""Prints a digest of everything a build of the project reads: setup.sh installs again only
when it differs from the digest of the last install.

    python3 scripts/build_stamp.py [PROJECT_FOLDER]

The digest covers the names and contents (not the times) of the build files and of every file
the wheel carries, so a checkout, a touch or a copy of an unchanged tree keeps it, and any edit,
added or removed file changes it.
"""
import hashlib
import sys
from pathlib import Path

# What the build and the wheel are made from; the tests, tools and documents are not in it.
INPUTS = ("pyproject.toml", "CMakeLists.txt", "LICENSE", "README.md",
          "GUI-stubs", "model", "格式範本", "korvath通用模組", "zelq_host")
SKIPPED_PARTS = {"__pycache__"}


def build_files(project: Path) -> list[Path]:
    files = []
    for name in INPUTS:
        path = project / name
        if path.is_file():
            files.append(path)
        elif path.is_dir():
            files.extend(found for found in path.rglob("*") if found.is_file()
                         and not SKIPPED_PARTS & set(found.relative_to(project).parts)
                         and found.suffix != ".pyc")
    return sorted(files, key=lambda found: found.relative_to(project).as_posix())


def digest(project: Path) -> str:
    total = hashlib.sha256()
    for path in build_files(project):
        name = path.relative_to(project).as_posix().encode()
        content = path.read_bytes()
        # Lengths first, so that no two different trees give the same byte stream.
        total.update(b"%d:%s%d:" % (len(name), name, len(content)))
        total.update(content)
    return total.hexdigest()


if __name__ == "__main__":
    print(digest(Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()))
