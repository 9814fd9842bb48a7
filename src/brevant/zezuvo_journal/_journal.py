"""EventJournal: the observer of a manager's change feed that writes each change as it commits."""

from __future__ import annotations

import logging
import os
import threading
from collections.abc import Iterable, Mapping
from datetime import datetime
from types import TracebackType
from typing import Any

import jinja2

from .. import zezuvo_templates as zt
from ..zezuvo_templates import ActiveTemplate, PerformanceEvent, ZeZuvoMultiTemplateManager
from . import _fork
from ._codec import Unencodable, decode, encode, encode_parameters, timestamp_text
from ._contract import Change, Event, WriterStore
from ._errors import JournalError
from ._records import MAKER, collector_paused
from ._sqlite import SqliteStore
from ._targets import is_connection_string, journal_file

__all__ = ["EventJournal"]

_log = logging.getLogger("brevant.zezuvo_templates")

_Executor = zt.ZeZuvoRuntimeTemplateExecutor
# What restore compares at attach: the registry's executors and each one's active names and event counts.
_Fingerprint = list[tuple[str, int, list[str], dict[str, int]]]


def _fingerprint(manager: ZeZuvoMultiTemplateManager) -> _Fingerprint:
    return [(template, id(executor), executor.list_active(),
             {name: len(events) for name, events in executor._performance_events.items()})
            for template, executor in list(manager._executors.items())]


def _default_environment_like(environment: object) -> bool:
    """Whether an executor's environment is one the executor would make itself: then restore needs none."""
    return (type(environment) is jinja2.Environment and type(environment.loader) is jinja2.BaseLoader
            and environment.trim_blocks and environment.lstrip_blocks and environment.undefined is jinja2.Undefined
            and environment.finalize is None and not environment.autoescape
            and environment.filters.keys() == _DEFAULT.filters.keys()
            and environment.tests.keys() == _DEFAULT.tests.keys()
            and environment.globals.keys() == _DEFAULT.globals.keys())


_DEFAULT = jinja2.Environment()


_CHANGE_NAMES = {"register": "registration", "activate": "activation", "deactivate": "deactivation",
                 "remove": "removal"}


def _change_text(change: Change) -> str:
    return f"the {_CHANGE_NAMES[change[0]]} of {change[2] or change[1]!r}"


def _check_text(values: Iterable[object], what: str) -> None:
    """Names and texts are stored as UTF-8: one with a lone surrogate (the name of a file whose name is not
    UTF-8, say) is refused before anything is written."""
    for value in values:
        if isinstance(value, str) and not value.isascii():
            try:
                value.encode()
            except UnicodeEncodeError:
                raise JournalError(f"cannot journal {what}: {value!r} is not valid Unicode text "
                                   "(it holds a lone surrogate)") from None


def _registration(template: str, executor: Any) -> Change:
    return Change("register", template, None, executor.template_source_id, executor._template_content, None, None,
            not _default_environment_like(executor.jinja_env), None)


def _activation(template: str, record: ActiveTemplate, enable: object) -> Change:
    parameters = record.template_parameters
    return Change("activate", template, record.name, None, record.dsl_text,
            None if parameters is None else encode_parameters(parameters), bool(enable), None,
            timestamp_text(record.activated_at) if isinstance(record.activated_at, datetime) else None)


def _now() -> str:
    """When a deactivation or removal is written: the wall clock, read as the module reads it for an
    activation's time (so a patched clock dates both alike)."""
    return timestamp_text(zt.datetime.now())


class EventJournal:
    """A journal of one manager in an SQLite file, or in a book of a PostgreSQL database: registrations,
    activations with the rule text that ran, deactivations, removals and every profit and loss event, each
    written where it takes effect.

        journal = EventJournal("desk.db")       # or EventJournal("postgresql://desk-db/desk", book="nq")
        journal.restore(manager, activate=True)   # into a new, empty manager: templates, events, live rules
        journal.attach(manager)                   # from now on every change is written before its call returns

    A change the journal cannot store does not take effect: the call raises JournalError (the storage error
    chained) and the manager is as before.  A deactivation or removal is written before it takes effect.
    `durable=False` (the default): every call that returned survives a crash of the process; `durable=True`:
    also a power cut, at the cost of a disk flush per call.  One writer per file at a time; any number of
    JournalReader objects, in any process, read while it records.

    `target` is a file path, or a PostgreSQL connection string (a `postgresql://` URL or libpq key=value text)
    naming a database where each program keeps its history as a `book`.  A PostgreSQL journal writes each change
    to a local log in its `spool` folder first, as a file journal does, and ships it to the server within 100 ms
    (see the guide's PostgreSQL page for the spool's default folder and what a restart does).
    """

    def __init__(self, target: str | os.PathLike[str], *, book: str = "main", durable: bool = False,
                 spool: str | os.PathLike[str] | None = None) -> None:
        self._store: WriterStore | None
        if is_connection_string(target):
            from ._outbox import PostgresWriter
            from ._postgres import parse_conninfo

            conninfo = parse_conninfo(str(target))
            del target  # its password: not in this frame when anything below raises
            self._store = PostgresWriter(conninfo, book, durable=durable, confirmed_by_feed=True, spool=spool)
            self.path = self._store.target  # without its password
        else:
            if spool is not None:
                raise JournalError("spool= is for a PostgreSQL journal: a file journal keeps its log beside the file")
            self.path = journal_file(target, book)
            self._store = SqliteStore(self.path, durable=durable)
        self._lock = threading.Lock()
        self._pid = _fork.track(self)
        self._manager: ZeZuvoMultiTemplateManager | None = None
        self._closed = False
        self._failure: str | None = None  # why the journal refuses every later change
        self._open = True  # not closed, failed or inherited: the recording path asks only this
        # The manager restore filled, what it looked like, and the journal's active instances it left inactive.
        self._restored: tuple[ZeZuvoMultiTemplateManager, _Fingerprint, list[tuple[str, str]]] | None = None

    def __repr__(self) -> str:
        state = "closed" if self._closed else "failed" if self._failure else "open"
        return f"EventJournal({self.path!r}, {state})"

    def __enter__(self) -> EventJournal:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()

    # ---- state

    def _writable(self) -> WriterStore:
        """The store, when this journal may write; JournalError saying why not otherwise."""
        if self._pid != _fork.PID:
            raise JournalError(f"the journal {self.path!r} belongs to process {self._pid}: a forked child "
                               "cannot write it (open a journal of its own)")
        if self._closed or self._store is None:
            raise JournalError(f"the journal {self.path!r} is closed: call detach() on it to go on without "
                               "a journal, or attach the manager to an open one")
        if self._failure is not None:
            raise JournalError(f"the journal {self.path!r} failed and refuses every change until it is "
                               f"reopened: {self._failure}")
        if self._store.lost is not None:
            self._failure = self._store.lost
            self._open = False
            raise JournalError(f"the journal {self.path!r} failed and refuses every change until it is "
                               f"reopened: {self._failure}")
        return self._store

    # ---- the change feed

    def attached(self, manager: ZeZuvoMultiTemplateManager) -> object:
        """Called by the manager while no change can commit: the starting point of the journal.  Answers with
        the store's event sink, or None."""
        with self._lock:
            store = self._writable()
            if self._manager is not None:
                raise JournalError(f"the journal {self.path!r} already has a manager attached")
            if store.is_empty():
                store.append_snapshot(*self._snapshot(manager))
            elif not (self._restored is not None and self._restored[0] is manager
                      and _fingerprint(manager) == self._restored[1]):
                raise JournalError(
                    f"the journal {self.path!r} already holds a history: restore it into a new, empty manager "
                    "and attach that one right away, or attach to a new journal file")
            else:
                # Restored without its live rules: from now on the journal says they are off.
                store.append_snapshot([Change("deactivate", template, name, None, None, None, None, None, _now())
                                       for template, name in self._restored[2]], [])
            sink = self._event_sink(store)
            self._manager, self._restored = manager, None
            return sink

    def _event_sink(self, store: WriterStore) -> object:
        """What the change feed hands plain events to natively, skipping `event` (None: every event comes to
        `event`).  It leaves them to `event` while this journal is not open, and while `event` or `_event_row`
        is replaced on it (a subclass, or a patch)."""
        if type(self).event is not EventJournal.event or type(self)._event_row is not EventJournal._event_row:
            return None
        return store.event_sink(vars(self), "_open", ("event", "_event_row"))

    def _snapshot(self, manager: ZeZuvoMultiTemplateManager) -> tuple[list[Change], list[Event]]:
        changes: list[Change] = []
        events: list[Event] = []
        for template, executor in list(manager._executors.items()):
            changes.append(_registration(template, executor))
            changes += [_activation(template, record, True) for record in list(executor._active_templates.values())]
            for name, recorded in list(executor._performance_events.items()):
                events += [Event(*self._event_row(template, name, event)) for event in list(recorded)]
        for change in changes:
            _check_text(change, _change_text(change))
        return changes, events

    # Each notice answers with the store's commit step (or None once the store wrote): the change feed runs the
    # step natively where the change commits, so nothing can come in between the write and the change standing.
    # The feed's lock orders the notices; the journal's own lock is for its life cycle only.

    def registered(self, template: str, executor: Any) -> object:
        return self._write(_registration(template, executor))

    def activated(self, template: str, name: str, record: ActiveTemplate, enable: object) -> object:
        return self._write(_activation(template, record, enable))

    def deactivating(self, template: str, name: str) -> object:
        return self._write_before(Change("deactivate", template, name, None, None, None, None, None, _now()))

    def removing(self, template: str) -> object:
        return self._write_before(Change("remove", template, None, None, None, None, None, None, _now()))

    def event(self, template: str, name: str, event: PerformanceEvent) -> object:
        store = self._store
        if not self._open or store is None or store.lost is not None:
            store = self._writable()  # raises, saying why
        return store.append_event(*self._event_row(template, name, event))

    def _event_row(self, template: str, name: str,
                   event: PerformanceEvent) -> tuple[str, str, float, bool, str, str | None]:
        stamp = event.timestamp
        if not isinstance(stamp, datetime):
            raise JournalError(f"cannot journal an event of {name!r} whose timestamp is not a datetime: {stamp!r}")
        metadata = event.metadata
        try:
            text = encode(metadata) if metadata else None
        except Unencodable as error:
            raise JournalError(f"cannot journal the event of {name!r}: its metadata {error}") from None
        if not (template.isascii() and name.isascii()):
            _check_text((template, name), f"the event of {name!r}")
        return template, name, float(event.profit), bool(event.win), timestamp_text(stamp), text

    def _write(self, change: Change) -> object:
        """A change the manager takes back when this, or its commit step, fails."""
        _check_text(change, _change_text(change))
        return self._writable().append_change(change)

    def _write_before(self, change: Change) -> object:
        """A change written before it takes effect, which cannot be taken back once it has: when the write
        fails, the journal refuses every later change, so that it never shows a rule live that is not."""
        _check_text(change, _change_text(change))
        store = self._writable()
        fatal = f"a {change[0]} of {change[2] or change[1]!r}"
        try:
            return store.append_change(change, fatal)
        except JournalError as error:
            self._failure = f"{fatal} could not be written ({error})"
            self._open = False
            raise

    # ---- life cycle

    def attach(self, manager: ZeZuvoMultiTemplateManager) -> None:
        """Journal the manager's changes from now on.  To an empty journal, the manager's state is written first;
        a manager that this journal restored continues it.  Any other manager with a non-empty journal is
        refused: two histories must not be mixed."""
        with self._lock:
            self._writable()
        observer = manager._get_observer()
        if observer is self:
            return
        if observer is not None:
            raise JournalError("the manager is already attached to another journal")
        try:
            manager._attach_observer(self)
        except ValueError as error:  # attached by another thread meanwhile
            raise JournalError("the manager is already attached to another journal") from error

    def detach(self) -> None:
        """Stop journaling the attached manager (it goes on without a journal); also after close()."""
        with self._lock:
            manager, self._manager = self._manager, None
        if manager is not None:
            manager._detach_observer()

    def close(self) -> None:
        """Close the file.  A manager still attached refuses every change with JournalError until detach()."""
        with self._lock:
            store, self._store = self._store, None
            self._closed = True
            self._open = False
        if store is not None:
            if self._pid != _fork.PID:
                store.abandon()
            else:
                store.close()

    def _abandon(self) -> None:
        # In a forked child: a lock another thread of the parent held would stay held here for ever.
        self._lock = threading.Lock()
        self._open = False
        if self._store is not None:
            self._store.abandon()

    @property
    def pending(self) -> int:
        """Changes written to the journal's log that its tables (or, for PostgreSQL, the server) do not hold yet.
        The mover takes them in within moments; a number that keeps growing means the tables refuse them or the
        server is away (the log says why), and past a bound the journal refuses changes (see the guide)."""
        store = self._store
        return 0 if store is None else store.pending

    def flush(self) -> None:
        """Take every change written so far into the tables now (for PostgreSQL: ship it to the server, where
        readers see it); JournalError when they refuse or the server is away.  Never needed for safety: the
        mover does it within moments, and what waits survives a crash in the log."""
        with self._lock:
            store = self._writable()
        store.flush()

    def backup(self, dest: str | os.PathLike[str]) -> None:
        """Write a consistent copy of the journal, complete in the one file `dest`, while it records: the copy
        holds every change acknowledged before the call, and recording goes on meanwhile."""
        with self._lock:
            store = self._writable()
        store.backup(os.fspath(dest))

    # ---- restoring

    def restore(self, manager: ZeZuvoMultiTemplateManager, activate: bool = False, *,
                environments: Mapping[str, jinja2.Environment] | None = None) -> None:
        """Rebuild the journal's templates (their journaled text under their original source ids) and events into
        a new, empty manager; with activate=True, load the rule text of every instance that was active at the
        end of the journal into the runtime again, as it ran, in activation order.  A template registered with
        a caller's Jinja2 environment needs it again in `environments` (by template name).  On any failure the
        manager is left empty and JournalError is raised."""
        with self._lock:
            store = self._writable()
            if manager._get_observer() is not None:
                raise JournalError("cannot restore into a manager that is attached to a journal")
            if len(manager._executors):
                raise JournalError("restore needs a new, empty manager")
            try:
                with collector_paused():
                    left_inactive = self._replay(store, manager, activate, environments or {})
            except BaseException as error:
                for executor in list(manager._executors.values()):
                    try:
                        executor.deactivate_all()
                    except Exception:  # noqa: BLE001 - the original error is the one to report
                        pass
                manager._executors.clear()
                if isinstance(error, JournalError) or not isinstance(error, Exception):
                    raise
                raise JournalError(f"cannot restore the journal {self.path!r}: {error}") from error
            self._restored = manager, _fingerprint(manager), left_inactive

    def _replay(self, store: WriterStore, manager: ZeZuvoMultiTemplateManager, activate: bool,
                environments: Mapping[str, jinja2.Environment]) -> list[tuple[str, str]]:
        """Fills the manager; returns the instances active at the end of the journal that it did not activate."""
        registered: dict[str, tuple[int, str, str, bool]] = {}  # template -> (seq, source_id, text, environment)
        ever: set[str] = set()
        active: dict[tuple[str, str], tuple[str, str | None, bool]] = {}  # -> (rule text, parameters, enable)
        for seq, kind, template, name, source_id, content, parameters, enable, environment, _ in store.changes():
            if kind == "register":
                if template in registered:
                    raise JournalError(f"the journal {self.path!r} is damaged: {template!r} registered twice")
                registered[template] = (seq, source_id, content, bool(environment))
                ever.add(template)
            elif kind == "remove":
                registered.pop(template, None)
                active = {key: value for key, value in active.items() if key[0] != template}
            elif kind == "activate":
                active.pop((template, name), None)
                active[template, name] = (content, parameters, bool(enable))
            else:
                active.pop((template, name), None)
        runtime = manager.zezuvo_runtime
        executor_class = zt.ZeZuvoRuntimeTemplateExecutor
        for template, (_, source_id, content, environment) in registered.items():
            given = environments.get(template)
            if environment and given is None:
                raise JournalError(f"the template {template!r} was registered with its own Jinja2 environment: "
                                   f"pass it again, as environments={{{template!r}: ...}}")
            _warn_if_file_changed(template, source_id, content)
            manager._executors[template] = executor_class.from_string(runtime, content, source_id, environment=given)
        # Each registration's own events, names in the order of their first events.
        wanted = []
        for template, name in store.instances():
            if template not in ever:
                raise JournalError(f"the journal {self.path!r} is damaged: an event of {name!r} while {template!r} "
                                   "is not registered")
            if template in registered:
                wanted.append((template, name, registered[template][0]))
        found = [(first, template, name, events)
                 for (template, name, _), (first, events) in zip(wanted, store.records_after(wanted, MAKER)) if events]
        for _, template, name, events in sorted(found, key=lambda item: item[0]):
            manager._executors[template]._performance_events[name] = events
        if not activate:
            return list(active)
        for (template, name), (text, parameters, enable) in active.items():
            if template not in manager._executors:
                raise JournalError(f"the journal {self.path!r} is damaged: {name!r} active while {template!r} "
                                   "is not registered")
            manager._executors[template].activate(
                name, text, enable=enable, template_parameters=None if parameters is None else decode(parameters))
            if _log.isEnabledFor(logging.INFO):
                _log.info("Restored instance %r of template %r from the journal %r", name, template, self.path)
        return []


def _warn_if_file_changed(template: str, source_id: str, content: str) -> None:
    if not source_id.startswith("file:"):
        return
    path = source_id[len("file:"):]
    try:
        with open(path, encoding="utf-8") as file:
            same = file.read() == content
    except OSError as error:
        _log.warning("Template %r: its file %s cannot be read (%s); restored the journaled text", template, path,
                     error.strerror or error)
        return
    if not same:
        _log.warning("Template %r: its file %s differs from the journaled text; restored the journaled text, the "
                     "rules that ran", template, path)
