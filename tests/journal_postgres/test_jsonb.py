"""Metadata through a real jsonb column: given back equal and of the same types, plain metadata readable by SQL."""

import math
import struct
from datetime import date, datetime, time, timedelta, timezone
from decimal import Decimal

import psycopg
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from brevant.zezuvo_journal._codec import decode, encode
from brevant.zezuvo_journal._jsonb import from_jsonb, to_jsonb


@pytest.fixture(scope="module")
def column(server):
    """A connection with a jsonb column to store into."""
    with psycopg.connect(server.conninfo(server.new_database()), autocommit=True) as conn:
        conn.execute("CREATE TABLE stored (id serial PRIMARY KEY, metadata jsonb NOT NULL)")
        yield conn


def insert(conn, text):
    """Stores to_jsonb(text); the row's id."""
    (key,) = conn.execute("INSERT INTO stored (metadata) VALUES (%s) RETURNING id", (to_jsonb(text),)).fetchone()
    return key


def stored(conn, text):
    """The text jsonb gives back for to_jsonb(text), as a query for it would."""
    key = insert(conn, text)
    (back,) = conn.execute("SELECT metadata::text FROM stored WHERE id = %s", (key,)).fetchone()
    return back


def through_jsonb(conn, value):
    return decode(from_jsonb(stored(conn, encode(value))))


def same(a, b):
    """Equal and of the same types at every level, maps' keys in the same order; floats bit-equal, NaN where
    NaN was."""
    if type(a) is not type(b):
        return False
    if type(a) is float:
        return (math.isnan(a) and math.isnan(b)) or struct.pack("<d", a) == struct.pack("<d", b)
    if type(a) is Decimal:  # NaN included, and the exponent: 1.10 is not 1.1
        return str(a) == str(b)
    if type(a) in (list, tuple):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if type(a) is dict:
        return list(a) == list(b) and all(same(a[key], b[key]) for key in a)  # in the same order
    return a == b


AWKWARD = {
    "special floats": [math.nan, math.inf, -math.inf, -0.0, 0.0],
    "positive exponents": [1e16, 1e22, -1.5e300, 1.7976931348623157e308, 123456789.0, 2.5],
    "tiny floats": [5e-324, 2.2250738585072014e-308, 1e-7, -3.5e-10],
    "big ints": [2**63, -(2**200), 10**3000, 1 << 20000, 0, -1],
    "floats in maps": {"px": 1e22, "qty": -0.0, "edge": math.nan, "nested": {"deep": [math.inf, 1.5]}},
    "nested": [[[], {}], {"a": [{"b": [1, 2.0, "3"]}]}, [[None, True, False]]],
    "tuples and sets": (1, (2.5, -0.0), frozenset({"a", "b"}), {1, 2, 3}),
    "maps with other keys": {1: "one", (1, 2): [3], None: -0.0, 2.5: "x"},
    "decimals": [Decimal("1.10"), Decimal("-0"), Decimal("NaN"), Decimal("1E+400")],
    "datetimes": [datetime(2025, 3, 14, 9, 30, 1, 5), datetime(2025, 3, 14, 9, 30, tzinfo=timezone.utc),
                  datetime(2025, 3, 14, 9, 30, tzinfo=timezone(timedelta(hours=-5))), date(2024, 2, 29),
                  time(23, 59, 59, 999999), timedelta(days=-1, seconds=5)],
    "bytes": [b"", b"\x00\x01\xff", bytes(range(256))],
    "text": ["", "naïve ünïcode", "日本語", "😀 astral", "a\0b", "\0", "\ud800 lone", "lone \udfff",
             "\x01\x1f\t\n\\\""],
    "tag-like keys": {"\x01tuple": [1], "\x01": 2, "\x01.float": "NaN", "\0": 3, "a\0b": 4, "\ud83d": 5,
                      "\0tuple": [6]},
    "one tag-like key": [{"\x01map": []}, {"\0tuple": (1,)}, {"\x01.str": "x"}, {"\x01.map": [["a", 1]]}],
    "tag-like values": ["\0tuple", "\x01tuple", "\\u0001", "\\u0000", "NaN", "Infinity", "-0.0", "1e+22"],
    "key order": {"bbb": 1, "a": 2, "cc": 3, "B": 4, "é": 5, "z": 6},
}


@pytest.mark.parametrize("value", AWKWARD.values(), ids=AWKWARD.keys())
def test_awkward_values_come_back_equal_and_of_the_same_types(column, value):
    assert same(through_jsonb(column, value), value)


def outcome(text):
    try:
        return decode(text)
    except ValueError as error:
        return f"refused: {error}"


@pytest.mark.parametrize("text", [
    "[1e22, 1E5, -1e-400, 1e-400, -0]",  # exponents without a sign, an underflow to -0.0
    '{\n  "pretty": [1.0,\t2]\n}',
    '["raw \ud800 lone surrogate"]',
    '{"\\u0000tuple": [1], "x": 2}',  # a tag key among others: a plain map to decode
    '{"\\u0000.float": "NaN"}', '{"\\u0000": 1}', '{"\\u0000a\\"b": 1}',  # unknown tags
])
def test_other_journal_text_comes_back_as_decode_reads_it(column, text):
    assert same(outcome(from_jsonb(stored(column, text))), outcome(text))


def test_plain_metadata_is_stored_as_it_is_and_read_by_sql_without_casts(column):
    in_jsonbs_order = encode({"px": 1.5, "qty": 3})
    assert to_jsonb(in_jsonbs_order) == in_jsonbs_order
    metadata = {"reason": "stop", "px": 1.5, "qty": 3, "tags": ["a", "b"], "flat": True}
    text = encode(metadata)
    row = column.execute("INSERT INTO stored (metadata) VALUES (%s::jsonb) RETURNING metadata->>'reason', "
                         "metadata->>'px', metadata->'qty', metadata->'tags'->>1, metadata->>'flat'",
                         (to_jsonb(text),)).fetchone()
    assert row == ("stop", "1.5", 3, "b", "true")
    # A float that jsonb would read back as an int stays a number that SQL compares as one.
    key = insert(column, encode({"px": 1e22}))
    (found,) = column.execute("""SELECT count(*) FROM stored WHERE id = %s AND metadata @> '{"px": 1e22}'""",
                              (key,)).fetchone()
    assert found == 1


def test_stored_metadata_keeps_its_keys_in_their_order(column):
    back = stored(column, encode({"bbb": 1, "a": 2, "cc": {"y": 1, "x": 2}, "B": 4}))
    assert back.startswith('{"B": 4, "a": 2, "cc": {"x": 2, "y": 1, "\\u0001.keys": ["y", "x"]}, "bbb": 1')
    assert list(decode(from_jsonb(back))) == ["bbb", "a", "cc", "B"]


FLOATS = st.floats(allow_nan=True, allow_infinity=True) | st.sampled_from([-0.0, 1e22, 5e-324, 1e16])
TEXT = st.text(st.characters(codec=None, min_codepoint=0, max_codepoint=0x10FFFF), max_size=8) | st.sampled_from(
    ["\0tuple", "\0map", "\x01tuple", "\x01.float", "\x01.map", "\x01"])
SCALARS = st.none() | st.booleans() | st.integers() | st.integers(min_value=2**64, max_value=2**12000) | FLOATS | TEXT
VALUES = st.recursive(SCALARS, lambda inner: st.lists(inner, max_size=4) | st.tuples(inner, inner)
                      | st.dictionaries(TEXT, inner, max_size=4), max_leaves=20)


@settings(max_examples=300, deadline=None)
@given(value=VALUES)
def test_json_like_values_come_back_equal_and_of_the_same_types(column, value):
    assert same(through_jsonb(column, value), value)


# ---- the journal's events table

TEMPLATE = 'entry = "if /ESM5 { ES.5.close > 5100 }: buy /ESM5 1 MKT"\n'
RECORDED = [{"venue": "CME", "px": 5101.25}, {"px": 1.5, "venue": "CME"}, {"risk": math.nan, "zero": -0.0, "big": 1e22},
            {"when": datetime(2025, 3, 14, 9, 30, tzinfo=timezone.utc), "legs": (1, 2), "\1odd": {"\0": None}}]


def test_a_journals_metadata_is_jsonb_and_comes_back_equal(fresh):
    import brevant.zezuvo_templates as zt
    from brevant.zezuvo import ZeZuvoRuntime
    from brevant.zezuvo_journal import EventJournal, JournalReader

    with EventJournal(fresh, book="es") as journal:
        manager = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
        journal.attach(manager)
        manager.from_string(TEMPLATE, "algo")
        for i, metadata in enumerate(RECORDED):  # every entry besides these is the event's metadata
            manager.state_update("algo", "a", {"profit": float(i), "win": True,
                                               "ts": datetime(2025, 3, 14, 9, 30 + i), **metadata})
    with psycopg.connect(fresh, autocommit=True) as conn:
        assert conn.execute("SELECT pg_typeof(metadata)::text, metadata->>'venue', (metadata->>'px')::float8 "
                            "FROM zezuvo_journal.events WHERE profit = 0").fetchone() == ("jsonb", "CME", 5101.25)
    with JournalReader(fresh, book="es") as reader:
        assert same([e.metadata for e in reader.events("algo", "a")], RECORDED)
    restored = zt.ZeZuvoMultiTemplateManager(ZeZuvoRuntime())
    with EventJournal(fresh, book="es") as again:
        again.restore(restored)
    assert same([{key: value for key, value in list(e.items())[3:]}  # after "ts", "profit" and "win"
                 for e in restored.get_performance_events("algo", "a")], RECORDED)


def test_an_upgrade_moves_metadata_text_into_jsonb_and_keeps_what_jsonb_would_alter(fresh):
    from brevant.zezuvo_journal._outbox import PostgresWriter
    from brevant.zezuvo_journal._postgres import PostgresReader, schema_sql

    from .test_store import as_of_schema, sql

    writer = PostgresWriter(fresh, "es")
    for i, metadata in enumerate(RECORDED):
        writer.append_event("t", "t.a", float(i), True, f"2025-03-14T09:3{i}:00", encode(metadata))
    writer.close()
    as_of_schema(fresh, 5)
    for seq, metadata in enumerate(RECORDED, start=1):  # as the earlier version wrote it
        sql(fresh, "UPDATE zezuvo_journal.events SET metadata = %s WHERE seq = %s", (encode(metadata), seq))
    sql(fresh, schema_sql())
    assert sql(fresh, "SELECT metadata->>'venue' FROM zezuvo_journal.events ORDER BY seq") == [
        ("CME",), ("CME",), (None,), (None,)]  # flat maps, their keys' order kept by a list of them
    reader = PostgresReader.open(fresh, "es")
    assert same([decode(row[3]) for row in reader.events("t", "t.a")], RECORDED)
    reader.close()
