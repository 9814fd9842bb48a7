"""What the journal's parts hand each other: the changes and events a journal writes, the rows its log's frames
hold, what stores give back, and the interfaces both stores implement.  Nothing here knows a store's SQL: the
log, the mover and the stores stand in one line below it."""

from __future__ import annotations

import struct
from collections.abc import Callable, Sequence
from datetime import datetime
from typing import Any, NamedTuple, Protocol, Union

__all__ = ["Change", "Event", "EventRow", "InstanceRow", "EventEntry", "ChangeEntry", "LogRow", "Recorded",
           "RecordMaker", "WriterStore", "ReaderStore", "read_profit"]


class Change(NamedTuple):
    """A registration, activation, deactivation or removal, as the journal writes it."""

    kind: str  # "register", "remove", "activate" or "deactivate"
    template: str
    name: str | None
    source_id: str | None
    content: str | None  # register: the template text; activate: the rendered rule text
    parameters: str | None  # activate: journal JSON
    enable: bool | None
    environment: bool | None  # register: made with a caller's Jinja2 environment
    at: str | None  # ISO 8601: when it was activated, deactivated or removed


class Event(NamedTuple):
    """A profit and loss event, as the journal writes it."""

    template: str
    name: str  # the executor's name: "template.instance" for a manager's instance
    profit: float
    win: bool
    ts: str  # ISO 8601, with the offset of an aware time
    metadata: str | None  # journal JSON, None when empty


class EventRow(NamedTuple):
    """An event as a store gives it back; `read_profit` turns the stored profit into the float."""

    profit: float | bytes | None  # None: not-a-number; 8 bytes: -0.0, which a REAL column does not keep
    win: int
    ts: str
    metadata: str | None


def read_profit(value: float | bytes | None) -> float:
    if value is None:
        return float("nan")
    if type(value) is bytes:
        return float(struct.unpack(">d", value)[0])
    return float(value)


# ---- the rows a log's frames hold, in log order

class InstanceRow(NamedTuple):
    """An instance's number in its journal, written before its first event."""

    key: int
    template: str
    name: str


class EventEntry(NamedTuple):
    seq: int
    instance: int  # an InstanceRow's key
    profit: float
    win: bool
    ts: str
    metadata: str | None


class ChangeEntry(NamedTuple):
    seq: int
    change: Change


LogRow = Union[InstanceRow, EventEntry, ChangeEntry]


class Recorded(NamedTuple):
    """What a journal recorded after a reader's place: instances that are new, then events in recording order
    (every instance an event names is among the new ones or known already), and the reader's next place."""

    instances: list[InstanceRow]
    events: list[tuple[Any, ...]]  # (seq, instance, profit as stored (see read_profit), win, ts, metadata)
    seq: int  # the last sequence number read
    instance: int  # the last instance number read


class RecordMaker(Protocol):
    """How stored events become the module's records, handed to a store by the layer that knows the records."""

    @property
    def record_type(self) -> Any: ...  # called with (timestamp, profit, win, metadata)
    @property
    def decode(self) -> Callable[[str], Any]: ...  # journal JSON
    @property
    def fromisoformat(self) -> Callable[[str], datetime]: ...

    def rows(self, rows: list[tuple[Any, ...]]) -> list[Any]: ...  # EventRow-shaped rows


# ---- the stores

class WriterStore(Protocol):
    """The writer's store: SQLite's or PostgreSQL's.  Each append returns the commit step the core's change
    feed runs where the change takes effect."""

    @property
    def target(self) -> str: ...

    @property
    def lost(self) -> str | None: ...  # why the store refuses every later change

    @property
    def pending(self) -> int: ...  # changes acknowledged but not yet in the tables

    def is_empty(self) -> bool: ...
    def append_event(self, template: str, name: str, profit: float, win: bool, ts: str,
                     metadata: str | None) -> object: ...
    def append_change(self, change: Change, fatal: str | None = None) -> object: ...
    # What the change feed hands an event to natively, skipping the Python path; None: every event goes through
    # append_event.
    def event_sink(self, owner_state: dict[str, Any], open_key: str, owner_methods: Sequence[str]) -> object: ...
    def append_snapshot(self, changes: Sequence[Change], events: Sequence[Event]) -> None: ...
    def flush(self) -> None: ...  # the log wholly into the tables now
    def changes(self) -> list[tuple[Any, ...]]: ...  # (seq, *Change)
    def instances(self) -> list[tuple[str, str]]: ...
    def events_after(self, template: str, name: str, seq: int) -> tuple[int, list[tuple[Any, ...]]]: ...
    def records_after(self, wanted: list[tuple[str, str, int]],
                      maker: RecordMaker) -> list[tuple[int, list[Any]]]: ...  # events_after's, as records
    def backup(self, dest: str) -> None: ...
    def close(self) -> None: ...
    def abandon(self) -> None: ...


class ReaderStore(Protocol):
    """A reader's store: every read sees one moment of everything acknowledged."""

    @property
    def target(self) -> str: ...

    def instances(self) -> list[tuple[str, str]]: ...
    def events(self, template: str, name: str) -> list[tuple[Any, ...]]: ...  # EventRow-shaped
    def epoch(self) -> int: ...  # grows when rows were taken back: a reader's place is then void
    def recorded_since(self, seq: int, instance: int, limit: int) -> Recorded: ...
    def close(self) -> None: ...
    def abandon(self) -> None: ...
