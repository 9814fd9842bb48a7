"""Command-line tool: list and show the built-in templates, render a
template, check that its rendered rule text loads, and print a journal's P&L.

    zezuvo-templates list
    zezuvo-templates show NAME
    zezuvo-templates render SOURCE [--args FILE.json] [--set KEY=VALUE ...] [--lenient | --env MODULE:CALLABLE]
    zezuvo-templates check SOURCE|DIR [...] [--args FILE.json] [--set KEY=VALUE ...] [--lenient | --env MODULE:CALLABLE]
                           [--fail-on-warning]
    zezuvo-templates pnl JOURNAL [--since T] [--until T] [--csv FILE] [--plot FILE.png]
    zezuvo-templates pg-schema

`python -m brevant.zezuvo_tool` runs the same.  Built on the public API of
brevant.zezuvo_templates; `check` loads into a fresh runtime of its own and
removes what it loaded, so it never touches a runtime that trades; `pnl`
lives in brevant.zezuvo_pnl.
"""

from __future__ import annotations

import argparse
import importlib
import json
import os
import re
import sys
import types
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Protocol

import jinja2

from brevant import zezuvo_pnl
from brevant.zezuvo import ZeZuvoRuntime
from brevant.zezuvo_dsl import ZeZuvoDSLLoader
from brevant.zezuvo_templates import BUILTIN_TEMPLATES, ZeZuvoRuntimeTemplateExecutor

PROG = "zezuvo-templates"
BUILTIN_PREFIX = "builtin:"


class Output(Protocol):
    def write(self, text: str, /) -> int: ...
    def flush(self) -> None: ...


class Problem(Exception):
    """Something wrong with one source, at a line of its template text when known."""

    def __init__(self, message: str, line: int | None = None) -> None:
        super().__init__(message)
        self.line = line

    def report(self, source: str, err: Output) -> None:
        report(err, source, self.line, str(self))


def report(err: Output, source: str, line: int | None, message: str) -> None:
    where = source if line is None else f"{source}:{line}"
    print(f"{where}: {message}", file=err)


def shown(lines: Sequence[str], numbers: Sequence[int], label: str = "") -> str:
    """The template lines of those numbers, one "    N | text" line each."""
    return "".join(f"\n    {label}{n} | {lines[n - 1]}" for n in numbers if 0 < n <= len(lines))


# ------------------------------------------------------------------ sources


def builtin_key(name: str) -> str | None:
    """The catalogue key for NAME, which may leave out ".dsl"."""
    for key in (name, name + ".dsl"):
        if key in BUILTIN_TEMPLATES:
            return key
    return None


def available() -> str:
    return ", ".join(BUILTIN_TEMPLATES)


def expand(sources: Sequence[str]) -> list[str]:
    """The sources with each directory replaced by the *.dsl files under it, in name order."""
    expanded = []
    for source in sources:
        path = Path(source)
        if source.startswith(BUILTIN_PREFIX) or not path.is_dir():
            expanded.append(source)
            continue
        files = sorted(str(p) for p in path.rglob("*.dsl") if p.is_file())
        expanded.extend(files or [source])  # none: reported as such
    return expanded


@dataclass
class Source:
    executor: ZeZuvoRuntimeTemplateExecutor
    text: str


def open_source(source: str, environment: jinja2.Environment | None) -> Source:
    """SOURCE's text and an executor for it on a throwaway runtime.  An
    existing path is a template file; otherwise SOURCE names a built-in
    template ("builtin:" forces that reading when a file of the same name is
    in the way)."""
    runtime = ZeZuvoRuntime()
    path = Path(source)
    if not source.startswith(BUILTIN_PREFIX) and path.exists():
        if path.is_dir():
            raise Problem("a directory with no *.dsl file under it")
        try:
            executor = ZeZuvoRuntimeTemplateExecutor.from_file(runtime, path, environment=environment)
            return Source(executor, path.read_text(encoding="utf-8"))
        except jinja2.TemplateSyntaxError as error:
            raise syntax_problem(error, path.read_text(encoding="utf-8")) from None
        except (OSError, UnicodeDecodeError) as error:
            raise Problem(str(error)) from None
    key = builtin_key(source.removeprefix(BUILTIN_PREFIX))
    if key is None:
        raise Problem(f"no template file or built-in template of that name (built-in: {available()})")
    try:
        executor = ZeZuvoRuntimeTemplateExecutor.from_builtin(runtime, key, environment=environment)
    except jinja2.TemplateSyntaxError as error:
        raise syntax_problem(error, BUILTIN_TEMPLATES[key]) from None
    return Source(executor, BUILTIN_TEMPLATES[key])


def syntax_problem(error: jinja2.TemplateSyntaxError, text: str) -> Problem:
    # The executor compiles the text without a file name: the caller's report adds it.
    hint = " (the desk's own? give its environment with --env MODULE:CALLABLE)" \
        if re.match(r"No (filter|test) named", error.message or "") else ""
    return Problem(f"template syntax error: {error.message}{hint}{shown(text.splitlines(), [error.lineno])}",
                   error.lineno)


# ----------------------------------------------------------------- arguments


def split_assignment(text: str) -> tuple[str, str]:
    key, sep, raw = text.partition("=")
    if not sep or not key:
        raise argparse.ArgumentTypeError(f"expected KEY=VALUE, got {text!r}")
    return key, raw


def assigned_value(key: str, raw: str) -> Any:
    """A --set value: JSON where it parses, else text.  A value that starts
    like a JSON object, list or string must parse: Python's quotes taken as
    text would slip through as a plausible string."""
    try:
        return json.loads(raw)
    except ValueError as error:
        if raw.lstrip()[:1] in ("{", "[", '"'):
            raise Problem(f"--set {key}={raw}: not valid JSON: {error}") from None
        return raw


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
    args.update((key, assigned_value(key, raw)) for key, raw in options.set)
    return args


def environment_spec(text: str) -> tuple[str, str]:
    module, sep, name = text.partition(":")
    if not sep or not module or not name:
        raise argparse.ArgumentTypeError(f"expected MODULE:CALLABLE, got {text!r}")
    return module, name


def rendering_environment(options: argparse.Namespace) -> jinja2.Environment | None:
    """The environment the executors render with: the desk's (--env), the
    module's default (--lenient, None), or Jinja2's defaults with
    StrictUndefined."""
    if options.lenient:
        return None
    if options.env is None:
        return jinja2.Environment(undefined=jinja2.StrictUndefined)
    module_name, name = options.env
    spec = f"--env {module_name}:{name}"
    if os.getcwd() not in sys.path:  # as `python -m` would: the desk's module sits beside its templates
        sys.path.insert(0, os.getcwd())
    try:
        target: Any = importlib.import_module(module_name)
    except Exception as error:
        raise Problem(f"{spec}: cannot import {module_name}: {type(error).__name__}: {error}") from None
    for part in name.split("."):
        if not hasattr(target, part):
            raise Problem(f"{spec}: {module_name} has no {name}")
        target = getattr(target, part)
    if not callable(target):
        raise Problem(f"{spec}: {name} is not callable")
    try:
        environment = target()
    except Exception as error:
        raise Problem(f"{spec}: {name}() failed: {type(error).__name__}: {error}") from None
    if not isinstance(environment, jinja2.Environment):
        raise Problem(f"{spec}: {name}() returned {type(environment).__name__}, not a jinja2.Environment")
    return environment


# ------------------------------------------------------------ the trace render
#
# To tell which template line made which rendered line, and which output
# came out empty or as None, the template is rendered a second time in an
# overlay of the same environment whose `finalize` wraps every {{ }} output
# in marks: START flags line SEP ... END.  The rendering that is checked and
# loaded is the executor's own; the traced one only explains it.

START, SEP, END = "\ue000", "\ue001", "\ue002"
MARK = re.compile(f"{START}([EN]*)(\\d*){SEP}|{END}")
INNERMOST = re.compile(f"{START}[^{START}{END}]*{END}")
NONE = re.compile(r"\bNone\b")
TRACED = "<checked template>"  # the traced template's file name, to tell its frames from those of others


def own_text(text: str) -> str:
    """The text an output made itself, without its marks and what nested outputs made."""
    while (shorter := INNERMOST.sub("", text)) != text:
        text = shorter
    return MARK.sub("", text)


def tracing(environment: jinja2.Environment) -> jinja2.Environment:
    own_finalize = environment.finalize

    def finalize(*args: Any) -> Any:
        value = own_finalize(*args) if own_finalize is not None else args[-1]
        frame = sys._getframe(1)
        template = frame.f_globals.get("__jinja_template__")
        if template is None:  # a constant folded while compiling: no variable in it
            return value
        try:
            text = str(value)
        except Exception:  # StrictUndefined: Jinja2 raises it again, in the template's frame
            return value
        line = template.get_corresponding_lineno(frame.f_lineno) if template.filename == TRACED else ""
        flags = ("E" if not MARK.sub("", text).strip() else "") + ("N" if NONE.search(own_text(text)) else "")
        return f"{START}{flags}{line}{SEP}{text}{END}"

    pass_arg = getattr(own_finalize, "jinja_pass_arg", None)
    if pass_arg is not None:
        setattr(finalize, "jinja_pass_arg", pass_arg)
    # No cache: a template compiled without the marks must not be reused.
    return environment.overlay(finalize=finalize, cache_size=0)


def traced_template(environment: jinja2.Environment | None, text: str) -> jinja2.Template:
    traced = tracing(environment if environment is not None else jinja2.Environment())
    code = traced.compile(text, filename=TRACED)
    return traced.template_class.from_code(traced, code, traced.make_globals(None))


@dataclass
class RenderedLine:
    text: str = ""
    template_lines: set[int] = field(default_factory=set)  # of every output on it
    empty: set[int | None] = field(default_factory=set)  # template lines of empty outputs (None: not known)
    none: set[int] = field(default_factory=set)  # template lines of outputs that printed None


@dataclass
class Mark:
    line: int | None
    flags: str
    rendered: set[int]  # the rendered lines it spans


def trace(marked: str) -> list[RenderedLine]:
    """The rendered lines, each with what the marks on it tell."""
    lines = [RenderedLine()]
    open_marks: list[Mark] = []
    closed: list[Mark] = []

    def add(text: str) -> None:
        for i, piece in enumerate(text.split("\n")):
            if i:
                lines.append(RenderedLine())
            lines[-1].text += piece
            for mark in open_marks:
                mark.rendered.add(len(lines))

    position = 0
    for token in MARK.finditer(marked):
        add(marked[position:token.start()])
        position = token.end()
        if token.group(0) != END:
            open_marks.append(Mark(int(token.group(2)) if token.group(2) else None, token.group(1), {len(lines)}))
        elif open_marks:
            closed.append(open_marks.pop())
    add(marked[position:])
    for mark in closed + open_marks:
        for number in mark.rendered:
            if mark.line is not None:
                lines[number - 1].template_lines.add(mark.line)
            if "N" in mark.flags and mark.line is not None and NONE.search(lines[number - 1].text):
                lines[number - 1].none.add(mark.line)
        if "E" in mark.flags:
            lines[min(mark.rendered) - 1].empty.add(mark.line)
    return lines


@dataclass
class Rendering:
    text: str
    template: list[str]  # the template's lines
    lines: list[RenderedLine] | None  # None when the trace could not follow the rendering

    def producers(self, number: int) -> list[int]:
        """The template lines that made rendered line NUMBER, when they can be told."""
        if self.lines is not None and 0 < number <= len(self.lines) and self.lines[number - 1].template_lines:
            return sorted(self.lines[number - 1].template_lines)
        rendered = self.text.splitlines()
        if not 0 < number <= len(rendered) or not rendered[number - 1].strip():
            return []
        same = [i + 1 for i, line in enumerate(self.template) if line.strip() == rendered[number - 1].strip()]
        return same if len(same) == 1 else []

    def warnings(self) -> Iterator[tuple[int | None, str]]:
        """(template line, message) for each rule line that shows None, or
        empty text where a {{ }} output went."""
        for number, text in enumerate(self.text.splitlines(), 1):
            if not text.strip() or text.lstrip().startswith("#"):
                continue
            traced = self.lines[number - 1] if self.lines is not None else None
            if NONE.search(text):
                where = sorted(traced.none) if traced is not None and traced.none else self.producers(number)
                yield (where[0] if where else None), f"rendered line {number} holds None: {text!r}"
            for line in sorted(traced.empty, key=lambda n: n or 0) if traced is not None else []:
                yield line, f"rendered line {number} has empty text where a value was substituted: {text!r}"


def render(source: Source, environment: jinja2.Environment | None, args: dict[str, Any]) -> Rendering:
    executor = source.executor
    valid, missing = executor.validate_template_args(args)
    if not valid:
        raise Problem(f"missing template variables: {', '.join(sorted(missing))} "
                      "(give them with --args FILE.json or --set NAME=VALUE)")
    template_lines = source.text.splitlines()
    try:
        text = executor.populate_template(args)
    except Exception as error:
        # The engine's own failures come wrapped by the executor; anything else is the expression's.
        message = str(error) if isinstance(error, ValueError) else \
            f"Template rendering failed: {type(error).__name__}: {error}"
        line = failing_line(environment, source.text, args)
        raise Problem(message + (shown(template_lines, [line]) if line else ""), line) from None
    try:
        marked = traced_template(environment, source.text).render(args)
    except Exception:
        return Rendering(text, template_lines, None)
    lines = trace(marked)
    return Rendering(text, template_lines, lines if "\n".join(line.text for line in lines) == text else None)


def failing_line(environment: jinja2.Environment | None, text: str, args: dict[str, Any]) -> int | None:
    """The template line where rendering fails, from Jinja2's traceback of the template."""
    try:
        traced_template(environment, text).render(args)
    except Exception as error:
        tb: types.TracebackType | None = error.__traceback__
        line = None
        while tb is not None:
            if tb.tb_frame.f_code.co_filename == TRACED:
                line = tb.tb_lineno
            tb = tb.tb_next
        return line
    return None


# ------------------------------------------------------------------ commands


def command_list(options: argparse.Namespace, out: Output, err: Output) -> int:
    runtime = ZeZuvoRuntime()
    width = max(map(len, BUILTIN_TEMPLATES), default=0)
    for key in BUILTIN_TEMPLATES:
        names = sorted(ZeZuvoRuntimeTemplateExecutor.from_builtin(runtime, key).get_template_variables())
        print(f"{key:<{width}}  {', '.join(names)}", file=out)
    return 0


def command_show(options: argparse.Namespace, out: Output, err: Output) -> int:
    key = builtin_key(options.name.removeprefix(BUILTIN_PREFIX))
    if key is None:
        print(f"{PROG} show: no built-in template {options.name!r} (available: {available()})", file=err)
        return 1
    print(BUILTIN_TEMPLATES[key], file=out)
    return 0


def unused_keys(options: argparse.Namespace, variables: set[str], err: Output) -> int:
    """Reports the --set keys that no template variable uses; returns how many."""
    unused = sorted({key for key, _ in options.set} - variables)
    for key in unused:
        print(f"{PROG} {options.command}: warning: --set {key}: no template variable has that name", file=err)
    return len(unused)


def command_render(options: argparse.Namespace, out: Output, err: Output) -> int:
    try:
        args = template_args(options)
        environment = rendering_environment(options)
    except Problem as problem:
        problem.report(f"{PROG} render", err)
        return 1
    try:
        if Path(options.source).is_dir() and not options.source.startswith(BUILTIN_PREFIX):
            raise Problem("a directory: render takes one template")
        opened = open_source(options.source, environment)
        text = render(opened, environment, args).text
    except Problem as problem:
        problem.report(options.source, err)
        return 1
    unused_keys(options, opened.executor.get_template_variables(), err)
    print(text, file=out)
    return 0


LOADER_LINE = re.compile(r"line (\d+): ")


def load_check(rendering: Rendering) -> tuple[list[tuple[str, str, bool]] | None, int, int]:
    """Loads the text inactive into a fresh runtime and removes it again:
    (name, kind, is start) of every predicate in creation order, when the
    runtime can describe its predicates (None otherwise), and how many were
    created and are start predicates."""
    runtime = ZeZuvoRuntime()
    loader = ZeZuvoDSLLoader()
    loader.zezuvoRuntime = runtime
    try:
        created, start_ids, all_ids = loader.load(rendering.text, activate=False)
    except ValueError as error:
        raise loader_problem(str(error), rendering) from None
    try:
        listing: list[tuple[str, str, bool]] | None = None
        # Listing needs the stand-in runtime's extras; any runtime can count.
        if hasattr(runtime, "predicates") and hasattr(runtime, "describe"):
            listing = [(p.name, runtime.describe(p)["kind"], p in start_ids) for p in runtime.predicates()
                       if p in all_ids]
    finally:
        for predicate in all_ids:
            runtime.remove(predicate)
    return listing, created, len(start_ids)


def loader_problem(message: str, rendering: Rendering) -> Problem:
    """The loader's message, its line number said to be of the rendered text,
    and the template lines that made that line when they can be told."""
    match = LOADER_LINE.match(message)
    if match is None:
        return Problem(f"the loader refuses the rendered text: {message}")
    number = int(match.group(1))
    return Problem(f"the loader refuses rendered line {number}: {message[match.end():]}"
                   + shown(rendering.template, rendering.producers(number), "template line "))


def command_check(options: argparse.Namespace, out: Output, err: Output) -> int:
    try:
        args = template_args(options)
        environment = rendering_environment(options)
    except Problem as problem:
        problem.report(f"{PROG} check", err)
        return 1
    sources = expand(options.sources)
    failed = warned = 0
    variables: set[str] | None = set()
    for source in sources:
        try:
            opened = open_source(source, environment)
        except Problem as problem:
            failed += 1
            problem.report(source, err)
            variables = None  # what a broken source would use is not known
            continue
        if variables is not None:
            variables |= opened.executor.get_template_variables()
        try:
            rendering = render(opened, environment, args)
            listing, created, starts = load_check(rendering)
        except Problem as problem:
            failed += 1
            problem.report(source, err)
            continue
        warnings = list(rendering.warnings())
        for line, message in warnings:
            report(err, source, line, f"warning: {message}")
        warned += bool(warnings)
        verdict = f"{len(warnings)} warning{'s' * (len(warnings) != 1)}" if warnings else "ok"
        plural = "s" * (created != 1)
        if listing is None:
            print(f"{source}: {verdict}, {created} predicate{plural}, {starts} to start", file=out)
            continue
        print(f"{source}: {verdict}, {created} predicate{plural}", file=out)
        width = max((len(name) for name, _, _ in listing), default=0)
        for name, kind, start in listing:
            print(f"    {kind:<4}  {name:<{width}}{'  start' if start else ''}".rstrip(), file=out)
    unused = unused_keys(options, variables, err) if variables is not None else 0
    failing = failed > 0 or (options.fail_on_warning and (warned > 0 or unused > 0))
    if len(sources) > 1:
        summary = f"{len(sources) - failed - warned} of {len(sources)} templates ok"
        summary += f", {warned} with warnings" if warned else ""
        print(summary, file=err if failing else out)
    return 1 if failing else 0


def command_pg_schema(options: argparse.Namespace, out: Output, err: Output) -> int:
    try:
        from brevant.zezuvo_journal._postgres import SCHEMA_SQL
    except ImportError as error:
        print(f"{PROG} pg-schema: {error}", file=err)
        return 1
    print(SCHEMA_SQL, end="", file=out)
    return 0


# ---------------------------------------------------------------------- main


@dataclass(frozen=True)
class Subcommand:
    """One subcommand: its name, help, and a set-up that adds its arguments
    and returns what runs it, (options, out, err) -> exit status."""

    name: str
    help: str
    description: str
    setup: Callable[[argparse.ArgumentParser], Callable[[argparse.Namespace, Output, Output], int]]


SOURCE_HELP = 'a template file, or a built-in template name ("builtin:NAME" when a file has that name)'


def rendering_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--args", metavar="FILE.json", help="template arguments: a JSON object")
    parser.add_argument("--set", metavar="KEY=VALUE", action="append", type=split_assignment, default=[],
                        help="one template argument, read as JSON where it parses, else as text (a value "
                             "starting with {, [ or \" must be JSON); repeatable, and wins over --args")
    how = parser.add_mutually_exclusive_group()
    how.add_argument("--lenient", action="store_true",
                     help="render as the executor does without an environment: an attribute or key that an "
                          "argument lacks becomes empty text (default: jinja2.StrictUndefined, an error)")
    how.add_argument("--env", metavar="MODULE:CALLABLE", type=environment_spec,
                     help="render with the jinja2.Environment that CALLABLE() returns (its undefined type, "
                          "filters, loader); MODULE is imported with the current directory on the path")


def setup_list(parser: argparse.ArgumentParser) -> Callable[[argparse.Namespace, Output, Output], int]:
    return command_list


def setup_show(parser: argparse.ArgumentParser) -> Callable[[argparse.Namespace, Output, Output], int]:
    parser.add_argument("name", metavar="NAME", help='a built-in template name, with or without ".dsl"')
    return command_show


def setup_render(parser: argparse.ArgumentParser) -> Callable[[argparse.Namespace, Output, Output], int]:
    parser.add_argument("source", metavar="SOURCE", help=SOURCE_HELP)
    rendering_options(parser)
    return command_render


def setup_pg_schema(parser: argparse.ArgumentParser) -> Callable[[argparse.Namespace, Output, Output], int]:
    return command_pg_schema


def setup_check(parser: argparse.ArgumentParser) -> Callable[[argparse.Namespace, Output, Output], int]:
    parser.add_argument("sources", metavar="SOURCE", nargs="+",
                        help=SOURCE_HELP + ", or a directory: every *.dsl file under it")
    rendering_options(parser)
    parser.add_argument("--fail-on-warning", action="store_true", help="exit with 1 when there is any warning")
    return command_check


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
    Subcommand("pnl", zezuvo_pnl.COMMAND_HELP, zezuvo_pnl.COMMAND_DESCRIPTION, zezuvo_pnl.setup_command),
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


class PipeOutput:
    """Standard output that a reader may close early (`| head`): what comes
    after is dropped, and the command ends as it would have."""

    def __init__(self, stream: Any) -> None:
        self.stream = stream
        self.closed = False

    def write(self, text: str, /) -> int:
        if not self.closed:
            try:
                self.stream.write(text)
            except BrokenPipeError:
                self.drop()
        return len(text)

    def flush(self) -> None:
        if not self.closed:
            try:
                self.stream.flush()
            except BrokenPipeError:
                self.drop()

    def drop(self) -> None:
        self.closed = True
        # The interpreter flushes stdout once more at exit: into /dev/null, not the closed pipe.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, self.stream.fileno())
        os.close(devnull)


def main(argv: Sequence[str] | None = None) -> int:
    options = build_parser().parse_args(argv)
    out = PipeOutput(sys.stdout)
    status: int = options.run(options, out, sys.stderr)
    out.flush()
    return status


if __name__ == "__main__":
    sys.exit(main())
