"""Observations of a network of geophysical stations as pandas frames.

The modules are compiled: ``precuro.fetching`` (the Oracle database),
``precuro.dualsource`` (its MySQL copy and direct Oracle), and
``precuro.cleaning`` (unpacking, joining, step removal). Import the one you
need; importing the package itself loads none of them.
"""

from importlib.metadata import PackageNotFoundError, version

try:
    __version__ = version("precuro")
except PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"
