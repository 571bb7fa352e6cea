# Sourced by demo.sh and test.sh: brings a fresh machine to the point where the module builds,
# installs and shows its window. Installs what is missing and nothing else.
set -euo pipefail

project=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv=${ZELQ_VENV:-$project/.venv}

missing=()
command -v Xvfb >/dev/null || missing+=(xvfb)
command -v xdotool >/dev/null || missing+=(xdotool)
command -v xwd >/dev/null || missing+=(x11-apps)
fc-list 2>/dev/null | grep -qi "Noto Sans CJK" || missing+=(fonts-noto-cjk)
command -v c++ >/dev/null || missing+=(g++)
python3 -c "import tkinter" 2>/dev/null || missing+=(python3-tk)
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing from Debian: ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if [ ! -x "$venv/bin/python" ]; then
    python3 -m venv "$venv"
fi
"$venv/bin/python" -m pip install -q --upgrade pip
# Build and install the module with its resources and the reference host, as a user would.
"$venv/bin/python" -m pip install -q "$project[test]"
