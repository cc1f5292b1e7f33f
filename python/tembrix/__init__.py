"""Tembrix: image-processing pipelines in Python over a native core (tembrix.core)."""
import os


def get_include():
    """The directory holding tembrix/core.h, for extension modules built against tembrix.core."""
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "include")
