"""DeskReader: every book of a database, read while the programs record; the desk's P&L."""

import csv
from dataclasses import replace
from datetime import datetime, timedelta, timezone

import pytest

import brevant.zezuvo_templates as zt
from brevant.zezuvo import ZeZuvoRuntime
from brevant.zezuvo_journal import DeskReader, EventJournal, JournalError, JournalReader
from brevant.zezuvo_journal._postgres import drop_book

from .test_store import terminate

T0 = datetime(2025, 3, 14, 9, 30, tzinfo=timezone(timedelta(hours=-5)))
TEMPLATE = 'entry = "if /ESM5 { ES.5.close > 5100 }: buy /ESM5 1 MKT"\n'


def record(journal, template, name, profits, start=0):
    """A manager attached to the journal, with events of `name` at one minute apart from T0 + start."""
    manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
    journal.attach(manager)
    manager.from_string(TEMPLATE, template)
    for i, profit in enumerate(profits):
        manager.state_update(template, name, {"profit": profit, "win": profit > 0,
                                              "ts": T0 + timedelta(minutes=start + i)})
    journal.flush()  # shipped: what readers see
    return manager


@pytest.fixture
def desk(fresh):
    """Two books with a template of the same name, and a template only one has."""
    journals = [EventJournal(fresh, book="es"), EventJournal(fresh, book="nq")]
    es = record(journals[0], "algo", "a", [10.0, -4.0, 6.0])
    record(journals[1], "algo", "a", [1.0, 2.0], start=1)
    es.from_string(TEMPLATE, "hedge")
    es.state_update("hedge", "h", {"profit": -3.0, "win": False, "ts": T0 + timedelta(minutes=10)})
    journals[0].flush()
    yield fresh, journals, es
    for journal in journals:
        journal.close()


def test_books_readers_and_names(desk):
    dsn, _, _ = desk
    with DeskReader(dsn) as reader:
        assert reader.books() == ["es", "nq"]
        assert reader.instances() == [("algo", "es/algo.a"), ("hedge", "es/hedge.h"), ("algo", "nq/algo.a")]
        book = reader.reader("nq")
        assert isinstance(book, JournalReader) and book.instances() == [("algo", "a")]
        assert [e.profit for e in reader.events("algo", "es/algo.a", since=T0 + timedelta(minutes=1),
                                                until=T0 + timedelta(minutes=2))] == [-4.0]
        assert reader.events("algo", "nq/algo.a") == book.events("algo", "algo.a")
        for bad, message in (("algo.a", "book/template.instance"), ("xx/algo.a", "no book 'xx'")):
            with pytest.raises(JournalError, match=message):
                reader.events("algo", bad)
        assert reader.books() == ["es", "nq"]  # a refused call leaves the reader working
    with pytest.raises(JournalError, match="a desk is a PostgreSQL database"):
        DeskReader("desk.db")


@pytest.mark.parametrize("window", [(None, None), (T0 + timedelta(minutes=1), None),
                                    (None, T0 + timedelta(minutes=2)),
                                    (T0 + timedelta(minutes=1), T0 + timedelta(minutes=3))])
def test_the_desk_report_is_each_books_own_report_side_by_side(desk, window):
    pnl = pytest.importorskip("brevant.zezuvo_pnl")
    dsn, _, _ = desk
    since, until = window
    with DeskReader(dsn) as reader:
        report = pnl.pnl_report(reader, since, until)
        expected, books = {}, {}
        for book in reader.books():
            alone = pnl.pnl_report(reader.reader(book), since, until)
            expected.update({f"{book}/{name}": figures for name, figures in alone.instances.items()})
            if alone.instances:
                books[book] = alone.desk
        assert report.instances == expected
        assert report.books == books  # a book's figures are its own journal's desk
        assert report.desk.total_profit == sum(f.total_profit for f in expected.values())
        assert report.desk.events == sum(f.events for f in expected.values())
        # The same figures as a report that reads every event (the general path of a source, which knows
        # nothing of books).
        assert replace(report, books={}) == pnl.pnl_report(_Plain(reader), since, until)


class _Plain:
    """The desk as a bare source: only instances() and events()."""

    def __init__(self, desk):
        self.instances, self.events = desk.instances, desk.events


def kept(reader):
    """What a DeskReader keeps for the desk's figures: {(registered template, name): [profit, ...]}."""
    manager = reader.pnl_manager()
    return {(template, name): [event.profit for event in events]
            for template in manager.get_template_names()
            for name, events in manager[template]._performance_events.items()}


def test_a_desk_keeps_what_it_read_and_reads_what_is_new_or_was_taken_back(desk):
    dsn, journals, es = desk
    with DeskReader(dsn) as reader:
        assert kept(reader) == {("es/algo", "es/algo.a"): [10.0, -4.0, 6.0], ("es/hedge", "es/hedge.h"): [-3.0],
                                ("nq/algo", "nq/algo.a"): [1.0, 2.0]}
        es.state_update("algo", "a", {"profit": 100.0, "win": True, "ts": T0 + timedelta(minutes=20)})
        es.state_update("algo", "b", {"profit": 7.0, "win": True, "ts": T0 + timedelta(minutes=20)})
        journals[0].flush()
        assert kept(reader)[("es/algo", "es/algo.a")] == [10.0, -4.0, 6.0, 100.0]
        assert kept(reader)[("es/algo", "es/algo.b")] == [7.0]
        # The writer's session cut: it connects again and ships on, and the reader reads on.
        terminate(dsn, "es")
        es.state_update("algo", "a", {"profit": 1.0, "win": True, "ts": T0 + timedelta(minutes=21)})
        journals[0].flush()
        assert kept(reader)[("es/algo", "es/algo.a")] == [10.0, -4.0, 6.0, 100.0, 1.0]
        # Rows taken back (a book removed and made again): the reader reads the book anew.
        journals[1].close()
        drop_book(dsn, "nq")
        with EventJournal(dsn, book="nq") as again:
            record(again, "algo", "a", [5.0])
            assert kept(reader)[("nq/algo", "nq/algo.a")] == [5.0]
        # Each figure as the writer's own manager has it.
        assert kept(reader)[("es/algo", "es/algo.b")] == [e["profit"] for e in es.get_performance_events("algo", "b")]


def test_the_desk_as_a_frame(desk):
    pnl = pytest.importorskip("brevant.zezuvo_pnl")
    pytest.importorskip("pandas")
    dsn, journals, es = desk
    es.state_update("algo", "a", {"profit": 2.5, "win": True, "ts": T0 + timedelta(minutes=30), "venue": "CME"})
    journals[0].flush()
    with DeskReader(dsn) as reader:
        frame = pnl.events_frame(reader, since=T0 + timedelta(minutes=2))
    assert list(frame.columns) == ["template", "instance", "ts", "profit", "win", "venue"]
    assert frame[["template", "instance", "profit"]].values.tolist() == [
        ["es/algo", "es/algo.a", 6.0], ["es/algo", "es/algo.a", 2.5], ["es/hedge", "es/hedge.h", -3.0],
        ["nq/algo", "nq/algo.a", 2.0]]
    assert frame["venue"].tolist() == [None, "CME", None, None]


def test_the_desk_exports_a_row_per_book(desk, tmp_path, capsys):
    pytest.importorskip("brevant.zezuvo_pnl")
    from brevant.zezuvo_tool import main

    dsn, _, _ = desk
    assert main(["pnl", dsn, "--csv", str(tmp_path / "desk.csv")]) == 0
    assert "es/algo.a" in capsys.readouterr().out
    with open(tmp_path / "desk.csv", newline="", encoding="utf-8") as file:
        rows = list(csv.DictReader(file))
    assert [(row["level"], row["name"]) for row in rows] == [
        ("instance", "es/algo.a"), ("instance", "es/hedge.h"), ("instance", "nq/algo.a"),
        ("template", "es/algo"), ("template", "es/hedge"), ("template", "nq/algo"),
        ("book", "es"), ("book", "nq"), ("desk", "desk")]
    assert [float(row["total_profit"]) for row in rows[6:8]] == [9.0, 3.0]  # es: 10 - 4 + 6 - 3; nq: 1 + 2


def test_the_desk_picture_names_the_database_and_its_books(desk):
    pnl = pytest.importorskip("brevant.zezuvo_pnl")
    pytest.importorskip("matplotlib")
    dsn, _, _ = desk
    with DeskReader(dsn) as reader:
        database = f"database {reader.reader('es').path.split('dbname=')[1].split()[0]}"
        whole = pnl.pnl_figure(reader).axes[0]
        assert whole.get_title() == f"P&L of {database}, every book: whole history, as of 2025-03-14 09:40:00-05:00"
        book = pnl.pnl_figure(reader.reader("nq"), by="template").axes[0]
        assert book.get_title() == f"P&L of {database}, book nq: whole history, as of 2025-03-14 09:32:00-05:00"
        assert [line.get_label() for line in book.get_lines()][:1] == ["algo"]
