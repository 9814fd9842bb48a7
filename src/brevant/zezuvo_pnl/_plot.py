"""The picture of the running totals, on an axis of trading time: long stretches without events (nights,
weekends) are cut to narrow breaks, so that the sessions take the width."""

from __future__ import annotations

import bisect
import math
import os
import re
import statistics
import zlib
from collections.abc import Sequence
from dataclasses import dataclass
from datetime import datetime, timedelta
from typing import Any

from brevant.zezuvo_journal._window import window_kind
from brevant.zezuvo_journal._core import PerformanceEvent, ZeZuvoMultiTemplateManager

from ._exports import _needs
from ._figures import running_totals, template_part
from ._sources import Source, merged, timed_events

__all__ = ["PALETTE", "TradingAxis", "colour_of", "pnl_figure", "plot"]

# tab10 without its grey (the zero line's), then Dark2: enough colours that a desk's few lines rarely share one.
PALETTE = ("#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#bcbd22", "#17becf",
           "#1b9e77", "#d95f02", "#7570b3", "#e7298a", "#66a61e", "#e6ab02", "#a6761d")

_GAP_FACTOR = 10  # a gap this many times the typical one is a break...
_GAP_FLOOR = timedelta(hours=2)  # ...and never a shorter one: a quiet lunch stays on the axis
_BREAK_SHARE = 0.012  # the width of a break, as a share of the trading time shown
_LABELS = 10  # the most dates under the axis


def colour_of(name: str) -> str:
    """The colour of a line: from the name alone, so that an instance keeps it in every picture."""
    return PALETTE[zlib.crc32(name.encode("utf-8")) % len(PALETTE)]


@dataclass(frozen=True, slots=True)
class TradingAxis:
    """Times to positions on the axis (matplotlib's date numbers, minus the time cut before them).

    `starts` are the times of the events that open a session (the first event, and each one after a break);
    `cuts[i]` is the time (in days) taken out before session i, `pauses[i]` the pause (in days) before
    session i + 1."""

    starts: tuple[datetime, ...]
    cuts: tuple[float, ...]
    pauses: tuple[float, ...]
    width: float  # of a break, in days

    @classmethod
    def of(cls, times: Sequence[datetime], gap: timedelta | None = None) -> TradingAxis:
        """The axis of times in order: gaps longer than `gap` (by default, found from the times) are cut."""
        if not times:
            return cls((), (0.0,), (), 0.0)
        gaps = [b - a for a, b in zip(times, times[1:])]
        limit = gap if gap is not None else _default_gap(gaps)
        starts, cuts, pauses, cut = [times[0]], [0.0], [], 0.0
        shown = sum((g for g in gaps if g <= limit), timedelta()) / timedelta(days=1)
        width = max(shown, 1 / 24) * _BREAK_SHARE
        for later, between in zip(times[1:], gaps):
            if between > limit:
                pauses.append(between / timedelta(days=1))
                cut += pauses[-1] - width
                starts.append(later)
                cuts.append(cut)
        return cls(tuple(starts), tuple(cuts), tuple(pauses), width)

    @property
    def breaks(self) -> list[float]:
        """The middle of each break, as a position."""
        return [self.position(start) - self.width / 2 for start in self.starts[1:]]

    def session(self, ts: datetime) -> int:
        return max(bisect.bisect_right(self.starts, ts) - 1, 0)

    def position(self, ts: datetime) -> float:
        days = _needs("matplotlib.dates", "plot", "plot").date2num(ts)  # the date axis's own unit
        return float(days) - self.cuts[self.session(ts)]


def _default_gap(gaps: list[timedelta]) -> timedelta:
    moving = [g.total_seconds() for g in gaps if g > timedelta()]
    if not moving:
        return _GAP_FLOOR
    return max(timedelta(seconds=statistics.median(moving) * _GAP_FACTOR), _GAP_FLOOR)


def _source_name(source: Source) -> str:
    if isinstance(source, ZeZuvoMultiTemplateManager):
        return "the manager"
    desk = getattr(source, "_desk", None)  # a DeskReader: its database, every book
    target = getattr(desk, "target", None) if desk is not None else getattr(source, "path", None)
    if not isinstance(target, str):
        return type(source).__name__
    if "=" not in target:  # a journal file
        return os.path.basename(target)
    fields = dict(re.findall(r"(\w+)=(\S+)", target))
    database = f"database {fields.get('dbname', target)}"
    return f"{database}, book {fields['book']}" if "book" in fields else f"{database}, every book"


def _active(source: Source) -> set[str] | None:
    """The full names of the active instances, where the source knows them (a journal's reader does not)."""
    if isinstance(source, ZeZuvoMultiTemplateManager):
        return set(source.list_all_active())
    return None


def _window_text(since: datetime | None, until: datetime | None) -> str:
    def at(bound: datetime) -> str:
        return bound.isoformat(sep=" ", timespec="minutes")

    if since is None and until is None:
        return "whole history"
    if until is None:
        return f"since {at(since)}" if since is not None else ""
    return f"until {at(until)}" if since is None else f"{at(since)} to {at(until)}"


def _steps(axis: TradingAxis, events: list[PerformanceEvent], end: datetime) -> tuple[list[float], list[float]]:
    # From 0 before the first event to the final total at `end`.
    totals = running_totals(events)
    times = [events[0].timestamp, *(e.timestamp for e in events), end]
    return [axis.position(t) for t in times], [0.0, *totals, totals[-1]]


def _peaks(totals: list[float]) -> list[float]:
    peaks = []
    highest = -math.inf
    for total in totals:
        highest = total if total > highest else highest
        peaks.append(highest)
    return peaks


def _shade_drawdown(axes: Any, axis: TradingAxis, times: list[datetime], totals: list[float]) -> None:
    # The steps drawn out point by point, so that a drawdown of a single step is shaded too; each session on
    # its own, so that the shading stops at a break.
    points = [(times[0], totals[0])]
    for i in range(1, len(times)):
        points += [(times[i], totals[i - 1]), (times[i], totals[i])]
    highs = _peaks([y for _, y in points])
    sessions: dict[int, list[tuple[float, float, float]]] = {}
    for (ts, y), high in zip(points, highs):
        sessions.setdefault(axis.session(ts), []).append((axis.position(ts), y, high))
    label: str | None = "desk drawdown"
    for run in sessions.values():
        xs, ys, hs = zip(*run)
        axes.fill_between(xs, ys, hs, where=[h > y for y, h in zip(ys, hs)], color="tab:red", alpha=0.18,
                          linewidth=0, label=label)
        label = None


def _date_ticks(axes: Any, axis: TradingAxis) -> None:
    ticker = _needs("matplotlib.ticker", "plot", "plot")
    if len(axis.starts) < 2:  # one session: the usual time axis
        dates = _needs("matplotlib.dates", "plot", "plot")
        locator = dates.AutoDateLocator()
        axes.xaxis.set_major_locator(locator)
        axes.xaxis.set_major_formatter(dates.ConciseDateFormatter(locator))
        return
    # Every session start is a tick; as many carry the date as fit, the time too while there are few.
    step = math.ceil(len(axis.starts) / _LABELS)
    shown = axis.starts[::step]
    form = "%a %d %b\n%H:%M" if len(axis.starts) <= _LABELS // 2 else "%a\n%d %b"
    axes.xaxis.set_major_locator(ticker.FixedLocator([axis.position(s) for s in shown]))
    axes.xaxis.set_major_formatter(ticker.FixedFormatter([s.strftime(form) for s in shown]))
    axes.xaxis.set_minor_locator(ticker.FixedLocator([axis.position(s) for s in axis.starts]))
    for middle, pause in zip(axis.breaks, axis.pauses):
        # A pause of more than a day (a weekend, a holiday) stands out from the nights.
        axes.axvline(middle, color="0.45" if pause > 1.2 else "0.7", linewidth=0.6, linestyle=(0, (3, 3)))
        axes.annotate("//", (middle, 0), xycoords=("data", "axes fraction"), ha="center", va="center",
                      fontsize="x-small", color="grey", backgroundcolor="white")


def pnl_figure(source: Source, since: datetime | None = None, until: datetime | None = None, *,
               gap: timedelta | None = None, by: str = "instance", currency: str | None = None) -> Any:
    """The matplotlib Figure that `plot` saves: the same arguments but the file."""
    if by not in ("instance", "template"):
        raise ValueError(f"by must be 'instance' or 'template', not {by!r}")
    if gap is not None and (not isinstance(gap, timedelta) or gap <= timedelta()):
        raise ValueError(f"gap must be a positive timedelta or None, not {gap!r}")
    backend = _needs("matplotlib.backends.backend_agg", "plot", "plot")
    figure_module = _needs("matplotlib.figure", "plot", "plot")
    window = window_kind(since, until)
    timed = timed_events(source, since, until, window)
    active = _active(source)
    lines: dict[str, list[list[PerformanceEvent]]] = {}
    stopped: dict[str, bool] = {}
    for name, events in timed.items():
        key = name if by == "instance" else template_part(name)
        lines.setdefault(key, []).append(events)
        # A template is stopped once all its instances are.
        stopped[key] = stopped.get(key, True) and active is not None and name not in active

    desk = merged(list(timed.values()))
    axis = TradingAxis.of(sorted({e.timestamp for e in desk}), gap)
    figure = figure_module.Figure(figsize=(10, 5.5), dpi=100)
    backend.FigureCanvasAgg(figure)
    axes = figure.add_subplot()
    end = desk[-1].timestamp if desk else None
    for key, lists in lines.items():
        events = merged(lists)
        colour = colour_of(key)
        if stopped[key]:
            xs, ys = _steps(axis, events, events[-1].timestamp)
            axes.step(xs, ys, where="post", linewidth=0.9, alpha=0.85, color=colour, label=f"{key} (stopped)")
            axes.plot(xs[-1], ys[-1], marker="X", markersize=7, color=colour)
        else:
            xs, ys = _steps(axis, events, end or events[-1].timestamp)
            axes.step(xs, ys, where="post", linewidth=0.9, alpha=0.85, color=colour, label=key)
    if desk and end is not None:
        xs, ys = _steps(axis, desk, end)
        axes.step(xs, ys, where="post", linewidth=2.2, color="black", label="desk")
        _shade_drawdown(axes, axis, [desk[0].timestamp, *(e.timestamp for e in desk)], ys[:-1])
    axes.axhline(0.0, color="grey", linewidth=0.6)
    axes.set_ylabel(f"running total ({currency})" if currency else "running total")
    as_of = f"as of {end.isoformat(sep=' ', timespec='seconds')}" if end is not None else "no events"
    axes.set_title(f"P&L of {_source_name(source)}: {_window_text(since, until)}, {as_of}")
    _date_ticks(axes, axis)
    if 0 < len(lines) <= 12:
        axes.legend(loc="best", fontsize="small")
    axes.grid(axis="y", color="0.92")
    figure.tight_layout()
    return figure


def plot(source: Source, file: str | os.PathLike[str], since: datetime | None = None,
         until: datetime | None = None, *, gap: timedelta | None = None, by: str = "instance",
         currency: str | None = None) -> None:
    """A PNG of each instance's running total (thin lines; by="template": each template's) and the desk's
    (thick), with the desk's drawdown shaded, on an axis of trading time: a stretch without events longer
    than `gap` (by default several times the typical gap, at least two hours) is cut to a narrow break.
    Needs matplotlib (`pip install 'brevant-zezuvo-templates[plot]'`)."""
    figure = pnl_figure(source, since, until, gap=gap, by=by, currency=currency)
    figure.savefig(os.fspath(file), format="png")

