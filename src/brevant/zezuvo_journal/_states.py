"""Each instance's P&L figure state, kept by the shipper in the transaction that ships its events, so that outside
tools (the views pnl_instances and pnl_daily) read a desk's figures without reading its events.

The state is the one the core's running figures end with (executor/running_summary.hpp, Ledger): the same
additions in the same order, so the figures are bit for bit those of a full pass over the events in time order
(equal times in recording order).  An event recorded before the instance's last stamp changes every running
figure from its place on: the instance is folded again from all its events."""

from __future__ import annotations

import math
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from datetime import date, datetime
from typing import Any

import psycopg

from ._codec import parse_timestamp
from ._columns import TEXT
from ._contract import EventEntry

SCHEMA = "zezuvo_journal"

# A compensated sum's flags, as NeumaierSum keeps them.
_POS_INF, _NEG_INF, _NAN = 1, 2, 4


@dataclass(slots=True)
class Sum:
    """Neumaier summation, exactly as frame/summation.hpp."""

    total: float = 0.0
    compensation: float = 0.0
    flags: int = 0

    def add(self, x: float) -> None:
        if not math.isfinite(x):
            self.flags |= _NAN if math.isnan(x) else _POS_INF if x > 0 else _NEG_INF
            return
        t = self.total + x
        if not math.isfinite(t):  # finite terms overflowed: the plain sum's infinity
            self.flags |= _POS_INF if t > 0 else _NEG_INF
            self.total = self.compensation = 0.0
            return
        if abs(self.total) >= abs(x):
            self.compensation += (self.total - t) + x
        else:
            self.compensation += (x - t) + self.total
        self.total = t

    def result(self) -> float:
        if self.flags & _NAN or self.flags & (_POS_INF | _NEG_INF) == _POS_INF | _NEG_INF:
            return math.nan
        if self.flags & _POS_INF:
            return math.inf
        if self.flags & _NEG_INF:
            return -math.inf
        return self.total + self.compensation

    def columns(self) -> tuple[float, float, int, float]:
        return self.total, self.compensation, self.flags, self.result()


@dataclass(slots=True)
class FigureState:
    """One instance's running figures up to `seq` (its last event taken in), as Ledger keeps them."""

    seq: int = 0
    events: int = 0
    wins: int = 0
    non_finite: int = 0
    winners: int = 0
    losers: int = 0
    total: Sum = field(default_factory=Sum)
    gross_profit: Sum = field(default_factory=Sum)
    gross_loss: Sum = field(default_factory=Sum)
    largest_win: float = 0.0
    largest_loss: float = 0.0
    running: float = 0.0
    peak: float = 0.0
    max_drawdown: float = 0.0
    first_ts: str | None = None
    last_ts: str | None = None
    days: dict[date, Sum] = field(default_factory=dict)
    touched: set[date] = field(default_factory=set)  # days changed since loaded

    def add(self, seq: int, profit: float, win: bool, ts: str, stamp: datetime) -> None:
        self.seq = max(self.seq, seq)
        self.events += 1
        self.wins += win
        if self.first_ts is None:
            self.first_ts = ts
        self.last_ts = ts
        if not math.isfinite(profit):
            self.non_finite += 1
            return
        self.total.add(profit)
        self.gross_profit.add(profit if profit > 0.0 else 0.0)
        self.gross_loss.add(profit if profit < 0.0 else 0.0)
        self.winners += profit > 0.0
        self.losers += profit < 0.0
        self.largest_win = profit if profit > self.largest_win else self.largest_win
        self.largest_loss = profit if profit < self.largest_loss else self.largest_loss
        self.running = self.total.result()
        self.peak = self.running if self.running > self.peak else self.peak
        fall = self.peak - self.running
        self.max_drawdown = fall if fall > self.max_drawdown else self.max_drawdown
        self.days.setdefault(stamp.date(), Sum()).add(profit)
        self.touched.add(stamp.date())


class Unordered(Exception):
    """Stamps of an instance that cannot be ordered together (naive and aware ones, in data of older versions)."""


def fold(rows: Iterable[tuple[int, float, bool, str]]) -> FigureState:
    """The state of an instance's events (seq, profit, win, ts) in time order, equal times in recording order."""
    parsed = [(parse_timestamp(ts), seq, profit, win) for seq, profit, win, ts in rows]
    try:
        parsed.sort(key=lambda row: row[:2])
    except TypeError as error:
        raise Unordered() from error
    state = FigureState()
    for stamp, seq, profit, win in parsed:
        state.add(seq, profit, win, stamp.isoformat(), stamp)  # the text as the writer wrote it
    return state


# ---- the tables --------------------------------------------------------------------------------------------

_SUMS = ("total", "gross_profit", "gross_loss")
_SCALARS = ("seq", "events", "wins", "non_finite", "winners", "losers", "largest_win", "largest_loss", "running",
            "peak", "max_drawdown", "first_ts", "last_ts")
_SUM_PARTS = ("", "_c", "_flags")
_SUM_COLUMNS = tuple(f"{name}{part}" for name in _SUMS for part in _SUM_PARTS)
_COLUMNS = _SCALARS + _SUM_COLUMNS
# Written, never read back: the values the views show.
_VALUES = tuple(f"{name}_value" for name in _SUMS) + ("current_drawdown",)

_LOAD = (f"SELECT instance, {', '.join(_COLUMNS)} FROM {SCHEMA}.figure_states "
         "WHERE book = %b AND instance = ANY(%b::int4[]) FOR UPDATE")
# Only the days a batch adds to: an instance's older days stay as they are.
_LOAD_DAYS = (f"SELECT d.instance, d.day, d.profit, d.profit_c, d.profit_flags FROM {SCHEMA}.figure_days d "
              "JOIN unnest(%b::int4[], %b::date[]) AS w (instance, day) USING (instance, day) WHERE d.book = %b")
_EVENTS_OF = (f"SELECT instance, seq, profit, win, {TEXT} FROM {SCHEMA}.events "
              "WHERE book = %b AND instance = ANY(%b::int4[]) ORDER BY instance, seq")
# Per instance, through the events' index: a writer's opening costs the book's instances, not its events.
_UNSTATED = (f"SELECT i.id FROM {SCHEMA}.instances i WHERE i.book = %s "
             f"AND NOT EXISTS (SELECT 1 FROM {SCHEMA}.figure_states s WHERE s.book = i.book AND s.instance = i.id) "
             f"AND EXISTS (SELECT 1 FROM {SCHEMA}.events e WHERE e.book = i.book AND e.instance = i.id)")
_TYPES = {"seq": "int8", "events": "int8", "wins": "int8", "non_finite": "int8", "winners": "int8",
          "losers": "int8", "first_ts": "text", "last_ts": "text"}
_SAVED = _COLUMNS + _VALUES
_SAVE = (f"INSERT INTO {SCHEMA}.figure_states (book, instance, ordered, {', '.join(_SAVED)}) "
         "SELECT %b, * FROM unnest(%b::int4[], %b::bool[], "
         + ", ".join(f"%b::{_TYPES.get(c, 'int4' if c.endswith('_flags') else 'float8')}[]" for c in _SAVED)
         + ") ON CONFLICT (book, instance) DO UPDATE SET ordered = excluded.ordered, "
         + ", ".join(f"{column} = excluded.{column}" for column in _SAVED))
_DROP_DAYS = f"DELETE FROM {SCHEMA}.figure_days WHERE book = %b AND instance = ANY(%b::int4[])"
_SAVE_DAYS = (f"INSERT INTO {SCHEMA}.figure_days (book, instance, day, profit, profit_c, profit_flags, "
              "profit_value) SELECT %b, * FROM unnest(%b::int4[], %b::date[], %b::float8[], %b::float8[], "
              "%b::int4[], %b::float8[]) ON CONFLICT (book, instance, day) DO UPDATE SET profit = excluded.profit, "
              "profit_c = excluded.profit_c, profit_flags = excluded.profit_flags, "
              "profit_value = excluded.profit_value")


def _loaded(row: Sequence[Any]) -> FigureState:
    scalars = dict(zip(_SCALARS, row[:len(_SCALARS)]))
    sums = row[len(_SCALARS):]
    return FigureState(**scalars, total=Sum(*sums[0:3]), gross_profit=Sum(*sums[3:6]),
                       gross_loss=Sum(*sums[6:9]))


def keep_states(conn: psycopg.Connection[Any], book: str, events: Sequence[EventEntry]) -> None:
    """Takes a batch's events (inserted just before, in this transaction) into their instances' states."""
    by_instance: dict[int, list[EventEntry]] = {}
    for event in events:
        by_instance.setdefault(event.instance, []).append(event)
    if not by_instance:
        return
    with conn.cursor(binary=True) as cursor:
        states = {row[0]: _loaded(row[1:]) for row in cursor.execute(_LOAD, (book, list(by_instance)))}
        wanted = {(key, parse_timestamp(event.ts).date()) for key, batch in by_instance.items() if key in states
                  for event in batch}
        keys, days = [key for key, _ in wanted], [day for _, day in wanted]
        for key, day, *parts in cursor.execute(_LOAD_DAYS, (keys, days, book)):
            states[key].days[day] = Sum(*parts)
        stale = []
        for key, batch in by_instance.items():
            state = states.get(key)
            if state is None or not _take(state, batch):
                stale.append(key)
        kept = {key: (state, True) for key, state in states.items() if key not in stale}
        kept.update(_refolded(cursor, book, stale))
        _save(cursor, book, kept)


def _take(state: FigureState, batch: list[EventEntry]) -> bool:
    """Adds the events after the state's seq; False where one is older than the last stamp (or a state was
    left unordered), when only a fold from the start gives the figures."""
    if state.last_ts is None:
        return False
    last = parse_timestamp(state.last_ts)
    for event in sorted(batch):
        if event.seq <= state.seq:
            continue  # a batch shipped again: taken in already
        stamp = parse_timestamp(event.ts)
        try:
            if stamp < last:
                return False
        except TypeError:
            return False
        state.add(event.seq, float(event.profit), bool(event.win), event.ts, stamp)
        last = stamp
    return True


def _refolded(cursor: psycopg.Cursor[Any], book: str, keys: list[int]) -> dict[int, tuple[FigureState, bool]]:
    """The states of these instances from all their events; their days are made anew."""
    if not keys:
        return {}
    rows: dict[int, list[tuple[int, float, bool, str]]] = {key: [] for key in keys}
    for key, *row in cursor.execute(_EVENTS_OF, (book, keys)):
        rows[key].append(tuple(row))
    cursor.execute(_DROP_DAYS, (book, keys))
    found: dict[int, tuple[FigureState, bool]] = {}
    for key, events in rows.items():
        try:
            state = fold(events)
        except Unordered:
            # No order, no figures: the views leave the instance out, as a report refuses it.
            found[key] = FigureState(seq=max(row[0] for row in events), events=len(events)), False
            continue
        state.touched = set(state.days)
        found[key] = state, True
    return found


def _save(cursor: psycopg.Cursor[Any], book: str, kept: dict[int, tuple[FigureState, bool]]) -> None:
    columns: list[list[Any]] = [[] for _ in range(2 + len(_SAVED))]
    days: list[list[Any]] = [[] for _ in range(6)]
    for key, (state, ordered) in kept.items():
        values = [key, ordered, *(getattr(state, name) for name in _SCALARS)]
        sums = [getattr(state, name).columns() for name in _SUMS]
        values += [part for parts in sums for part in parts[:3]]
        values += [parts[3] for parts in sums] + [state.peak - state.running if state.events else 0.0]
        for column, value in zip(columns, values):
            column.append(value)
        for day in state.touched:
            for column, value in zip(days, (key, day, *state.days[day].columns())):
                column.append(value)
    cursor.execute(_SAVE, (book, *columns))
    if days[0]:
        cursor.execute(_SAVE_DAYS, (book, *days))


def state_missing(conn: psycopg.Connection[Any], book: str) -> None:
    """Folds the instances of the book that have events but no state (tables of an earlier schema)."""
    with conn.cursor(binary=True) as cursor:
        keys = [key for (key,) in cursor.execute(_UNSTATED, (book,)).fetchall()]
        if keys:
            _save(cursor, book, _refolded(cursor, book, keys))
