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
# stage (on stderr), quiet, hashed_venv; from the top of the tree.
SHELL_STAGE_TO=2 . "$(dirname "$0")/shell.sh" docs
started=$SECONDS
venv=.venv-docs
log_dir=build/dist/logs

install_sphinx() {
    stage "$venv: installing Sphinx and its extensions"
    quiet "$log_dir/docs-venv.log" "$venv/bin/python" -m pip install --disable-pip-version-check -r tools/docs-requirements.txt
}
hashed_venv --fresh "$venv" python3 docs "$( { cat tools/docs-requirements.txt; echo python3; } | sha256sum | cut -d' ' -f1)" "" \
    install_sphinx

wheel=$(bash tools/dist.sh wheel cpython | tail -n 1)
stage "installing $(basename "$wheel") into $venv"
quiet "$log_dir/docs-install.log" "$venv/bin/python" -m pip install --disable-pip-version-check --no-deps \
    --force-reinstall "$wheel"

stage "building the site into build/docs (Sphinx, warnings are errors)"
rm -rf build/docs
# Run from elsewhere, so that the modules come from the installed wheel only.
(cd build && "../$venv/bin/python" -m sphinx -W --keep-going -q -b html ../docs docs)
stage "done in $((SECONDS - started)) s: open build/docs/index.html"
