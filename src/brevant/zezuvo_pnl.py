"""The desk's P&L: every instance that traded, active or stopped, with the figures a desk reads.

    from brevant.zezuvo_pnl import pnl_report, events_frame
    report = pnl_report(manager)                          # or a JournalReader, while the desk records
    report = pnl_report(manager, since=today, until=None)  # since <= ts < until
    report.instances["breakout_monitor.es"].max_drawdown
    report.desk.daily                                     # {date: profit}
    frame = events_frame(manager)                         # a pandas DataFrame, one row per event

The reports of brevant.zezuvo_templates describe the active set; this module reads every recorded event. A
source is a ZeZuvoMultiTemplateManager (read in place, from the running state that state_update extends, so
a report costs the same however long the history is) or anything with the JournalReader interface
(`instances()` and `events(template, name, since=, until=)`).  `write_csv` writes the per-instance figures,
`plot` draws the running totals (matplotlib), and `zezuvo-templates pnl JOURNAL` prints the table.
"""

from __future__ import annotations

import argparse
import csv
import math
import operator
import os
from collections import OrderedDict
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, replace
from datetime import date, datetime
from typing import IO, Any, Protocol, TextIO

from brevant import zezuvo_templates as _zt

_native = _zt.ZeZuvoRuntimeTemplateExecutor  # its private class operations compute the figures
from brevant.zezuvo_templates import PerformanceEvent, ZeZuvoMultiTemplateManager, ZeZuvoRuntimeTemplateExecutor

__all__ = ["EventSource", "PnLFigures", "PnLReport", "events_frame", "format_table", "plot", "pnl_report", "write_csv"]


@dataclass(slots=True)
class PnLFigures:
    """The P&L figures of some events in time order (equal times in recording order).

    Money figures take the finite profits only: a NaN or infinite profit is counted in `events` and in
    `non_finite_events`, and left out of every sum, of `daily` and of the running total.  Sums are compensated
    (Neumaier), as the summaries' are.  The running total starts at 0; `max_drawdown` is its largest fall
    below its highest earlier value (0 before the first event, so a first loss is a drawdown),
    `current_drawdown` its highest value minus its final one.  `daily` maps the calendar date of each stamp as
    recorded (an aware one in its own offset) to that date's profit, dates ascending.
    """

    events: int
    wins: int
    win_rate: float
    total_profit: float
    gross_profit: float
    gross_loss: float
    profit_factor: float | None
    largest_win: float
    largest_loss: float
    average_win: float
    average_loss: float
    expectancy: float
    max_drawdown: float
    current_drawdown: float
    daily: dict[date, float]
    first_ts: datetime | None
    last_ts: datetime | None
    non_finite_events: int


@dataclass(slots=True)
class PnLReport:
    """Per instance (every instance with an event in the window), per template (the text of the instance
    name before the first "."), and the desk: figures over since <= ts < until."""

    instances: dict[str, PnLFigures]
    templates: dict[str, PnLFigures]
    desk: PnLFigures
    since: datetime | None
    until: datetime | None


class EventSource(Protocol):
    """What pnl_report reads besides a manager: brevant.zezuvo_journal.JournalReader's interface."""

    def instances(self) -> Sequence[tuple[str, str]]: ...

    def events(self, template: str, name: str, *, since: datetime | None = None,
               until: datetime | None = None) -> Sequence[PerformanceEvent]: ...


Source = ZeZuvoMultiTemplateManager | EventSource
_Raw = tuple[int, int, int, float, float, float, int, int, float, float, float, float, dict[date, float],
             datetime | None, datetime | None]
_Part = tuple[ZeZuvoRuntimeTemplateExecutor, str]

_by_time = operator.attrgetter("timestamp")


# ---------------------------------------------------------------- figures


def _figures(raw: _Raw) -> PnLFigures:
    (events, wins, non_finite, total, gross_profit, gross_loss, winners, losers, largest_win, largest_loss,
     max_drawdown, current_drawdown, daily, first_ts, last_ts) = raw
    if losers:
        profit_factor: float | None = gross_profit / -gross_loss
    else:
        profit_factor = math.inf if winners else None
    return PnLFigures(
        events, wins, wins / events if events else 0.0, total, gross_profit, gross_loss, profit_factor,
        largest_win, largest_loss, gross_profit / winners if winners else 0.0,
        gross_loss / losers if losers else 0.0, total / events if events else 0.0, max_drawdown,
        current_drawdown, daily, first_ts, last_ts, non_finite)


def _template_part(name: str) -> str:
    return name.split(".", 1)[0]


# -------------------------------------------------------- time and windows


def _kind(ts: object, where: str) -> str:
    if not isinstance(ts, datetime):
        raise ValueError(f"the events of {where} need datetime timestamps, got {type(ts).__name__}")
    return "timezone-aware" if ts.utcoffset() is not None else "naive"


def _check_window(since: datetime | None, until: datetime | None) -> str | None:
    """The kind of the window's bounds (None: no bounds)."""
    kinds = []
    for label, bound in (("since", since), ("until", until)):
        if bound is not None and not isinstance(bound, datetime):
            raise TypeError(f"{label} must be a datetime or None, got {type(bound).__name__}")
        if bound is not None:
            kinds.append((label, _kind(bound, "the window")))
    if len(kinds) == 2 and kinds[0][1] != kinds[1][1]:
        raise ValueError(f"since is {kinds[0][1]} and until is {kinds[1][1]}: give both bounds the same kind")
    return kinds[0][1] if kinds else None


def _in_window(events: Iterable[PerformanceEvent], since: datetime | None, until: datetime | None,
               window: str | None, where: str, seen: dict[str, str]) -> list[PerformanceEvent]:
    """The events inside the window in time order; `seen` gathers the kinds of stamps met (kind -> where) so
    that stamps of two kinds in one aggregate, or stamps of another kind than the window's, are refused."""
    selected = []
    for event in events:
        ts = event.timestamp
        kind = _kind(ts, where)
        seen.setdefault(kind, where)
        if len(seen) > 1:
            (a, first), (b, second) = seen.items()
            places = f"{first} and {second}" if first != second else first
            raise ValueError(f"cannot order {a} and {b} timestamps together (in the events of {places})")
        if window is not None and kind != window:
            raise ValueError(f"the window's bounds are {window} and the events of {where} are {kind}")
        if (since is None or ts >= since) and (until is None or ts < until):
            selected.append(event)
    selected.sort(key=_by_time)
    return selected


def _merged(lists: Sequence[list[PerformanceEvent]]) -> list[PerformanceEvent]:
    """Lists in time order merged by time: equal times keep the order of the lists, then their own."""
    if len(lists) == 1:
        return lists[0]
    merged = [event for events in lists for event in events]
    merged.sort(key=_by_time)
    return merged


# ------------------------------------------------------------------ sources


def _executors(manager: ZeZuvoMultiTemplateManager) -> list[ZeZuvoRuntimeTemplateExecutor]:
    """The registered executors in registration order, each once."""
    seen: set[int] = set()
    found = []
    for executor in list(manager._executors.values()):
        if id(executor) not in seen:
            seen.add(id(executor))
            found.append(executor)
    return found


def _manager_parts(manager: ZeZuvoMultiTemplateManager) -> dict[str, list[_Part]]:
    """Full instance name -> the (executor, name) pairs holding its events, for every name with events:
    templates in registration order, names in the order of their first event."""
    instances: dict[str, list[_Part]] = {}
    for executor in _executors(manager):
        for name, events in list(executor._performance_events.items()):
            if not isinstance(name, str):
                raise TypeError(f"instance names must be text, got {type(name).__name__} in the events of "
                                f"template {executor.template_source_id!r}")
            if len(events):
                instances.setdefault(name, []).append((executor, name))
    return instances


def _part_events(parts: Sequence[_Part]) -> list[list[PerformanceEvent]]:
    events = []
    for executor, name in parts:
        found = executor._performance_events.get(name)
        events.append(list(found) if found is not None else [])
    return events


class _ManagerReader:
    """A manager read through the source interface (the general path, and events_frame and plot)."""

    def __init__(self, manager: ZeZuvoMultiTemplateManager) -> None:
        self.parts = _manager_parts(manager)

    def instances(self) -> list[tuple[str, str]]:
        return [(_template_part(name), name) for name in self.parts]

    def events(self, template: str, name: str, *, since: datetime | None = None,
               until: datetime | None = None) -> list[PerformanceEvent]:
        return [event for events in _part_events(self.parts[name]) for event in events]


def _reader(source: Source) -> EventSource:
    if isinstance(source, ZeZuvoMultiTemplateManager):
        return _ManagerReader(source)
    if callable(getattr(source, "instances", None)) and callable(getattr(source, "events", None)):
        return source
    raise TypeError("source must be a ZeZuvoMultiTemplateManager or a JournalReader, "
                    f"got {type(source).__name__}")


def _named(reader: EventSource) -> list[tuple[str, str]]:
    """(template, instance name as a report names it): a JournalReader's full names "template.instance"."""
    names = getattr(reader, "_instance_names", None)
    return list(names() if names is not None else reader.instances())


def _read(reader: EventSource, template: str, name: str, since: datetime | None,
          until: datetime | None) -> Sequence[PerformanceEvent]:
    events = getattr(reader, "_events_of", reader.events)  # by the name _named gave
    try:
        return events(template, name, since=since, until=until)
    except TypeError:  # bounds it cannot compare with its stamps: read them all, and the check names the kinds
        if since is None and until is None:
            raise
        return events(template, name)


def _timed_events(reader: EventSource, since: datetime | None, until: datetime | None,
                  window: str | None) -> dict[str, list[PerformanceEvent]]:
    """Instance name -> its events in the window in time order, for every instance with one."""
    pairs: dict[str, list[str]] = {}
    for template, name in _named(reader):
        pairs.setdefault(name, []).append(template)
    found = {}
    seen: dict[str, str] = {}
    for name, templates in pairs.items():
        lists = [_in_window(_read(reader, template, name, since, until), since, until, window,
                            f"instance {name!r}", seen)
                 for template in templates]
        events = _merged(lists)
        if events:
            found[name] = events
    return found


# ----------------------------------------------------------------- reports

_CURVE_SOURCES = 8
# id(manager) -> aggregate (a template part, or None for the desk) -> its curve.  A curve only holds numbers
# and the serial numbers of the running states it merged, so a manager that went, and a new one that got its
# id, only cost a merge from the start.
_curves: OrderedDict[int, dict[str | None, object]] = OrderedDict()


def _curves_of(manager: ZeZuvoMultiTemplateManager) -> dict[str | None, object]:
    key = id(manager)
    curves = _curves.pop(key, None)
    if curves is None:
        curves = {}
        while len(_curves) >= _CURVE_SOURCES:
            _curves.popitem(last=False)
    _curves[key] = curves
    return curves


def _manager_report(manager: ZeZuvoMultiTemplateManager, since: datetime | None, until: datetime | None,
                    window: str | None) -> PnLReport:
    by_name = _manager_parts(manager)
    parts: list[_Part] = []
    members: dict[str, list[int]] = {}  # instance -> indexes of its pairs in parts
    groups: dict[str, list[str]] = {}  # template part -> its instances
    for name, pairs in by_name.items():
        members[name] = list(range(len(parts), len(parts) + len(pairs)))
        parts.extend(pairs)
        groups.setdefault(_template_part(name), []).append(name)

    def indexes(key: str | None) -> list[int]:
        return [i for name in (groups[key] if key is not None else by_name) for i in members[name]]

    # The aggregates of more than one instance; without a window each merge goes on where the last report
    # left it.
    curves = _curves_of(manager)
    keys: list[str | None] = [part for part, names in groups.items() if len(names) > 1]
    if len(by_name) > 1:
        keys.append(None)
    aggregates = []
    for key in keys:
        curve = None
        if window is None:
            curve = curves.get(key)
            if curve is None:
                curve = curves[key] = _native._pnl_curve()
        aggregates.append((indexes(key), curve))
    answer = _native._pnl_report(parts, list(members.values()), aggregates, since, until)
    if answer is None:
        answer = ([None] * len(members), [None] * len(keys), [-1] * len(parts))
    instance_raws, aggregate_raws, counts = answer

    # The general path reads the events the fast path counted (all of them where it read none), so that the
    # whole report describes one moment of every list it could.
    read: dict[int, list[PerformanceEvent]] = {}
    seen: dict[str, str] = {}

    def events(i: int) -> list[PerformanceEvent]:
        if i not in read:
            executor, name = parts[i]
            found = executor._performance_events.get(name)
            events = list(found) if found is not None else []
            read[i] = events if counts[i] < 0 else events[:counts[i]]
        return read[i]

    def general(where: str, indexes: list[int]) -> _Raw:
        timed = [_in_window(events(i), since, until, window, where, seen) for i in indexes]
        return _native._pnl_fold(_merged(timed))[0]

    instances: dict[str, PnLFigures] = {}
    for (name, indexes_of_name), raw in zip(members.items(), instance_raws):
        if raw is None:
            raw = general(f"instance {name!r}", indexes_of_name)
        if raw[0]:
            instances[name] = _figures(raw)
    merged = dict(zip(keys, aggregate_raws))

    def aggregate(key: str | None, where: str) -> PnLFigures | None:
        if key not in merged:  # one instance: its figures, in a record of their own
            (name,) = groups[key] if key is not None else by_name
            alone = instances.get(name)
            return replace(alone, daily=dict(alone.daily)) if alone is not None else None
        raw = merged[key]
        figures = _figures(raw if raw is not None else general(where, indexes(key)))
        return figures if figures.events else None

    templates: dict[str, PnLFigures] = {}
    for name in instances:
        part = _template_part(name)
        if part not in templates:
            figures = aggregate(part, f"template {part!r}")
            assert figures is not None  # the instance has events
            templates[part] = figures
    desk = aggregate(None, "the desk") if by_name else None
    return PnLReport(instances, templates, desk or _figures(_native._pnl_fold([])[0]), since, until)


def _reader_report(reader: EventSource, since: datetime | None, until: datetime | None,
                   window: str | None) -> PnLReport:
    timed = _timed_events(reader, since, until, window)
    instances = {name: _figures(_native._pnl_fold(events)[0]) for name, events in timed.items()}
    groups: dict[str, list[list[PerformanceEvent]]] = {}
    for name, events in timed.items():
        groups.setdefault(_template_part(name), []).append(events)
    templates = {part: _figures(_native._pnl_fold(_merged(lists))[0]) for part, lists in groups.items()}
    desk = _figures(_native._pnl_fold(_merged(list(timed.values())))[0])
    return PnLReport(instances, templates, desk, since, until)


def pnl_report(source: Source, since: datetime | None = None, until: datetime | None = None) -> PnLReport:
    """The P&L of every instance with an event in since <= ts < until (None: unbounded), of each template
    and of the desk.

    source: a ZeZuvoMultiTemplateManager, or a JournalReader (anything with its `instances()` and `events()`),
    or a DeskReader (every book of a PostgreSQL journal, instances named "book/template.instance").
    Instances come in the source's order: for a manager, templates in registration order and, within one,
    names in the order of their first event; for a JournalReader, its `instances()` order.  A template's and
    the desk's figures are those of their instances' events merged by time (equal times in the order of the
    instances, then of recording).  ValueError when stamps that cannot be ordered together meet: timezone-aware
    and naive ones in one aggregate, or a window of the other kind than the events.
    """
    window = _check_window(since, until)
    if isinstance(source, ZeZuvoMultiTemplateManager):
        return _manager_report(source, since, until, window)
    kept = getattr(source, "_pnl_manager", None)
    if callable(kept):  # a DeskReader: the desk's events kept in a manager of its own, up to date
        return _manager_report(kept(), since, until, window)
    return _reader_report(_reader(source), since, until, window)


# ------------------------------------------------------------------ exports


def _needs(module: str, extra: str, what: str) -> Any:
    try:
        return __import__(module, fromlist=["_"])
    except ImportError as error:
        raise ImportError(f"{what} needs {module.split('.')[0]}: pip install "
                          f"'brevant-zezuvo-templates[{extra}]'") from error


def events_frame(source: Source, since: datetime | None = None, until: datetime | None = None) -> Any:
    """A pandas DataFrame with one row per event in since <= ts < until: columns template, instance, ts,
    profit, win, then the metadata keys (all of them, in the order first met; None where an event lacks one).
    Rows follow the instances in the report's order, each instance's events in time order.  Needs pandas
    (`pip install 'brevant-zezuvo-templates[pandas]'`)."""
    pandas = _needs("pandas", "pandas", "events_frame")
    window = _check_window(since, until)
    columns: dict[str, list[Any]] = {"template": [], "instance": [], "ts": [], "profit": [], "win": []}
    extra: dict[Any, list[Any]] = {}
    rows = 0
    for name, events in _timed_events(_reader(source), since, until, window).items():
        part = _template_part(name)
        for event in events:
            columns["template"].append(part)
            columns["instance"].append(name)
            columns["ts"].append(event.timestamp)
            columns["profit"].append(event.profit)
            columns["win"].append(event.win)
            for key, value in event.metadata.items():
                extra.setdefault(key, [None] * rows).append(value)
            rows += 1
            for values in extra.values():
                if len(values) < rows:
                    values.append(None)
    # Metadata may use the names of the first columns too: columns by position, named afterwards.
    data = [pandas.Series(values) for values in columns.values()]
    data += [pandas.Series(values, dtype=object) for values in extra.values()]
    frame = pandas.concat(data, axis=1) if rows else pandas.DataFrame({i: [] for i in range(len(data))})
    frame.columns = [*columns, *extra]
    return frame


CSV_FIELDS = ["instance", "template", "events", "wins", "win_rate", "total_profit", "gross_profit", "gross_loss",
              "profit_factor", "largest_win", "largest_loss", "average_win", "average_loss", "expectancy",
              "max_drawdown", "current_drawdown", "first_ts", "last_ts", "non_finite_events"]


def _cell(value: object) -> object:
    if value is None:
        return ""
    if isinstance(value, datetime):
        return value.isoformat()
    if isinstance(value, float):
        return repr(value)
    return value


def write_csv(report: PnLReport, file: str | os.PathLike[str] | IO[str]) -> None:
    """The per-instance figures as CSV, one row per instance (CSV_FIELDS; the daily map is left out): floats
    as Python writes them (inf, nan), timestamps in ISO form, an empty cell for None, "\n" after each line."""
    if isinstance(file, (str, os.PathLike)):
        with open(file, "w", newline="", encoding="utf-8") as out:
            write_csv(report, out)
        return
    writer = csv.writer(file, lineterminator="\n")
    writer.writerow(CSV_FIELDS)
    for name, figures in report.instances.items():
        writer.writerow([name, _template_part(name),
                         *(_cell(getattr(figures, field)) for field in CSV_FIELDS[2:])])


def plot(source: Source, file: str | os.PathLike[str], since: datetime | None = None,
         until: datetime | None = None) -> None:
    """A PNG of each instance's running total over time (thin lines) and the desk's (thick), with the desk's
    drawdown shaded: the stretches where its running total is below its highest earlier value.  Needs
    matplotlib (`pip install 'brevant-zezuvo-templates[plot]'`)."""
    backend = _needs("matplotlib.backends.backend_agg", "plot", "plot")
    figure_module = _needs("matplotlib.figure", "plot", "plot")
    window = _check_window(since, until)
    timed = _timed_events(_reader(source), since, until, window)
    figure = figure_module.Figure(figsize=(10, 5.5), dpi=100)
    backend.FigureCanvasAgg(figure)
    axes = figure.add_subplot()

    merged = _merged(list(timed.values()))
    end = merged[-1].timestamp if merged else None

    def steps(events: list[PerformanceEvent]) -> tuple[list[datetime], list[float]]:
        # From 0 before the first event to the final total at the last event of all.
        totals = _native._pnl_fold(events, True)[1]
        times = [events[0].timestamp, *(e.timestamp for e in events)]
        return [*times, end or times[-1]], [0.0, *totals, totals[-1]]

    for name, events in timed.items():
        times, totals = steps(events)
        axes.step(times, totals, where="post", linewidth=0.9, alpha=0.8, label=name)
    if merged:
        times, totals = steps(merged)
        axes.step(times, totals, where="post", linewidth=2.2, color="black", label="desk")
        # The steps drawn out point by point, so that a drawdown of a single step is shaded too.
        xs = [x for i, x in enumerate(times) for x in ((x,) if i == 0 else (x, x))]
        ys = [y for i, y in enumerate(totals) for y in ((y,) if i == 0 else (totals[i - 1], y))]
        highs = _peaks(ys)
        axes.fill_between(xs, ys, highs, where=[h > y for h, y in zip(highs, ys)], color="tab:red", alpha=0.18,
                          label="desk drawdown")
    axes.axhline(0.0, color="grey", linewidth=0.6)
    axes.set_ylabel("running total")
    bounds = " ".join(f"{label} {bound.isoformat()}" for label, bound in (("since", since), ("until", until))
                      if bound is not None)
    axes.set_title(f"P&L{' ' + bounds if bounds else ''}")
    if 0 < len(timed) <= 12:
        axes.legend(loc="best", fontsize="small")
    figure.autofmt_xdate()
    figure.savefig(os.fspath(file), format="png")


def _peaks(totals: list[float]) -> list[float]:
    peaks = []
    highest = -math.inf
    for total in totals:
        highest = total if total > highest else highest
        peaks.append(highest)
    return peaks


# ------------------------------------------------------- command-line tool


def _timestamp(text: str) -> datetime:
    try:
        return datetime.fromisoformat(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an ISO date or date and time: {text!r}") from None


def _number(value: float | None) -> str:
    if value is None:
        return "-"
    return f"{value:,.2f}" if math.isfinite(value) else str(value)


TABLE = [("events", 7), ("win rate", 9), ("total", 13), ("profit factor", 14), ("max drawdown", 13),
         ("current dd", 12), ("last event", 20)]


def format_table(report: PnLReport) -> str:
    """The report as the tool prints it: per instance, per template, the desk."""
    width = max([len(name) for name in (*report.instances, *report.templates)] + [8])

    def row(name: str, f: PnLFigures) -> str:
        cells = [str(f.events), f"{f.win_rate:.1%}", _number(f.total_profit), _number(f.profit_factor),
                 _number(f.max_drawdown), _number(f.current_drawdown),
                 f.last_ts.isoformat(sep=" ", timespec="seconds") if f.last_ts is not None else "-"]
        return f"{name:<{width}}" + "".join(f"{cell:>{w}}" for cell, (_, w) in zip(cells, TABLE))

    header = "".join(f"{title:>{w}}" for title, w in TABLE)
    lines = [f"{'instance':<{width}}{header}"]
    lines += [row(name, f) for name, f in report.instances.items()]
    lines += ["", f"{'template':<{width}}{header}"]
    lines += [row(name, f) for name, f in report.templates.items()]
    lines += ["", row("desk", report.desk)]
    if n := report.desk.non_finite_events:
        lines.append(f"({n} event{'s' * (n != 1)} with a NaN or infinite profit {'are' if n != 1 else 'is'} "
                     "counted, and left out of the money figures)")
    return "\n".join(line.rstrip() for line in lines)


class _Output(Protocol):
    def write(self, text: str, /) -> int: ...


def _command(options: argparse.Namespace, out: _Output, err: _Output) -> int:
    from brevant.zezuvo_journal import DeskReader, JournalError, JournalReader
    from brevant.zezuvo_journal._targets import is_connection_string

    opening = DeskReader if is_connection_string(options.journal) else JournalReader
    try:
        with opening(options.journal) as reader:
            report = pnl_report(reader, options.since, options.until)
            if options.plot is not None:
                plot(reader, options.plot, options.since, options.until)
    except (JournalError, ValueError, ImportError, OSError) as error:
        print(f"zezuvo-templates pnl: {error}", file=err)
        return 1
    print(format_table(report), file=out)
    if options.csv is not None:
        try:
            write_csv(report, options.csv)
        except OSError as error:
            print(f"zezuvo-templates pnl: {error}", file=err)
            return 1
    return 0


def setup_command(command: argparse.ArgumentParser) -> Callable[[argparse.Namespace, _Output, _Output], int]:
    """The tool's `pnl` subcommand: its arguments, and the function that runs it."""
    command.add_argument("journal", metavar="JOURNAL",
                         help="the journal file, or a PostgreSQL connection string: every book of the desk")
    command.add_argument("--since", metavar="T", type=_timestamp, help="only events at T or later")
    command.add_argument("--until", metavar="T", type=_timestamp, help="only events before T")
    command.add_argument("--csv", metavar="FILE", help="write the per-instance figures as CSV")
    command.add_argument("--plot", metavar="FILE.png", help="draw the running totals (needs matplotlib)")
    return _command


COMMAND_HELP = "the P&L of a journal: per instance, per template, the desk"
COMMAND_DESCRIPTION = ("Print the P&L of every instance in a journal (stopped ones too), of each template and of "
                       "the desk, read while the desk records. Times are ISO text (2025-03-14 or "
                       "2025-03-14T09:30, with an offset for a journal of aware stamps).")
