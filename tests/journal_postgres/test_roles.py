"""The guide's roles and GRANTs, run as written against a real server: a writer reaches its own book only,
a dashboard reads every book and writes none."""

import contextlib
import io
import re
from pathlib import Path

import psycopg
import pytest

from brevant.zezuvo_journal import JournalError
from brevant.zezuvo_journal._postgres import PostgresDesk, PostgresWriter
from brevant.zezuvo_tool import main

from .test_store import TS, change, history, terminate

GUIDE = Path(__file__).resolve().parents[2] / "docs" / "postgres.md"
ROLES = ["nq", "es", "dashboard", "zezuvo_writers", "zezuvo_readers"]


@pytest.fixture
def desk(server, fresh):
    """The guide's statements, as the tables' owner (the tables from `zezuvo-templates pg-schema`), plus a
    second writer made the same way as "nq"."""
    statements = [block for block in re.findall(r"^```sql\n(.*?)^```", GUIDE.read_text(), re.S | re.M)
                  if "CREATE ROLE" in block]
    assert len(statements) == 2
    with contextlib.redirect_stdout(io.StringIO()) as out:
        assert main(["pg-schema"]) == 0
    dbname = psycopg.conninfo.conninfo_to_dict(fresh)["dbname"]
    server.sql("REVOKE CREATE ON SCHEMA public FROM PUBLIC", out.getvalue(), *statements,
               statements[1].split("\n")[0].replace("nq", "es"), "INSERT INTO zezuvo_journal.books VALUES ('es')",
               dbname=dbname)
    try:
        yield lambda role: server.conninfo(dbname, user=role)
    finally:
        for role in ROLES:
            server.sql(f"DROP OWNED BY {role}", dbname=dbname)
        server.sql(*(f"DROP ROLE {role}" for role in ROLES))


def test_a_writer_reaches_its_own_book_only(desk, server, fresh):
    dbname = psycopg.conninfo.conninfo_to_dict(fresh)["dbname"]
    nq = PostgresWriter(desk("nq"), "nq")
    nq.append_change(change("register", "t"))
    nq.append_event("t", "t.a", 1.0, True, TS, None)
    es = PostgresWriter(desk("es"), "es")
    es.append_event("t", "t.b", 2.0, True, TS, None)
    assert [row[:3] for row in history(nq)] == [("change", "register", "t"), ("event", "t", "t.a")]
    for book in ("es", "other"):  # another's book, a book nobody made
        with pytest.raises(JournalError, match=f"cannot open the book '{book}'"):
            PostgresWriter(desk("nq"), book)
    # Its rows are out of reach even to plain SQL with the same role.
    with psycopg.connect(desk("nq"), autocommit=True) as conn:
        assert conn.execute("DELETE FROM zezuvo_journal.events WHERE book = 'es'").rowcount == 0
        with pytest.raises(psycopg.errors.InsufficientPrivilege):
            conn.execute("UPDATE zezuvo_journal.events SET profit = 0")
    # Taking back a write in flight (deleting it, counting the epoch) is within its rights too.
    server.sql("INSERT INTO zezuvo_journal.events VALUES ('nq', 3, 1, 5.0, true, 'ts', NULL)", dbname=dbname)
    terminate(desk("nq"), "nq")
    nq.append_event("t", "t.a", 6.0, True, TS, None)
    assert [row[3] for row in history(nq) if row[0] == "event"] == [1.0, 6.0]
    nq.close()
    es.close()


def test_a_dashboard_reads_the_whole_desk_and_writes_nothing(desk):
    for book in ("nq", "es"):
        writer = PostgresWriter(desk(book), book)
        writer.append_event("t", f"t.{book}", 1.0, True, TS, None)
        writer.close()
    dashboard = PostgresDesk(desk("dashboard"))
    assert dashboard.books() == ["nq", "es"]
    assert dashboard.book("es").events("t", "t.es") == [(1.0, True, TS, None)]
    dashboard.close()
    with pytest.raises(JournalError, match="cannot open the book 'nq'"):
        PostgresWriter(desk("dashboard"), "nq")
