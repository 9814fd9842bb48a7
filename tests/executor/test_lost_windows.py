"""Windows where an acknowledged change could be lost: a finalizer or another thread recording a name's first
event while its list is made, and a deactivation that failed half-way against a runtime that refuses ids it no
longer has."""

import gc
import logging
import sys
import threading

import pytest

import brevant.zezuvo_templates as zt
from brevant.zezuvo import ZeZuvoRuntime

RULES = 'a = "if /ES { A.stopped is True }: say a"\nb = "if /ES { A.stopped is False }: say b"\n'


class RecordsWhenCollected:
    """Garbage in a cycle whose finalizer records an event for `name`, so that it runs when the collector does."""

    def __init__(self, executor, name, switch=False):
        self.executor, self.name, self.switch, self.cycle = executor, name, switch, self

    def __del__(self):
        if self.switch:  # lets other threads in, as a finalizer that waits for anything does
            threading.Event().wait(0.0001)
        self.executor.state_update(self.name, {"profit": 100.0, "win": True})


@pytest.fixture
def collect_often():
    threshold = gc.get_threshold()
    yield gc.set_threshold
    gc.set_threshold(*threshold)


@pytest.mark.parametrize("allocations", range(1, 8))
@pytest.mark.parametrize("ts", [None, "naive"], ids=["clock", "given"])
def test_a_first_event_recorded_by_a_finalizer_meanwhile_is_kept(collect_often, allocations, ts):
    """The collector runs after `allocations` allocations: at each step of recording a name's first event."""
    from datetime import datetime

    executor = zt.ZeZuvoRuntimeTemplateExecutor.from_string(ZeZuvoRuntime(), RULES)
    data = {"profit": 1.0, "win": True}
    if ts:
        data["ts"] = datetime(2025, 3, 14, 9, 30)
    gc.collect()
    RecordsWhenCollected(executor, "x")
    collect_often(allocations)
    executor.state_update("x", data)
    collect_often(700)
    gc.collect()
    assert sorted(e["profit"] for e in executor.score_get("x")) == [1.0, 100.0]
    assert executor.score_summary("x").total_profit == 101.0


def test_first_events_from_threads_and_switching_finalizers(collect_often):
    executor = zt.ZeZuvoRuntimeTemplateExecutor.from_string(ZeZuvoRuntime(), RULES)
    names = [f"n{i}" for i in range(200)]
    switch = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        def record(offset):
            for name in names:
                RecordsWhenCollected(executor, name, switch=True)
                executor.state_update(name, {"profit": float(offset), "win": True})

        collect_often(3)
        threads = [threading.Thread(target=record, args=(n,)) for n in range(3)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(switch)
        collect_often(700)
        gc.collect()
    # Every acknowledged call is there: three per name from the threads, and every finalizer's.
    assert sum(len(executor.score_get(name)) for name in names) == 2 * 3 * len(names)
    assert all(sorted(e["profit"] for e in executor.score_get(name))[:3] == [0.0, 1.0, 2.0] for name in names)


class ForgetfulRuntime:
    """The stand-in, but remove() raises KeyError for an id it does not hold, and fails once for one id."""

    def __init__(self):
        self.inner = ZeZuvoRuntime()
        self.fail_once = None
        self.failure = ConnectionError("runtime busy")

    def __getattr__(self, name):
        return getattr(self.inner, name)

    def remove(self, predicate_id):
        if predicate_id == self.fail_once:
            self.fail_once = None
            raise self.failure
        if predicate_id not in self.inner.predicates():
            raise KeyError(predicate_id)
        return self.inner.remove(predicate_id)


def test_a_deactivation_that_failed_half_way_can_be_finished():
    runtime = ForgetfulRuntime()
    executor = zt.ZeZuvoRuntimeTemplateExecutor.from_string(runtime, RULES)
    executor.activate("x", RULES)
    ids = executor.get_active_info("x").all_ids
    first, second = sorted(ids, key=lambda p: str(p))
    runtime.fail_once = second
    with pytest.raises(ConnectionError):
        executor.deactivate("x")
    assert executor.get_active_info("x").all_ids == ids  # the record keeps every id
    assert executor.deactivate("x") is True  # the id already removed is not asked for again
    assert executor.list_active() == [] and len(runtime.inner) == 0
    executor.activate("x", RULES)  # the name is free again, and its new ids are its own
    assert executor.deactivate("x") is True and len(runtime.inner) == 0


@pytest.mark.parametrize("nested_fails", [False, True], ids=["nested-finishes", "nested-fails"])
def test_a_deactivation_let_in_by_the_runtime_needs_no_id_twice(nested_fails):
    """The runtime's remove() calls back (as a listener or another thread may) and deactivates the same instance
    before it removes the id it was asked for: that id is then gone when it gets to it."""
    runtime = ForgetfulRuntime()
    executor = zt.ZeZuvoRuntimeTemplateExecutor.from_string(runtime, RULES)
    executor.activate("x", RULES)
    first, second = executor.get_active_info("x").all_ids  # in the order a deactivation asks for them
    asked = []
    plain_remove = ForgetfulRuntime.remove

    def remove(predicate_id):
        asked.append(predicate_id)
        if len(asked) == 1:  # the outer call's first removal
            if nested_fails:
                runtime.fail_once = second
                with pytest.raises(ConnectionError):
                    executor.deactivate("x")
            else:
                assert executor.deactivate("x") is True
        return plain_remove(runtime, predicate_id)

    runtime.remove = remove
    assert executor.deactivate("x") is True  # its KeyError for the first id is no failure: the nested call removed it
    assert asked == ([first, first, second, second] if nested_fails else [first, first, second])
    assert executor.list_active() == [] and len(runtime.inner) == 0
    executor.activate("x", RULES)  # nothing of the finished deactivation is held against the new instance
    assert executor.deactivate("x") is True and len(runtime.inner) == 0


@pytest.mark.parametrize("failure", [ConnectionError("runtime busy"), KeyboardInterrupt()], ids=type)
def test_a_deactivation_let_in_by_the_failure_warning_finishes_it(failure):
    """The warning for a failed removal runs logging handlers, which may deactivate the instance themselves."""
    runtime = ForgetfulRuntime()
    executor = zt.ZeZuvoRuntimeTemplateExecutor.from_string(runtime, RULES)
    executor.activate("x", RULES)
    record = executor.get_active_info("x")
    held = sys.getrefcount(record)  # this name's, and the executor's
    runtime.fail_once, runtime.failure = list(record.all_ids)[1], failure
    nested = []

    class DeactivatesAgain(logging.Handler):
        def emit(self, entry):
            if not nested:
                nested.append(executor.deactivate("x"))

    logger = logging.getLogger("brevant.zezuvo_templates")
    handler = DeactivatesAgain(logging.WARNING)
    logger.addHandler(handler)
    try:
        if isinstance(failure, Exception):  # the id it failed on was removed meanwhile: no failure
            assert executor.deactivate("x") is True
        else:  # an interrupt is never swallowed
            with pytest.raises(KeyboardInterrupt):
                executor.deactivate("x")
    finally:
        logger.removeHandler(handler)
    assert nested == [True] and executor.list_active() == [] and len(runtime.inner) == 0
    assert sys.getrefcount(record) == held - 1  # nothing keeps the finished instance's record
