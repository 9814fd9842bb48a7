"""The figure states kept with each shipped batch, and the views over them, against the desk's report: bit for bit,
events late or out of time order, non-finite profits, a batch shipped twice, tables of the earlier schema."""

import itertools
import math
import re
from datetime import datetime, timedelta, timezone
from pathlib import Path

import psycopg
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import brevant.zezuvo_templates as zt
from brevant.zezuvo import ZeZuvoRuntime
from brevant.zezuvo_journal import DeskReader, EventJournal
from brevant.zezuvo_journal._postgres import SCHEMA_VERSION
from brevant.zezuvo_journal._columns import SESSION_ZONE, TEXT

from .test_store import as_of_schema, sql

pnl = pytest.importorskip("brevant.zezuvo_pnl")

T0 = datetime(2025, 3, 14, 20, 30)
TEMPLATE = 'entry = "if /ESM5 { ES.5.close > 5100 }: buy /ESM5 1 MKT"\n'
_books = itertools.count()

PROFITS = st.one_of(st.sampled_from([0.1, -0.3, 0.2, 1e16, -1e16, 1e308, 0.0, -0.0, 5e-324, math.nan, math.inf,
                                     -math.inf]), st.floats(-1e6, 1e6, allow_nan=False))
# From T0, some across midnight, some before what an instance recorded last.
MINUTES = st.one_of(st.sampled_from([0, 0, 1, 209, 210, -1]), st.integers(-600, 3000))
EVENT = st.tuples(st.integers(0, 2), MINUTES, PROFITS, st.booleans(), st.integers(0, 1))
# An aware desk's events in either offset: an instant's date differs between them.
ZONES = [timezone.utc, timezone(timedelta(hours=-5))]


def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return a.hex() == b.hex()  # to the last bit, the sign of zero and NaN included
    return a == b


def view_figures(dsn, book):
    """name -> the pnl_instances row as a dict, with its days from pnl_daily."""
    with psycopg.connect(dsn) as conn:
        cursor = conn.execute("SELECT * FROM zezuvo_journal.pnl_instances WHERE book = %s", (book,))
        columns = [c.name for c in cursor.description]
        rows = {row[columns.index("name")]: dict(zip(columns, row)) for row in cursor}
        for name, day, profit in conn.execute("SELECT name, day, profit FROM zezuvo_journal.pnl_daily "
                                              "WHERE book = %s ORDER BY day", (book,)):
            rows[name].setdefault("daily", {})[day] = profit
    return rows


def assert_views_match_the_report(dsn, book):
    with DeskReader(dsn) as reader:
        report = pnl.pnl_report(reader.reader(book))
    rows = view_figures(dsn, book)
    assert sorted(rows) == sorted(report.instances)
    for name, figures in report.instances.items():
        row = rows[name]
        for field in ("events", "wins", "win_rate", "total_profit", "gross_profit", "gross_loss", "largest_win",
                      "largest_loss", "max_drawdown", "current_drawdown", "non_finite_events"):
            assert same(row[field], getattr(figures, field)), (name, field, row[field], getattr(figures, field))
        assert (row["first_ts"], row["last_ts"]) == (figures.first_ts.isoformat(), figures.last_ts.isoformat())
        daily = row.get("daily", {})
        assert list(daily) == list(figures.daily)
        assert all(same(daily[day], figures.daily[day]) for day in daily), name


def record(manager, events, aware=False):
    for instance, minutes, profit, win, *zone in events:
        ts = T0 + timedelta(minutes=minutes)
        manager.state_update("algo", f"i{instance}", {"profit": profit, "win": win,
                                                      "ts": ts.replace(tzinfo=ZONES[zone[0]]) if aware else ts})


@pytest.fixture(scope="module")
def desks(server):
    """A naive desk and an aware one (a desk's stamps are of one kind)."""
    return {aware: server.conninfo(server.new_database()) for aware in (False, True)}


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(aware=st.booleans(), batches=st.lists(st.lists(EVENT, min_size=1, max_size=8), min_size=1,
                                                     max_size=5))
def test_the_views_are_the_reports_figures_after_every_batch(desks, aware, batches):
    dsn = desks[aware]
    book = f"states{next(_books)}"
    with EventJournal(dsn, book=book) as journal:
        manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
        journal.attach(manager)
        manager.from_string(TEMPLATE, "algo")
        for batch in batches:
            record(manager, batch, aware)
            journal.flush()  # one shipped batch, taken into the states in its transaction
            assert_views_match_the_report(dsn, book)


def test_figures_past_the_largest_float(fresh):
    """A drawdown from +1e308 to -1e308 is infinite, as in the report, where the server's own arithmetic would
    raise."""
    with EventJournal(fresh, book="huge") as journal:
        manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
        journal.attach(manager)
        manager.from_string(TEMPLATE, "algo")
        record(manager, [(0, 1, 1e308, True), (0, 2, -1e308, False), (0, 3, -1e308, False), (1, 3, 1e308, True),
                         (1, 4, 1e308, True)])
    assert view_figures(fresh, "huge")["algo.i0"]["current_drawdown"] == math.inf
    assert_views_match_the_report(fresh, "huge")


def test_the_guides_grafana_query_runs(fresh):
    """The guide's example panel: each book's daily profit, a plain sum of the instances' days."""
    text = (Path(__file__).parents[2] / "docs" / "postgres.md").read_text()
    query = next(block for block in re.findall(r"```sql\n(.*?)```", text, re.S) if "pnl_daily" in block)
    dsn = fresh
    with EventJournal(dsn, book=f"states{next(_books)}") as journal:
        manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
        journal.attach(manager)
        manager.from_string(TEMPLATE, "algo")
        record(manager, [(0, 1, 2.5, True), (1, 300, -1.0, False)])
    rows = sql(dsn, query)
    days = sql(dsn, "SELECT day, book, profit FROM zezuvo_journal.pnl_daily")
    assert rows and {(time.date(), book) for time, book, _ in rows} == {(day, book) for day, book, _ in days}


def test_a_batch_shipped_again_is_taken_in_once(dsn):
    """The shipper's answer lost after the commit: it ships the batch again, and the states skip what they hold."""
    from brevant.zezuvo_journal._contract import EventEntry
    from brevant.zezuvo_journal._states import keep_states

    book = f"states{next(_books)}"
    with EventJournal(dsn, book=book) as journal:
        manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
        journal.attach(manager)
        manager.from_string(TEMPLATE, "algo")
        record(manager, [(0, 1, 2.5, True), (0, 2, -1.0, False), (1, 3, 4.0, True)])
        journal.flush()
    expected = view_figures(dsn, book)
    with psycopg.connect(dsn) as conn:
        conn.execute(SESSION_ZONE)
        rows = conn.execute(f"SELECT seq, instance, profit, win, {TEXT}, metadata FROM zezuvo_journal.events "
                            "WHERE book = %s ORDER BY seq", (book,)).fetchall()
        keep_states(conn, book, [EventEntry(*row) for row in rows])
    assert view_figures(dsn, book) == expected
    assert_views_match_the_report(dsn, book)


def test_a_book_of_the_earlier_schema_gets_its_states_when_a_writer_opens_it(fresh):
    with EventJournal(fresh, book="old") as journal:
        manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
        journal.attach(manager)
        manager.from_string(TEMPLATE, "algo")
        record(manager, [(0, 5, 2.5, True), (1, 3, -1.0, False), (0, 2, 4.0, True)])
    # As the earlier version left them: no states, no views.
    sql(fresh, "DROP VIEW zezuvo_journal.pnl_daily, zezuvo_journal.pnl_instances")
    sql(fresh, "DROP TABLE zezuvo_journal.figure_days, zezuvo_journal.figure_states")
    as_of_schema(fresh, 4)
    with DeskReader(fresh) as reader:  # read as they are
        assert pnl.pnl_report(reader).instances["old/algo.i0"].events == 2
    EventJournal(fresh, book="old").close()
    assert sql(fresh, "SELECT version FROM zezuvo_journal.schema_version") == [(SCHEMA_VERSION,)]
    assert_views_match_the_report(fresh, "old")


def test_stamps_that_cannot_be_ordered_together_have_no_figures(fresh):
    """Data of an earlier version that mixed naive and aware stamps in one instance: left out of the views, as a
    report refuses it; the book's other instances keep theirs."""
    with EventJournal(fresh, book="mixed") as journal:
        manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
        journal.attach(manager)
        manager.from_string(TEMPLATE, "algo")
        record(manager, [(0, 1, 2.5, True), (1, 1, 1.0, True)])
    sql(fresh, "INSERT INTO zezuvo_journal.events SELECT book, seq + 100, instance, 3.0, win, ts, interval '0', "
               "metadata FROM zezuvo_journal.events WHERE book = 'mixed' AND instance = "
               "(SELECT id FROM zezuvo_journal.instances WHERE book = 'mixed' AND name = 'algo.i1')")
    sql(fresh, "DELETE FROM zezuvo_journal.figure_states")
    EventJournal(fresh, book="mixed").close()
    assert sorted(view_figures(fresh, "mixed")) == ["algo.i0"]
