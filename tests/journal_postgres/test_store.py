"""The PostgreSQL store against a real server: what it keeps, who may write, what it says."""

import logging
import math
import os
import struct

import psycopg
import pytest
from pgserver import PASSWORD, PASSWORD_ROLE

from brevant.zezuvo_journal import JournalError
from brevant.zezuvo_journal._postgres import (
    SCHEMA_SQL, PostgresDesk, PostgresReader, PostgresWriter, is_connection_string)

FLOATS = [0.0, -0.0, 1.5, -2.25, math.inf, -math.inf, math.nan, 5e-324, 1.7976931348623157e308,
          struct.unpack(">d", bytes.fromhex("7ff8000000000abc"))[0]]  # a NaN with a payload


def bits(value):
    return struct.pack(">d", value)


@pytest.fixture
def writer(dsn, book):
    store = PostgresWriter(dsn, book)
    yield store
    store.close()


def sql(dsn, statement, args=()):
    with psycopg.connect(dsn, autocommit=True) as conn:
        cursor = conn.execute(statement, args)
        return cursor.fetchall() if cursor.description else None


def test_values_come_back_bit_exact_in_commit_order(writer):
    assert writer.is_empty()
    writer.append_change("register", "t", source_id="<string>", content="text {{ x }}\n'\"\\", environment=True)
    for i, profit in enumerate(FLOATS):
        writer.append_event("t", "t.a" if i % 2 else "t.b", profit, i % 3 == 0, f"2025-01-01T00:00:0{i}",
                            1735689600000000 + i, None if i % 2 else '{"k":"ünï\\n"}')
    writer.append_change("activate", "t", "t.a", content="rule ✓", parameters='{"x":1}', enable=False, at="T")
    writer.append_change("deactivate", "t", "t.a")
    writer.append_snapshot([("remove", "t", None, None, None, None, None, None, None)],
                           [("t", "t.c", -0.0, True, "ts", 1, None)])
    assert not writer.is_empty()
    rows = list(writer.history())
    assert rows[0] == ("change", "register", "t", None, "<string>", "text {{ x }}\n'\"\\", None, None, True, None)
    events = rows[1:1 + len(FLOATS)]
    assert [bits(row[3]) for row in events] == [bits(f) for f in FLOATS]
    assert [row[:3] for row in events] == [("event", "t", "t.a" if i % 2 else "t.b") for i in range(len(FLOATS))]
    assert events[0][4:] == (True, "2025-01-01T00:00:00", '{"k":"ünï\\n"}')
    assert rows[1 + len(FLOATS):] == [
        ("change", "activate", "t", "t.a", None, "rule ✓", '{"x":1}', False, None, "T"),
        ("change", "deactivate", "t", "t.a", None, None, None, None, None, None),
        ("change", "remove", "t", None, None, None, None, None, None, None),
        ("event", "t", "t.c", -0.0, True, "ts", None)]
    assert bits(rows[-1][3]) == bits(-0.0)


def test_history_streams_across_chunks_and_a_reopened_writer_continues(dsn, book, monkeypatch):
    from brevant.zezuvo_journal import _postgres

    monkeypatch.setattr(_postgres, "_HISTORY_CHUNK", 7)
    with_changes = []
    store = PostgresWriter(dsn, book)
    for i in range(30):
        if i % 4 == 0:
            store.append_change("register", f"t{i}", source_id="s", content="c", environment=False)
            with_changes.append(("change", f"t{i}"))
        store.append_event("t", f"n{i % 3}", float(i), True, "ts", i, None)
        with_changes.append(("event", float(i)))
    store.close()
    again = PostgresWriter(dsn, book)
    again.append_event("t", "n0", 30.0, False, "ts", 30, None)  # numbers go on where the book ended
    assert [(row[0], row[2] if row[0] == "change" else row[3]) for row in again.history()] == \
        with_changes + [("event", 30.0)]
    again.close()


def test_one_writer_per_book_enforced_by_the_server(dsn, book, writer):
    with pytest.raises(JournalError, match=f"book '{book}' .* is in use"):
        PostgresWriter(dsn, book)
    other = PostgresWriter(dsn, book + "-other")  # any number of books in one database
    other.append_event("t", "a", 1.0, True, "ts", 1, None)
    other.close()
    writer.close()
    PostgresWriter(dsn, book).close()  # free once the first one closed


def test_a_reader_sees_each_book_and_windows_on_the_key(dsn, book, writer):
    for i, (template, name) in enumerate([("t", "t.b"), ("t", "t.a"), ("u", "t.b"), ("t", "t.b")] * 3):
        writer.append_event(template, name, float(i), i % 2 == 0, f"ts{i}", i * 10, None if i else "{}")
    reader = PostgresReader.open(dsn, book)
    try:
        assert reader.instances() == [("t", "t.b"), ("t", "t.a"), ("u", "t.b")]  # first-event order
        assert reader.events("t", "t.b") == [(0.0, True, "ts0", "{}"), (3.0, False, "ts3", None),
                                             (4.0, True, "ts4", None), (7.0, False, "ts7", None),
                                             (8.0, True, "ts8", None), (11.0, False, "ts11", None)]
        assert [row[0] for row in reader.events("t", "t.b", since_key=30, until_key=80)] == [3.0, 4.0, 7.0]
        assert [row[0] for row in reader.events("u", "t.b", until_key=20)] == []
        assert reader.events("t", "nobody") == []
        writer.append_event("t", "t.c", 99.0, True, "ts", 0, None)  # the writer goes on while a reader is open
        assert reader.instances()[-1] == ("t", "t.c")
    finally:
        reader.close()
