"""``python -m pytavik_tools`` runs the ``pytavik`` command line."""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
