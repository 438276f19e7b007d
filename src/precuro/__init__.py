"""Observations of a network of geophysical stations as pandas frames.

The modules are compiled: ``precuro.fetching`` (the Oracle database),
``precuro.dualsource`` (its MySQL copy and direct Oracle), and
``precuro.cleaning`` (unpacking, joining, step removal). Import the one you
need; importing the package itself loads none of them.

Their messages ("fetching data...", ...) go through the logger ``precuro``, which
writes them to ``sys.stdout`` until logging is configured (see ``precuro._messages``).
"""

from importlib.metadata import PackageNotFoundError, version

from . import _messages  # noqa: F401  (installs the logger's default handler)

try:
    __version__ = version("precuro")
except PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"
