#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer into a virtual
# environment of its own and runs the whole test suite in it. Passes only when every test passes
# and no process of the run (pytest itself, or a child interpreter a test starts) wrote a
# sanitizer report. Extra arguments go to pytest.
#
#   bash scripts/sanitize.sh              # venv in ${TMPDIR:-/tmp}/zelq-sanitize-<checkout>-<hash>
#   ZELQ_SANITIZE_VENV=/some/where bash scripts/sanitize.sh -x
#
# Needs what scripts/test.sh installs (Xvfb, fonts, Tk, a C++ compiler); run that once first on a
# fresh machine.
set -euo pipefail

project=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# One environment per checkout: two worktrees of the project must not install their instrumented
# builds over each other.
checkout_key=$(printf '%s' "$project" | sha1sum | cut -c1-12)
venv=${ZELQ_SANITIZE_VENV:-${TMPDIR:-/tmp}/zelq-sanitize-$(basename "$project")-$checkout_key}
# The instrumented objects are kept apart from the ordinary build, outside the project tree.
build=${ZELQ_SANITIZE_BUILD:-${venv}-build}
started=$(date +%s)

if [ ! -x "$venv/bin/python" ]; then
    python3 -m venv "$venv"
fi
"$venv/bin/python" -m pip install -q -C cmake.define.ZELQ_SANITIZE=ON -C build-dir="$build" \
    "$project[test]"

# The interpreter is not instrumented, so the sanitizer runtime has to be loaded before anything
# else; it must be the runtime of the compiler that built the module. The interpreter is plain C:
# the C++ runtime comes in only with the module, too late for the sanitizer to hook C++ throws
# (it then stops at the module's first exception), so it is loaded up front as well.
compiler=${CXX:-c++}
asan=$("$compiler" -print-file-name=libasan.so)
cxx_runtime=$("$compiler" -print-file-name=libstdc++.so)
for runtime in "$asan" "$cxx_runtime"; do
    if [ ! -e "$runtime" ]; then
        echo "sanitize.sh: $compiler has no $(basename "$runtime")" >&2
        exit 2
    fi
done

# Every process writes its report, if any, to its own file here: a report from a child
# interpreter whose output a test does not look at is caught all the same.
reports=$(mktemp -d "${TMPDIR:-/tmp}/zelq-sanitize-reports.XXXXXX")
trap 'rm -rf "$reports"' EXIT

cd "$project"
# The packaging tests build, repair and install an ordinary wheel and run the set-up scripts;
# the cluster tests drive the Java nodes through the cluster script; the engine's tests (the
# query language, folding, dates, the import and its files) run the host's Python alone. The
# instrumented module takes no part in any of them, compilers under the preloaded runtime only
# slow the run down, and `ps` under it can hang for good on a lock of the runtime.
left_out=()
for module in packaging cluster cluster_engine cluster_faults search_engine query_language \
        query_parser_properties query_fields fold dates record_fields reading_back \
        import import_shapes import_faults tw_export_formats layers; do
    left_out+=("--ignore=tests/test_$module.py")
done
status=0
# detect_leaks=0: the interpreter keeps much of its memory until the process ends, by design.
# PYTHONMALLOC=malloc: objects come from malloc, so the sanitizer sees a freed object reused.
env LD_PRELOAD="$asan $cxx_runtime" \
    ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=0:log_path=$reports/asan" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
    PYTHONMALLOC=malloc PYTHONDONTWRITEBYTECODE=1 \
    "$venv/bin/python" -m pytest -p no:cacheprovider "${left_out[@]}" "$@" || status=$?

if compgen -G "$reports/*" >/dev/null; then
    echo "sanitize.sh: sanitizer reports:" >&2
    for report in "$reports"/*; do
        echo "---- $(basename "$report")" >&2
        cat "$report" >&2
    done
    [ "$status" -ne 0 ] || status=1
fi
echo "sanitize.sh: finished in $(( $(date +%s) - started )) s, exit status $status"
exit "$status"
