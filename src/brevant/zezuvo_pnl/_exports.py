"""The report's other forms: a pandas DataFrame of the events, CSV, a PNG of the running totals, the table."""

from __future__ import annotations

import csv
import math
import os
from datetime import datetime
from typing import IO, Any

from brevant.zezuvo_journal._window import window_kind
from brevant.zezuvo_templates import PerformanceEvent

from ._figures import PnLFigures, PnLReport, running_totals, template_part
from ._sources import Source, merged, timed_events

__all__ = ["CSV_FIELDS", "TABLE", "events_frame", "format_table", "plot", "write_csv"]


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
    window = window_kind(since, until)
    columns: dict[str, list[Any]] = {"template": [], "instance": [], "ts": [], "profit": [], "win": []}
    extra: dict[Any, list[Any]] = {}
    rows = 0
    for name, events in timed_events(source, since, until, window).items():
        part = template_part(name)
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
        writer.writerow([name, template_part(name),
                         *(_cell(getattr(figures, field)) for field in CSV_FIELDS[2:])])


def plot(source: Source, file: str | os.PathLike[str], since: datetime | None = None,
         until: datetime | None = None) -> None:
    """A PNG of each instance's running total over time (thin lines) and the desk's (thick), with the desk's
    drawdown shaded: the stretches where its running total is below its highest earlier value.  Needs
    matplotlib (`pip install 'brevant-zezuvo-templates[plot]'`)."""
    backend = _needs("matplotlib.backends.backend_agg", "plot", "plot")
    figure_module = _needs("matplotlib.figure", "plot", "plot")
    window = window_kind(since, until)
    timed = timed_events(source, since, until, window)
    figure = figure_module.Figure(figsize=(10, 5.5), dpi=100)
    backend.FigureCanvasAgg(figure)
    axes = figure.add_subplot()

    desk = merged(list(timed.values()))
    end = desk[-1].timestamp if desk else None

    def steps(events: list[PerformanceEvent]) -> tuple[list[datetime], list[float]]:
        # From 0 before the first event to the final total at the last event of all.
        totals = running_totals(events)
        times = [events[0].timestamp, *(e.timestamp for e in events)]
        return [*times, end or times[-1]], [0.0, *totals, totals[-1]]

    for name, events in timed.items():
        times, totals = steps(events)
        axes.step(times, totals, where="post", linewidth=0.9, alpha=0.8, label=name)
    if desk:
        times, totals = steps(desk)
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
