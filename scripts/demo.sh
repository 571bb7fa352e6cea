#!/usr/bin/env bash
# Opens the main window with the reference host and its demo worker.
# Usage: bash scripts/demo.sh [--worker thread|process]
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd /
if [ -z "${DISPLAY:-}" ]; then
    # A window on a virtual display nobody looks at would run until Ctrl+C and show nothing.
    cat >&2 <<MESSAGE
demo.sh: there is no display to show the window on (DISPLAY is not set).
  - On a desktop, or over ssh -X, run it where DISPLAY is set, e.g. DISPLAY=:0 bash scripts/demo.sh
  - To see the window here without a screen, take a picture of it on a private virtual display:
      $venv/bin/python $project/tools/screenshot.py /tmp/zelq-window.png
MESSAGE
    exit 2
fi
exec "$venv/bin/zelq" "$@"
