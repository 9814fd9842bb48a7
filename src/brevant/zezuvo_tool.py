"""Command-line tool for template authors: list and show the built-in
templates, render a template, and check that its rendered rule text loads.

    zezuvo-templates list
    zezuvo-templates show NAME
    zezuvo-templates render SOURCE [--args FILE.json] [--set KEY=VALUE ...] [--strict]
    zezuvo-templates check SOURCE [SOURCE ...] [--args FILE.json] [--set KEY=VALUE ...] [--strict]
    zezuvo-templates pg-schema

`python -m brevant.zezuvo_tool` runs the same.  Built on the public API of
brevant.zezuvo_templates; `check` loads into a fresh runtime of its own and
removes what it loaded, so it never touches a runtime that trades.
"""

from __future__ import annotations

import argparse
import json
import sys
from collections.abc import Sequence
from pathlib import Path
from typing import Any, TextIO

import jinja2

from brevant.zezuvo import ZeZuvoRuntime
from brevant.zezuvo_dsl import ZeZuvoDSLLoader
from brevant.zezuvo_templates import BUILTIN_TEMPLATES, ZeZuvoRuntimeTemplateExecutor

PROG = "zezuvo-templates"
BUILTIN_PREFIX = "builtin:"


class Problem(Exception):
    """Something wrong with one source, at a line of its template text when known."""

    def __init__(self, message: str, line: int | None = None) -> None:
        super().__init__(message)
        self.line = line

    def report(self, source: str, err: TextIO) -> None:
        where = source if self.line is None else f"{source}:{self.line}"
        print(f"{where}: {self}", file=err)


# ------------------------------------------------------------------ sources


def builtin_key(name: str) -> str | None:
    """The catalogue key for NAME, which may leave out ".dsl"."""
    for key in (name, name + ".dsl"):
        if key in BUILTIN_TEMPLATES:
            return key
    return None


def available() -> str:
    return ", ".join(BUILTIN_TEMPLATES)


def open_source(source: str, environment: jinja2.Environment | None = None) -> ZeZuvoRuntimeTemplateExecutor:
    """An executor for SOURCE on a throwaway runtime.  An existing path is a
    template file; otherwise SOURCE names a built-in template ("builtin:"
    forces that reading when a file of the same name is in the way)."""
    runtime = ZeZuvoRuntime()
    path = Path(source)
    if not source.startswith(BUILTIN_PREFIX) and path.exists():
        try:
            return ZeZuvoRuntimeTemplateExecutor.from_file(runtime, path, environment=environment)
        except jinja2.TemplateSyntaxError as error:
            raise syntax_problem(error, path.read_text(encoding="utf-8")) from None
        except (OSError, UnicodeDecodeError) as error:
            raise Problem(str(error)) from None
    key = builtin_key(source.removeprefix(BUILTIN_PREFIX))
    if key is None:
        raise Problem(f"no template file or built-in template of that name (built-in: {available()})")
    try:
        return ZeZuvoRuntimeTemplateExecutor.from_builtin(runtime, key, environment=environment)
    except jinja2.TemplateSyntaxError as error:
        raise syntax_problem(error, BUILTIN_TEMPLATES[key]) from None


def syntax_problem(error: jinja2.TemplateSyntaxError, text: str) -> Problem:
    # The executor compiles the text without a file name: the caller's report adds it.
    lines = text.splitlines()
    shown = f"\n    {error.lineno} | {lines[error.lineno - 1]}" if 0 < error.lineno <= len(lines) else ""
    return Problem(f"template syntax error: {error.message}{shown}", error.lineno)


# ----------------------------------------------------------------- arguments


def parse_assignment(text: str) -> tuple[str, Any]:
    """KEY=VALUE, the value read as JSON where it parses, else as text."""
    key, sep, raw = text.partition("=")
    if not sep or not key:
        raise argparse.ArgumentTypeError(f"expected KEY=VALUE, got {text!r}")
    try:
        value: Any = json.loads(raw)
    except ValueError:
        value = raw
    return key, value


def rendering_environment(options: argparse.Namespace) -> jinja2.Environment | None:
    # Jinja2's defaults but for undefined values, so the text renders as the default path does.
    return jinja2.Environment(undefined=jinja2.StrictUndefined) if options.strict else None


def template_args(options: argparse.Namespace) -> dict[str, Any]:
    args: dict[str, Any] = {}
    if options.args is not None:
        try:
            loaded = json.loads(Path(options.args).read_text(encoding="utf-8"))
        except (OSError, ValueError) as error:
            raise Problem(f"--args {options.args}: {error}") from None
        if not isinstance(loaded, dict):
            raise Problem(f"--args {options.args}: must hold a JSON object, not {type(loaded).__name__}")
        args.update(loaded)
    args.update(options.set)
    return args


def render(executor: ZeZuvoRuntimeTemplateExecutor, args: dict[str, Any]) -> str:
    valid, missing = executor.validate_template_args(args)
    if not valid:
        raise Problem(f"missing template variables: {', '.join(sorted(missing))} "
                      "(give them with --args FILE.json or --set NAME=VALUE)")
    try:
        return executor.populate_template(args)
    except ValueError as error:  # the engine's own failures, wrapped by the executor
        raise Problem(str(error)) from None
    except Exception as error:  # anything else the template's expressions raise
        raise Problem(f"Template rendering failed: {type(error).__name__}: {error}") from None


# ------------------------------------------------------------------ commands


def command_list(options: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    runtime = ZeZuvoRuntime()
    width = max(map(len, BUILTIN_TEMPLATES), default=0)
    for key in BUILTIN_TEMPLATES:
        names = sorted(ZeZuvoRuntimeTemplateExecutor.from_builtin(runtime, key).get_template_variables())
        print(f"{key:<{width}}  {', '.join(names)}", file=out)
    return 0


def command_show(options: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    key = builtin_key(options.name.removeprefix(BUILTIN_PREFIX))
    if key is None:
        print(f"{PROG} show: no built-in template {options.name!r} (available: {available()})", file=err)
        return 1
    print(BUILTIN_TEMPLATES[key], file=out)
    return 0


def command_render(options: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    try:
        args = template_args(options)
    except Problem as problem:
        problem.report(f"{PROG} render", err)
        return 1
    try:
        print(render(open_source(options.source, rendering_environment(options)), args), file=out)
    except Problem as problem:
        problem.report(options.source, err)
        return 1
    return 0


def load_check(text: str) -> list[tuple[str, str, bool]]:
    """(name, kind, is start) of every predicate the text creates, in creation
    order, found by loading it inactive into a fresh runtime and removing it."""
    runtime = ZeZuvoRuntime()
    loader = ZeZuvoDSLLoader()
    loader.zezuvoRuntime = runtime
    try:
        _, start_ids, all_ids = loader.load(text, activate=False)
    except ValueError as error:  # names the line of the rendered text and shows it
        raise Problem(f"the loader refuses the rendered text: {error}") from None
    found = []
    for predicate in runtime.predicates():
        if predicate in all_ids:
            found.append((predicate.name, runtime.describe(predicate)["kind"], predicate in start_ids))
    for predicate in all_ids:
        runtime.remove(predicate)
    return found


def command_check(options: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    try:
        args = template_args(options)
    except Problem as problem:
        problem.report(f"{PROG} check", err)
        return 1
    failed = 0
    for source in options.sources:
        try:
            predicates = load_check(render(open_source(source, rendering_environment(options)), args))
        except Problem as problem:
            failed += 1
            problem.report(source, err)
            continue
        print(f"{source}: ok, {len(predicates)} predicate{'s' * (len(predicates) != 1)}", file=out)
        width = max((len(name) for name, _, _ in predicates), default=0)
        for name, kind, start in predicates:
            print(f"    {kind:<4}  {name:<{width}}{'  start' if start else ''}".rstrip(), file=out)
    if len(options.sources) > 1:
        print(f"{len(options.sources) - failed} of {len(options.sources)} templates ok", file=out if not failed else err)
    return 1 if failed else 0


def command_pg_schema(options: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    try:
        from brevant.zezuvo_journal._postgres import SCHEMA_SQL
    except ImportError as error:
        print(f"{PROG} pg-schema: {error}", file=err)
        return 1
    print(SCHEMA_SQL, end="", file=out)
    return 0


# ---------------------------------------------------------------------- main


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG, description="List, show, render and check templates of brevant.zezuvo_templates.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    listing = commands.add_parser("list", help="the built-in templates with their variables",
                                  description="List the built-in templates with the variables each needs.")
    listing.set_defaults(run=command_list)

    show = commands.add_parser("show", help="a built-in template's text",
                               description="Print the text of a built-in template.")
    show.add_argument("name", metavar="NAME", help='a built-in template name, with or without ".dsl"')
    show.set_defaults(run=command_show)

    source_help = 'a template file, or a built-in template name ("builtin:NAME" when a file has that name)'
    args_parent = argparse.ArgumentParser(add_help=False)
    args_parent.add_argument("--args", metavar="FILE.json", help="template arguments: a JSON object")
    args_parent.add_argument("--set", metavar="KEY=VALUE", action="append", type=parse_assignment, default=[],
                             help="one template argument, read as JSON where it parses, else as text; "
                                  "repeatable, and wins over --args")
    args_parent.add_argument("--strict", action="store_true",
                             help="render with jinja2.StrictUndefined: an attribute or key that an argument "
                                  "lacks is an error instead of empty text")

    rendering = commands.add_parser("render", parents=[args_parent], help="print a template's rendered rule text",
                                    description="Render a template with the given arguments and print the rule text.")
    rendering.add_argument("source", metavar="SOURCE", help=source_help)
    rendering.set_defaults(run=command_render)

    checking = commands.add_parser(
        "check", parents=[args_parent], help="render, load into a throwaway runtime, list the predicates",
        description="Render each SOURCE with the given arguments, load the rule text inactive into a fresh "
                    "runtime, list the predicates it would create and remove them again. Exit status 0 when "
                    "every source is fine, 1 when any is not (missing variables, a template syntax error, "
                    "a rendering failure, rule text the loader refuses).")
    checking.add_argument("sources", metavar="SOURCE", nargs="+", help=source_help)
    checking.set_defaults(run=command_check)

    schema = commands.add_parser(
        "pg-schema", help="the SQL that makes the journal's PostgreSQL tables",
        description="Print the statements that create the PostgreSQL journal's tables, for their owner to run "
                    "(psql) where the programs' roles may not create tables.")
    schema.set_defaults(run=command_pg_schema)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    options = build_parser().parse_args(argv)
    result: int = options.run(options, sys.stdout, sys.stderr)
    return result


if __name__ == "__main__":
    sys.exit(main())
