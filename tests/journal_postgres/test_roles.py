"""The guide's roles and GRANTs, run as written against a real server: a writer reaches its own book only,
a dashboard reads every book and writes none."""

import contextlib
import io
import itertools
import re
from pathlib import Path

import psycopg
import pytest

from brevant.zezuvo_journal import JournalError
from brevant.zezuvo_journal._outbox import PostgresWriter
from brevant.zezuvo_journal._postgres import PostgresDesk
from brevant.zezuvo_tool import main

from .test_store import TS, change, history, terminate

GUIDE = Path(__file__).resolve().parents[2] / "docs" / "postgres.md"
_desks = itertools.count()
ROLES = ["nq", "es", "dashboard", "zezuvo_writers", "zezuvo_readers"]


def _guide_sql(needle: str) -> list[str]:
    return [block for block in re.findall(r"^```sql\n(.*?)^```", GUIDE.read_text(), re.S | re.M) if needle in block]


@pytest.fixture
def desk(server):
    """The guide's setup as written: a superuser makes the database and its owner (CREATEROLE, no superuser
    rights); the owner makes the tables (`zezuvo-templates pg-schema`) and runs the roles recipe, plus a second
    writer made the same way as "nq"."""
    (setup,) = _guide_sql("CREATE DATABASE")
    recipe = _guide_sql("CREATE ROLE zezuvo_")
    per_program = _guide_sql("CREATE ROLE nq")
    assert len(recipe) == 1 and len(per_program) == 1
    dbname = f"desk{next(_desks)}"
    statements = [s.strip() for s in setup.replace("desk", dbname).split(";") if s.strip()]
    server.sql(*statements)
    owner = server.conninfo(dbname, user=f"{dbname}_owner")
    with contextlib.redirect_stdout(io.StringIO()) as out:
        assert main(["pg-schema"]) == 0
    with psycopg.connect(owner, autocommit=True) as conn:
        assert conn.execute("SELECT rolsuper FROM pg_roles WHERE rolname = current_user").fetchone() == (False,)
        for statement in (out.getvalue(), *recipe, *per_program, per_program[0].split("\n")[0].replace("nq", "es"),
                          "INSERT INTO zezuvo_journal.books VALUES ('es')"):
            conn.execute(statement)
    try:
        yield lambda role: server.conninfo(dbname, user=role)
    finally:
        server.sql(f"DROP DATABASE {dbname} WITH (FORCE)")
        server.sql(*(f"DROP ROLE {role}" for role in (*ROLES, f"{dbname}_owner")))


def test_a_writer_reaches_its_own_book_only(desk, server):
    dbname = psycopg.conninfo.conninfo_to_dict(desk("nq"))["dbname"]
    nq = PostgresWriter(desk("nq"), "nq")
    nq.append_change(change("register", "t"))
    nq.append_event("t", "t.a", 1.0, True, TS, None)
    es = PostgresWriter(desk("es"), "es")
    es.append_event("t", "t.b", 2.0, True, TS, None)
    assert [row[:3] for row in history(nq)] == [("change", "register", "t"), ("event", "t", "t.a")]
    for book in ("es", "other"):  # another's book, a book nobody made
        with pytest.raises(JournalError, match=f"cannot open the book '{book}' .*: the role 'nq' writes only "
                                               "its own book"):
            PostgresWriter(desk("nq"), book)
    # Its rows are out of reach even to plain SQL with the same role.
    with psycopg.connect(desk("nq"), autocommit=True) as conn:
        assert conn.execute("DELETE FROM zezuvo_journal.events WHERE book = 'es'").rowcount == 0
        with pytest.raises(psycopg.errors.InsufficientPrivilege):
            conn.execute("UPDATE zezuvo_journal.events SET profit = 0")
        assert conn.execute("SELECT book, events FROM zezuvo_journal.figure_states").fetchall() == [("nq", 1)]
    # Taking its book again after its session was cut, and checking it, is within its rights too.
    terminate(desk("nq"), "nq")
    nq.append_event("t", "t.a", 6.0, True, TS, None)
    nq.flush()
    assert [row[3] for row in history(nq) if row[0] == "event"] == [1.0, 6.0]
    nq.close()
    es.close()


def test_a_dashboard_reads_the_whole_desk_and_writes_nothing(desk):
    for book in ("nq", "es"):
        writer = PostgresWriter(desk(book), book)
        writer.append_event("t", f"t.{book}", 1.0, True, TS, None)
        writer.close()
    with psycopg.connect(desk("dashboard")) as conn:  # the views, to an outside tool
        assert conn.execute("SELECT book, name, total_profit FROM zezuvo_journal.pnl_instances ORDER BY book"
                            ).fetchall() == [("es", "t.es", 1.0), ("nq", "t.nq", 1.0)]
    dashboard = PostgresDesk(desk("dashboard"))
    assert dashboard.books() == ["nq", "es"]
    assert dashboard.book("es").events("t", "t.es") == [(1.0, True, TS, None)]
    dashboard.close()
    with pytest.raises(JournalError, match="cannot open the book 'nq'"):
        PostgresWriter(desk("dashboard"), "nq")


def test_a_writer_without_the_figure_tables_is_told_which_grant(desk, server):
    dbname = psycopg.conninfo.conninfo_to_dict(desk("nq"))["dbname"]
    with psycopg.connect(server.conninfo(dbname, user=f"{dbname}_owner"), autocommit=True) as conn:
        conn.execute("REVOKE UPDATE ON zezuvo_journal.figure_days FROM zezuvo_writers")
    with pytest.raises(JournalError, match=r"this role may not keep the figure states \(GRANT SELECT, INSERT, "
                                           r"UPDATE, DELETE ON zezuvo_journal.figure_states"):
        PostgresWriter(desk("nq"), "nq")
