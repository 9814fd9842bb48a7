"""What the journal refuses: calls the manager refused write nothing; foreign, damaged and newer files, mixed
histories and templates that no longer render are clear errors, and a failed restore leaves the manager empty."""

import os
import sqlite3

import pytest

import brevant.zezuvo_templates as zt
from brevant.zezuvo import ZeZuvoRuntime
from brevant.zezuvo_journal import EventJournal, JournalError

from .conftest import ARGS, RULES, T0, restored, rows

REFUSED = {
    "no profit": lambda m: m.state_update("rules", "a", {"win": True}),
    "win not a boolean": lambda m: m.state_update("rules", "a", {"profit": 1.0, "win": 1}),
    "ts not a date-time": lambda m: m.state_update("rules", "a", {"profit": 1.0, "win": True, "ts": "09:30"}),
    "aware after naive": lambda m: m.state_update("rules", "old", {"profit": 1.0, "win": True,
                                                                   "ts": T0.astimezone()}),
    "event of an unknown template": lambda m: m.state_update("nope", "a", {"profit": 1.0, "win": True}),
    "wrong argument type": lambda m: m.state_update("rules", 5, {"profit": 1.0, "win": True}),
    "activate an unknown template": lambda m: m.activate("nope", "a", ARGS),
    "missing variables": lambda m: m.activate("rules", "b", {"prefix": "x"}),
    "already active": lambda m: m.activate("rules", "on", ARGS),
    "source conflict": lambda m: m.from_string(RULES + " ", "rules"),
    "unknown built-in": lambda m: m.from_builtin("nope.dsl"),
    "missing file": lambda m: m.from_file("/nonexistent/strategy.dsl"),
}
UNCHANGED = {
    "deactivate an inactive instance": lambda m: m.deactivate("rules", "never"),
    "deactivate an unknown template": lambda m: m.deactivate_template("nope"),
    "remove an unknown template": lambda m: m.remove_template("nope"),
    "register the same source again": lambda m: m.from_string(RULES, "rules"),
}


@pytest.mark.parametrize("call", [*REFUSED.values(), *UNCHANGED.values()], ids=[*REFUSED, *UNCHANGED])
def test_calls_that_change_nothing_write_nothing(attached, journal, path, call):
    attached.activate("rules", "on", ARGS)
    attached.state_update("rules", "old", {"profit": 1.0, "win": True, "ts": T0})
    journal.close()
    before = rows(path, "changes"), rows(path, "events"), rows(path, "instances")
    with EventJournal(path) as again:
        manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
        again.restore(manager, activate=True)
        again.attach(manager)
        if call in REFUSED.values():
            with pytest.raises((ValueError, TypeError, OSError)):
                call(manager)
        else:
            call(manager)
    assert (rows(path, "changes"), rows(path, "events"), rows(path, "instances")) == before


class RemoveFails(Exception):
    pass


def test_a_deactivation_is_written_before_it_takes_effect(attached, journal, path, runtime):
    """A rule the operator switched off never comes back live: the journal says off, also when the runtime
    failed half-way (the retry then finishes it)."""
    attached.activate("rules", "a", ARGS)
    attached.activate("rules", "b", ARGS)
    doomed = set(attached["rules"].get_active_info("rules.b").all_ids)

    class Runtime:  # the executor's runtime, failing on the second instance's predicates
        def remove(self, predicate_id):
            if predicate_id in doomed:
                raise RemoveFails
            return runtime.remove(predicate_id)

    attached["rules"].zezuvo_runtime = Runtime()
    with pytest.raises(RemoveFails):
        attached.deactivate_all()
    assert attached.list_all_active() == ["rules.b"]
    assert restored_copy(path).list_all_active() == []
    attached["rules"].zezuvo_runtime = runtime
    assert attached.deactivate_all() == 1 and len(runtime) == 0
    journal.close()
    assert [change[:3] for change in rows(path, "changes")][-3:] == [
        ("deactivate", "rules", "rules.a"), ("deactivate", "rules", "rules.b"), ("deactivate", "rules", "rules.b")]


def restored_copy(path):
    """What a restore of the journal's file as it is now gives (through a reader's consistent copy)."""
    import shutil
    import tempfile

    scratch = tempfile.mkdtemp()
    for suffix in ("", "-wal", "-log"):
        if os.path.exists(f"{path}{suffix}"):
            shutil.copy(f"{path}{suffix}", f"{scratch}/copy.db{suffix}")
    manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
    with EventJournal(f"{scratch}/copy.db") as journal:
        journal.restore(manager, activate=True)
    return manager


@pytest.fixture
def written(attached, journal, path):
    attached.activate("rules", "a", ARGS)
    attached.state_update("rules", "a", {"profit": 1.0, "win": True, "ts": T0})
    journal.close()
    return path


def restore_fails(path, match, activate=False):
    runtime = ZeZuvoRuntime()
    manager = zt.ZeZuvoMultiTemplateManager(runtime)
    with pytest.raises(JournalError, match=match):
        with EventJournal(path) as journal:
            journal.restore(manager, activate=activate)
    assert manager.get_template_names() == [] and len(runtime) == 0


def edit(path, *statements):
    db = sqlite3.connect(path)
    try:
        for statement in statements:
            db.execute(statement)
        db.commit()
    finally:
        db.close()


@pytest.mark.parametrize("content, match", [
    (b"", None),  # an empty file becomes a new journal
    (b"not a database at all" * 100, "damaged or not a journal"),
    (b"SQLite format 3\x00" + b"\xff" * 2000, "damaged or not a journal"),
])
def test_files_that_are_not_journals(path, content, match):
    path.write_bytes(content)
    if match is None:
        EventJournal(path).close()
        return
    with pytest.raises(JournalError, match=match):
        EventJournal(path)


def test_a_foreign_database(path):
    edit(path, "CREATE TABLE accounts (id INTEGER)")
    with pytest.raises(JournalError, match="is not an event journal"):
        EventJournal(path)


def test_a_journal_of_a_newer_schema(written):
    edit(written, "PRAGMA user_version = 3")
    with pytest.raises(JournalError, match=r"newer version \(schema 3"):
        EventJournal(written)


@pytest.mark.parametrize("statement, match", [
    ("UPDATE events SET ts = 'yesterday'", "cannot restore"),
    ("UPDATE events SET metadata = '{broken'", "cannot restore"),
    ("DELETE FROM changes WHERE kind = 'register'", "while 'rules' is not registered"),
    ("UPDATE changes SET content = '{% if %}' WHERE kind = 'register'", "cannot restore"),
    ("DROP TABLE events", "damaged"),
])
def test_damaged_content_leaves_the_manager_empty(written, statement, match):
    edit(written, statement)
    restore_fails(written, match)


def test_damaged_pages(written):
    data = bytearray(written.read_bytes())
    assert len(data) >= 6 * 1024
    data[2 * 1024:6 * 1024] = b"\x5a" * (4 * 1024)  # the tables' pages, header intact
    written.write_bytes(bytes(data))
    restore_fails(written, "damaged")


def test_rule_text_the_loader_refuses(written):
    edit(written, "UPDATE changes SET content = 'not a rule' WHERE kind = 'activate'")
    restore_fails(written, "cannot restore", activate=True)


def test_histories_are_not_mixed(written, runtime):
    with EventJournal(written) as journal:
        with_state = zt.ZeZuvoMultiTemplateManager(runtime)
        with_state.from_string(RULES, "rules")
        with pytest.raises(JournalError, match="already holds a history"):
            journal.attach(with_state)
        with pytest.raises(JournalError, match="already holds a history"):
            journal.attach(zt.ZeZuvoMultiTemplateManager(runtime))  # forgot to restore
        restored = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
        journal.restore(restored)
        restored.state_update("rules", "a", {"profit": 1.0, "win": True, "ts": T0})  # not journaled
        with pytest.raises(JournalError, match="already holds a history"):
            journal.attach(restored)
        assert type(restored) is zt.ZeZuvoMultiTemplateManager


def test_one_manager_one_journal(journal, manager, tmp_path):
    journal.attach(manager)
    journal.attach(manager)  # again: nothing happens
    with EventJournal(tmp_path / "other.db") as other:
        with pytest.raises(JournalError, match="already attached to another journal"):
            other.attach(manager)
        with pytest.raises(JournalError, match="cannot restore into a manager that is attached"):
            other.restore(manager)
    with pytest.raises(JournalError, match="already has a manager attached"):
        journal.attach(zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime()))
    full = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
    full.from_string(RULES, "rules")
    with pytest.raises(JournalError, match="new, empty manager"):
        journal.restore(full)


def test_a_refused_second_manager_leaves_the_first_one_journaled(attached, journal, path, runtime):
    """The refused attach takes back only what it bound: the first manager's registry and executors (one of
    them shared with the second manager, as copies of a manager share them) stay bound to the journal."""
    attached.activate("rules", "on", ARGS)
    second = zt.ZeZuvoMultiTemplateManager(runtime)
    second._executors["rules"] = attached["rules"]
    with pytest.raises(JournalError, match="already has a manager attached"):
        journal.attach(second)
    assert attached._get_observer() is journal and second._get_observer() is None
    attached.state_update("rules", "on", {"profit": 2.5, "win": True, "ts": T0})
    attached.from_string(RULES.replace("rules", "later"), "later")
    journal.close()
    again = restored(path, runtime)
    assert [event.profit for event in again["rules"]._performance_events["rules.on"]] == [2.5]
    assert "later" in again._executors


def test_the_file_is_locked_while_open_and_the_journal_unusable_after_close(journal, path, manager):
    with pytest.raises(JournalError, match="in use by another writer"):
        EventJournal(path)
    journal.close()
    with pytest.raises(JournalError, match="is closed"):
        journal.attach(manager)
    EventJournal(path).close()


