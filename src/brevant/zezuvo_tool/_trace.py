"""The render tracer: which template line made which rendered line, and which outputs came out empty or as
None.

The template is rendered a second time in an overlay of the same environment whose `finalize` wraps every
{{ }} output in marks: START flags line SEP ... END.  The rendering that is checked and loaded is the
executor's own; the traced one only explains it.
"""

from __future__ import annotations

import re
import sys
import types
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import Any

import jinja2

from ._output import Problem, shown
from ._sources import Source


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
