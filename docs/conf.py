"""Sphinx settings of tembrix's documentation (`make docs` builds it into build/docs/html)."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# The package as the build made it: the Python modules are documented from their docstrings,
# tembrix.core from its typed stub (docs/_ext/stubdoc.py).
sys.path.insert(0, os.environ.get("TEMBRIX_BUILD", os.path.join(ROOT, "build", "py3")))
sys.path.insert(0, os.path.join(HERE, "_ext"))

import tembrix  # noqa: E402

project = "tembrix"
author = "the tembrix developers"
copyright = "2026, " + author
release = version = tembrix.__version__

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.napoleon",
    "sphinxarg.ext",
    "myst_parser",
    "stubdoc",
]
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_build"]
default_role = "py:obj"
autodoc_member_order = "bysource"
autodoc_default_options = {"members": True, "show-inheritance": True}
napoleon_use_rtype = False
myst_heading_anchors = 3
# Pages take sections of the README and the changelog, whose headings start deeper.
suppress_warnings = ["myst.header"]

html_theme = "furo"
html_title = "tembrix %s" % release
html_show_sourcelink = False
