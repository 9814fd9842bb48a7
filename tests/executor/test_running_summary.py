"""Summaries kept up to date as events are recorded agree with a full pass over the same events.

After every step of a random history the executor's summary is compared with the summary that a new
executor gives for copies of the same lists: new lists have no running state, so that is a full pass.
Histories change as the user's guide allows: events appended (recorded, or by hand), removed, the last
one replaced, the list or the map replaced.  Events edited in place, or an earlier item swapped for
another while the length and the last item stay, are not noticed: recorded events are history.
"""

import copy
import dataclasses
import gc
import math
import weakref
from datetime import datetime, timedelta, timezone
from unittest import mock

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import brevant.zezuvo_templates as zt

Executor = zt.ZeZuvoRuntimeTemplateExecutor
T0 = datetime(2024, 5, 1, 9, 30)
FIELDS = [f.name for f in dataclasses.fields(zt.PerformanceSummary)]


class Stamp(datetime):
    """A date-time subclass: events holding one are read through the host's protocols."""


def full_pass(executor, name):
    fresh = Executor.from_string(executor.zezuvo_runtime, executor._template_content)
    fresh._performance_events = {key: list(events) for key, events in executor._performance_events.items()}
    return fresh.score_summary(name)


def fields_of(summary):
    return [getattr(summary, f) for f in FIELDS]


def assert_same(got, expected):
    for a, b in zip(fields_of(got), fields_of(expected), strict=True):
        assert a == b or (isinstance(a, float) and math.isnan(a) and math.isnan(b)), (got, expected)
    # The very timestamps of the earliest and the latest event, as the stable sort finds them.
    assert got.first_event is expected.first_event and got.last_event is expected.last_event


PROFITS = st.one_of(st.sampled_from([0.1, -0.3, 1e16, -1e16, 1e308, math.inf, -math.inf, math.nan, 0.0]),
                    st.floats(-1e6, 1e6))
STEPS = st.sampled_from([-10**7, -1, 0, 0, 1, 10**6, 3 * 10**9])  # microseconds after the latest so far

# One step of a history; each is applied to one of two names ("a" naive, "z" aware).
ops = st.one_of(
    st.tuples(st.just("record"), st.integers(0, 1), STEPS, PROFITS, st.booleans()),
    st.tuples(st.just("record"), st.integers(0, 1), STEPS, PROFITS, st.booleans()),
    st.tuples(st.just("record subclass"), st.integers(0, 1), STEPS, PROFITS, st.booleans()),
    st.tuples(st.just("record by clock"), st.integers(0, 1), STEPS, PROFITS, st.booleans()),
    st.tuples(st.just("append by hand"), st.integers(0, 1), STEPS, PROFITS, st.booleans()),
    st.tuples(st.just("append foreign"), st.integers(0, 1), STEPS, st.integers(-5, 5), st.booleans()),
    st.tuples(st.just("remove"), st.integers(0, 1), st.integers(0, 50)),
    st.tuples(st.just("replace last"), st.integers(0, 1), st.just(-1)),
    st.tuples(st.just("replace list"), st.integers(0, 1)),
    st.tuples(st.just("replace map"), st.booleans()),
    st.tuples(st.just("summary only"), st.integers(0, 1)),
)

NAMES = ["a", "z"]


class History:
    def __init__(self, executor):
        self.executor = executor
        self.latest = {"a": T0, "z": T0.replace(tzinfo=timezone.utc)}

    def stamp(self, name, step):
        self.latest[name] = ts = self.latest[name] + timedelta(microseconds=step)
        return ts

    def apply(self, op):
        kind, *args = op
        ex = self.executor
        events = ex._performance_events
        if kind.startswith("record") or kind.startswith("append"):
            which, step, profit, win = args
            name = NAMES[which]
            ts = self.stamp(name, step)
            if kind == "record":
                ex.state_update(name, {"profit": profit, "win": win, "ts": ts, "n": 1})
            elif kind == "record subclass":
                ex.state_update(name, {"profit": profit, "win": win, "ts": Stamp.fromisoformat(ts.isoformat())})
            elif kind == "record by clock":
                clock = mock.patch("brevant.zezuvo_templates.datetime")
                with clock as patched:
                    patched.now.return_value = ts
                    ex.state_update(name, {"profit": profit, "win": win})
            elif kind == "append by hand":
                events.setdefault(name, []).append(zt.PerformanceEvent(ts, profit, win))
            else:  # an int profit and an int win: the general path reads them
                events.setdefault(name, []).append(zt.PerformanceEvent(ts, profit, int(win)))
            return name
        if kind in ("remove", "replace last"):
            which, index = args
            name = NAMES[which]
            lst = events.get(name)
            if lst:
                if kind == "remove":
                    del lst[index % len(lst)]
                else:
                    old = lst[index % len(lst)]
                    lst[index % len(lst)] = zt.PerformanceEvent(old.timestamp, old.profit + 1.0, not old.win)
            return name
        if kind == "replace list":
            name = NAMES[args[0]]
            if name in events:
                events[name] = list(events[name])
            return name
        if kind == "replace map":
            ex._performance_events = {k: (list(v) if args[0] else v) for k, v in events.items()}
            return "a"
        return NAMES[args[0]]


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(history=st.lists(st.lists(ops, min_size=1, max_size=3), min_size=1, max_size=40))
def test_summaries_match_a_full_pass_after_every_step(runtime, history):
    ex = Executor.from_string(runtime, 'x = "{{ a }}"\n')
    h = History(ex)
    for batch in history:
        touched = {h.apply(op) for op in batch}
        for name in sorted(touched) + NAMES:
            assert_same(ex.score_summary(name), full_pass(ex, name))


@pytest.mark.parametrize("order", ["in order", "equal times", "late event", "rebuilt after a late event"])
def test_long_history_extended_event_by_event(executor, order):
    ts = [T0 + timedelta(seconds=i // (3 if order == "equal times" else 1)) for i in range(300)]
    if order != "in order" and order != "equal times":
        ts[150] = T0 - timedelta(days=1)
    for i, t in enumerate(ts):
        executor.state_update("n", {"profit": 0.1 * (i % 7) - 0.25, "win": i % 3 != 0, "ts": t})
        if i % 50 == 0 or (order == "rebuilt after a late event" and i == 151):
            assert_same(executor.score_summary("n"), full_pass(executor, "n"))
    assert_same(executor.score_summary("n"), full_pass(executor, "n"))


def test_same_length_and_last_event_in_a_new_list(executor):
    """A new list is a new history, even with the same length and the same last event."""
    for i in range(3):
        executor.state_update("n", {"profit": float(i), "win": True, "ts": T0 + timedelta(seconds=i)})
    before = executor.score_summary("n")
    events = executor._performance_events["n"]
    executor._performance_events["n"] = [zt.PerformanceEvent(T0, 100.0, False), events[1], events[2]]
    after = executor.score_summary("n")
    assert (before.total_profit, after.total_profit) == (3.0, 103.0)
    assert after.win_count == 2


def test_one_list_under_two_names(executor):
    executor.state_update("a", {"profit": 1.0, "win": True, "ts": T0})
    executor._performance_events["b"] = executor._performance_events["a"]
    assert executor.score_summary("b").total_events == 1
    executor.state_update("a", {"profit": 2.0, "win": False, "ts": T0})
    executor.state_update("b", {"profit": 4.0, "win": True, "ts": T0})
    for name in "ab":
        summary = executor.score_summary(name)
        assert (summary.total_events, summary.total_profit, summary.current_streak) == (3, 7.0, 1)


# ---- where the state lives ---------------------------------------------------


def test_executor_fields_equality_and_copies_are_unchanged(executor):
    executor.state_update("n", {"profit": 1.0, "win": True, "ts": T0})
    twin = copy.copy(executor)
    assert executor.score_summary("n") == twin.score_summary("n")
    assert twin == executor and repr(twin) == repr(executor)
    assert Executor.__slots__ == tuple(f.name for f in dataclasses.fields(Executor))
    # The copy shares the lists: what either records, both summarise.
    twin.state_update("n", {"profit": 2.0, "win": False, "ts": T0 + timedelta(1)})
    executor.state_update("n", {"profit": 4.0, "win": False, "ts": T0 + timedelta(2)})
    assert executor.score_summary("n") == twin.score_summary("n")
    assert executor.score_summary("n").total_profit == 7.0


class SubExecutor(Executor):
    __slots__ = ("extra",)


@pytest.mark.parametrize("cls", [Executor, SubExecutor])
def test_state_is_freed_with_its_executor(runtime, cls):
    class Note:
        pass

    note = Note()  # lives as long as anything keeps the events or the summary's running state
    executor = cls.from_string(runtime, 'x = "{{ a }}"\n')
    executor.state_update("n", {"profit": 1.0, "win": True, "ts": T0, "note": note})
    executor.score_summary("n")
    gone = weakref.ref(note)
    del executor, note
    gc.collect()
    assert gone() is None


@pytest.mark.parametrize("cls", [Executor, SubExecutor])
def test_executor_referred_to_by_its_events_is_collected(runtime, cls):
    class Holder:
        pass

    holder = Holder()
    holder.executor = executor = cls.from_string(runtime, 'x = "{{ a }}"\n')
    executor.state_update("n", {"profit": 1.0, "win": True, "ts": T0, "holder": holder})
    executor.score_summary("n")
    gone = weakref.ref(holder)
    del executor, holder
    gc.collect()
    assert gone() is None


def test_an_executor_brought_back_by_a_finalizer_frees_its_events(runtime):
    class Keeper:
        def __del__(self):  # brings the executor back, and lets go of it, so that it dies by its count
            kept.append(self.executor)
            self.executor = None

    class Probe:
        pass

    kept = []
    keeper = Keeper()
    keeper.executor = executor = Executor.from_string(runtime, 'x = "{{ a }}"\n')
    executor.state_update("n", {"profit": 1.0, "win": True, "ts": T0, "keeper": keeper})
    del executor, keeper
    gc.collect()  # finalizes the executor, then the keeper brings it back
    (executor,) = kept
    kept.clear()
    probe = Probe()
    executor.state_update("m", {"profit": 1.0, "win": True, "ts": T0, "probe": probe})
    assert executor.score_summary("m").total_events == 1
    gone = weakref.ref(probe)
    del executor, probe
    gc.collect()
    assert gone() is None


# ---- lists the executor let go of --------------------------------------------------


def let_go_by_pop(ex):
    ex._performance_events.pop("n")


def let_go_by_replacing_the_list(ex):
    ex._performance_events["n"] = []


def let_go_by_replacing_the_map(ex):
    ex._performance_events = {}


class SameLayout(Executor):
    __slots__ = ()


def let_go_with_the_class_swapped(ex):
    ex.__class__ = SameLayout  # its instances die without the class's finalizer


@pytest.mark.parametrize("let_go", [let_go_by_pop, let_go_by_replacing_the_list, let_go_by_replacing_the_map,
                                    let_go_with_the_class_swapped])
def test_a_list_the_executor_let_go_of_is_freed(runtime, let_go):
    class Probe:
        pass

    executor = Executor.from_string(runtime, 'x = "{{ a }}"\n')
    probe = Probe()
    executor.state_update("n", {"profit": 1.0, "win": True, "ts": T0, "probe": probe})
    executor.state_update("n", {"profit": 2.0, "win": False, "ts": T0 + timedelta(1)})
    assert executor.score_summary("n").total_events == 2
    gone = weakref.ref(probe)
    del probe
    let_go(executor)
    if let_go is let_go_with_the_class_swapped:
        del executor
    gc.collect()
    assert gone() is None
    if let_go is not let_go_with_the_class_swapped:  # the executor goes on from a clean slate
        executor.state_update("n", {"profit": 4.0, "win": True, "ts": T0})
        assert_same(executor.score_summary("n"), full_pass(executor, "n"))


def test_a_list_given_back_before_a_collection_keeps_its_state(executor):
    for i in range(3):
        executor.state_update("n", {"profit": float(i), "win": True, "ts": T0 + timedelta(seconds=i)})
    events = executor._performance_events.pop("n")
    executor._performance_events["n"] = events
    gc.collect()
    executor.state_update("n", {"profit": 8.0, "win": False, "ts": T0 + timedelta(seconds=9)})
    assert_same(executor.score_summary("n"), full_pass(executor, "n"))
