#!/usr/bin/env bash
# Opens the main window with the reference host and its demo worker.
# Usage: bash scripts/demo.sh [--worker thread|process]
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd /
if [ -z "${DISPLAY:-}" ]; then
    echo "No display found: the window opens on a virtual display (xvfb-run)."
    exec xvfb-run -a "$venv/bin/python" -m zelq_host "$@"
fi
exec "$venv/bin/python" -m zelq_host "$@"
