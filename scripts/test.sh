#!/usr/bin/env bash
# Builds and installs the module when its sources changed, then runs the whole test suite on a
# private virtual display. Extra arguments go to pytest.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$project"
# The tests import the installed module, never the source tree, and leave nothing behind in it.
export PYTHONDONTWRITEBYTECODE=1
exec "$venv/bin/pytest" -p no:cacheprovider "$@"
