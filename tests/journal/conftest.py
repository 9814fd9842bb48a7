import dataclasses
import sqlite3
from datetime import datetime, timedelta, tzinfo

import pytest

import brevant.zezuvo_templates as zt
from brevant.zezuvo_journal import EventJournal
from manager.conftest import ARGS, RULES  # noqa: F401 - the manager tests' template, shared

DSL = 'lone = "if /NQM5 { A.stopped is True }: say hi"\n'
T0 = datetime(2025, 3, 14, 9, 30)


class Desk(tzinfo):
    """A zone of our own with a name and an offset of +5:30:15, so that restore shows what it keeps."""

    def utcoffset(self, dt):
        return timedelta(hours=5, minutes=30, seconds=15)

    def tzname(self, dt):
        return "DESK"

    def dst(self, dt):
        return timedelta(0)


@pytest.fixture
def path(tmp_path):
    return tmp_path / "desk.db"


@pytest.fixture(params=["sqlite", "postgres"])
def either_store(request, tmp_path):
    """A journal file, or a new PostgreSQL database (its default book) on the session's server: for the
    modules whose guarantees both stores give, as `path`."""
    if request.param == "sqlite":
        return tmp_path / "desk.db"
    server = request.getfixturevalue("postgres_server")
    return server.conninfo(server.new_database())


@pytest.fixture
def manager(runtime):
    return zt.ZeZuvoMultiTemplateManager(runtime)


@pytest.fixture
def journal(path):
    with EventJournal(path) as journal:
        yield journal


@pytest.fixture
def attached(journal, manager):
    """A manager attached to an empty journal, with "rules" registered from RULES."""
    journal.attach(manager)
    manager.from_string(RULES, "rules")
    return manager


def rows(path, table):
    """The rows of a table of a closed journal, in order, without their numbers (nor, in a PostgreSQL
    database, their book)."""
    if isinstance(path, str):
        import psycopg

        with psycopg.connect(path) as conn:
            order = "id" if table == "instances" else "seq"
            return [row[2:] for row in conn.execute(f"SELECT * FROM zezuvo_journal.{table} ORDER BY {order}")]
    db = sqlite3.connect(path)
    try:
        return [row[1:] for row in db.execute(f"SELECT * FROM {table} ORDER BY 1")]
    finally:
        db.close()


def restored(path, runtime, activate=False):
    manager = zt.ZeZuvoMultiTemplateManager(runtime)
    with EventJournal(path) as journal:
        journal.restore(manager, activate=activate)
    return manager


def history(manager):
    """Every executor's event lists, summaries and score_get lists, registered and not."""
    return {template: {name: (manager[template].score_summary(name), manager[template].score_get(name))
                       for name in manager[template]._performance_events}
            for template in manager.get_template_names()}


def reports(manager):
    """The reports, without the times they were made at and the times instances were activated at."""
    health = dataclasses.replace(manager.get_system_health_report(), report_generated_at="")
    export = manager.export_template_configurations()
    export = dataclasses.replace(export, export_timestamp="", instances={
        name: dataclasses.replace(config, activated_at="") for name, config in export.instances.items()})
    return (health, export, manager.get_performance_analytics(), manager.get_template_usage_statistics(),
            manager.validate_all_templates(), manager.get_all_performance_summaries(), manager.list_all_active())
