"""A plain full pass over recorded events, the yardstick of every P&L test, and helpers to compare reports.

The full pass is written from the definitions of the figures, not from the module: it sorts each instance's
events by time (a stable sort, so equal times keep their recording order), merges the instances of an aggregate
by time the same way (equal times in the order of the instances), and walks the events once with the same
compensated sum the summaries use.
"""

import math
from datetime import datetime, timedelta, timezone

import pytest

import brevant.zezuvo_templates as zt
from brevant.zezuvo import ZeZuvoRuntime
from brevant.zezuvo_pnl import PnLFigures, PnLReport

T0 = datetime(2025, 3, 14, 20, 0)  # four hours before midnight: histories cross a day boundary
TOKYO = timezone(timedelta(hours=9))
NEW_YORK = timezone(timedelta(hours=-5))
ENTRY = 'entry_{{ symbol }} = "if price > {{ level }}: buy"\n'


class Neumaier:
    """Compensated sum; an infinity (or finite terms that overflow) makes the sum that infinity, NaN when both
    signs occur."""

    def __init__(self):
        self.sum = self.compensation = 0.0
        self.pos_inf = self.neg_inf = self.nan = False

    def add(self, x):
        if not math.isfinite(x):
            if math.isnan(x):
                self.nan = True
            elif x > 0:
                self.pos_inf = True
            else:
                self.neg_inf = True
            return
        t = self.sum + x
        if not math.isfinite(t):
            if t > 0:
                self.pos_inf = True
            else:
                self.neg_inf = True
            self.sum = self.compensation = 0.0
            return
        if abs(self.sum) >= abs(x):
            self.compensation += (self.sum - t) + x
        else:
            self.compensation += (x - t) + self.sum
        self.sum = t

    def result(self):
        if self.nan or (self.pos_inf and self.neg_inf):
            return math.nan
        if self.pos_inf:
            return math.inf
        if self.neg_inf:
            return -math.inf
        return self.sum + self.compensation


def full_pass(events):
    """PnLFigures of events already in time order (objects with timestamp, profit, win)."""
    total, gross_profit, gross_loss = Neumaier(), Neumaier(), Neumaier()
    winners = losers = non_finite = 0
    largest_win = largest_loss = running = peak = max_drawdown = 0.0
    days = {}
    for event in events:
        profit = event.profit
        if not math.isfinite(profit):
            non_finite += 1
            continue
        total.add(profit)
        if profit > 0:
            gross_profit.add(profit)
            winners += 1
            largest_win = max(largest_win, profit)
        elif profit < 0:
            gross_loss.add(profit)
            losers += 1
            largest_loss = min(largest_loss, profit)
        running = total.result()
        if running > peak:
            peak = running
        if peak - running > max_drawdown:
            max_drawdown = peak - running
        days.setdefault(event.timestamp.date(), Neumaier()).add(profit)
    n = len(events)
    wins = sum(bool(e.win) for e in events)
    gp, gl = gross_profit.result(), gross_loss.result()
    if gl == 0:
        profit_factor = None if gp == 0 else math.inf
    else:
        profit_factor = gp / -gl
    return PnLFigures(
        events=n, wins=wins, win_rate=wins / n if n else 0.0, total_profit=total.result(), gross_profit=gp,
        gross_loss=gl, profit_factor=profit_factor, largest_win=largest_win, largest_loss=largest_loss,
        average_win=gp / winners if winners else 0.0, average_loss=gl / losers if losers else 0.0,
        expectancy=total.result() / n if n else 0.0, max_drawdown=max_drawdown,
        current_drawdown=peak - running if n else 0.0,
        daily={day: days[day].result() for day in sorted(days)},
        first_ts=events[0].timestamp if events else None, last_ts=events[-1].timestamp if events else None,
        non_finite_events=non_finite)


def by_time(events):
    return sorted(events, key=lambda e: e.timestamp)


def recorded(manager):
    """Full instance name -> its events in recording order (executors in registration order, one after the
    other when two hold the same name)."""
    found = {}
    seen = set()
    for executor in manager._executors.values():
        if id(executor) in seen:
            continue
        seen.add(id(executor))
        for name, events in executor._performance_events.items():
            if len(events):
                found.setdefault(name, []).extend(events)
    return found


def expected_report(instances, since=None, until=None):
    """The report of instances (name -> events in recording order, in the source's order), by full passes."""
    def inside(e):
        return (since is None or e.timestamp >= since) and (until is None or e.timestamp < until)

    timed = {name: by_time(e for e in events if inside(e)) for name, events in instances.items()}
    timed = {name: events for name, events in timed.items() if events}
    groups = {}
    for name, events in timed.items():
        groups.setdefault(name.split(".", 1)[0], []).extend(events)
    return PnLReport(
        instances={name: full_pass(events) for name, events in timed.items()},
        templates={part: full_pass(by_time(events)) for part, events in groups.items()},
        desk=full_pass(by_time([e for events in timed.values() for e in events])),
        since=since, until=until)


def same_value(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return a.hex() == b.hex()  # to the last bit, the sign of zero and NaN included
    if isinstance(a, dict) and isinstance(b, dict):
        return list(a) == list(b) and all(same_value(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


def assert_same_figures(got, expected, where=""):
    for field in PnLFigures.__dataclass_fields__:
        a, b = getattr(got, field), getattr(expected, field)
        assert same_value(a, b), f"{where} {field}: {a!r} != {b!r}"


def assert_same_report(got, expected):
    assert list(got.instances) == list(expected.instances)
    assert list(got.templates) == list(expected.templates)
    for name in expected.instances:
        assert_same_figures(got.instances[name], expected.instances[name], f"instance {name}")
    for part in expected.templates:
        assert_same_figures(got.templates[part], expected.templates[part], f"template {part}")
    assert_same_figures(got.desk, expected.desk, "desk")
    assert (got.since, got.until) == (expected.since, expected.until)


def new_desk():
    """A manager with templates "alpha" and "beta" registered (from one small template)."""
    manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
    manager.from_string(ENTRY, "alpha")
    manager.from_string(ENTRY, "beta")
    return manager


@pytest.fixture
def desk():
    return new_desk()
