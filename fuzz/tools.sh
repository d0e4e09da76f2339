# Sourced by sanitize.sh and run.sh: finds the tools the sanitized builds use.
# CMake and Ninja come from the .venv that `bash dev.sh setup` makes, or PATH.

tool() {
    local name=$1
    if [ -x ".venv/bin/$name" ]; then
        echo "$PWD/.venv/bin/$name"
    elif command -v "$name" >/dev/null; then
        command -v "$name"
    else
        echo "fuzz: $name not found; run 'bash dev.sh setup' first" >&2
        return 1
    fi
}

cmake=$(tool cmake)
ctest=$(tool ctest)
ninja=$(tool ninja)
clangxx=${CXX_CLANG:-clang++}
if ! command -v "$clangxx" >/dev/null; then
    echo "fuzz: $clangxx not found; 'bash dev.sh setup' installs it (Debian: clang libclang-rt-dev)" >&2
    exit 1
fi
# The machine is shared: one compile at a time unless told otherwise.
jobs=${JOBS:-1}
export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER-$(command -v ccache || true)}
