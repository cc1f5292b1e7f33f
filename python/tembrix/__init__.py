"""Tembrix: image-processing pipelines in Python over a native core (tembrix.core)."""
import os

from tembrix._version import __version__ as __version__  # written by the build


def get_include():
    # type: () -> str
    """The directory holding tembrix/core.h, for extension modules built against tembrix.core."""
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "include")
