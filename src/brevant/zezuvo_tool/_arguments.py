"""The arguments the rendering commands share: template arguments and the environment to render with."""

from __future__ import annotations

import argparse
import importlib
import json
import os
import sys
from pathlib import Path
from typing import Any

import jinja2

from ._output import PROG, Output, Problem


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


def unused_keys(options: argparse.Namespace, variables: set[str], err: Output) -> int:
    """Reports the --set keys that no template variable uses; returns how many."""
    unused = sorted({key for key, _ in options.set} - variables)
    for key in unused:
        print(f"{PROG} {options.command}: warning: --set {key}: no template variable has that name", file=err)
    return len(unused)
