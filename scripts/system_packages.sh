# Sourced by setup.sh and strict_build.sh: which of the Debian packages the project needs are
# missing, and installing exactly those.
#
# Every probe is one command whose own exit status is the answer, or a capture whose text bash
# itself looks at. No probe is a pipeline: under pipefail, `fc-list | grep -q` fails whenever
# grep stops at its first match and fc-list dies of SIGPIPE, and a package that is installed
# then looks missing.
#
#   bash scripts/system_packages.sh          # prints the missing packages, one a line
#   bash scripts/system_packages.sh clang    # the same, including the strict build's compiler
#   bash scripts/system_packages.sh cluster  # the same, including what the test cluster needs

# The interpreter the virtual environment is made from.
zelq_python=${ZELQ_PYTHON:-python3}

_zelq_has_command() {
    command -v "$1" >/dev/null 2>&1
}

_zelq_has_cjk_font() {
    local families
    families=$(fc-list : family 2>/dev/null) || return 1
    [[ ${families,,} == *"noto sans cjk"* ]]
}

_zelq_python_can() {
    "$zelq_python" -c "$1" >/dev/null 2>&1
}

# Prints the missing packages, one a line. Extra arguments name optional parts: `clang`,
# `cluster`.
zelq_missing_packages() {
    _zelq_has_command Xvfb || echo xvfb
    _zelq_has_command xdotool || echo xdotool
    _zelq_has_command xwd || echo x11-apps
    _zelq_has_command fc-list || echo fontconfig
    _zelq_has_cjk_font || echo fonts-noto-cjk
    # The folder, notice and help buttons hand their target to the desktop's opener.
    _zelq_has_command xdg-open || echo xdg-utils
    _zelq_has_command c++ || echo g++
    _zelq_python_can "import tkinter" || echo python3-tk
    # Debian's interpreter has venv without ensurepip until python3-venv is installed.
    _zelq_python_can "import ensurepip, venv" || echo python3-venv
    _zelq_python_can "import os, sys, sysconfig
sys.exit(not os.path.isfile(os.path.join(sysconfig.get_paths()['include'], 'Python.h')))" \
        || echo python3-dev
    local part
    for part in "$@"; do
        case $part in
            clang) _zelq_has_command clang++ || echo clang ;;
            cluster)
                _zelq_has_command javac || echo openjdk-17-jdk-headless
                _zelq_has_command mvn || echo maven
                _zelq_has_command curl || echo curl
                ;;
            *) echo "system_packages.sh: unknown part $part" >&2; return 2 ;;
        esac
    done
}

# Installs the missing packages; asks for root (sudo) only when there is something to install.
zelq_install_missing() {
    local listing
    listing=$(zelq_missing_packages "$@") || return
    local -a missing
    mapfile -t missing <<<"$listing"
    [ -n "${missing[0]:-}" ] || return 0
    echo "Installing from Debian: ${missing[*]}"
    local -a sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}" >/dev/null
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -euo pipefail
    zelq_missing_packages "$@"
fi
