"""The figures and the records: pure functions over events in time order."""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass, field
from datetime import date, datetime

from brevant.zezuvo_journal._core import PerformanceEvent
# Its private class operations compute the figures.
from brevant.zezuvo_journal._core import ZeZuvoRuntimeTemplateExecutor as _native

__all__ = ["PnLFigures", "PnLReport", "Raw", "figures", "fold", "running_totals", "template_part", "book_part"]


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
    name before the first "."), and the desk: figures over since <= ts < until.  A report of a DeskReader
    also has `books`, per book (the text before the first "/"); others have none."""

    instances: dict[str, PnLFigures]
    templates: dict[str, PnLFigures]
    desk: PnLFigures
    since: datetime | None
    until: datetime | None
    books: dict[str, PnLFigures] = field(default_factory=dict)


Raw = tuple[int, int, int, float, float, float, int, int, float, float, float, float, dict[date, float],
            datetime | None, datetime | None]


def figures(raw: Raw) -> PnLFigures:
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


def fold(events: Sequence[PerformanceEvent]) -> PnLFigures:
    """The figures of events in time order."""
    return figures(_native._pnl_fold(events)[0])


def running_totals(events: Sequence[PerformanceEvent]) -> list[float]:
    """The running total after each event of events in time order."""
    totals: list[float] = _native._pnl_fold(events, True)[1]
    return totals


def template_part(name: str) -> str:
    return name.split(".", 1)[0]


def book_part(name: str) -> str:
    return name.split("/", 1)[0]
