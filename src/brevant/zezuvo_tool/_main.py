"""The tool's parser, its subcommands, and main."""

from __future__ import annotations

import argparse
import importlib
import sys
from collections.abc import Callable, Sequence
from dataclasses import dataclass

from brevant.zezuvo_journal._core import RUNTIME_MODULES

from . import _pnl
from ._output import PROG, Output, PipeOutput, Run
from ._postgres import setup_pg_drop_book, setup_pg_schema

Setup = Callable[[argparse.ArgumentParser], Run]


@dataclass(frozen=True)
class Subcommand:
    """One subcommand: its name, help, and a set-up that adds its arguments
    and returns what runs it, (options, out, err) -> exit status."""

    name: str
    help: str
    description: str
    setup: Setup


# The commands that work on a machine without the runtime (risk, reporting), which reads journals only.
WITHOUT_RUNTIME = ("pnl", "pg-schema", "pg-drop-book")


def needing_runtime(module: str, setup: str) -> Setup:
    """The set-up `setup` of `module`, which imports the runtime; where it is not installed, the command takes any
    arguments and says which commands work without it."""
    def set_up(parser: argparse.ArgumentParser) -> Run:
        try:
            found: Setup = getattr(importlib.import_module(module, __package__), setup)
        except ModuleNotFoundError as error:
            if error.name not in RUNTIME_MODULES:
                raise
            return runtime_missing(parser, error.name)
        return found(parser)
    return set_up


def runtime_missing(parser: argparse.ArgumentParser, module: str) -> Run:
    parser.set_defaults(any_arguments=True)  # whatever follows, the answer is the same

    def command(options: argparse.Namespace, out: Output, err: Output) -> int:
        print(f"{parser.prog}: needs the trading runtime ({module}), which is not installed here; "
              f"without it only {', '.join(WITHOUT_RUNTIME)} work", file=err)
        return 2
    return command


SUBCOMMANDS = [
    Subcommand("list", "the built-in templates with their variables",
               "List the built-in templates with the variables each needs.",
               needing_runtime("._sources", "setup_list")),
    Subcommand("show", "a built-in template's text", "Print the text of a built-in template.",
               needing_runtime("._sources", "setup_show")),
    Subcommand("render", "print a template's rendered rule text",
               "Render a template with the given arguments and print the rule text.",
               needing_runtime("._check", "setup_render")),
    Subcommand("check", "render, load into a throwaway runtime, list the predicates",
               "Render each SOURCE with the given arguments, load the rule text inactive into a fresh runtime, "
               "list the predicates it would create and remove them again. Warns of None and of empty text "
               "substituted into a rule, and of --set keys no template uses. Exit status 0 when every source "
               "is fine, 1 when any is not (missing variables, a template syntax error, a rendering failure, "
               "rule text the loader refuses; warnings too with --fail-on-warning).",
               needing_runtime("._check", "setup_check")),
    Subcommand("pnl", _pnl.COMMAND_HELP, _pnl.COMMAND_DESCRIPTION, _pnl.setup_command),
    Subcommand("pg-schema", "the SQL that makes the journal's PostgreSQL tables",
               "Print the statements that create (or upgrade) the PostgreSQL journal's tables, for their owner to "
               "run (psql) where the programs' roles may not create tables; --timestamps sets the desk's rule.",
               setup_pg_schema),
    Subcommand("pg-drop-book", "remove a book from a desk's PostgreSQL database",
               "Remove a book and all of its history from a desk's database, for the tables' owner: shows what it "
               "holds and asks first (or --yes). Refused while a writer holds the book.", setup_pg_drop_book),
]


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG, description="List, show, render and check templates of brevant.zezuvo_templates.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for subcommand in SUBCOMMANDS:
        sub = commands.add_parser(subcommand.name, help=subcommand.help, description=subcommand.description)
        sub.set_defaults(run=subcommand.setup(sub))
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    options, unknown = parser.parse_known_args(argv)
    if unknown and not getattr(options, "any_arguments", False):
        parser.error(f"unrecognized arguments: {' '.join(unknown)}")
    out = PipeOutput(sys.stdout)
    status: int = options.run(options, out, sys.stderr)
    out.flush()
    return status
