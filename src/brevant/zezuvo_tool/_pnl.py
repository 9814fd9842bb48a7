"""The `pnl` command: a journal's P&L as the table (once, or kept up to date with --watch), and the exports."""

from __future__ import annotations

import argparse
import errno
import math
import signal
import time
from collections.abc import Iterator
from contextlib import contextmanager
from datetime import datetime, timedelta

from brevant.zezuvo_pnl import Source, format_table, plot, pnl_report, write_csv, write_daily_csv, write_json

from ._output import Output, Run


def _timestamp(text: str) -> datetime:
    try:
        return datetime.fromisoformat(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an ISO date or date and time: {text!r}") from None


def _minutes(text: str) -> timedelta:
    try:
        minutes = float(text)
        if minutes > 0:
            return timedelta(minutes=minutes)
    except (ValueError, OverflowError):  # not a number; more minutes than a timedelta holds
        pass
    raise argparse.ArgumentTypeError(f"not a positive number of minutes: {text!r}")


_LONGEST_WAIT = 86400.0


def _seconds(text: str) -> float:
    try:
        seconds = float(text)
    except ValueError:
        seconds = math.nan
    if not 0 < seconds <= _LONGEST_WAIT:
        raise argparse.ArgumentTypeError(f"not a number of seconds above 0 and at most a day: {text!r}")
    return seconds


_EXPORTS = {"csv": "--csv", "daily_csv": "--daily-csv", "json": "--json", "plot": "--plot"}
_REDRAW = "\x1b[H\x1b[J"  # cursor home, clear to the end of the screen


class _Stop(Exception):
    pass


@contextmanager
def _until_signalled() -> Iterator[list[bool]]:
    """While inside, SIGINT and SIGHUP only set a flag, [signalled, sleeping], and end the sleep when the
    caller says it sleeps: a report or the reader's closing is never cut short."""
    state = [False, False]

    def handler(signum: int, frame: object) -> None:
        state[0] = True
        if state[1]:
            raise _Stop

    numbers = [signal.SIGINT] + ([signal.SIGHUP] if hasattr(signal, "SIGHUP") else [])
    # One the caller ignores stays ignored: under nohup the view outlives the terminal.
    before = {number: signal.signal(number, handler) for number in numbers
              if signal.getsignal(number) is not signal.SIG_IGN}
    try:
        yield state
    finally:
        for number, previous in before.items():
            signal.signal(number, previous)


def _watch(reader: Source, options: argparse.Namespace, out: Output, state: list[bool]) -> None:
    """The table every options.watch seconds until a signal, or until stdout goes away."""
    terminal = bool(getattr(out, "isatty", lambda: False)())
    previous = None
    try:
        while not state[0] and not getattr(out, "closed", False):
            report = pnl_report(reader, options.since, options.until)
            now = datetime.now().isoformat(sep=" ", timespec="seconds")
            # The first refresh against itself: the change column from the start, blank.
            text = f"as of {now}\n\n{format_table(report, previous or report)}\n"
            try:
                out.write(_REDRAW + text if terminal else ("\n" if previous is not None else "") + text)
                out.flush()
            except OSError as error:
                if not (state[0] or terminal and error.errno == errno.EIO):
                    raise
                # A terminal that hung up: what is still buffered goes nowhere rather than failing at exit.
                getattr(out, "drop", lambda: None)()
                return
            previous = report
            state[1] = True
            try:
                if not state[0]:
                    time.sleep(options.watch)
            finally:
                state[1] = False
    except _Stop:
        pass


def _command(options: argparse.Namespace, out: Output, err: Output) -> int:
    from brevant.zezuvo_journal import DeskReader, JournalError, JournalReader
    from brevant.zezuvo_journal._targets import is_connection_string

    opening = DeskReader if is_connection_string(options.journal) else JournalReader
    try:
        if options.watch is not None:
            with _until_signalled() as state, opening(options.journal) as reader:
                _watch(reader, options, out, state)
            return 0
        with opening(options.journal) as reader:
            report = pnl_report(reader, options.since, options.until)
            if options.plot is not None:
                plot(reader, options.plot, options.since, options.until, by=options.by,
                     currency=options.currency, gap=options.gap)
    except (JournalError, ValueError, ImportError, OSError) as error:
        print(f"zezuvo-templates pnl: {error}", file=err)
        return 1
    if options.json:
        write_json(report, out)
    else:
        print(format_table(report), file=out)
    try:
        for write, path in ((write_csv, options.csv), (write_daily_csv, options.daily_csv)):
            if path is not None:
                write(report, path)
    except OSError as error:
        print(f"zezuvo-templates pnl: {error}", file=err)
        return 1
    return 0


def setup_command(command: argparse.ArgumentParser) -> Run:
    """The tool's `pnl` subcommand: its arguments, and the function that runs it."""
    command.add_argument("journal", metavar="JOURNAL",
                         help="the journal file, or a PostgreSQL connection string: every book of the desk")
    command.add_argument("--since", metavar="T", type=_timestamp, help="only events at T or later")
    command.add_argument("--until", metavar="T", type=_timestamp, help="only events before T")
    command.add_argument("--csv", metavar="FILE",
                         help="write the figures as CSV: a row per instance, template, book (a desk's) and the desk")
    command.add_argument("--daily-csv", metavar="FILE", help="write the profit of each day as CSV: a row per "
                                                             "level, name and day")
    command.add_argument("--json", action="store_true",
                         help="print the whole report as JSON instead of the table (numbers that are not finite "
                              'as the text "inf", "-inf" or "nan")')
    command.add_argument("--plot", metavar="FILE.png", help="draw the running totals (needs matplotlib), with nights "
                                                            "and weekends cut to narrow breaks")
    command.add_argument("--by", choices=("instance", "template"), default="instance",
                         help="the picture's thin lines: one per instance (the default) or per template")
    command.add_argument("--currency", metavar="TEXT", help="the picture's unit of money, on its y axis")
    command.add_argument("--gap", metavar="MINUTES", type=_minutes,
                         help="cut every pause longer than this from the picture (default: found from the events)")
    command.add_argument("--watch", metavar="SECONDS", type=_seconds,
                         help="keep the journal open and print the table again every SECONDS, with each row's "
                              "change since the last time, until Ctrl-C (in place on a terminal)")

    def run(options: argparse.Namespace, out: Output, err: Output) -> int:
        if options.watch is not None:
            given = [flag for name, flag in _EXPORTS.items() if getattr(options, name) not in (None, False)]
            if given:
                command.error(f"--watch cannot be combined with {given[0]}")
        return _command(options, out, err)
    return run


COMMAND_HELP = "the P&L of a journal: per instance, per template, the desk"
COMMAND_DESCRIPTION = ("Print the P&L of every instance in a journal (stopped ones too), of each template and of "
                       "the desk, read while the desk records. Times are ISO text (2025-03-14 or "
                       "2025-03-14T09:30, with an offset for a journal of aware stamps).")
