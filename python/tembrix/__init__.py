"""Tembrix: image-processing pipelines in Python over a native core (tembrix.core)."""
