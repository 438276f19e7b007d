"""Observations of a network of geophysical stations as pandas frames.

The modules are compiled: ``precuro.fetching`` (the Oracle database),
``precuro.dualsource`` (its MySQL copy and direct Oracle), and
``precuro.cleaning`` (unpacking, joining, step removal). Import the one you
need; importing the package itself loads none of them.

Their messages ("fetching data...", ...) go through the logger ``precuro``, which
writes them to ``sys.stdout`` until logging is configured (see ``precuro._messages``).
"""

# Only the package's own names are bound here, so that dir(precuro) and tab
# completion offer those and no helper of this file.
import importlib.metadata as _metadata
import typing as _typing

from . import _messages  # noqa: F401  (installs the logger's default handler)

__all__ = ["UnknownName"]

try:
    __version__ = _metadata.version("precuro")
except _metadata.PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"


class UnknownName(LookupError):
    """A station or item name that matches nothing in the dictionary tables.

    Raised by ``fetching_data`` and ``fetching_dialog`` of both modules before
    any statement is built on the name. The message names the argument, the
    value given and the closest known names; the same are attributes:

    argument: "stationname" or "itemname".
    value: the value as given (a text, or the list of item names).
    suggestions: the closest known names, best first (possibly empty).
    """

    argument: str
    value: object
    suggestions: _typing.List[str]
