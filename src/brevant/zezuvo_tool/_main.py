"""The tool's parser, its subcommands, and main."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Callable, Sequence
from dataclasses import dataclass

from . import _pnl
from ._check import setup_check, setup_render
from ._output import PROG, Output, PipeOutput, Run
from ._sources import setup_list, setup_show


def command_pg_schema(options: argparse.Namespace, out: Output, err: Output) -> int:
    try:
        from brevant.zezuvo_journal._postgres import SCHEMA_SQL
    except ImportError as error:
        print(f"{PROG} pg-schema: {error}", file=err)
        return 1
    print(SCHEMA_SQL, end="", file=out)
    return 0


@dataclass(frozen=True)
class Subcommand:
    """One subcommand: its name, help, and a set-up that adds its arguments
    and returns what runs it, (options, out, err) -> exit status."""

    name: str
    help: str
    description: str
    setup: Callable[[argparse.ArgumentParser], Run]


def setup_pg_schema(parser: argparse.ArgumentParser) -> Run:
    return command_pg_schema


SUBCOMMANDS = [
    Subcommand("list", "the built-in templates with their variables",
               "List the built-in templates with the variables each needs.", setup_list),
    Subcommand("show", "a built-in template's text", "Print the text of a built-in template.", setup_show),
    Subcommand("render", "print a template's rendered rule text",
               "Render a template with the given arguments and print the rule text.", setup_render),
    Subcommand("check", "render, load into a throwaway runtime, list the predicates",
               "Render each SOURCE with the given arguments, load the rule text inactive into a fresh runtime, "
               "list the predicates it would create and remove them again. Warns of None and of empty text "
               "substituted into a rule, and of --set keys no template uses. Exit status 0 when every source "
               "is fine, 1 when any is not (missing variables, a template syntax error, a rendering failure, "
               "rule text the loader refuses; warnings too with --fail-on-warning).", setup_check),
    Subcommand("pnl", _pnl.COMMAND_HELP, _pnl.COMMAND_DESCRIPTION, _pnl.setup_command),
    Subcommand("pg-schema", "the SQL that makes the journal's PostgreSQL tables",
               "Print the statements that create the PostgreSQL journal's tables, for their owner to run (psql) "
               "where the programs' roles may not create tables.", setup_pg_schema),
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
    options = build_parser().parse_args(argv)
    out = PipeOutput(sys.stdout)
    status: int = options.run(options, out, sys.stderr)
    out.flush()
    return status
