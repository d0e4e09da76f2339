# What the build scripts share (dev.sh, tools/suites.sh, tools/dist.sh,
# tools/docs.sh, fuzz/*.sh), sourced as:  . tools/shell.sh NAME
# It moves to the top of the tree and gives them:
#   stage TEXT...               a line "NAME: TEXT" (on stderr with SHELL_STAGE_TO=2)
#   quiet LOG COMMAND...        COMMAND with its output in LOG; on failure the end of
#                               LOG and a failure
#   hashed_venv [--fresh] DIR PYTHON WHAT HASH CURRENT INSTALL...
#                               a virtual environment at DIR (made with PYTHON) in
#                               which INSTALL (a command) has run for this HASH of
#                               its inputs; run again only when the hash changes
#                               (DIR/.WHAT-stamp records it), in a new environment
#                               with --fresh; otherwise the stage CURRENT, if any
#   tool NAME                   the path of a build tool: .venv's, else PATH's
#   use_ccache                  compiles through ccache when it is installed
#   system_packages PACKAGE...  installs those that are missing (apt-get, through
#                               sudo when not root, waiting for the package lock)
#   logs                        build/logs, where the chatter goes
cd "$(dirname "${BASH_SOURCE[0]}")/.."
shell_name=$1
logs=build/logs

stage() {
    if [ "${SHELL_STAGE_TO:-1}" = 2 ]; then echo "$shell_name: $*" >&2; else echo "$shell_name: $*"; fi
}

quiet() {
    local log=$1
    shift
    mkdir -p "$(dirname "$log")"
    if ! "$@" >"$log" 2>&1; then
        echo "$shell_name: failed: $*; the end of $log:" >&2
        tail -n 40 "$log" >&2
        return 1
    fi
}

hashed_venv() {
    local fresh=
    [ "$1" != --fresh ] || { fresh=1; shift; }
    local dir=$1 python=$2 what=$3 hash=$4 current=$5
    shift 5
    if [ -x "$dir/bin/python" ] && [ "$(cat "$dir/.$what-stamp" 2>/dev/null)" = "$hash" ]; then
        [ -z "$current" ] || stage "$current"
        return 0
    fi
    [ -z "$fresh" ] || rm -rf "$dir"
    [ -x "$dir/bin/python" ] || "$python" -m venv "$dir"
    rm -f "$dir/.$what-stamp"
    "$@"
    echo "$hash" >"$dir/.$what-stamp"
}

tool() {
    if [ -x ".venv/bin/$1" ]; then
        echo "$PWD/.venv/bin/$1"
    elif command -v "$1" >/dev/null; then
        command -v "$1"
    else
        echo "$shell_name: $1 not found; run 'bash dev.sh setup' first" >&2
        return 1
    fi
}

use_ccache() {
    # ccache keeps rebuilds cheap, also in a clone in another folder (CI):
    # paths under the tree are hashed relative to it.
    if command -v ccache >/dev/null; then
        export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER-ccache}
        export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
        export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
    fi
}

system_packages() {
    local missing=() p sudo=
    for p in "$@"; do
        dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
    done
    if [ ${#missing[@]} -eq 0 ]; then
        stage "system packages present: $*"
        return
    fi
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    # DPkg::Lock::Timeout covers the moment between the wait and apt-get's own lock.
    local apt=($sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=60)
    # Without Python (a bare machine) only DPkg::Lock::Timeout waits.
    local wait_lock=(true)
    ! command -v python3 >/dev/null || wait_lock=($sudo python3 tools/package_lock.py --wait 300 "$shell_name")
    "${wait_lock[@]}"
    stage "updating the package lists (apt-get update; output in $logs/apt.log)"
    quiet "$logs/apt.log" "${apt[@]}" update
    "${wait_lock[@]}"
    stage "installing system packages: ${missing[*]} (output in $logs/apt.log)"
    "${apt[@]}" install -y --no-install-recommends "${missing[@]}" >>"$logs/apt.log" 2>&1 ||
        { tail -n 30 "$logs/apt.log" >&2; return 1; }
}

# preset_build PRESET [CMAKE-ARGS...]: configures (output in
# build/logs/configure-PRESET.log) and builds a preset of CMakePresets.json
# with .venv's CMake and Ninja, JOBS (1) compiles at a time.
preset_build() {
    local preset=$1 cmake ninja
    shift
    cmake=$(tool cmake) && ninja=$(tool ninja) || return 1
    use_ccache
    quiet "$logs/configure-$preset.log" "$cmake" --preset "$preset" -DCMAKE_MAKE_PROGRAM="$ninja" "$@"
    "$cmake" --build --preset "$preset" -j "${JOBS:-1}"
}

# pip_install LOG PYTHON ARGS...: pip with its whole output in LOG; the screen
# gets only the build's progress lines ([3/12] Building ...).
pip_install() {
    local log=$1 python=$2 status=0
    shift 2
    mkdir -p "$logs"
    "$python" -m pip install -v --disable-pip-version-check "$@" 2>&1 |
        tee "$log" | { grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] ' || true; } || status=$?
    if [ "$status" -ne 0 ]; then
        echo "$shell_name: pip failed (exit status $status); the end of $log:" >&2
        tail -n 40 "$log" >&2
        return "$status"
    fi
}

# check_clang: fails, saying how to get it, when clang++ (or CXX_CLANG) is missing.
check_clang() {
    command -v "${CXX_CLANG:-clang++}" >/dev/null && return
    echo "$shell_name: ${CXX_CLANG:-clang++} not found; 'bash dev.sh setup' installs it (Debian: clang libclang-rt-dev)" >&2
    exit 1
}
