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

__all__ = ["RequestError", "UnknownName", "plot", "plot_availability", "refusals", "set_refusals"]

try:
    __version__ = _metadata.version("precuro")
except _metadata.PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"


class RequestError(Exception):
    """A request the package refuses, raised where the caller asked for exceptions.

    By default a refused request keeps its historical outcome: its lines are printed and
    the function returns None (``precuro.fetching.fetching_data`` finding no table) or
    ends the program with ``SystemExit(1)`` (a label that is none of the vocabulary's,
    ``precuro.dualsource`` finding no table). ``set_refusals("raise")`` for the whole
    program, or ``with refusals("raise"):`` for a block, makes each of them this
    exception instead, so that a notebook cell or a program can catch it:

    argument: the argument concerned ("data_type", "base_type", "methodname", ...).
    value: the value as given.
    lines: the lines the historical outcome prints, in order.
    suggestions: the closest known words, best first (possibly empty).

    ``UnknownName`` (a station or item name that matches nothing) is one of them, and
    is raised in both modes.
    """

    argument: _typing.Optional[str]
    value: object
    lines: _typing.Tuple[str, ...]
    suggestions: _typing.List[str]

    def __init__(
        self,
        message: str,
        argument: _typing.Optional[str] = None,
        value: object = None,
        lines: _typing.Optional[_typing.Sequence[str]] = None,
        suggestions: _typing.Sequence[str] = (),
    ) -> None:
        super().__init__(message)
        self.argument = argument
        self.value = value
        self.lines = tuple(lines) if lines is not None else (message,)
        self.suggestions = list(suggestions)

    def __reduce__(self):
        return (type(self), (str(self), self.argument, self.value, self.lines, self.suggestions))


class UnknownName(RequestError, LookupError):
    """A station or item name that matches nothing in the dictionary tables.

    Raised by ``fetching_data`` and ``fetching_dialog`` of both modules before
    any statement is built on the name, whatever ``set_refusals`` says. The
    message names the argument, the value given and the closest known names;
    the same are attributes:

    argument: "stationname" or "itemname".
    value: the value as given (a text, or the list of item names).
    suggestions: the closest known names, best first (possibly empty).
    lines: the message, as one line.
    """

    argument: str


set_refusals = _messages.set_refusals
refusals = _messages.refusals


def plot(df: _typing.Any, data_type: _typing.Optional[str] = None, *, axes: _typing.Any = None) -> _typing.Any:
    """Draw a fetched frame (matplotlib, imported now): one panel per item, one line per
    STATIONID (station and point), every series on the grid of its sampling over the
    frame's days (``precuro.cleaning.on_grid``), so that missing samples and days
    without rows are gaps, never bridged. ``data_type``: the sampling label, by default
    the one the frame's ``attrs`` record. With the columns of ``names=True`` the axes
    carry item names and units and the legend station names, where an installed font
    has their glyphs (else ids). ``axes``: one matplotlib axes per item, in ITEMID
    order, to draw into; by default a new figure's. Returns the figure."""
    from ._plot import plot as draw

    return draw(df, data_type, axes=axes)


def plot_availability(frame: _typing.Any, ax: _typing.Any = None) -> _typing.Any:
    """Draw an ``availability`` frame as a heatmap of the share of samples present,
    series by day (matplotlib, imported now); returns the axes."""
    from ._availability_plot import plot_availability as draw

    return draw(frame, ax)
