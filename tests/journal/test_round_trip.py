"""A manager's road journaled and restored: templates, every event and (on request) the active instances."""

import math
import os
import re
import sqlite3
from datetime import datetime, timedelta, timezone

import pytest

import brevant.zezuvo_templates as zt
from brevant.zezuvo import ZeZuvoRuntime
from brevant.zezuvo_journal import EventJournal, JournalError, _sqlite

from .conftest import ARGS, DSL, RULES, T0, Desk, history, reports, restored, rows

BREAKOUT = dict(symbol="/ES", high_level=5100, low_level=4900, qty=2)


@pytest.fixture
def path(either_store):
    return either_store


@pytest.fixture
def road(attached, journal, path, tmp_path):
    """Registrations from text, a file and the catalogue; activations with arguments and rule text, one not
    enabled; naive, aware (in a file: a desk on PostgreSQL keeps one kind) and clock-stamped events with metadata; a deactivation, a removal and a
    registration again under the removed name; the template file deleted at the end."""
    m = attached
    zone = None if isinstance(path, str) else Desk()
    template_file = tmp_path / "breakout.dsl"
    template_file.write_text(zt.BUILTIN_TEMPLATES["breakout_monitor.dsl"])
    m.from_file(template_file)
    m.from_builtin("mean_reversion.dsl")
    m.activate("rules", "a", ARGS)
    m.activate_from_populated_dsl("rules", "pre", DSL)
    m.activate_from_populated_dsl("breakout", "quiet", DSL.replace("lone", "quiet"), enable=False)
    m.activate("breakout", "es", BREAKOUT)
    m.activate("mean_reversion", "es", dict(symbol="/ES", timeframe=300, rsi_low=30, rsi_high=70, qty=1))
    # Out of time order, so that summaries depend on the timestamps, ties on the recording order.
    for minutes, profit, win in [(3, 150.0, True), (1, -25.0, False), (3, 0.1, True), (2, "12.5", True)]:
        m.state_update("rules", "a", {"profit": profit, "win": win, "ts": T0 + timedelta(minutes=minutes),
                                      "venue": "CME", "fills": [1, 2], "extra": {"k": None}})
    for profit, win in [(1, True), (True, True), (-3.5, False)]:
        m.state_update("rules", "pre", {"profit": profit, "win": win})  # the clock's time
    for hours, profit in [(1, 10.0), (0, -4.0)]:
        m.state_update("breakout", "es", {"profit": profit, "win": profit > 0,
                                          "ts": T0.replace(tzinfo=zone) + timedelta(hours=hours)})
    m.state_update("mean_reversion", "es", {"profit": 99.0, "win": True})
    m.state_update("rules", "never_active", {"profit": float("inf"), "win": True, "ts": T0})
    assert m.deactivate("rules", "pre") is True
    m.state_update("rules", "pre", {"profit": 2.0, "win": True})  # events outlive deactivation
    assert m.remove_template("mean_reversion") is True  # its events go with its executor
    m.from_string(RULES, "mean_reversion")
    m.activate("mean_reversion", "again", ARGS)
    m.state_update("mean_reversion", "again", {"profit": -1.0, "win": False})
    template_file.unlink()
    journal.close()
    return m


def test_restore_rebuilds_every_summary_event_list_and_report(road, path):
    again = restored(path, ZeZuvoRuntime(), activate=True)
    assert again.get_template_names() == road.get_template_names() == ["rules", "breakout", "mean_reversion"]
    assert [again[t].template_source_id for t in again.get_template_names()] == \
        [road[t].template_source_id for t in road.get_template_names()]
    assert again["breakout"].template_source_id.startswith("file:")  # though the file is gone
    assert history(again) == history(road)
    assert reports(again) == reports(road)
    assert again.list_all_active() == ["rules.a", "breakout.quiet", "breakout.es", "mean_reversion.again"]


def test_restored_events_are_the_recorded_ones(road, path):
    again = restored(path, ZeZuvoRuntime())
    for template in road.get_template_names():
        for name, events in road[template]._performance_events.items():
            # Clock stamps are the recorded ones; profits the converted floats; metadata in its order.
            assert again[template]._performance_events[name] == events
    aware = again["breakout"].score_get("breakout.es")[0]["ts"]
    if isinstance(path, str):
        assert aware == T0 and aware.tzinfo is None
        return
    # The offset is kept as a fixed-offset zone; the zone object and its name are not.
    assert aware == T0.replace(tzinfo=Desk())
    assert aware.utcoffset() == timedelta(hours=5, minutes=30, seconds=15) and aware.tzname() != "DESK"


@pytest.mark.parametrize("activate", [False, True])
def test_activation_only_on_request(road, path, activate):
    runtime = ZeZuvoRuntime()
    again = restored(path, runtime, activate)
    if not activate:
        assert again.list_all_active() == [] and len(runtime) == 0
        return
    assert len(runtime) == 3 + 1 + 3 + 3
    assert again["rules"].get_active_info("rules.a").template_parameters == ARGS
    assert again["breakout"].get_active_info("breakout.es").template_parameters == BREAKOUT
    quiet = again["breakout"].get_active_info("breakout.quiet")
    assert quiet.template_parameters is None and quiet.dsl_text == DSL.replace("lone", "quiet")
    assert not any(runtime.is_active(p) for p in quiet.all_ids)  # enable=False kept
    assert all(runtime.is_active(p) for p in again["rules"].get_active_info("rules.a").start_ids)


def test_remove_template_is_written_once_with_its_deactivations(attached, journal, path):
    attached.activate("rules", "a", ARGS)
    attached.activate("rules", "b", ARGS)
    assert attached.remove_template("rules") is True
    journal.close()
    kinds = [(kind, template, name) for kind, template, name, *_ in rows(path, "changes")]
    assert kinds == [("register", "rules", None), ("activate", "rules", "rules.a"), ("activate", "rules", "rules.b"),
                     ("deactivate", "rules", "rules.a"), ("deactivate", "rules", "rules.b"),
                     ("remove", "rules", None)]


def test_stops_and_removals_carry_their_wall_clock_time(either_store, runtime, monkeypatch):
    class Clock(datetime):
        @classmethod
        def now(cls, tz=None):
            return datetime(2025, 3, 14, 15, 59, 58, 250000)

    manager = zt.ZeZuvoMultiTemplateManager(runtime)
    with EventJournal(either_store) as journal:
        journal.attach(manager)
        manager.from_string(RULES, "rules")
        manager.activate("rules", "a", ARGS)
        monkeypatch.setattr(zt, "datetime", Clock)
        manager.deactivate("rules", "a")
        manager.remove_template("rules")
    stamps = [(kind, at) for kind, _, _, *rest, at in rows(either_store, "changes") if kind in ("deactivate", "remove")]
    assert stamps == [("deactivate", "2025-03-14T15:59:58.250000"), ("remove", "2025-03-14T15:59:58.250000")]


def test_metadata_comes_back_equal_and_of_its_types(attached, journal, path):
    from decimal import Decimal

    metadata = {"pair": (1, 2), "when": T0, "ok": [1, 2.5, "x", None, {"deep": [True]}], 7: "seven",
                "7": "text seven", "zero": -0.0, "price": Decimal("5100.25"), "big": 10**5000, "ids": {3, 4},
                "raw": b"\x00\xff", "\x00tag": "not a tag"}
    attached.state_update("rules", "a", {"profit": "nan", "win": False, "ts": T0, **metadata})
    attached.state_update("rules", "a", {"profit": -0.0, "win": False, "ts": T0, 1: "profit"})
    journal.close()
    first, second = restored(path, ZeZuvoRuntime())["rules"].score_get("rules.a")
    assert math.isnan(first.pop("profit"))
    assert first == {"ts": T0, "win": False, **metadata}
    assert all(type(first[k]) is type(v) for k, v in metadata.items())
    assert math.copysign(1, second["profit"]) == -1 and second[1] == "profit"


class Unkept:
    def __repr__(self):
        raise RuntimeError("no text")


def deep(levels):
    value = []
    for _ in range(levels):
        value = [value]
    return value


@pytest.mark.parametrize("value", [Unkept(), deep(500), object()], ids=["repr raises", "deep", "object"])
def test_metadata_that_cannot_be_kept_is_refused_and_nothing_recorded(attached, journal, path, value):
    attached.state_update("rules", "a", {"profit": 1.0, "win": True, "ts": T0})
    with pytest.raises(JournalError, match="cannot journal the event of 'rules.a'"):
        attached.state_update("rules", "a", {"profit": 2.0, "win": True, "ts": T0, "x": value})
    with pytest.raises(JournalError):
        attached.state_update("rules", "new", {"profit": 2.0, "win": True, "ts": T0, "x": value})
    assert [e["profit"] for e in attached.get_performance_events("rules", "a")] == [1.0]
    assert attached.get_performance_summary("rules", "a").total_profit == 1.0
    assert "rules.new" not in attached["rules"]._performance_events
    journal.close()
    assert history(restored(path, ZeZuvoRuntime())) == history(attached)


def test_text_with_a_lone_surrogate(attached, journal, path, tmp_path):
    """Kept where it is a value (parameters, metadata), refused where it is a name or a text the tables index;
    the journal goes on and restores either way."""
    attached.activate("rules", "a", {**ARGS, "unused": "\ud800"})
    attached.state_update("rules", "a", {"profit": 1.0, "win": True, "ts": T0, "note": "\udcff", "\ud800": 1})
    not_utf8 = tmp_path / os.fsdecode(b"r\xff.dsl")
    not_utf8.write_text(DSL)
    refused = {
        "registration": lambda: attached.from_file(str(not_utf8)),
        "activation": lambda: attached.activate("rules", "b\ud800", ARGS),
        "event": lambda: attached.state_update("rules", "c\ud800", {"profit": 2.0, "win": True, "ts": T0}),
    }
    for what, call in refused.items():
        with pytest.raises(JournalError, match=f"cannot journal the {what} of .* not valid Unicode text"):
            call()
    assert attached.get_template_names() == ["rules"] and attached.list_all_active() == ["rules.a"]
    attached.state_update("rules", "a", {"profit": 3.0, "win": True, "ts": T0})
    journal.close()
    again = restored(path, ZeZuvoRuntime(), activate=True)
    assert again["rules"]._active_templates["rules.a"].template_parameters == {**ARGS, "unused": "\ud800"}
    assert history(again) == history(attached)


def test_restored_manager_continues_its_journal(attached, journal, path, runtime):
    attached.activate("rules", "a", ARGS)
    attached.activate("rules", "b", ARGS)
    attached.state_update("rules", "a", {"profit": 1.0, "win": True, "ts": T0})
    journal.close()

    # A restart that brings back the live rules, then goes on.
    with EventJournal(path) as journal:
        second = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
        journal.restore(second, activate=True)
        journal.attach(second)
        second.state_update("rules", "a", {"profit": 2.0, "win": True, "ts": T0 + timedelta(seconds=1)})
        second.deactivate("rules", "b")
    assert len(rows(path, "events")) == 2  # nothing written twice
    assert history(restored(path, ZeZuvoRuntime())) == history(second)

    # A restart without the live rules: attaching writes that they are gone.
    with EventJournal(path) as journal:
        third = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
        journal.restore(third)
        journal.attach(third)
    assert restored(path, ZeZuvoRuntime(), activate=True).list_all_active() == []


def test_attaching_a_manager_with_state_writes_it_first(manager, path):
    manager.from_string(RULES, "rules")
    manager.activate("rules", "a", ARGS)
    manager.state_update("rules", "a", {"profit": 5.0, "win": True})
    manager["rules"].state_update("direct", {"profit": 1.0, "win": True})  # on the executor: known at attach
    with EventJournal(path) as journal:
        journal.attach(manager)
        manager.state_update("rules", "a", {"profit": -1.0, "win": False})
        manager["rules"].state_update("direct", {"profit": 2.0, "win": True})  # on the executor: journaled too
        journal.detach()
    again = restored(path, ZeZuvoRuntime(), activate=True)
    assert again.list_all_active() == ["rules.a"]
    assert history(again) == history(manager)


def test_after_close_journaled_calls_fail_until_detach(attached, journal, path):
    with journal:
        attached.state_update("rules", "a", {"profit": 10.0, "win": True})
    for call in (lambda: attached.state_update("rules", "a", {"profit": 1000.0, "win": True}),
                 lambda: attached.activate("rules", "a", ARGS),
                 lambda: attached.from_string(DSL, "other")):
        with pytest.raises(JournalError, match=re.escape(f"the journal {journal.path!r} is closed")):
            call()
    assert attached.get_template_names() == ["rules"] and attached.list_all_active() == []
    assert history(restored(path, ZeZuvoRuntime())) == history(attached)
    journal.detach()
    attached.state_update("rules", "a", {"profit": 1000.0, "win": True})  # on its own now
    assert type(attached) is zt.ZeZuvoMultiTemplateManager and attached._get_observer() is None


def test_durable_journal_round_trips(manager, path):
    with EventJournal(path, durable=True) as journal:
        journal.attach(manager)
        manager.from_string(RULES, "rules")
        manager.state_update("rules", "a", {"profit": 1.0, "win": True})
    assert history(restored(path, ZeZuvoRuntime())) == history(manager)


def test_a_template_with_its_own_environment_is_given_it_again(attached, journal, path):
    import jinja2

    environment = jinja2.Environment()
    environment.filters["tick"] = lambda price: round(price * 4) / 4
    text = 'limit_{{ p }} = "if /ES price > {{ price | tick }}: say hi"\n'
    attached.from_string(text, "ticked", environment=environment)
    attached.activate("ticked", "a", {"p": "a", "price": 101.13})
    attached.state_update("ticked", "a", {"profit": 1.0, "win": True, "ts": T0})
    journal.close()

    runtime = ZeZuvoRuntime()
    again = zt.ZeZuvoMultiTemplateManager(runtime)
    with EventJournal(path) as reopened:
        with pytest.raises(JournalError, match="'ticked' was registered with its own Jinja2 environment"):
            reopened.restore(again, activate=True)  # the journal cannot hold the environment
        assert again.get_template_names() == [] and len(runtime) == 0
        reopened.restore(again, activate=True, environments={"ticked": environment})
    assert again["ticked"].jinja_env is environment
    assert "101.25" in again["ticked"].get_active_info("ticked.a").dsl_text
    assert history(again)["ticked"] == history(attached)["ticked"]


STAMPS = [T0, T0.replace(microsecond=7), T0.replace(tzinfo=timezone.utc), datetime(1, 1, 1),
          T0.replace(tzinfo=timezone(timedelta(hours=-3, minutes=-30))), T0.replace(tzinfo=Desk()),
          datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=timezone(timedelta(hours=14)))]


def test_restore_reads_natively_what_sqlite3_reads(manager, tmp_path, monkeypatch):
    """Restore steps a file's rows and makes its records natively; the records are those that rows read
    through sqlite3 make: stamps with their offsets (one with seconds too), -0.0, NaN, metadata or none."""
    path = tmp_path / "desk.db"
    with EventJournal(path) as journal:
        journal.attach(manager)
        manager.from_string(RULES, "rules")
        for i, stamp in enumerate(STAMPS):
            for profit in (-0.0, math.nan, math.inf, 5e-324, 12.5):
                metadata = {"i": i, "fee": 0.5} if i % 2 else {}
                manager.state_update("rules", f"i{i}", {"profit": profit, "win": i % 2 == 0, "ts": stamp, **metadata})
        journal.detach()
    natively = restored(path, ZeZuvoRuntime())
    monkeypatch.setattr(_sqlite, "read_events", lambda *args: None)  # as where no SQLite library is found
    through_sqlite3 = restored(path, ZeZuvoRuntime())
    assert list(natively["rules"]._performance_events) == [f"rules.i{i}" for i in range(len(STAMPS))]
    for name, events in natively["rules"]._performance_events.items():
        expected = through_sqlite3["rules"]._performance_events[name]
        assert [repr(event) for event in events] == [repr(event) for event in expected]  # -0.0 and NaN by text
        assert [event.timestamp.tzinfo for event in events] == [event.timestamp.tzinfo for event in expected]


def test_a_damaged_stored_profit_fails_the_restore(manager, tmp_path):
    path = tmp_path / "damaged.db"
    with EventJournal(path) as journal:
        journal.attach(manager)
        manager.from_string(RULES, "rules")
        for profit in (1.0, 2.0):
            manager.state_update("rules", "a", {"profit": profit, "win": True})
        journal.detach()
    db = sqlite3.connect(path)
    db.execute("UPDATE events SET profit = x'0102' WHERE seq = (SELECT max(seq) FROM events)")
    db.commit()
    db.close()
    with pytest.raises(JournalError, match="a stored profit of 2 bytes"):
        restored(path, ZeZuvoRuntime())
