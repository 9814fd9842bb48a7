"""pnl_report against a plain full pass: random histories, windows, the running figures after every batch, and
the figures' definitions on small cases worked by hand."""

import dataclasses
import math
import sys
import threading
from datetime import datetime, timedelta, timezone

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import brevant.zezuvo_templates as zt
from brevant.zezuvo_pnl import PnLFigures, PnLReport, pnl_report

from .conftest import ENTRY, NEW_YORK, T0, TOKYO, assert_same_report, expected_report, new_desk, recorded


class Stamp(datetime):
    """A date-time subclass: events holding one are read through the general path."""


PROFITS = st.one_of(
    st.sampled_from([0.1, -0.3, 0.2, 25.0, -25.0, 1e16, -1e16, 1e308, 0.0, -0.0, 5e-324, math.nan, math.inf,
                     -math.inf]),
    st.floats(-1e6, 1e6, allow_nan=False))
MINUTES = st.one_of(st.sampled_from([0, 0, 1, 240, 241, -1]), st.integers(-600, 3000))  # from T0; 240 is midnight
TEMPLATES = ["alpha", "beta"]
INSTANCES = ["a", "b", "c"]

ops = st.one_of(
    st.tuples(st.just("record"), st.integers(0, 1), st.integers(0, 2), MINUTES, PROFITS, st.booleans(),
              st.integers(0, 2)),
    st.tuples(st.just("record"), st.integers(0, 1), st.integers(0, 2), MINUTES, PROFITS, st.booleans(),
              st.integers(0, 2)),
    st.tuples(st.just("record on the executor"), st.integers(0, 1), st.integers(0, 2), MINUTES, PROFITS,
              st.booleans(), st.integers(0, 2)),
    st.tuples(st.just("append a subclassed stamp"), st.integers(0, 1), st.integers(0, 2), MINUTES, PROFITS,
              st.booleans(), st.integers(0, 2)),
    st.tuples(st.just("stop"), st.integers(0, 1), st.integers(0, 2)),
    st.tuples(st.just("remove the last event"), st.integers(0, 1), st.integers(0, 2)),
    st.tuples(st.just("drop the instance"), st.integers(0, 1), st.integers(0, 2)),
)
windows = st.tuples(st.one_of(st.none(), MINUTES), st.one_of(st.none(), MINUTES))


class History:
    def __init__(self, manager, aware):
        self.manager = manager
        self.aware = aware

    def stamp(self, minutes, zone):
        ts = T0 + timedelta(minutes=minutes)
        if self.aware:  # the same wall time in three offsets: a day boundary falls in different places
            ts = ts.replace(tzinfo=[timezone.utc, TOKYO, NEW_YORK][zone])
        return ts

    def bound(self, minutes):
        return None if minutes is None else self.stamp(minutes, 0)

    def apply(self, op):
        kind, t, i, *rest = op
        template, instance = TEMPLATES[t], INSTANCES[i]
        executor = self.manager[template]
        full = f"{template}.{instance}"
        if kind == "stop":
            self.manager.deactivate(template, instance)
        elif kind == "remove the last event":
            events = executor._performance_events.get(full)
            if events:
                events.pop()
        elif kind == "drop the instance":
            executor._performance_events.pop(full, None)
        else:
            minutes, profit, win, zone = rest
            ts = self.stamp(minutes, zone)
            if kind == "record":
                self.manager.state_update(template, instance, {"profit": profit, "win": win, "ts": ts})
            elif kind == "record on the executor":  # a name without the template's prefix: template part "loose"
                executor.state_update("loose", {"profit": profit, "win": win, "ts": ts})
            else:
                stamp = Stamp.fromisoformat(ts.isoformat())
                executor._performance_events.setdefault(full, []).append(zt.PerformanceEvent(stamp, profit, win))


@settings(max_examples=200, deadline=None)
@given(aware=st.booleans(), history=st.lists(st.lists(ops, min_size=1, max_size=4), min_size=1, max_size=12),
       window_list=st.lists(windows, min_size=1, max_size=2))
def test_reports_match_a_full_pass_after_every_batch(aware, history, window_list):
    desk = new_desk()
    for template in TEMPLATES:
        for instance in INSTANCES:
            desk.activate(template, instance, {"symbol": instance, "level": 1})
    h = History(desk, aware)
    for batch in history:
        for op in batch:
            h.apply(op)
        assert_same_report(pnl_report(desk), expected_report(recorded(desk)))
        for since, until in window_list:
            since, until = h.bound(since), h.bound(until)
            assert_same_report(pnl_report(desk, since, until), expected_report(recorded(desk), since, until))


def feed(desk, count, seed, late_every=0):
    """count events over three instances of each template, recorded interleaved; stamps jitter so that the
    order of recording is not the order of time across instances (and, every late_every events, one instance
    records an event earlier than its own latest)."""
    names = [(t, i) for t in TEMPLATES for i in INSTANCES]
    for k in range(count):
        template, instance = names[(k * 7 + seed) % len(names)]
        jitter = ((k * 37 + seed) % 11) - 5
        minutes = k // 3 + jitter
        if late_every and k % late_every == late_every - 1:
            minutes -= 400
        profit = ((k * 7919 + seed) % 2001 - 1000) / 8.0
        desk.state_update(template, instance, {"profit": profit, "win": profit > 0,
                                               "ts": T0 + timedelta(minutes=minutes, seconds=k % 2)})
        yield k


@pytest.mark.parametrize("late_every", [0, 997])
def test_a_long_desk_polled_while_it_records(desk, late_every):
    """Thousands of events across instances, a report every so often: the desk's and the templates' merges
    go on from where the last report left them, back to a checkpoint when an event is earlier than what was
    merged."""
    for k in feed(desk, 6000, seed=3, late_every=late_every):
        if k % 450 == 449:
            assert_same_report(pnl_report(desk), expected_report(recorded(desk)))
    assert_same_report(pnl_report(desk), expected_report(recorded(desk)))
    since, until = T0 + timedelta(hours=3), T0 + timedelta(hours=20)
    assert_same_report(pnl_report(desk, since, until), expected_report(recorded(desk), since, until))


def test_an_instance_that_reports_hours_late(desk):
    """One instance's events arrive ten hours after their time (in their own order): each report merges them
    from a checkpoint before them, often on the day before."""
    for k in range(4000):
        minutes = k // 2
        desk.state_update("alpha", "fast", {"profit": (k % 17) - 8.0, "win": k % 3 == 0,
                                            "ts": T0 + timedelta(minutes=minutes)})
        if k % 10 == 0:
            desk.state_update("beta", "slow", {"profit": (k % 23) - 10.5, "win": k % 4 == 0,
                                               "ts": T0 + timedelta(minutes=minutes - 600)})
        if k % 300 == 299:
            assert_same_report(pnl_report(desk), expected_report(recorded(desk)))


def test_a_new_instance_joins_a_long_merge(desk):
    for _ in feed(desk, 3000, seed=1):
        pass
    pnl_report(desk)
    desk.state_update("alpha", "late_starter", {"profit": 5.0, "win": True, "ts": T0 + timedelta(minutes=400)})
    desk.state_update("beta", "early_bird", {"profit": -5.0, "win": False, "ts": T0 + timedelta(minutes=1)})
    assert_same_report(pnl_report(desk), expected_report(recorded(desk)))


# ---- the figures, worked by hand -------------------------------------------------------------------


def figures_of(desk, *profits, start=T0, step=timedelta(hours=2)):
    for k, profit in enumerate(profits):
        desk.state_update("alpha", "x", {"profit": profit, "win": profit > 0, "ts": start + k * step})
    return pnl_report(desk).instances["alpha.x"]


D0, D1 = T0.date(), T0.date() + timedelta(1)


@pytest.mark.parametrize("profits, expected", [
    # A first loss is a drawdown; the running total recovers above its peak.
    ((-50.0, 100.0, -20.0, 30.0), dict(total_profit=60.0, gross_profit=130.0, gross_loss=-70.0, profit_factor=130 / 70,
                                      largest_win=100.0, largest_loss=-50.0, average_win=65.0, average_loss=-35.0,
                                      expectancy=15.0, max_drawdown=50.0, current_drawdown=0.0, wins=2,
                                      daily={D0: 50.0, D1: 10.0})),
    # No loss, some profit: an infinite profit factor; zeros are neither wins nor losses of money.
    ((10.0, 0.0, 5.0), dict(total_profit=15.0, profit_factor=math.inf, largest_loss=0.0, average_loss=0.0,
                            max_drawdown=0.0, wins=2)),
    # Only nothing: no profit factor.
    ((0.0, -0.0), dict(total_profit=0.0, profit_factor=None, largest_win=0.0, win_rate=0.0)),
    # Ends below its peak: the current drawdown.
    ((40.0, -30.0, 50.0, -10.0), dict(max_drawdown=30.0, current_drawdown=10.0, total_profit=50.0)),
    # NaN and infinities are counted, and left out of every money figure.
    ((math.nan, 10.0, math.inf, -math.inf, -4.0), dict(events=5, non_finite_events=3, total_profit=6.0,
                                                      gross_profit=10.0, gross_loss=-4.0, largest_win=10.0,
                                                      expectancy=6.0 / 5, max_drawdown=4.0, wins=2,
                                                      daily={D0: 10.0, D1: -4.0})),
    # Compensated: ten profits of 0.1 make 1.0.
    ((0.1,) * 10, dict(total_profit=1.0, gross_profit=1.0, average_win=0.1)),
])
def test_figures(desk, profits, expected):
    figures = figures_of(desk, *profits)
    for field, value in expected.items():
        assert getattr(figures, field) == value, field
    assert figures.events == len(profits)
    assert figures.first_ts == T0 and figures.last_ts == T0 + (len(profits) - 1) * timedelta(hours=2)


def test_nan_only_instance_keeps_the_desk_finite(desk):
    desk.state_update("alpha", "bad", {"profit": math.nan, "win": False, "ts": T0})
    desk.state_update("alpha", "good", {"profit": 5.0, "win": True, "ts": T0})
    report = pnl_report(desk)
    bad = report.instances["alpha.bad"]
    assert (bad.events, bad.non_finite_events, bad.total_profit, bad.daily, bad.profit_factor) == (1, 1, 0.0, {}, None)
    assert bad.first_ts == bad.last_ts == T0
    assert (report.desk.total_profit, report.desk.events, report.desk.non_finite_events) == (5.0, 2, 1)


def test_empty_sources(desk):
    report = pnl_report(desk)
    assert report == PnLReport({}, {}, report.desk, None, None)
    assert report.desk == PnLFigures(0, 0, 0.0, 0.0, 0.0, 0.0, None, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, {}, None,
                                     None, 0)
    desk.state_update("alpha", "x", {"profit": 1.0, "win": True, "ts": T0})
    assert pnl_report(desk, since=T0 + timedelta(1)).instances == {}


@pytest.mark.parametrize("since, until, expected", [
    (T0, None, 3), (T0 + timedelta(hours=2), None, 2), (None, T0 + timedelta(hours=4), 2), (T0, T0, 0),
    (T0 + timedelta(hours=4), T0 + timedelta(hours=2), 0),
])
def test_window_bounds_since_inclusive_until_exclusive(desk, since, until, expected):
    figures_of(desk, 1.0, 2.0, 4.0)
    report = pnl_report(desk, since, until)
    assert report.desk.events == expected
    assert (report.since, report.until) == (since, until)


# ---- a desk's day -------------------------------------------------------------------------------


def test_a_stopped_instance_stays_in_the_report(runtime):
    """Two instances over a day; the losing one is stopped at midday, as a risk stop does, and everything is
    deactivated at the end of the day: the reports of the active set change, the P&L does not."""
    manager = zt.ZeZuvoMultiTemplateManager(runtime)
    manager.from_string(ENTRY, "flip")
    for name in ("winner", "loser"):
        manager.activate("flip", name, {"symbol": name, "level": 1})
    morning = datetime(2025, 3, 14, 9, 30)
    for k, (name, profit) in enumerate([("winner", 200.0), ("loser", -50.0), ("winner", 200.0),
                                        ("loser", -70.0)]):
        manager.state_update("flip", name, {"profit": profit, "win": profit > 0,
                                            "ts": morning + k * timedelta(hours=1)})
    assert manager.get_system_health_report().total_system_profit == 280.0
    manager.deactivate("flip", "loser")  # the risk stop
    manager.state_update("flip", "winner", {"profit": 0.0, "win": False, "ts": datetime(2025, 3, 14, 15)})
    assert manager.get_system_health_report().total_system_profit == 400.0
    midday = pnl_report(manager)
    manager.deactivate_all()
    assert manager.get_system_health_report().total_system_profit == 0
    report = pnl_report(manager)
    assert report == midday
    assert list(report.instances) == ["flip.winner", "flip.loser"]
    assert report.instances["flip.loser"].total_profit == -120.0
    assert (report.desk.total_profit, report.desk.max_drawdown) == (280.0, 70.0)
    today = pnl_report(manager, since=datetime(2025, 3, 14), until=datetime(2025, 3, 15))
    assert today.desk.daily == {morning.date(): 280.0}


def test_instances_in_registration_then_first_event_order(desk):
    for template, instance in [("beta", "z"), ("alpha", "y"), ("beta", "a"), ("alpha", "b")]:
        desk.state_update(template, instance, {"profit": 1.0, "win": True, "ts": T0})
    report = pnl_report(desk)
    assert list(report.instances) == ["alpha.y", "alpha.b", "beta.z", "beta.a"]
    assert list(report.templates) == ["alpha", "beta"]


def test_subclassed_executors(runtime):
    """A subclassed executor keeps no running state and is read through its attributes: the general path."""
    class Audited(zt.ZeZuvoRuntimeTemplateExecutor):
        __slots__ = ()

    manager = zt.ZeZuvoMultiTemplateManager(runtime)
    manager._executors["sub"] = Audited.from_string(runtime, ENTRY)
    manager.from_string(ENTRY, "plain")
    for k in range(5):
        manager.state_update("sub", "x", {"profit": k - 2.5, "win": k > 2, "ts": T0 + timedelta(minutes=k)})
        manager.state_update("plain", "y", {"profit": 2.5 - k, "win": k < 2, "ts": T0 + timedelta(minutes=k)})
        assert_same_report(pnl_report(manager), expected_report(recorded(manager)))


# ---- refused -------------------------------------------------------------------------------------


def test_aware_and_naive_stamps_in_one_aggregate(desk):
    desk.state_update("alpha", "naive", {"profit": 1.0, "win": True, "ts": T0})
    desk.state_update("beta", "aware", {"profit": 1.0, "win": True, "ts": T0.replace(tzinfo=TOKYO)})
    with pytest.raises(ValueError, match="cannot order timezone-aware and naive timestamps together|"
                                         "cannot order naive and timezone-aware timestamps together"):
        pnl_report(desk)


@pytest.mark.parametrize("aware_events", [False, True])
def test_a_window_of_the_other_kind(desk, aware_events):
    ts = T0.replace(tzinfo=TOKYO) if aware_events else T0
    bound = T0 if aware_events else T0.replace(tzinfo=TOKYO)
    desk.state_update("alpha", "x", {"profit": 1.0, "win": True, "ts": ts})
    events, window = ("timezone-aware", "naive") if aware_events else ("naive", "timezone-aware")
    with pytest.raises(ValueError, match=f"the window's bounds are {window} and the events of instance "
                                         f"'alpha.x' are {events}"):
        pnl_report(desk, since=bound)
    assert pnl_report(desk).desk.events == 1  # and nothing is left behind


@pytest.mark.parametrize("since, until, error, message", [
    (T0, T0.replace(tzinfo=TOKYO), ValueError, "since is naive and until is timezone-aware"),
    ("2025-03-14", None, TypeError, "since must be a datetime or None, got str"),
    (None, T0.date(), TypeError, "until must be a datetime or None, got date"),
])
def test_bad_windows(desk, since, until, error, message):
    with pytest.raises(error, match=message):
        pnl_report(desk, since, until)


def test_a_source_that_is_neither(desk):
    with pytest.raises(TypeError, match="source must be a ZeZuvoMultiTemplateManager or a JournalReader, got dict"):
        pnl_report({})


def test_a_stamp_that_is_no_datetime(desk):
    desk["alpha"]._performance_events["alpha.x"] = [zt.PerformanceEvent("09:30", 1.0, True)]
    with pytest.raises(ValueError, match="the events of instance 'alpha.x' need datetime timestamps, got str"):
        pnl_report(desk)


# ---- records -----------------------------------------------------------------------------------


def test_records_are_slots_data_classes_with_equality_and_no_hash(desk):
    figures_of(desk, 1.0, -2.0)
    report = pnl_report(desk)
    assert report == pnl_report(desk) and report.desk is not pnl_report(desk).desk
    assert report.desk == report.instances["alpha.x"] and report.desk is not report.instances["alpha.x"]
    assert report.desk.daily is not report.instances["alpha.x"].daily
    for record in (report, report.desk):
        assert type(record).__hash__ is None and not hasattr(record, "__dict__")
        assert dataclasses.is_dataclass(record)
    assert repr(report.desk).startswith("PnLFigures(events=2, wins=1, win_rate=0.5, total_profit=-1.0,")
    assert repr(report).startswith("PnLReport(instances={'alpha.x': PnLFigures(")


# ---- threads and callbacks ----------------------------------------------------------------------


def test_reports_while_threads_record(desk):
    """Threads record into their own instances while others poll: every report is consistent with a full pass
    of what was recorded when it was taken (checked at the end, when nothing moves any more)."""
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    errors = []

    def record(template, instance, offset):
        try:
            for k in range(400):
                desk.state_update(template, instance, {"profit": (k % 13) - 6.0, "win": k % 2 == 0,
                                                       "ts": T0 + timedelta(seconds=k * 3 + offset)})
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    def poll():
        try:
            for _ in range(30):
                report = pnl_report(desk)
                assert report.desk.events == sum(f.events for f in report.instances.values())
                pnl_report(desk, since=T0 + timedelta(seconds=300))
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=record, args=(t, i, n)) for n, (t, i) in
               enumerate([("alpha", "a"), ("alpha", "b"), ("beta", "a")])]
    threads += [threading.Thread(target=poll) for _ in range(2)]
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(previous)
    assert errors == []
    assert_same_report(pnl_report(desk), expected_report(recorded(desk)))


def test_a_finalizer_that_reports_and_records_while_a_report_runs(desk):
    """Replacing a stale running state frees the old one, whose last event's metadata runs a __del__ that
    records and reports: the outer report still answers for what it read, and the next one for everything."""
    inner = []

    class Reentrant:
        def __del__(self):
            desk.state_update("beta", "other", {"profit": 7.0, "win": True, "ts": T0 + timedelta(hours=9)})
            inner.append(pnl_report(desk))

    for k in range(3):
        desk.state_update("alpha", "x", {"profit": float(k), "win": True, "ts": T0 + timedelta(hours=k)})
    desk.state_update("alpha", "x", {"profit": 9.0, "win": True, "ts": T0 + timedelta(hours=5),
                                     "hook": Reentrant()})
    pnl_report(desk)  # the running state now holds the event with the hook
    desk["alpha"]._performance_events["alpha.x"].pop()  # dropped from the list, still held by the state
    report = pnl_report(desk)
    assert inner, "the finalizer ran"
    assert report.instances["alpha.x"].events == 3
    assert_same_report(pnl_report(desk), expected_report(recorded(desk)))
