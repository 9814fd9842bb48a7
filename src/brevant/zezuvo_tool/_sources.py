"""Template sources: a file, or a built-in template by name; and the commands that list and show the
built-in ones."""

from __future__ import annotations

import argparse
import re
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path

import jinja2

from brevant.zezuvo import ZeZuvoRuntime
from brevant.zezuvo_templates import BUILTIN_TEMPLATES, ZeZuvoRuntimeTemplateExecutor

from ._output import PROG, Output, Problem, Run, shown

BUILTIN_PREFIX = "builtin:"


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


def setup_list(parser: argparse.ArgumentParser) -> Run:
    return command_list


def setup_show(parser: argparse.ArgumentParser) -> Run:
    parser.add_argument("name", metavar="NAME", help='a built-in template name, with or without ".dsl"')
    return command_show
