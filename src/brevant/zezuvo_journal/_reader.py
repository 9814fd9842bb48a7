"""Reading a journal while its writer records: instances and their events, as the module's records."""

from __future__ import annotations

import os
import threading
from collections.abc import Callable
from datetime import datetime, tzinfo
from types import TracebackType
from typing import Any
from ._core import PerformanceEvent, ZeZuvoMultiTemplateManager
from . import _fork
from ._contract import InstanceRow, ReaderStore
from ._errors import JournalError
from ._mirror import Mirror
from ._records import collector_paused, stamp_parser, to_events
from ._sqlite import SqliteReadStore
from ._targets import is_connection_string, journal_file
from ._window import in_window

__all__ = ["JournalReader", "in_window"]


def _one_per_instance(row: InstanceRow) -> tuple[str, str]:
    return f"{row.template}/{row.key}", row.name


def _instance_of(template: str, name: str) -> str:
    prefix = template + "."
    return name[len(prefix):] if name.startswith(prefix) else name


class JournalReader:
    """A read-only view of a journal, usable in any process while the writer records; never blocks it.

        with JournalReader("desk.db") as reader:
            for template, instance in reader.instances():
                events = reader.events(template, instance, since=start_of_day)

    `naive_tz` (a tzinfo) reads naive timestamps as times of that zone, for books that mix naive and aware ones.
    """

    def __init__(self, target: str | os.PathLike[str], *, book: str = "main", naive_tz: tzinfo | None = None) -> None:
        self._store: ReaderStore | None
        parse = stamp_parser(naive_tz)
        if is_connection_string(target):
            from ._postgres import PostgresReader, parse_conninfo

            conninfo = parse_conninfo(str(target))
            del target  # its password: not in this frame when anything below raises
            self._store = PostgresReader.open(conninfo, book)
            self.path = self._store.target  # without its password
        else:
            self.path = journal_file(target, book)
            self._store = SqliteReadStore(self.path)
        self._keep_place(parse)

    @classmethod
    def _over(cls, store: ReaderStore, parse: Callable[[str], datetime]) -> JournalReader:
        """A reader of a store opened elsewhere (a DeskReader's book)."""
        reader = cls.__new__(cls)
        reader.path, reader._store = store.target, store
        reader._keep_place(parse)
        return reader

    def _keep_place(self, parse: Callable[[str], datetime]) -> None:
        self._parse = parse  # naive stamps as they are, or in the reader's naive_tz
        self._pid = _fork.track(self)
        self._mirror: Mirror | None = None  # made at the first report
        self._mirror_lock = threading.Lock()

    def __repr__(self) -> str:
        return f"JournalReader({self.path!r})"

    def __enter__(self) -> JournalReader:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()

    def _open_store(self) -> ReaderStore:
        if self._store is None:
            raise JournalError(f"the journal reader of {self.path!r} is closed")
        if self._pid != _fork.PID:
            raise JournalError(f"the journal reader of {self.path!r} was opened by another process")
        return self._store

    def instances(self) -> list[tuple[str, str]]:
        """Every (template, instance) that ever recorded an event, in the order of their first events: the
        instance as the manager names it ("es" for "mean_reversion.es"); a name recorded on an executor
        directly, without the template's name in front, as it is."""
        return [(template, _instance_of(template, name)) for template, name in self._instance_names()]

    def events(self, template: str, instance: str, *, since: datetime | None = None,
               until: datetime | None = None) -> list[PerformanceEvent]:
        """The events of an instance (as `instances()` names it, or by its full name "template.instance"), in
        recording order; `since` inclusive, `until` exclusive, compared with each event's timestamp."""
        store = self._open_store()
        name = f"{template}.{instance}"
        rows = store.events(template, name)
        if not rows:
            name = instance
            rows = store.events(template, name)
        return self._as_events(rows, name, since, until)

    def _instance_names(self) -> list[tuple[str, str]]:
        """(template, the executor's name) pairs: for a manager's instances, the full name "template.instance"."""
        return [tuple(pair) for pair in self._open_store().instances()]  # type: ignore[misc]

    def _events_of(self, template: str, name: str, *, since: datetime | None = None,
                   until: datetime | None = None) -> list[PerformanceEvent]:
        """The events recorded under the executor's name."""
        return self._as_events(self._open_store().events(template, name), name, since, until)

    # brevant.zezuvo_pnl names instances by the executor's name, as a manager's report does.
    pnl_instances = _instance_names
    pnl_events = _events_of

    def pnl_manager(self) -> ZeZuvoMultiTemplateManager:
        """Every event recorded so far in a manager of the reader's own, for brevant.zezuvo_pnl: an executor
        per instance, in the order of `instances()`.  Kept between calls: each reads only what was recorded
        since the last one, in the tables and in the log."""
        store = self._open_store()
        with self._mirror_lock:
            if self._mirror is None:
                self._mirror = Mirror(self._parse)
            self._mirror.refresh("", store.epoch(), store.recorded_since, _one_per_instance)
            return self._mirror.manager

    def _as_events(self, rows: list[tuple[Any, ...]], name: str, since: datetime | None,
                   until: datetime | None) -> list[PerformanceEvent]:
        with collector_paused():
            events = to_events(rows, self._parse)
        return events if since is None and until is None else in_window(events, since, until, name)

    def close(self) -> None:
        store, self._store = self._store, None
        if store is not None:
            if self._pid != _fork.PID:
                store.abandon()
            else:
                store.close()

    def _abandon(self) -> None:
        if self._store is not None:
            self._store.abandon()
