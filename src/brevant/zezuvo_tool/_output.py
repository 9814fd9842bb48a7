"""What the commands share: where their text goes, and how a problem with a source is told."""

from __future__ import annotations

import argparse
import os
from collections.abc import Callable, Sequence
from typing import Any, Protocol

PROG = "zezuvo-templates"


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


# What runs a subcommand: (options, out, err) -> exit status.
Run = Callable[[argparse.Namespace, Output, Output], int]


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

    def isatty(self) -> bool:
        return bool(self.stream.isatty())

    def drop(self) -> None:
        self.closed = True
        # The interpreter flushes stdout once more at exit: into /dev/null, not the closed pipe.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, self.stream.fileno())
        os.close(devnull)
