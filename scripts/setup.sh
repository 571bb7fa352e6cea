# Sourced by demo.sh and test.sh: brings a fresh machine to the point where the module builds,
# installs and shows its window. Installs what is missing and nothing else, and builds the
# module again only when what it is built from has changed, so a second start is quick and
# needs neither root nor the network.
set -euo pipefail

project=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv=${ZELQ_VENV:-$project/.venv}

source "$project/scripts/system_packages.sh"
zelq_install_missing

if [ ! -x "$venv/bin/python" ]; then
    "$zelq_python" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip
fi

# The digest of the sources and build files of the last install, kept inside the environment
# it describes: a new environment has none and is built, a deleted one takes it along.
stamp_file=$venv/.zelq-build-stamp
extras=test,lint
stamp="$extras $("$zelq_python" "$project/scripts/build_stamp.py" "$project")"
installed_module=("$venv"/lib/python3*/site-packages/GUI.*.so)
if [ -e "${installed_module[0]}" ] && [ -f "$stamp_file" ] && [ "$(<"$stamp_file")" = "$stamp" ]
then
    echo "setup.sh: the module in $venv is up to date"
else
    echo "setup.sh: building and installing the module into $venv"
    rm -f "$stamp_file"
    # A plain pip install, as a user would; the build folder keeps CMake's objects, so only
    # what changed is compiled again.
    "$venv/bin/python" -m pip install -q "$project[$extras]"
    printf '%s\n' "$stamp" >"$stamp_file"
fi
