"""Removing a book: only while no writer holds it, every row of it and nothing else."""

from datetime import datetime, timedelta

import pytest

from brevant.zezuvo_journal import DeskReader, JournalError
from brevant.zezuvo_journal._postgres import RemovedBook, drop_book

from .test_store import roles, sql  # noqa: F401 - roles is a fixture
from .test_timestamps import program

T0 = datetime(2025, 3, 14, 9, 30)
TABLES = ("books", "instances", "events", "changes")


def rows_by_book(dsn):
    return {table: dict(sql(dsn, f"SELECT book, count(*) FROM zezuvo_journal.{table} GROUP BY book"))
            for table in TABLES}


def record(dsn, book, profits):
    journal, manager = program(dsn, book)
    for i, profit in enumerate(profits):
        manager.state_update("algo", "a", {"profit": profit, "win": profit > 0, "ts": T0 + timedelta(minutes=i)})
    journal.flush()
    return journal


def test_a_book_is_removed_whole_and_alone_once_its_writer_stopped(roles, fresh):
    pnl = pytest.importorskip("brevant.zezuvo_pnl")
    _, as_dashboard, _, dashboard = roles
    journals = {"es": record(fresh, "es", [10.0, -4.0]), "nq": record(fresh, "nq", [1.0])}
    before = rows_by_book(fresh)
    with DeskReader(fresh) as desk:
        assert pnl.pnl_report(desk).desk.total_profit == 7.0
        with pytest.raises(JournalError, match="the book 'es' in .* is in use by a journal: stop its writer"):
            drop_book(fresh, "es")
        sql(fresh, f"GRANT USAGE ON SCHEMA zezuvo_journal TO {dashboard}")
        sql(fresh, f"GRANT SELECT ON ALL TABLES IN SCHEMA zezuvo_journal TO {dashboard}")
        journals.pop("es").close()
        with pytest.raises(JournalError, match="cannot remove the book 'es' .*: this role may not"):
            drop_book(as_dashboard, "es")
        assert drop_book(fresh, "es", dry_run=True) == RemovedBook(events=2, changes=1, instances=1)
        assert rows_by_book(fresh) == before  # refused or tried: nothing removed

        assert drop_book(fresh, "es") == RemovedBook(events=2, changes=1, instances=1)
        assert rows_by_book(fresh) == {table: {"nq": counted["nq"]} for table, counted in before.items()}
        assert desk.books() == ["nq"]
        # Made again under the same name, it is a new book, even to a reader that kept what it read of the old one.
        journals["es"] = record(fresh, "es", [5.0])
        report = pnl.pnl_report(desk)
        assert (report.instances["es/algo.a"].events, report.desk.total_profit) == (1, 6.0)
        journals.pop("nq").close()
        drop_book(fresh, "nq")
        assert list(pnl.pnl_report(desk).instances) == ["es/algo.a"]
    for book, message in (("xx", "there is no book 'xx'"), ("a/b", "a book is named by non-empty text")):
        with pytest.raises(JournalError, match=message):
            drop_book(fresh, book)
    for journal in journals.values():
        journal.close()
    assert drop_book(fresh, "es").events == 1
    assert rows_by_book(fresh) == {table: {} for table in TABLES}


def test_the_command_shows_what_it_would_remove_and_removes_only_when_confirmed(fresh, capsys, monkeypatch):
    from brevant.zezuvo_tool import main

    journal = record(fresh, "nq", [1.0, 2.0])
    assert main(["pg-drop-book", fresh, "nq", "--yes"]) == 1  # its writer holds it
    assert "is in use by a journal" in capsys.readouterr().err
    journal.close()
    monkeypatch.setattr("sys.stdin.isatty", lambda: False)
    assert main(["pg-drop-book", fresh, "nq"]) == 1
    out, err = capsys.readouterr()
    assert (out, err) == ("the book 'nq' holds 2 events, 1 changes, 1 instances\n",
                          "zezuvo-templates pg-drop-book: nothing removed: confirm with --yes\n")
    monkeypatch.setattr("sys.stdin.isatty", lambda: True)
    for answer, status in (("n", 1), ("y", 0)):
        monkeypatch.setattr("builtins.input", lambda prompt: answer)
        assert main(["pg-drop-book", fresh, "nq"]) == status
    assert capsys.readouterr().out.splitlines()[-1] == "removed the book 'nq': 2 events, 1 changes, 1 instances"
    assert rows_by_book(fresh)["events"] == {}
