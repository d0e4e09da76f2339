"""Sphinx configuration of pytavik's documentation (built by `bash dev.sh docs`).

The API reference is generated from the installed modules: the extension
module ``pytavik`` (its docstrings, completed and typed from its installed
stubs) and the ``pytavik_tools`` package; the command line reference from the
``pytavik`` command's argparse parser.  See _ext/pytavik_docs.py.  The C++
library's page (cpp.md) declares its classes and functions in Sphinx's C++
domain, so that they are in the index and in objects.inv as the Python names are.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "_ext"))

import pytavik_tools  # noqa: E402  (installed beside Sphinx, with pytavik)

project = "pytavik"
author = "The pytavik developers"
copyright = "pytavik developers"
release = pytavik_tools.__version__
version = release

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.napoleon",
    "pytavik_docs",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build", "_ext", "Thumbs.db", ".DS_Store"]

# The README's links to its own sections (#real-hardware) are heading slugs.
myst_heading_anchors = 4
myst_enable_extensions = ["deflist"]

# Docstrings of the extension module are numpy style; its class docstring has a
# "Methods" section that lists what autodoc documents in full below it, so it
# is shown as written rather than turned into method entries of its own.
napoleon_google_docstring = False
napoleon_numpy_docstring = True
napoleon_custom_sections = ["Methods"]

autoclass_content = "both"
autodoc_member_order = "groupwise"
autodoc_typehints = "signature"
autodoc_preserve_defaults = True

html_theme = "alabaster"
html_title = "pytavik %s" % release
html_theme_options = {"description": "RS-485 bus devices from Python", "fixed_sidebar": True}
html_show_sourcelink = False
