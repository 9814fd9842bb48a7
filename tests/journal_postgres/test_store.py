"""The PostgreSQL store against a real server: what it keeps, who may write, what it says."""

import contextlib
import logging
import math
import re
from datetime import datetime, timedelta
import os
import struct
import subprocess
import sys
import threading
import time

import psycopg
import pytest
from pgserver import PASSWORD, PASSWORD_ROLE

from brevant.zezuvo_journal import JournalError
from brevant.zezuvo_journal._outbox import PostgresWriter
from brevant.zezuvo_journal._codec import decode
from brevant.zezuvo_journal._postgres import (SCHEMA_SQL, SCHEMA_VERSION, TYPED_COLUMNS, PostgresDesk, PostgresReader,
                                              schema_sql)
from brevant.zezuvo_journal._columns import TEXT
from brevant.zezuvo_journal._targets import is_connection_string

FLOATS = [0.0, -0.0, 1.5, -2.25, math.inf, -math.inf, math.nan, 5e-324, 1.7976931348623157e308,
          struct.unpack(">d", bytes.fromhex("7ff8000000000abc"))[0]]  # a NaN with a payload


T0 = datetime(2025, 3, 14, 9, 30)
TS = T0.isoformat()


def bits(value):
    return struct.pack(">d", value)


def at(seconds):
    """An event's time text, seconds after T0."""
    return (T0 + timedelta(seconds=seconds)).isoformat()


def change(kind, template, name=None, *, source_id=None, content=None, parameters=None, enable=None,
           environment=None, at=None):
    return kind, template, name, source_id, content, parameters, enable, environment, at


def history(store):
    """Changes and events in commit order: ("change", kind, ...) and ("event", template, name, profit, ...)."""
    rows = [(row[0], "change", *row[1:]) for row in store.changes()]
    events = [(seq, template, name) for seq, template, name, *_ in store._query(
        "SELECT e.seq, i.template, i.name FROM zezuvo_journal.events e JOIN zezuvo_journal.instances i "
        "ON i.book = e.book AND i.id = e.instance WHERE e.book = %s ORDER BY e.seq", (store.book,))]
    recorded = {pair: iter(store.events_after(*pair, 0)[1]) for pair in store.instances()}
    rows += [(seq, "event", template, name, *next(recorded[template, name])) for seq, template, name in events]
    return [row[1:] for row in sorted(rows, key=lambda row: row[0])]


@pytest.fixture
def writer(dsn, book):
    store = PostgresWriter(dsn, book)
    yield store
    store.close()


def sql(dsn, statement, args=()):
    with psycopg.connect(dsn, autocommit=True) as conn:
        cursor = conn.execute(statement, args or None)  # none: '%' is no placeholder (as in psql)
        return cursor.fetchall() if cursor.description else None


def as_of_schema(dsn, version):
    """Marks the tables as of an earlier schema; before typed columns, the events kept their stamps and
    metadata as text."""
    if version < TYPED_COLUMNS:
        sql(dsn, "SET TimeZone = 'UTC'; "
                 f"ALTER TABLE zezuvo_journal.events ALTER COLUMN ts TYPE text USING {TEXT}; "
                 "ALTER TABLE zezuvo_journal.events ALTER COLUMN metadata TYPE text; "
                 "ALTER TABLE zezuvo_journal.events DROP COLUMN ts_offset")
    sql(dsn, f"UPDATE zezuvo_journal.schema_version SET version = {version}")


def test_a_reader_of_the_earlier_schema_reads_on_when_a_writer_upgrades_the_tables(fresh):
    store = PostgresWriter(fresh, "a")
    store.append_event("t", "a", 1.0, True, "2025-03-14T09:30:00-01:00:00.000500", '{"venue":"CME","px":1.5}')
    store.close()
    as_of_schema(fresh, 5)
    sql(fresh, """UPDATE zezuvo_journal.events SET metadata = '{"venue":"CME","px":1.5}'""")
    desk = PostgresDesk(fresh)
    assert desk.books() == ["a"]  # read as schema 5
    sql(fresh, schema_sql())
    assert desk.book("a").events("t", "a") == [
        (1.0, True, "2025-03-14T09:30:00-01:00:00.000500", '{"venue":"CME","px":1.5}')]
    desk.close()


def test_values_come_back_bit_exact_in_commit_order(writer):
    assert writer.is_empty()
    writer.append_change(change("register", "t", source_id="<string>", content="text {{ x }}\n'\"\\",
                                environment=True))
    for i, profit in enumerate(FLOATS):
        writer.append_event("t", "t.a" if i % 2 else "t.b", profit, i % 3 == 0, f"2025-01-01T00:00:0{i}",
                            None if i % 2 else '{"k":"ünï\\n"}')
    writer.append_change(change("activate", "t", "t.a", content="rule ✓", parameters='{"x":1}', enable=False,
                                at="T"))
    writer.append_change(change("deactivate", "t", "t.a"))
    writer.append_snapshot([change("remove", "t")], [("t", "t.c", -0.0, True, TS, None)])
    assert not writer.is_empty()
    rows = history(writer)
    assert rows[0] == ("change", "register", "t", None, "<string>", "text {{ x }}\n'\"\\", None, None, True, None)
    events = rows[1:1 + len(FLOATS)]
    assert [bits(row[3]) for row in events] == [bits(f) for f in FLOATS]
    assert [row[:3] for row in events] == [("event", "t", "t.a" if i % 2 else "t.b") for i in range(len(FLOATS))]
    assert events[0][4:6] == (True, "2025-01-01T00:00:00") and decode(events[0][6]) == {"k": "ünï\n"}
    assert rows[1 + len(FLOATS):] == [
        ("change", "activate", "t", "t.a", None, "rule ✓", '{"x":1}', False, None, "T"),
        ("change", "deactivate", "t", "t.a", None, None, None, None, None, None),
        ("change", "remove", "t", None, None, None, None, None, None, None),
        ("event", "t", "t.c", -0.0, True, TS, None)]
    assert bits(rows[-1][3]) == bits(-0.0)


def test_a_reopened_writer_goes_on_where_the_book_ended(dsn, book, monkeypatch):
    from brevant.zezuvo_journal import _shipper

    monkeypatch.setattr(_shipper, "_SNAPSHOT_CHUNK", 7)  # a snapshot of several statements
    store = PostgresWriter(dsn, book)
    store.append_snapshot([change("register", "t")], [("t", f"n{i % 3}", float(i), True, TS, None) for i in range(30)])
    store.append_change(change("register", "u"))
    store.close()
    again = PostgresWriter(dsn, book)
    assert not again.is_empty()
    again.append_event("t", "n0", 30.0, False, TS, None)
    again.append_event("t", "n3", 31.0, False, TS, None)
    assert [(row[0], row[2] if row[0] == "change" else row[3]) for row in history(again)] == \
        [("change", "t"), *(("event", float(i)) for i in range(30)), ("change", "u"), ("event", 30.0),
         ("event", 31.0)]
    assert again.instances() == [("t", "n0"), ("t", "n1"), ("t", "n2"), ("t", "n3")]
    assert again.events_after("t", "n0", 28) == (29, [(27.0, True, TS, None), (30.0, False, TS, None)])
    again.close()


def test_one_writer_per_book_enforced_by_the_server(dsn, book, writer):
    with pytest.raises(JournalError, match=f"book '{book}' .* is in use"):
        PostgresWriter(dsn, book)
    other = PostgresWriter(dsn, book + "-other")  # any number of books in one database
    other.append_event("t", "a", 1.0, True, TS, None)
    other.close()
    writer.close()
    for _ in range(20):  # free the moment close() returns, not when the server gets round to ending the session
        PostgresWriter(dsn, book).close()


def test_a_reader_sees_its_book_while_the_writer_goes_on(dsn, book, writer):
    for i, (template, name) in enumerate([("t", "t.b"), ("t", "t.a"), ("u", "t.b"), ("t", "t.b")] * 3):
        writer.append_event(template, name, float(i), i % 2 == 0, at(i * 10), None if i else "{}")
    writer.flush()  # what readers see: shipped, within 100 ms
    reader = PostgresReader.open(dsn, book)
    try:
        assert reader.instances() == [("t", "t.b"), ("t", "t.a"), ("u", "t.b")]  # first-event order
        assert reader.events("t", "t.b") == [(float(i), i % 2 == 0, at(i * 10), "{}" if i == 0 else None)
                                             for i in (0, 3, 4, 7, 8, 11)]
        assert [row[0] for row in reader.events("u", "t.b")] == [2.0, 6.0, 10.0]
        assert reader.events("t", "nobody") == []
        writer.append_event("t", "t.c", 99.0, True, TS, None)  # the writer goes on while a reader is open
        writer.flush()
        assert reader.instances()[-1] == ("t", "t.c")
    finally:
        reader.close()


# ---- the tables -------------------------------------------------------------------------------------------


def test_tables_are_made_on_first_use_and_a_newer_schema_is_refused(fresh):
    desk = PostgresDesk(fresh)
    assert desk.books() == []  # before any writer: nothing, and a reader makes nothing
    assert sql(fresh, "SELECT to_regclass('zezuvo_journal.books')") == [(None,)]
    PostgresWriter(fresh, "a").close()
    PostgresWriter(fresh, "b").close()
    assert desk.books() == ["a", "b"]
    desk.close()
    sql(fresh, "UPDATE zezuvo_journal.schema_version SET version = version + 1")
    for opening in (lambda: PostgresWriter(fresh, "a"), lambda: PostgresReader.open(fresh, "a")):
        with pytest.raises(JournalError, match=fr"newer version \(schema {SCHEMA_VERSION + 1}; "
                                               fr"this one reads schema {SCHEMA_VERSION}\)"):
            opening()
    sql(fresh, "UPDATE zezuvo_journal.schema_version SET version = 0")
    with pytest.raises(JournalError, match="damaged: unknown schema 0"):
        PostgresWriter(fresh, "a")


@pytest.fixture
def roles(server, fresh):
    """A writer role that may not create tables, once the owner made them with the printed statements."""
    dbname = psycopg.conninfo.conninfo_to_dict(fresh)["dbname"]
    suffix = dbname.replace("db", "")
    writer, dashboard = f"w{suffix}", f"d{suffix}"
    server.sql(f"CREATE ROLE {writer} LOGIN", f"CREATE ROLE {dashboard} LOGIN",
               f"REVOKE CREATE ON SCHEMA public FROM PUBLIC", dbname=dbname)
    yield server.conninfo(dbname, user=writer), server.conninfo(dbname, user=dashboard), writer, dashboard
    server.sql(f"DROP OWNED BY {writer}, {dashboard}", dbname=dbname)
    server.sql(f"DROP ROLE {writer}", f"DROP ROLE {dashboard}")


@pytest.mark.parametrize("old", [1, 2])
@pytest.mark.parametrize("upgrade", ["by pg-schema", "by a writer of the owner's"])
def test_tables_of_an_earlier_schema_are_read_as_they_are_and_upgraded_by_their_owner(roles, fresh, old, upgrade):
    as_writer, as_dashboard, writer, dashboard = roles
    store = PostgresWriter(fresh, "a")
    store.append_event("t", "a", 1.0, True, TS, None)
    store.close()
    # As earlier versions left them: no desk settings, and before that no writer numbers.
    sql(fresh, "DROP TABLE zezuvo_journal.settings")
    if old == 1:
        sql(fresh, "ALTER TABLE zezuvo_journal.books DROP COLUMN writer")
    as_of_schema(fresh, old)
    for role in (writer, dashboard):
        sql(fresh, f"GRANT USAGE ON SCHEMA zezuvo_journal TO {role}")
        sql(fresh, f"GRANT SELECT ON ALL TABLES IN SCHEMA zezuvo_journal TO {role}")
    sql(fresh, f"GRANT INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA zezuvo_journal TO {writer}")
    reader = PostgresReader.open(as_dashboard, "a")
    assert reader.events("t", "a") == [(1.0, True, TS, None)]
    with pytest.raises(JournalError, match=f"are of schema {old}, from an earlier version, and this role may not "
                                           f"upgrade them to schema {SCHEMA_VERSION}: have their owner run the "
                                           "statements of `zezuvo-templates pg-schema`"):
        PostgresWriter(as_writer, "a")
    assert sql(fresh, "SELECT max(version) FROM zezuvo_journal.schema_version") == [(old,)]  # refused as they were

    if upgrade == "by pg-schema":
        sql(fresh, schema_sql())
    else:
        PostgresWriter(fresh, "b").close()
    assert sql(fresh, "SELECT version FROM zezuvo_journal.schema_version") == [(SCHEMA_VERSION,)]
    sql(fresh, f"GRANT SELECT, INSERT ON zezuvo_journal.settings TO {writer}")
    store = PostgresWriter(as_writer, "a")
    store.append_event("t", "a", 2.0, True, TS, None)
    store.close()
    assert [row[0] for row in reader.events("t", "a")] == [1.0, 2.0]
    reader.close()


def test_a_role_that_may_not_create_tables_is_told_how_they_are_made(roles, fresh):
    as_writer, _, writer, _ = roles
    with pytest.raises(JournalError, match="may not create them.*zezuvo-templates pg-schema"):
        PostgresWriter(as_writer, "nq")
    sql(fresh, SCHEMA_SQL)  # as the owner
    sql(fresh, f"GRANT USAGE ON SCHEMA zezuvo_journal TO {writer}")
    sql(fresh, f"GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA zezuvo_journal TO {writer}")
    store = PostgresWriter(as_writer, "nq")
    store.append_event("t", "a", 1.0, True, TS, None)
    store.close()


def test_no_password_in_a_message_a_log_record_or_a_repr(server, fresh, caplog):
    caplog.set_level(logging.DEBUG)
    dbname = psycopg.conninfo.conninfo_to_dict(fresh)["dbname"]
    sql(fresh, f"GRANT CREATE ON DATABASE {dbname} TO {PASSWORD_ROLE}")
    shown = []
    for target in (server.url(dbname, PASSWORD_ROLE, PASSWORD + "x"),  # refused by the server
                   server.conninfo(dbname, PASSWORD_ROLE, password=PASSWORD + "x"),
                   f"postgresql://{PASSWORD_ROLE}:{PASSWORD}%zz@/x",  # refused by libpq, which quotes it
                   f"host=/nowhere password='{PASSWORD}"):
        with pytest.raises(JournalError) as refused:
            PostgresWriter(target, "nq")
        error = refused.value
        while error is not None:
            shown += [str(error), repr(error)]
            error = error.__cause__ or error.__context__
    store = PostgresWriter(server.url(dbname, PASSWORD_ROLE, PASSWORD), "nq")  # the right one lets us in
    store.append_event("t", "a", 1.0, True, TS, None)
    shown += [repr(store), store.target, repr(store._shipper._conn)]
    store.close()
    shown += [record.getMessage() for record in caplog.records]
    assert "password authentication failed" in " ".join(shown)
    assert not [text for text in shown if PASSWORD in text]


# ---- durability -------------------------------------------------------------------------------------------


@pytest.mark.parametrize("durable", [False, True])
def test_shipping_commits_wait_for_the_servers_disk_whatever_durable_says(fresh, server, durable):
    dbname = psycopg.conninfo.conninfo_to_dict(fresh)["dbname"]
    sql(fresh, f"ALTER DATABASE {dbname} SET synchronous_commit = off")  # a server set for speed
    store = PostgresWriter(fresh, "nq", durable=durable)  # durable: the spool's log flushed at each call
    assert store._shipper.query("SHOW synchronous_commit", ()) == [("on",)]
    store.close()


def terminate(dsn, book):
    """Ends the writer's session from outside, as a server restart or a network cut would (from another
    database: this one may be refusing sessions)."""
    dbname = dsn.split("dbname=")[1].split()[0]
    sql(dsn.replace(f"dbname={dbname}", "dbname=postgres"),
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = %s AND application_name = %s",
        (dbname, f"zezuvo journal writer ({book})"))


def test_a_cut_session_is_taken_up_again_and_nothing_is_shipped_twice(dsn, book, writer):
    writer.append_event("t", "a", 1.0, True, TS, None)
    writer.flush()
    terminate(dsn, book)
    writer.append_event("t", "a", 2.0, True, TS, None)  # into the spool: the call needs no session
    writer.flush()  # connects again, checks the book, ships
    assert [(row[2], row[3]) for row in history(writer)] == [("a", 1.0), ("a", 2.0)]
    with pytest.raises(JournalError, match="in use"):  # and holds the book again
        PostgresWriter(dsn, book, spool=os.path.join(writer.spool, "elsewhere"))


@contextlib.contextmanager
def connections_refused(dsn):
    """The database refuses new sessions for a while, as a server restarting or out of reach would."""
    dbname = dsn.split("dbname=")[1]
    elsewhere = dsn.replace(f"dbname={dbname}", "dbname=postgres")
    sql(elsewhere, f"ALTER DATABASE {dbname} ALLOW_CONNECTIONS false")
    try:
        yield
    finally:
        sql(elsewhere, f"ALTER DATABASE {dbname} ALLOW_CONNECTIONS true")


def test_what_cannot_be_shipped_at_close_is_shipped_by_the_next_writer_on_the_spool(dsn, book, caplog):
    writer = PostgresWriter(dsn, book)
    writer.append_event("t", "a", 1.0, True, TS, None)
    writer.flush()
    terminate(dsn, book)
    with connections_refused(dsn):
        writer.append_event("t", "a", 2.0, True, TS, None)
        assert writer.pending == 1
        writer.close()  # the server away: the change stays in the spool, and a WARNING says so
        with pytest.raises(JournalError, match="cannot connect"):  # a restart needs the server: said at once
            PostgresWriter(dsn, book)
    assert "1 changes stay in its spool" in caplog.text
    assert sql(dsn, "SELECT seq, profit FROM zezuvo_journal.events WHERE book = %s", (book,)) == [(1, 1.0)]
    again = PostgresWriter(dsn, book)  # ships it before anything else
    assert sql(dsn, "SELECT seq, profit FROM zezuvo_journal.events WHERE book = %s ORDER BY seq", (book,)) == [
        (1, 1.0), (2, 2.0)]
    again.append_event("t", "a", 3.0, True, TS, None)
    assert [row[3] for row in history(again)] == [1.0, 2.0, 3.0]
    again.close()


@pytest.mark.parametrize("other_still_open", [False, True])
def test_a_writer_whose_book_moved_on_ships_nothing_more(dsn, book, tmp_path, other_still_open):
    first = PostgresWriter(dsn, book)
    first.append_event("t", "a", 1.0, True, TS, None)
    first.flush()
    second = take_over(dsn, book, tmp_path / "second")  # while the first one's sessions are cut
    first.append_event("t", "a", 2.0, True, TS, None)  # acknowledged, in its spool
    for i in range(4):
        second.append_event("t", "b", 10.0 + i, True, TS, None)
    second.flush()
    if not other_still_open:
        second.close()
    with pytest.raises(JournalError, match=f"the book '{book}' .* moved on without this journal: another "
                                           "writer opened the book while this one's session was cut"):
        first.flush()
    for _ in range(2):  # and for good
        with pytest.raises(JournalError, match="moved on without this journal"):
            first.append_event("t", "a", 3.0, True, TS, None)
    first.close()
    if other_still_open:
        second.append_event("t", "b", 14.0, True, TS, None)
        second.close()
    assert sql(dsn, "SELECT seq, profit FROM zezuvo_journal.events WHERE book = %s ORDER BY seq", (book,)) == [
        (1, 1.0), *((2 + i, 10.0 + i) for i in range(4 + other_still_open))]
    with pytest.raises(JournalError, match="holds changes of .* that the book never got"):
        PostgresWriter(dsn, book)  # the first spool's change cannot be shipped any more: kept, and said so


def take_over(dsn, book, spool):
    """Another program's writer of the book, opened while the first one's sessions are cut again and again."""
    for _ in range(500):
        terminate(dsn, book)
        try:
            return PostgresWriter(dsn, book, spool=spool)
        except JournalError as error:
            assert "in use" in str(error)
    raise AssertionError("the book was never free")


def test_a_writer_connecting_again_waits_for_its_own_cut_session_to_let_go_of_the_book(dsn, book, writer):
    from brevant.zezuvo_journal._postgres import LOCK_CLASS

    writer.append_event("t", "a", 1.0, True, TS, None)
    writer.flush()
    book_id, = sql(dsn, "SELECT id FROM zezuvo_journal.books WHERE book = %s", (book,))[0]
    lock = (LOCK_CLASS, book_id)
    terminate(dsn, book)
    # A session that holds the book a while longer, as a cut one does until the server has ended it.
    with psycopg.connect(dsn, autocommit=True) as ending:
        while ending.execute("SELECT pg_try_advisory_lock(%s, %s)", lock).fetchone() != (True,):
            pass  # the cut session's own lock, freed as the server ends it

        done = threading.Event()

        def let_go():
            with psycopg.connect(dsn, autocommit=True) as watching:
                while not done.is_set():  # once the writer waits for the book
                    if watching.execute("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted "
                                        "AND classid = %s AND objid = %s", lock).fetchone() != (0,):
                        break
            ending.execute("SELECT pg_advisory_unlock(%s, %s)", lock)

        releasing = threading.Thread(target=let_go)
        releasing.start()
        try:
            writer.append_event("t", "a", 2.0, True, TS, None)
            writer.flush()
        finally:
            done.set()
            releasing.join()
    assert [row[3] for row in history(writer)] == [1.0, 2.0]


@pytest.mark.parametrize("meddling", [
    "INSERT INTO zezuvo_journal.events VALUES (%s, 4, 1, 5.0, true, now(), NULL, NULL)",  # rows past its own
    "DELETE FROM zezuvo_journal.events WHERE book = %s AND seq = 3",  # acknowledged rows lost
])
def test_a_book_not_as_its_writer_left_it_fails_the_writer_for_good(dsn, book, writer, meddling):
    for i in range(3):
        writer.append_event("t", "a", float(i), True, TS, None)
    writer.flush()
    sql(dsn, meddling, (book,))
    terminate(dsn, book)
    writer.append_event("t", "a", 9.0, True, TS, None)
    for _ in range(2):
        with pytest.raises(JournalError, match="is not as this journal left it"):
            writer.flush()
    with pytest.raises(JournalError, match="failed"):
        writer.append_event("t", "a", 10.0, True, TS, None)
    assert 9.0 not in [row[0] for row in sql(dsn, "SELECT profit FROM zezuvo_journal.events WHERE book = %s",
                                                  (book,))]


@pytest.mark.parametrize("durable", [False, True])
def test_the_server_away_for_a_while_then_back(dsn, book, server, caplog, durable):
    writer = PostgresWriter(dsn, book, durable=durable)
    writer.append_event("t", "a", 1.0, True, TS, None)
    writer.flush()
    server.crash()
    try:
        for i in range(50):  # recording goes on, into the spool
            writer.append_event("t", "a", 2.0 + i, True, TS, None)
            time.sleep(0.01)
        assert writer.pending == 50
        with pytest.raises(JournalError, match="cannot connect"):
            writer.flush()
    finally:
        server.start()
    # Said, not at every round (once a minute for the same error: a server going down and coming back says a few)
    assert 1 <= len([r for r in caplog.records if r.levelname == "WARNING" and "wait in its log" in r.message]) <= 5
    writer.append_event("t", "a", 99.0, True, TS, None)
    writer.flush()  # caught up, in order
    assert writer.pending == 0
    assert [row[3] for row in history(writer)] == [1.0, *(2.0 + i for i in range(50)), 99.0]
    writer.close()


# ---- process and input hazards ----------------------------------------------------------------------------


FORKING = """
import os, sys
from brevant.zezuvo_journal import JournalError
from brevant.zezuvo_journal._outbox import PostgresWriter

TS = "2025-03-14T09:30:00"
writer = PostgresWriter(sys.argv[1], sys.argv[2])
writer.append_event("t", "a", 1.0, True, TS, None)
session = writer._shipper._conn.info.backend_pid
if os.fork() == 0:
    try:
        writer.append_event("t", "a", 2.0, True, TS, None)
    except JournalError as error:
        print("child refused:", "a forked child cannot write it" in str(error), flush=True)
    writer.close()
    sys.exit(0)  # a normal exit: every finaliser runs, the inherited connection's among them
os.wait()
writer.append_event("t", "a", 3.0, True, TS, None)
writer.flush()
print("parent wrote in the same session:", writer._shipper._conn.info.backend_pid == session, flush=True)
"""


def test_a_forked_child_never_touches_the_parents_session(book, dsn):
    out = subprocess.run([sys.executable, "-c", FORKING, dsn, book], capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(map(os.path.abspath, sys.path))))
    assert out.stdout.splitlines() == ["child refused: True", "parent wrote in the same session: True"], out.stderr
    reader = PostgresReader.open(dsn, book)
    assert [row[0] for row in reader.events("t", "a")] == [1.0, 3.0]
    reader.close()


@pytest.mark.parametrize("template, name", [("t\x00", "a"), ("t", "\ud800"), ("t", "a\x00b")])
def test_text_the_server_cannot_keep_is_refused_and_the_writer_goes_on(writer, template, name):
    with pytest.raises(JournalError, match="cannot write"):
        writer.append_event(template, name, 1.0, True, TS, None)
    with pytest.raises(JournalError, match="cannot write"):
        writer.append_change(change("register", template + name))
    writer.append_event("t", "a", 2.0, True, TS, None)
    assert [row[:4] for row in history(writer)] == [("event", "t", "a", 2.0)]


@pytest.mark.parametrize("target, expected", [
    ("postgresql://u@h/db", True), ("postgres:///db", True), ("dbname=desk", True), (" host=/tmp port=5", True),
    ("keepalives=1 dbname=desk", True), ("client_encoding = UTF8", True), ("journal=1.db", True),
    ("desk.db", False), ("./journal=1.db", False), ("my journal=1.db", False), ("a.b=1", False),
    ("/var/desk/host=a.db", False), ("", False)])
def test_which_targets_are_connection_strings(target, expected):
    assert is_connection_string(target) is expected
    assert is_connection_string(os.fsencode(target)) is False


@pytest.mark.parametrize("name", ["", "a/b", "a\x00", "\ud800", 5, None])
def test_a_book_name_is_text_without_a_slash(dsn, name):
    with pytest.raises(JournalError, match="a book is named by non-empty text"):
        PostgresWriter(dsn, name)


# ---- the spool and the session, at their edges --------------------------------------------------------------


def test_a_spool_is_one_books_and_default_folders_never_collide(dsn, book, tmp_path):
    from brevant.zezuvo_journal._outbox import default_spool
    from brevant.zezuvo_journal._postgres import parse_conninfo

    info = parse_conninfo(dsn)
    names = ["desk 1", "desk_1", "desk:1", ".x", "x", "\u00e9t\u00e9"]
    assert len({default_spool(info, name) for name in names}) == len(names)
    spool = tmp_path / "spool"
    with contextlib.closing(PostgresWriter(dsn, book, spool=spool)) as first:
        first.append_event("t", "a", 1.0, True, TS, None)
    with pytest.raises(JournalError, match=f"belongs to the book '{book}', not to '{book}x'"):
        PostgresWriter(dsn, book + "x", spool=spool)
    with contextlib.closing(PostgresWriter(dsn, book, spool=spool)) as again:  # its own book opens it still
        assert [row[3] for row in history(again)] == [1.0]


def test_a_refused_shipping_carries_no_driver_error(dsn, book, writer):
    """The driver's error (whose frames may hold the connection's settings) is in no journal error's chain."""
    writer.append_event("t", "a", 1.0, True, TS, None)
    writer.flush()
    sql(dsn, f"CREATE FUNCTION refuse_{book}() RETURNS trigger LANGUAGE plpgsql AS "
             "$$BEGIN RAISE EXCEPTION 'not today'; END$$")
    sql(dsn, f"CREATE TRIGGER refuse_{book} BEFORE INSERT ON zezuvo_journal.events FOR EACH ROW "
             f"WHEN (NEW.book = '{book}') EXECUTE FUNCTION refuse_{book}()")
    try:
        writer.append_event("t", "a", 2.0, True, TS, None)
        with pytest.raises(JournalError, match="not today") as refused:
            writer.flush()
    finally:
        sql(dsn, f"DROP TRIGGER refuse_{book} ON zezuvo_journal.events")
    chain, waiting = [], [refused.value]
    while waiting:
        error = waiting.pop()
        chain.append(error)
        waiting += [linked for linked in (error.__cause__, error.__context__) if linked is not None]
    assert len(chain) > 1 and not [error for error in chain if isinstance(error, psycopg.Error)]


def test_a_book_removed_while_the_session_was_cut_is_not_made_again(dsn, book, writer):
    from brevant.zezuvo_journal._postgres import drop_book

    writer.append_event("t", "a", 1.0, True, TS, None)
    writer.flush()
    terminate(dsn, book)
    time.sleep(0.2)  # the ended backend lets go of the book's lock
    drop_book(dsn, book)
    writer.append_event("t", "a", 2.0, True, TS, None)
    with pytest.raises(JournalError, match="was removed"):
        writer.flush()
    assert sql(dsn, "SELECT book FROM zezuvo_journal.books WHERE book = %s", (book,)) == []


def test_an_interrupted_close_is_finished_by_the_next(dsn, book, monkeypatch):
    store = PostgresWriter(dsn, book)
    store.append_event("t", "a", 1.0, True, TS, None)
    stop = store._mover.stop

    def interrupted():
        monkeypatch.setattr(store._mover, "stop", stop)
        raise KeyboardInterrupt

    monkeypatch.setattr(store._mover, "stop", interrupted)
    with pytest.raises(KeyboardInterrupt):
        store.close()
    store.close()  # ships, lets go of the book and the spool
    with contextlib.closing(PostgresWriter(dsn, book)) as again:
        assert [row[3] for row in history(again)] == [1.0]


def test_a_snapshot_interrupted_after_its_commit_turns_the_journal_failed(dsn, book, monkeypatch):
    """Its rows are in the book: a later change must not take their numbers again."""
    store = PostgresWriter(dsn, book)
    ship = store._shipper.ship

    def committed_then_interrupted(insert, after):
        ship(insert, after)
        raise KeyboardInterrupt

    monkeypatch.setattr(store._shipper, "ship", committed_then_interrupted)
    with pytest.raises(KeyboardInterrupt):
        store.append_snapshot([change("register", "t")], [("t", "t.a", 1.0, True, TS, None)])
    monkeypatch.undo()
    with pytest.raises(JournalError, match="answer never came"):
        store.append_event("t", "t.a", 2.0, True, TS, None)
    store.close()
    assert sql(dsn, "SELECT seq, profit FROM zezuvo_journal.events WHERE book = %s", (book,)) == [(2, 1.0)]
