"""The figure precuro.plot draws on (imported with matplotlib, only when drawing)."""

from __future__ import annotations

import io

from matplotlib.figure import Figure


class Picture(Figure):
    """A figure of its own, outside pyplot (nothing keeps it once the caller lets it go),
    that IPython and Jupyter show as PNG where it is a cell's value, as they show pyplot's."""

    def _repr_png_(self) -> bytes:
        drawn = io.BytesIO()
        self.savefig(drawn, format="png")
        return drawn.getvalue()
