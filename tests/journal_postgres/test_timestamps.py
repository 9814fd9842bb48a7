"""One kind of timestamp per desk: naive or aware, kept by every book, so that desk-wide reports can order them."""

import threading
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

import psycopg
import pytest

import brevant.zezuvo_templates as zt
from brevant.zezuvo import ZeZuvoRuntime
from brevant.zezuvo_journal import DeskReader, EventJournal, JournalError, JournalReader
from brevant.zezuvo_journal._outbox import PostgresWriter
from brevant.zezuvo_journal._postgres import schema_sql

from .test_store import as_of_schema, sql

NAIVE = datetime(2025, 3, 14, 9, 30)
AWARE = datetime(2025, 3, 14, 9, 31, tzinfo=timezone(timedelta(hours=-5)))
STAMPS = {"naive": NAIVE, "aware": AWARE}
TEMPLATE = 'entry = "if /ESM5 { ES.5.close > 5100 }: buy /ESM5 1 MKT"\n'


def program(dsn, book):
    """A book's journal and its manager, with the template "algo" registered."""
    journal = EventJournal(dsn, book=book)
    manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
    journal.attach(manager)
    manager.from_string(TEMPLATE, "algo")
    return journal, manager


def event(manager, profit, stamp, name="a"):
    manager.state_update("algo", name, {"profit": profit, "win": profit > 0, "ts": stamp})


def rule(dsn):
    return sql(dsn, "SELECT value FROM zezuvo_journal.settings WHERE name = 'timestamps'")


@pytest.mark.parametrize("kind, other", [("naive", "aware"), ("aware", "naive")])
@pytest.mark.parametrize("set_by", ["the owner", "the first writer"])
def test_an_event_of_the_other_kind_is_refused_and_its_call_undone(fresh, kind, other, set_by):
    if set_by == "the owner":
        sql(fresh, schema_sql(kind))
        first = None
    else:
        first, es = program(fresh, "es")
        event(es, 10.0, STAMPS[kind])
    assert rule(fresh) == [(kind,)]
    journal, nq = program(fresh, "nq")
    event(nq, 1.0, STAMPS[kind])
    shown = "timezone-aware" if other == "aware" else "naive"
    with pytest.raises(JournalError, match=fr"^cannot journal the event of 'algo.b': the desk's timestamps are "
                                           fr"{kind} and this one is {shown} \(book 'nq'\)$"):
        event(nq, 2.0, STAMPS[other], "b")
    assert nq.get_performance_events("algo", "b") == []
    event(nq, 3.0, STAMPS[kind])  # the refused call left the journal working
    # A manager holding events of the other kind is refused as a whole when attached to an empty book.
    stray = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
    stray.from_string(TEMPLATE, "algo")
    event(stray, 5.0, STAMPS[kind])
    event(stray, 6.0, STAMPS[other], "b")
    with EventJournal(fresh, book="ym") as ym, pytest.raises(JournalError, match=f"timestamps are {kind}"):
        ym.attach(stray)
    for opened in (journal, first):
        if opened is not None:
            opened.flush()
    with DeskReader(fresh) as desk:
        assert {book: [e.profit for e in desk.reader(book).events("algo", "a")] for book in desk.books()} == {
            **({"es": [10.0]} if first else {}), "nq": [1.0, 3.0], "ym": []}
        assert pytest.importorskip("brevant.zezuvo_pnl").pnl_report(desk).desk.events == (3 if first else 2)
    for opened in (journal, first):
        if opened is not None:
            opened.close()


def test_two_first_writers_of_different_kinds_at_once_one_sets_the_rule(fresh):
    writers = {kind: PostgresWriter(fresh, f"b{kind}") for kind in STAMPS}
    start, refused = threading.Barrier(len(writers)), {}

    def write(kind):
        start.wait()
        try:
            writers[kind].append_event("t", "a", 1.0, True, STAMPS[kind].isoformat(), None)
        except JournalError as error:
            refused[kind] = error

    threads = [threading.Thread(target=write, args=(kind,)) for kind in writers]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    (winner,) = set(STAMPS) - set(refused)
    assert rule(fresh) == [(winner,)] and len(refused) == 1
    for writer in writers.values():
        writer.close()


def test_pg_schema_sets_the_rule_once_and_makes_or_upgrades_the_tables_in_place(fresh):
    sql(fresh, schema_sql("aware"))
    writer = PostgresWriter(fresh, "es")
    writer.append_event("t", "a", 1.0, True, AWARE.isoformat(), None)
    for again in ("aware", None):  # run again, as an upgrade would: the rows and the rule stay
        sql(fresh, schema_sql(again))
    with pytest.raises(psycopg.errors.RaiseException, match="the desk's timestamps are aware already"):
        sql(fresh, schema_sql("naive"))
    assert rule(fresh) == [("aware",)]
    sql(fresh, "UPDATE zezuvo_journal.schema_version SET version = version + 1")
    with pytest.raises(psycopg.errors.RaiseException, match="made by a newer version"):
        sql(fresh, schema_sql())
    sql(fresh, "UPDATE zezuvo_journal.schema_version SET version = version - 1")
    writer.append_event("t", "a", 2.0, True, AWARE.isoformat(), None)
    writer.flush()
    assert sql(fresh, "SELECT profit FROM zezuvo_journal.events ORDER BY seq") == [(1.0,), (2.0,)]
    writer.close()
    with pytest.raises(ValueError, match="'naive' or 'aware', not 'utc'"):
        schema_sql("utc")


@pytest.fixture
def mixed(fresh):
    """A desk of an earlier version whose books mixed naive and aware stamps: "es" naive, "nq" aware."""
    sql(fresh, schema_sql())
    for book, kind, profits in (("es", "naive", [10.0, -4.0]), ("nq", "aware", [1.0])):
        sql(fresh, "INSERT INTO zezuvo_journal.settings VALUES ('timestamps', %s) "
                   "ON CONFLICT (name) DO UPDATE SET value = excluded.value", (kind,))
        journal, manager = program(fresh, book)
        for i, profit in enumerate(profits):
            event(manager, profit, STAMPS[kind] + timedelta(minutes=i))
        journal.close()
    sql(fresh, "DROP TABLE zezuvo_journal.settings")
    as_of_schema(fresh, 2)
    return fresh


def test_naive_tz_reads_old_mixed_books_and_the_owner_chooses_the_rule(mixed):
    pnl = pytest.importorskip("brevant.zezuvo_pnl")
    with DeskReader(mixed) as desk, pytest.raises(ValueError, match="cannot order .* timestamps together"):
        pnl.pnl_report(desk)
    york = ZoneInfo("America/New_York")
    with DeskReader(mixed, naive_tz=york) as desk:
        assert pnl.pnl_report(desk).desk.total_profit == 7.0
        assert [e.timestamp for e in desk.events("algo", "es/algo.a")] == [
            NAIVE.replace(tzinfo=york), NAIVE.replace(tzinfo=york) + timedelta(minutes=1)]
        assert [e.timestamp.utcoffset() for e in desk.events("algo", "nq/algo.a")] == [timedelta(hours=-5)]
    with JournalReader(mixed, book="es", naive_tz=timezone.utc) as book:
        assert book.events("algo", "a")[0].timestamp == NAIVE.replace(tzinfo=timezone.utc)
    for bad in ("America/New_York", 5):
        with pytest.raises(TypeError, match="naive_tz must be a tzinfo"):
            DeskReader(mixed, naive_tz=bad)
    # Upgraded, the desk has no rule, and its books disagree: no writer guesses one, its owner sets it.
    sql(mixed, schema_sql())
    assert sql(mixed, "SELECT DISTINCT pg_typeof(ts)::text FROM zezuvo_journal.events") == [(SQL_TYPE["aware"],)]
    with DeskReader(mixed, naive_tz=york) as desk:  # each stamp's kind kept by the new column
        assert pnl.pnl_report(desk).desk.total_profit == 7.0
        assert [e.timestamp for e in desk.events("algo", "es/algo.a")][0] == NAIVE.replace(tzinfo=york)
        assert [e.timestamp.utcoffset() for e in desk.events("algo", "nq/algo.a")] == [timedelta(hours=-5)]
    journal, manager = program(mixed, "ym")
    for name, stamp in zip("ab", STAMPS.values()):
        with pytest.raises(JournalError, match="the desk has no timestamp rule yet and already holds"):
            event(manager, 1.0, stamp, name)
    sql(mixed, schema_sql("aware"))
    with pytest.raises(JournalError, match="timestamps are aware and this one is naive"):
        event(manager, 1.0, NAIVE)
    event(manager, 2.0, AWARE, "b")
    assert [e["profit"] for e in manager.get_performance_events("algo", "b")] == [2.0]
    journal.close()


@pytest.mark.parametrize("kind", ["naive", "aware", None])
def test_pg_schema_prints_the_statements_with_the_rule(kind, capsys):
    from brevant.zezuvo_tool import main

    assert main(["pg-schema", *(["--timestamps", kind] if kind else [])]) == 0
    assert capsys.readouterr().out == schema_sql(kind)


@pytest.mark.parametrize("metadata", [{}, {"venue": "CME"}])  # the native path, and Python's
def test_the_rule_is_kept_in_the_program_with_the_server_away(fresh, metadata):
    from .test_store import connections_refused, terminate

    sql(fresh, schema_sql("naive"))
    journal, nq = program(fresh, "nq")
    journal.flush()
    with connections_refused(fresh):
        terminate(fresh, "nq")
        with pytest.raises(JournalError, match="the desk's timestamps are naive and this one is timezone-aware"):
            nq.state_update("algo", "a", {"profit": 1.0, "win": True, "ts": AWARE, **metadata})
        nq.state_update("algo", "a", {"profit": 2.0, "win": True, "ts": NAIVE, **metadata})  # into the spool
        assert journal.pending == 1
    journal.close()
    with JournalReader(fresh, book="nq") as reader:
        assert [e.profit for e in reader.events("algo", "a")] == [2.0]


# ---- the stamps' column, for outside SQL tools

ODD_STAMPS = {
    "naive": [datetime(1, 1, 1), datetime(2025, 3, 14, 9, 30, 0, 500), datetime(9999, 12, 31, 23, 59, 59, 999999)],
    "aware": [datetime(1, 1, 1, tzinfo=timezone(timedelta(hours=14))),
              datetime(2025, 3, 14, 9, 30, 0, 500, tzinfo=timezone(timedelta(hours=5, minutes=30))),
              datetime(2025, 3, 14, 9, 30, tzinfo=timezone.utc),
              datetime(2025, 3, 14, 9, 30, tzinfo=timezone(timedelta(seconds=-1))),
              datetime(2025, 3, 14, 9, 30, tzinfo=timezone(-timedelta(hours=1, microseconds=500))),
              datetime(9999, 12, 31, 23, 59, 59, 999999,
                       tzinfo=timezone(-timedelta(hours=23, minutes=59, seconds=59)))],
}
SQL_TYPE = {"naive": "timestamp without time zone", "aware": "timestamp with time zone"}


@pytest.mark.parametrize("metadata", [{}, {"venue": "CME"}])  # the native path, and Python's
@pytest.mark.parametrize("kind", ["naive", "aware"])
def test_stamps_are_typed_for_sql_tools_and_come_back_as_written(fresh, kind, metadata):
    """The server's own zone and date style change neither what is stored nor what comes back."""
    database = sql(fresh, "SELECT current_database()")[0][0]
    sql(fresh, f"ALTER DATABASE {database} SET TimeZone = 'Asia/Kolkata'")
    sql(fresh, f"ALTER DATABASE {database} SET DateStyle = 'SQL, DMY'")
    journal, manager = program(fresh, "es")
    stamps = ODD_STAMPS[kind]
    for i, stamp in enumerate(stamps):
        manager.state_update("algo", "a", {"profit": float(i), "win": True, "ts": stamp, **metadata})
    journal.close()
    assert sql(fresh, "SELECT DISTINCT pg_typeof(ts)::text FROM zezuvo_journal.events") == [(SQL_TYPE[kind],)]
    middle = stamps[1]
    with psycopg.connect(fresh, autocommit=True) as conn:  # a tool's session, in its own zone: no cast
        assert conn.execute("SELECT ts = %s, ts_offset FROM zezuvo_journal.events WHERE profit = 1",
                            (middle,)).fetchone() == (True, None if kind == "naive" else timedelta(hours=5, minutes=30))
        assert conn.execute("SELECT count(*) FROM zezuvo_journal.events WHERE ts >= %s",
                            (middle,)).fetchone() == (len(stamps) - 1,)
    with JournalReader(fresh, book="es") as reader:
        back = [e.timestamp for e in reader.events("algo", "a")]
    assert back == stamps and [s.utcoffset() for s in back] == [s.utcoffset() for s in stamps]
    restored = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
    with EventJournal(fresh, book="es") as again:
        again.restore(restored)
    assert [e["ts"].isoformat() for e in restored.get_performance_events("algo", "a")] == [
        s.isoformat() for s in stamps]


@pytest.mark.parametrize("kind", ["naive", "aware"])
@pytest.mark.parametrize("set_by", ["the owner", "the first writer"])
def test_the_rule_gives_an_empty_desk_its_column_type(fresh, kind, set_by):
    if set_by == "the owner":
        sql(fresh, schema_sql(kind))
    journal, manager = program(fresh, "es")
    event(manager, 1.0, STAMPS[kind])
    journal.close()
    assert sql(fresh, "SELECT atttypid::regtype::text FROM pg_attribute WHERE attname = 'ts' "
                      "AND attrelid = 'zezuvo_journal.events'::regclass") == [(SQL_TYPE[kind],)]


def test_a_view_over_the_stamps_leaves_the_column_its_type_and_the_desk_recording(fresh):
    sql(fresh, schema_sql())
    sql(fresh, "CREATE VIEW public.fills AS SELECT book, ts FROM zezuvo_journal.events")
    journal, manager = program(fresh, "es")
    event(manager, 1.0, NAIVE)
    journal.close()
    assert rule(fresh) == [("naive",)]
    assert sql(fresh, "SELECT pg_typeof(ts)::text, ts FROM public.fills") == [(SQL_TYPE["aware"], NAIVE.replace(
        tzinfo=timezone.utc))]
    with JournalReader(fresh, book="es") as reader:
        assert [e.timestamp for e in reader.events("algo", "a")] == [NAIVE]
