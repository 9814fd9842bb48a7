"""The journal hears every change where it takes effect: subclasses, patched methods, direct executor calls,
copies, threads and names that look alike all restore exactly to what the manager had."""

import copy
import logging
import pickle
import threading
from datetime import timedelta
from decimal import Decimal
from unittest import mock

import jinja2
import pytest

import brevant.zezuvo_templates as zt
from brevant.zezuvo import ZeZuvoRuntime
from brevant.zezuvo_journal import EventJournal, JournalError

from .conftest import ARGS, DSL, RULES, T0, history, restored


@pytest.fixture
def path(either_store):
    return either_store


def predicates(runtime):
    """The runtime's predicates as (name, definition, active), which restore must give back as they ran."""
    return sorted(tuple(runtime.describe(p).values()) for p in runtime.predicates())


class Filtering(zt.ZeZuvoMultiTemplateManager):
    """Drops events below a threshold and records the others with a tag."""

    __slots__ = ()

    def state_update(self, template_name, instance_name, event_data):
        if event_data["profit"] < 1.0:
            return None
        return super().state_update(template_name, instance_name, {**event_data, "tag": "kept"})


def test_a_subclass_is_journaled_as_it_took_effect(path):
    manager = Filtering(ZeZuvoRuntime())
    with EventJournal(path) as journal:
        journal.attach(manager)
        manager.from_string(RULES, "rules")
        for profit in (5.0, 0.5, 10.0):
            manager.state_update("rules", "a", {"profit": profit, "win": True, "ts": T0})
        journal.detach()
    assert [e["profit"] for e in manager.get_performance_events("rules", "a")] == [5.0, 10.0]
    assert history(restored(path, ZeZuvoRuntime())) == history(manager)


def test_patched_executor_methods_and_direct_calls(attached, journal, path):
    executor = attached["rules"]
    original = zt.ZeZuvoRuntimeTemplateExecutor.state_update

    def doubled(self, name, data):
        return original(self, name, {**data, "profit": data["profit"] * 2})

    with mock.patch.object(zt.ZeZuvoRuntimeTemplateExecutor, "state_update", doubled):
        attached.state_update("rules", "a", {"profit": 5.0, "win": True, "ts": T0})
    executor.state_update("rules.a", {"profit": 1.0, "win": False, "ts": T0})  # directly on the executor
    executor.activate("direct", DSL)
    journal.close()
    again = restored(path, ZeZuvoRuntime(), activate=True)
    assert [e["profit"] for e in again.get_performance_events("rules", "a")] == [10.0, 1.0]
    assert again["rules"].list_active() == ["direct"]


def test_direct_executor_calls_racing_journaled_calls(attached, journal, path):
    executor = attached["rules"]
    barrier = threading.Barrier(2)

    def through_manager():
        barrier.wait()
        for i in range(2000):
            attached.state_update("rules", "a", {"profit": float(i), "win": True, "ts": T0, "by": "manager"})

    def direct():
        barrier.wait()
        for i in range(2000):
            executor.state_update("rules.a", {"profit": -float(i), "win": False, "ts": T0, "by": "executor"})

    threads = [threading.Thread(target=through_manager), threading.Thread(target=direct)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    journal.close()
    # Same events, in the same order: the order of the list is the order of the journal.
    assert restored(path, ZeZuvoRuntime())["rules"]._performance_events == executor._performance_events


def test_copies_share_the_state_and_pickles_behave_as_without_a_journal(attached, journal, path):
    attached.activate("rules", "a", ARGS)
    attached.state_update("rules", "a", {"profit": 1.0, "win": True, "ts": T0})
    with pytest.raises(TypeError) as attached_error:  # the runtime cannot be pickled, journal or not
        pickle.dumps(attached)
    with pytest.raises(TypeError) as plain_error:
        pickle.dumps(zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime()))
    assert str(attached_error.value) == str(plain_error.value)
    assert pickle.loads(pickle.dumps(attached["rules"]._performance_events)) == attached["rules"]._performance_events
    # A shallow copy shares the registry and the executors: what it changes is the manager's state too.
    shallow = copy.copy(attached)
    shallow.state_update("rules", "a", {"profit": 2.0, "win": True, "ts": T0})
    shallow.from_string(DSL, "other")
    shallow.activate_from_populated_dsl("other", "x", DSL)
    assert attached.get_template_names() == ["rules", "other"]
    journal.close()
    again = restored(path, ZeZuvoRuntime(), activate=True)
    assert history(again) == history(attached) and again.list_all_active() == attached.list_all_active()


def test_names_that_look_alike_are_kept_apart(attached, journal, path):
    attached.from_string(DSL, "rules.x")
    attached.activate_from_populated_dsl("rules.x", "a", DSL.replace("lone", "one"))
    attached.activate("rules", "x.a", ARGS)  # both are "rules.x.a"
    attached.state_update("rules.x", "a", {"profit": 1.0, "win": True, "ts": T0})
    attached.state_update("rules", "x.a", {"profit": 2.0, "win": True, "ts": T0})
    journal.close()
    again = restored(path, ZeZuvoRuntime(), activate=True)
    assert again.list_all_active() == attached.list_all_active() == ["rules.x.a", "rules.x.a"]
    assert history(again) == history(attached)


def test_activate_restores_the_rules_that_ran(path):
    """Tuples, Decimals and a caller's environment: restore puts back the text that ran, not a re-rendering."""
    environment = jinja2.Environment()
    environment.filters["tick"] = lambda price: round(price * 4) / 4
    looping = ('{% for s in symbols %}rule_{{ loop.index }} = "if {{ s }} price > {{ level }}: buy {{ s }} '
               '{{ qty }} MKT"\n{% endfor %}')
    ticked = 'limit = "if /ES price > {{ price | tick }}: say hi"\n'
    runtime = ZeZuvoRuntime()
    manager = zt.ZeZuvoMultiTemplateManager(runtime)
    with EventJournal(path) as journal:
        journal.attach(manager)
        manager.from_string(looping, "loop")
        manager.from_string(ticked, "ticked", environment=environment)
        manager.activate("loop", "es", {"symbols": ("/ES", "/NQ"), "level": Decimal("5100.25"), "qty": 2})
        manager.activate("ticked", "a", {"price": 101.13}, enable=False)
        journal.detach()
    again_runtime = ZeZuvoRuntime()
    again = zt.ZeZuvoMultiTemplateManager(again_runtime)
    with EventJournal(path) as journal:
        journal.restore(again, activate=True, environments={"ticked": environment})
    assert predicates(again_runtime) == predicates(runtime)
    assert again["loop"].get_active_info("loop.es").template_parameters == \
        {"symbols": ("/ES", "/NQ"), "level": Decimal("5100.25"), "qty": 2}


def test_a_changed_template_file_keeps_the_journaled_text(path, tmp_path, caplog):
    caplog.set_level(logging.INFO, logger="brevant.zezuvo_templates")
    template_file = tmp_path / "strategy.dsl"
    template_file.write_text(RULES)
    manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
    with EventJournal(path) as journal:
        journal.attach(manager)
        manager.from_file(template_file)
        manager.activate("strategy", "a", ARGS)
        journal.detach()
    template_file.write_text(RULES.replace("say reset", "say halt"))
    again = restored(path, ZeZuvoRuntime(), activate=True)
    assert again["strategy"]._template_content == RULES
    assert again["strategy"].get_active_info("strategy.a").dsl_text == \
        manager["strategy"].get_active_info("strategy.a").dsl_text
    warning, = [r for r in caplog.records if r.levelname == "WARNING"]
    assert "'strategy'" in warning.getMessage() and str(template_file) in warning.getMessage()
    assert any("Restored instance 'strategy.a'" in r.getMessage() for r in caplog.records)


def test_one_observer_per_manager(attached, journal, tmp_path):
    with EventJournal(tmp_path / "second.db") as second:
        with pytest.raises(JournalError, match="already attached to another journal"):
            second.attach(attached)
    journal.attach(attached)  # again: nothing happens
    assert attached._get_observer() is journal


def test_events_out_of_order_and_clock_stamps_round_trip(attached, journal, path):
    for minutes in (3, 1, 2):
        attached.state_update("rules", "a", {"profit": float(minutes), "win": True,
                                             "ts": T0 + timedelta(minutes=minutes)})
    attached.state_update("rules", "a", {"profit": 1.0, "win": True})
    journal.close()
    again = restored(path, ZeZuvoRuntime())
    assert again["rules"]._performance_events == attached["rules"]._performance_events
