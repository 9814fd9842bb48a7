"""Draws the pictures of docs/pnl.md: the page's own examples run (as tests/docs/test_examples.py runs them, in a
scratch directory), then `plot` of the manager they leave (docs/pnl.png), and of a month of the same desk's
trading days (docs/pnl-history.png), at the page's size.

    PYTHONPATH=build/dev python scripts/gen_pnl_figure.py
"""

import contextlib
import io
import os
import re
import tempfile
from pathlib import Path

from brevant.zezuvo_pnl import plot

DOCS = Path(__file__).resolve().parents[1] / "docs"


def main() -> None:
    text = (DOCS / "pnl.md").read_text()
    namespace: dict = {"__name__": "__docs__"}
    with tempfile.TemporaryDirectory() as scratch, contextlib.redirect_stdout(io.StringIO()):
        os.chdir(scratch)
        for block in re.findall(r"^```python\n(.*?)^```", text, re.S | re.M):
            if not block.startswith("# not run"):
                exec(compile(block, "docs/pnl.md", "exec"), namespace)
    plot(namespace["manager"], DOCS / "pnl.png", currency="USD")
    plot(namespace["history"], DOCS / "pnl-history.png", currency="USD")


if __name__ == "__main__":
    main()
