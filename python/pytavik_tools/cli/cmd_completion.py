"""``pytavik completion {bash,zsh}``: the shell's completion script for
``pytavik``, made from the command line's own parser by shtab (the
``completion`` extra), so that it knows every subcommand, kind and option.

The arguments that name files (``FILE``, ``PATH``, ``OUT``) complete file
names; the others complete their choices, or nothing.
"""

from __future__ import annotations

import argparse
import sys
from typing import Any

from . import arguments as a

SHELLS = ("bash", "zsh")
EXIT_OK = 0
EXIT_MISSING = 3    # shtab is not installed
MISSING = "pytavik completion: needs shtab: pip install 'pytavik[completion]'"

# The metavars of the arguments that name a file, whose words complete file names.
FILE_METAVARS = frozenset({"FILE", "PATH", "OUT"})

DESCRIPTION = """\
Print the completion script of pytavik for the shell named: Tab then
completes subcommands, their kinds and options, and file names where a file
is asked for. The script is made from the command line itself, so it is
always up to date with it; it needs shtab (pip install
'pytavik[completion]')."""

EPILOG = """\
bash: once, for your user (bash-completion loads it when needed):
  mkdir -p ~/.local/share/bash-completion/completions
  pytavik completion bash > ~/.local/share/bash-completion/completions/pytavik
  or, without bash-completion, in ~/.bashrc:
  source <(pytavik completion bash)

zsh: once, into a folder of $fpath, before compinit runs in ~/.zshrc:
  mkdir -p ~/.zfunc
  pytavik completion zsh > ~/.zfunc/_pytavik
  and in ~/.zshrc, above compinit: fpath=(~/.zfunc $fpath)

exit status:
  0    the script is printed
  2    wrong arguments
  3    shtab is missing: pip install 'pytavik[completion]'"""


def arguments(p: argparse.ArgumentParser) -> None:
    a.describe_parser(p, DESCRIPTION, EPILOG)
    p.add_argument("shell", metavar="SHELL", choices=SHELLS, help="the shell: %s" % " or ".join(SHELLS))


def prepare(parser: argparse.ArgumentParser, files: Any) -> None:
    """Make a parser built for the script ready for shtab: every argument
    that names a file, on every page, gets shtab's file completion
    ``files``, and every page the one-line help of its listing as the
    description that zsh shows beside its name."""
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            for listed in action._choices_actions:
                action.choices[listed.dest].description = listed.help
            for page in action.choices.values():
                prepare(page, files)
        elif action.metavar in FILE_METAVARS:
            action.complete = files    # type: ignore[attr-defined]   # read by shtab


def script(shell: str) -> str:
    """The completion script for ``shell``; ImportError when shtab is missing."""
    import shtab

    from . import program

    parser = program.build_parser()
    prepare(parser, shtab.FILE)
    text: str = shtab.complete(parser, shell)
    return text


def run(args: argparse.Namespace) -> int:
    try:
        text = script(args.shell)
    except ImportError:
        print(MISSING, file=sys.stderr, flush=True)
        return EXIT_MISSING
    sys.stdout.write(text if text.endswith("\n") else text + "\n")
    return EXIT_OK
