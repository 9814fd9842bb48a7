"""Command-line tool: list and show the built-in templates, render a
template, check that its rendered rule text loads, and print a journal's P&L.

    zezuvo-templates list
    zezuvo-templates show NAME
    zezuvo-templates render SOURCE [--args FILE.json] [--set KEY=VALUE ...] [--lenient | --env MODULE:CALLABLE]
    zezuvo-templates check SOURCE|DIR [...] [--args FILE.json] [--set KEY=VALUE ...] [--lenient | --env MODULE:CALLABLE]
                           [--fail-on-warning]
    zezuvo-templates pnl JOURNAL [--since T] [--until T] [--csv FILE] [--plot FILE.png]
    zezuvo-templates pg-schema [--timestamps naive|aware]
    zezuvo-templates pg-drop-book DATABASE BOOK [--yes]

`python -m brevant.zezuvo_tool` runs the same.  Built on the public API of
brevant.zezuvo_templates; `check` loads into a fresh runtime of its own and
removes what it loaded, so it never touches a runtime that trades; `pnl`
prints what brevant.zezuvo_pnl computes.
"""

from ._main import SUBCOMMANDS, Subcommand, build_parser, main
from ._output import PROG, Output, PipeOutput

__all__ = ["PROG", "SUBCOMMANDS", "Output", "PipeOutput", "Subcommand", "build_parser", "main"]
