"""The render and check commands: render with the given arguments, load the rule text inactive into a
throwaway runtime, list what it would create."""

from __future__ import annotations

import argparse
import re
from pathlib import Path

from brevant.zezuvo import ZeZuvoRuntime
from brevant.zezuvo_dsl import ZeZuvoDSLLoader

from ._arguments import SOURCE_HELP, rendering_environment, rendering_options, template_args, unused_keys
from ._output import PROG, Output, Problem, Run, report, shown
from ._sources import BUILTIN_PREFIX, expand, open_source
from ._trace import Rendering, render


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


def setup_render(parser: argparse.ArgumentParser) -> Run:
    parser.add_argument("source", metavar="SOURCE", help=SOURCE_HELP)
    rendering_options(parser)
    return command_render


def setup_check(parser: argparse.ArgumentParser) -> Run:
    parser.add_argument("sources", metavar="SOURCE", nargs="+",
                        help=SOURCE_HELP + ", or a directory: every *.dsl file under it")
    rendering_options(parser)
    parser.add_argument("--fail-on-warning", action="store_true", help="exit with 1 when there is any warning")
    return command_check
