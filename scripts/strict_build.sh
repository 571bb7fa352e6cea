#!/usr/bin/env bash
# Compiles every C++ source of the module with clang in strict C++17, warnings as errors: what
# passes here uses no compiler extension, which is also what MSVC on Windows needs.
# Only the syntax and semantics are checked (-fsyntax-only), so it takes seconds and builds
# nothing. Exits non-zero when any file fails; lists every failing file.
#
#   bash scripts/strict_build.sh          # uses the project's .venv (or $ZELQ_VENV) for pybind11
set -euo pipefail

project=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv=${ZELQ_VENV:-$project/.venv}
source "$project/scripts/system_packages.sh"
zelq_install_missing clang

python=$venv/bin/python
if ! "$python" -c "import pybind11" 2>/dev/null; then
    # pybind11's headers come from PyPI, like in the real build.
    "$python" -m pip install -q "pybind11>=2.13,<3.2"
fi
python_include=$("$python" -c "import sysconfig; print(sysconfig.get_paths()['include'])")
pybind11_include=$("$python" -c "import pybind11; print(pybind11.get_include())")

flags=(-std=c++17 -pedantic-errors -Wall -Wextra -Wshadow-all -Werror -fsyntax-only
       -I "$project/model" -isystem "$python_include" -isystem "$pybind11_include"
       -DZELQ_HELP_SERVER='"www.zelq.example"' -DZELQ_VERSION='"0+strict"')

mapfile -d '' sources < <(find "$project/model" -name '*.cpp' -print0 | sort -z)
# One compiler per file at once: each file's messages go to a file of their own and are shown
# in order afterwards.
logs=$(mktemp -d "${TMPDIR:-/tmp}/zelq-strict.XXXXXX")
trap 'rm -rf "$logs"' EXIT
pids=()
for index in "${!sources[@]}"; do
    clang++ "${flags[@]}" "${sources[index]}" >"$logs/$index" 2>&1 &
    pids+=($!)
done
failed=()
for index in "${!sources[@]}"; do
    if ! wait "${pids[index]}"; then
        failed+=("${sources[index]#"$project"/}")
        cat "$logs/$index" >&2
    fi
done
echo "strict_build.sh: ${#sources[@]} files, ${#failed[@]} failed"
if [ ${#failed[@]} -gt 0 ]; then
    printf '  %s\n' "${failed[@]}"
    exit 1
fi
