#!/usr/bin/env bash
# Builds the documentation site into build/docs (run as `bash dev.sh docs`):
# the user guide (the README and the pages in docs/), the API reference of
# `pytavik` and `pytavik_tools` generated from the installed modules (their
# docstrings and pytavik's stubs), the command line reference generated from
# the `pytavik` parser, and the emulator's configuration format.  Any warning
# fails the build.
#
# Sphinx and its extensions (tools/docs-requirements.txt) live in .venv-docs
# (CPython), reinstalled when that list changes; pytavik goes into it from the
# CPython wheel of this tree (tools/dist.sh wheel cpython), so the reference
# shows what a user installs.
set -euo pipefail
# stage, quiet and $log_dir; from the top of the tree.
. "$(dirname "$0")/prelude.sh" docs
started=$SECONDS
venv=.venv-docs

stamp=$( { cat tools/docs-requirements.txt; echo python3; } | sha256sum | cut -d' ' -f1)
if [ ! -x "$venv/bin/python" ] || [ "$(cat "$venv/.docs-stamp" 2>/dev/null)" != "$stamp" ]; then
    stage "$venv: installing Sphinx and its extensions"
    rm -rf "$venv"
    quiet docs-venv.log python3 -m venv "$venv"
    quiet docs-venv.log "$venv/bin/python" -m pip install --disable-pip-version-check -r tools/docs-requirements.txt
    echo "$stamp" >"$venv/.docs-stamp"
fi

wheel=$(bash tools/dist.sh wheel cpython | tail -n 1)
stage "installing $(basename "$wheel") into $venv"
quiet docs-install.log "$venv/bin/python" -m pip install --disable-pip-version-check --no-deps \
    --force-reinstall "$wheel"

stage "building the site into build/docs (Sphinx, warnings are errors)"
rm -rf build/docs
# Run from elsewhere, so that the modules come from the installed wheel only.
(cd build && "../$venv/bin/python" -m sphinx -W --keep-going -q -b html ../docs docs)
stage "done in $((SECONDS - started)) s: open build/docs/index.html"
