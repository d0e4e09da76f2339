"""``pytavik completion``: the scripts it prints, loaded by a real bash and a
real zsh, and what Tab gives in bash."""

import os
import shlex
import subprocess
import sys

import pytest

from pytavik_tools import cli
from test_cli import ENV, USAGE

# What Tab gives after these words in bash (the last word is the one being
# completed), in a folder that holds points.toml and run.csv.
COMPLETIONS = [
    ("pytavik sc", ["scan"]),
    ("pytavik st", ["stream"]),
    ("pytavik ask b", ["byte"]),
    ("pytavik send ", ["byte", "data", "simple", "word"]),
    ("pytavik scan --qu", ["--quiet"]),
    ("pytavik completion ", ["bash", "zsh"]),
    ("pytavik poll po", ["points.toml"]),
    ("pytavik stream --out ru", ["run.csv"]),
]


@pytest.fixture(scope="module")
def scripts():
    """The scripts as the command line prints them, by shell."""
    out = {}
    for shell in ("bash", "zsh"):
        proc = subprocess.run([sys.executable, "-m", "pytavik_tools", "completion", shell], env=ENV,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                              timeout=120)
        assert (proc.returncode, proc.stderr) == (0, ""), proc.stderr
        out[shell] = proc.stdout
    return out


def test_bash_completes_subcommands_kinds_options_and_files(scripts, tmp_path):
    (tmp_path / "completion.bash").write_text(scripts["bash"])
    (tmp_path / "points.toml").write_text("")
    (tmp_path / "run.csv").write_text("")
    lines = ["source completion.bash", "complete -p pytavik"]
    function = "$(complete -p pytavik | sed -n 's/.* -F \\([^ ]*\\) .*/\\1/p')"
    for words, _ in COMPLETIONS:
        lines += ["COMP_WORDS=(%s '')" % words.rstrip() if words.endswith(" ") else
                  "COMP_WORDS=(%s)" % words,
                  "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))", "COMPREPLY=()",
                  '%s pytavik "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"' % function,
                  'echo "$(printf "%s\\n" "${COMPREPLY[@]}" | sort | tr "\\n" " ")"']
    proc = subprocess.run(["bash", "--norc", "--noprofile", "-c", "\n".join(lines)], cwd=str(tmp_path),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr
    out = proc.stdout.splitlines()
    assert out[0].startswith("complete ") and out[0].endswith(" pytavik"), out[0]
    got = {words: line.split() for (words, _), line in zip(COMPLETIONS, out[1:])}
    assert got == dict(COMPLETIONS)


def test_zsh_loads_the_script_from_its_fpath_for_pytavik(scripts, tmp_path):
    """Saved as _pytavik in a folder of $fpath, compinit binds it to pytavik."""
    folder = tmp_path / "zfunc"
    folder.mkdir()
    (folder / "_pytavik").write_text(scripts["zsh"])
    program = ("fpath=(%s $fpath); autoload -U compinit; compinit -u -d %s; print -r -- $_comps[pytavik]"
               % (shlex.quote(str(folder)), shlex.quote(str(tmp_path / "zcompdump"))))
    checked = subprocess.run(["zsh", "-n", str(folder / "_pytavik")], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
    assert (checked.returncode, checked.stderr) == (0, "")
    proc = subprocess.run(["zsh", "-f", "-c", program], env=dict(os.environ, HOME=str(tmp_path)),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "_pytavik\n", "")
    assert scripts["zsh"].startswith("#compdef pytavik\n")
    assert "stream:'read, watch and record a device" in scripts["zsh"]   # the listing's help beside the name


@pytest.mark.parametrize("args, status, err", [
    (["completion", "bash"], 3, "pytavik completion: needs shtab: pip install 'pytavik[completion]'\n"),
    (["completion", "fish"], USAGE, "pytavik completion: error: argument SHELL: invalid choice: 'fish' "),
])
def test_without_shtab_or_with_another_shell_one_line(monkeypatch, capsys, args, status, err):
    monkeypatch.setitem(sys.modules, "shtab", None)    # an import of it fails, as when it is not installed
    try:
        code = cli.main(args)
    except SystemExit as e:
        code = e.code
    out, text = capsys.readouterr()
    assert (code, out) == (status, "")
    assert text.startswith(err) and text.count("\n") == 1, text
