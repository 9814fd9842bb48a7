"""The measured operations written in plain Python, doing the same work.

Each function is what a careful Python developer would write for the job:
the same records (slots data classes, built with their constructors), the
same lookups and checks, compensated summation, a stable sort by timestamp.
They serve only as the yardstick of the benchmark suite.
"""

from __future__ import annotations

import dataclasses
import math
import operator
from datetime import datetime
from typing import Any

RESERVED = frozenset(("profit", "win", "ts"))
by_time = operator.attrgetter("timestamp")


@dataclasses.dataclass(slots=True)
class PerformanceEvent:
    timestamp: datetime
    profit: float
    win: bool
    metadata: dict[str, Any] = dataclasses.field(default_factory=dict)


@dataclasses.dataclass(slots=True)
class PerformanceSummary:
    name: str
    total_events: int
    total_profit: float
    win_count: int
    loss_count: int
    win_rate: float
    current_streak: int
    streak_type: str
    runtime_seconds: float
    first_event: datetime | None
    last_event: datetime | None
    avg_profit_per_trade: float


def state_update(events_by_name: dict, name: str, event_data: dict) -> None:
    """Records one event: its fields read from the map and checked, the rest kept as metadata."""
    profit = event_data.get("profit")
    win = event_data.get("win")
    if profit is None:
        raise ValueError("Event data must contain 'profit' field")
    if win is None:
        raise ValueError("Event data must contain 'win' field")
    profit = float(profit)
    if not isinstance(win, bool):
        raise ValueError(f"Event data 'win' must be a boolean, got {type(win).__name__}")
    timestamp = event_data["ts"] if "ts" in event_data else datetime.now()
    metadata = {key: value for key, value in event_data.items() if key not in RESERVED}
    events = events_by_name.get(name)
    if events is None:
        events = events_by_name[name] = []
    events.append(PerformanceEvent(timestamp, profit, win, metadata))


def neumaier(values) -> float:
    total = 0.0
    compensation = 0.0
    for value in values:
        t = total + value
        if abs(total) >= abs(value):
            compensation += (total - t) + value
        else:
            compensation += (value - t) + total
        total = t
    return total + compensation


def score_summary(events: list, name: str) -> PerformanceSummary:
    """Sorted by timestamp, then one loop with Neumaier summation and the win count, then the streak."""
    if not events:
        return PerformanceSummary(name, 0, 0.0, 0, 0, 0.0, 0, "none", 0.0, None, None, 0.0)
    ordered = sorted(events, key=by_time)
    total = 0.0
    compensation = 0.0
    wins = 0
    for event in ordered:
        profit = event.profit
        t = total + profit
        if abs(total) >= abs(profit):
            compensation += (total - t) + profit
        else:
            compensation += (profit - t) + total
        total = t
        if event.win:
            wins += 1
    total += compensation
    last = ordered[-1].win
    streak = 0
    for event in reversed(ordered):
        if event.win != last:
            break
        streak += 1
    count = len(ordered)
    first_ts, last_ts = ordered[0].timestamp, ordered[-1].timestamp
    return PerformanceSummary(name, count, total, wins, count - wins, wins / count, streak,
                              "win" if last else "loss", (last_ts - first_ts).total_seconds(), first_ts, last_ts,
                              total / count)


def template_part(instance_name: str) -> str:
    return instance_name.split(".", 1)[0]


def health_figures(template_names: list, summaries: dict) -> dict:
    """The system health report's figures from per-instance summaries (name -> summary or None)."""
    with_data = [(name, s.total_profit) for name, s in summaries.items() if s is not None and s.total_events > 0]
    present = [s for s in summaries.values() if s is not None]
    top = sorted(with_data, key=operator.itemgetter(1), reverse=True)[:5]
    return {
        "total_templates": len(template_names),
        "total_active_instances": len(summaries),
        "templates_with_instances": len({template_part(name) for name in summaries}),
        "instances_with_performance": len(with_data),
        "total_system_profit": neumaier(s.total_profit for s in present),
        "total_system_events": sum(s.total_events for s in present),
        "top_performers": top,
        "template_names": list(template_names),
        "active_instance_names": list(summaries),
        "report_generated_at": datetime.now().isoformat(),
    }


def analytics_figures(summaries: dict) -> dict:
    """The performance analytics' figures from per-instance summaries (name -> summary or None)."""
    instances = []
    aggregates: dict[str, list] = {}
    for name, s in summaries.items():
        if s is None or s.total_events <= 0:
            continue
        part = template_part(name)
        instances.append((name, part, s.total_profit, s.win_rate, s.total_events, s.current_streak))
        aggregate = aggregates.get(part)
        if aggregate is None:
            aggregate = aggregates[part] = [0.0, 0, 0, 0]
        aggregate[0] += s.total_profit
        aggregate[1] += s.total_events
        aggregate[2] += s.win_count
        aggregate[3] += 1
    total_events = sum(i[4] for i in instances)
    total_wins = sum(a[2] for a in aggregates.values())
    profit = operator.itemgetter(2)
    return {
        "total_profit": neumaier(i[2] for i in instances),
        "total_events": total_events,
        "total_wins": total_wins,
        "system_win_rate": total_wins / total_events if total_events > 0 else 0,
        "active_instances_with_data": len(instances),
        "best_instance": max(instances, key=profit, default=None),
        "worst_instance": min(instances, key=profit, default=None),
        "best_template": max(aggregates.items(), key=lambda item: item[1][0] / item[1][3], default=None),
        "template_performance": aggregates,
        "all_performance_data": instances,
    }


def summaries_of(events_by_name: dict) -> dict:
    return {name: score_summary(events, name) if events else None for name, events in events_by_name.items()}


def system_health_report(template_names: list, events_by_name: dict) -> dict:
    return health_figures(template_names, summaries_of(events_by_name))


def performance_analytics(events_by_name: dict) -> dict:
    return analytics_figures(summaries_of(events_by_name))


# ---- the desk's P&L ------------------------------------------------------------


@dataclasses.dataclass(slots=True)
class PnLFigures:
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
    daily: dict
    first_ts: datetime | None
    last_ts: datetime | None
    non_finite_events: int


def _neumaier_add(acc: list, x: float) -> None:
    """acc = [sum, compensation]."""
    total = acc[0]
    t = total + x
    if abs(total) >= abs(x):
        acc[1] += (total - t) + x
    else:
        acc[1] += (x - t) + total
    acc[0] = t


def pnl_figures(events: list) -> PnLFigures:
    """One loop over event maps in time order: compensated sums (the total inline, the gross sums and days with
    a helper), the running total's peak and drawdown, the days."""
    total = compensation = 0.0
    gross_profit, gross_loss = [0.0, 0.0], [0.0, 0.0]
    winners = losers = non_finite = wins = 0
    largest_win = largest_loss = peak = max_drawdown = 0.0
    days: dict = {}
    isfinite = math.isfinite
    add = _neumaier_add
    for event in events:
        profit = event["profit"]
        if event["win"]:
            wins += 1
        if not isfinite(profit):
            non_finite += 1
            continue
        t = total + profit
        if abs(total) >= abs(profit):
            compensation += (total - t) + profit
        else:
            compensation += (profit - t) + total
        total = t
        if profit > 0:
            add(gross_profit, profit)
            winners += 1
            if profit > largest_win:
                largest_win = profit
        elif profit < 0:
            add(gross_loss, profit)
            losers += 1
            if profit < largest_loss:
                largest_loss = profit
        running = total + compensation
        if running > peak:
            peak = running
        elif peak - running > max_drawdown:
            max_drawdown = peak - running
        day = event["ts"].date()
        acc = days.get(day)
        if acc is None:
            acc = days[day] = [0.0, 0.0]
        add(acc, profit)
    n = len(events)
    running = total + compensation
    gp, gl = gross_profit[0] + gross_profit[1], gross_loss[0] + gross_loss[1]
    if losers:
        profit_factor = gp / -gl
    else:
        profit_factor = math.inf if winners else None
    return PnLFigures(n, wins, wins / n if n else 0.0, running, gp, gl, profit_factor, largest_win, largest_loss,
                      gp / winners if winners else 0.0, gl / losers if losers else 0.0, running / n if n else 0.0,
                      max_drawdown, peak - running if n else 0.0,
                      {day: acc[0] + acc[1] for day, acc in sorted(days.items())},
                      events[0]["ts"] if events else None, events[-1]["ts"] if events else None, non_finite)


by_ts = operator.itemgetter("ts")


def pnl_report(manager, since=None, until=None) -> dict:
    """Every instance with events in the window (its executor's names), each template and the desk: the events
    of each from get_performance_events (in time order), filtered, merged by time for the aggregates."""
    instances = {}
    groups: dict = {}
    for template, executor in manager._executors.items():
        for name in list(executor._performance_events):
            events = manager.get_performance_events(template, name[len(template) + 1:])
            if since is not None or until is not None:
                events = [e for e in events
                          if (since is None or e["ts"] >= since) and (until is None or e["ts"] < until)]
            if events:
                instances[name] = pnl_figures(events)
                groups.setdefault(template_part(name), []).append(events)
    templates = {part: pnl_figures(sorted((e for events in lists for e in events), key=by_ts))
                 for part, lists in groups.items()}
    desk = pnl_figures(sorted((e for lists in groups.values() for events in lists for e in events), key=by_ts))
    return {"instances": instances, "templates": templates, "desk": desk, "since": since, "until": until}
