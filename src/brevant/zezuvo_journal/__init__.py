"""A journal of a template manager in an SQLite file, so that templates, profit and loss events and active
instances survive a restart or a crash of the process.

    journal = EventJournal("desk.db")          # creates the file and its schema if missing
    journal.restore(manager)                   # into a new, empty manager (activate=True: live rules too)
    journal.attach(manager)                    # from now on, what the manager does is written as it happens

Attaching changes the class of the manager object in place to a subclass whose public operations write
what they changed before they return (the object, its fields and every reference to it stay as they are).
Calls made directly on an executor are not journaled.
"""

from __future__ import annotations

import json
import os
import sqlite3
import threading
from _json import encode_basestring, make_encoder
from collections.abc import Callable, Iterable, Iterator, Mapping
from datetime import datetime
from types import TracebackType
from typing import Any, ClassVar, TypeVar, cast

from jinja2 import Environment

from ..zezuvo import PredicateId
from ..zezuvo_templates import ZeZuvoMultiTemplateManager, ZeZuvoRuntimeTemplateExecutor

__all__ = ["EventJournal", "JournalError"]

# Stored in the file's header: which program wrote it, and the layout of its tables.
APPLICATION_ID = 0x5A5A4A31  # "ZZJ1"
SCHEMA_VERSION = 1

_SCHEMA = """
CREATE TABLE instances (
    id INTEGER PRIMARY KEY,
    template TEXT NOT NULL,
    name TEXT NOT NULL,
    UNIQUE (template, name)
);
CREATE TABLE events (
    seq INTEGER PRIMARY KEY,
    instance INTEGER NOT NULL REFERENCES instances (id),
    profit REAL,  -- NULL for not-a-number, which SQLite does not keep
    win INTEGER NOT NULL,
    ts TEXT NOT NULL,
    metadata TEXT
);
CREATE TABLE changes (
    seq INTEGER PRIMARY KEY,
    kind TEXT NOT NULL CHECK (kind IN ('register', 'remove', 'activate', 'deactivate')),
    template TEXT NOT NULL,
    name TEXT,
    source_id TEXT,
    content TEXT,
    parameters TEXT,
    enable INTEGER,
    at TEXT
);
"""
_INSERT_EVENT = "INSERT INTO events (seq, instance, profit, win, ts, metadata) VALUES (?, ?, ?, ?, ?, ?)"
_INSERT_INSTANCE = "INSERT INTO instances (id, template, name) VALUES (?, ?, ?)"
_INSERT_CHANGE = ("INSERT INTO changes (seq, kind, template, name, source_id, content, parameters, enable, at) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")
_SELECT_EVENTS = "SELECT instance, profit, win, ts, metadata FROM events WHERE seq > ? AND seq < ? ORDER BY seq"
_AFTER_LAST = 1 << 62
_CHECKPOINT_PAGES = 10_000

_Executor = ZeZuvoRuntimeTemplateExecutor
_LoadResult = tuple[int, set[PredicateId], set[PredicateId]]
# Per template name: its executor and the executor's active names, in activation order.
_State = dict[str, tuple[_Executor, list[str]]]
# A row of the changes table without its sequence number.
_Change = tuple[str, str, str | None, str | None, str | None, str | None, int | None, str | None]
_T = TypeVar("_T")


class JournalError(Exception):
    """The journal file cannot be used: foreign, damaged or newer, in use, closed, or it would mix histories."""


# ---- values ------------------------------------------------------------------------------------------------

_JSON_SCALARS = frozenset((str, int, float, bool, type(None)))


def _unencodable(value: object) -> None:
    raise TypeError(f"{type(value).__name__} is not JSON")  # _json_exact keeps such values away


# The C encoder made once: json.dumps makes a new one per call, which costs more than encoding a small map.
_encode = make_encoder(None, _unencodable, encode_basestring, None, ":", ",", False, False, True)


def _dumps(value: object) -> str:
    return "".join(_encode(value, 0))


def _json_exact(value: object, depth: int = 0) -> bool:
    """Whether JSON gives the value back equal and of the same types (tuples, sets, subclasses do not)."""
    kind = type(value)
    if kind in _JSON_SCALARS:
        return True
    if depth > 50:
        return False
    if kind is list:
        for item in cast(list[object], value):
            if type(item) not in _JSON_SCALARS and not _json_exact(item, depth + 1):
                return False
        return True
    if kind is dict:
        for key, item in cast(dict[object, object], value).items():
            if type(key) is not str or (type(item) not in _JSON_SCALARS and not _json_exact(item, depth + 1)):
                return False
        return True
    return False


def _encode_map(values: Mapping[Any, Any]) -> str:
    """A JSON object; keys that are not text and values that JSON cannot give back become their repr text."""
    if _json_exact(values):
        return _dumps(values)
    return _dumps({k if type(k) is str else repr(k): v if _json_exact(v) else repr(v) for k, v in values.items()})


def _timestamp_text(value: object) -> str:
    # ISO text keeps the offset of an aware date-time; fromisoformat gives it back as a fixed-offset zone.
    if not isinstance(value, datetime):
        raise JournalError(f"cannot journal an event whose timestamp is not a datetime: {value!r}")
    return datetime.isoformat(value)


# ---- the journaled manager ---------------------------------------------------------------------------------


class _Journaled(ZeZuvoMultiTemplateManager):
    """The operations of a manager attached to a journal.  Each journal makes its own subclass of this one and
    of the manager's class, with the journal as a class attribute: same layout, no new fields."""

    __slots__ = ()
    _journal: ClassVar[EventJournal]

    def state_update(self, template_name: str, instance_name: str, event_data: dict[str, Any]) -> None:
        journal = self._journal
        with journal._lock:
            super().state_update(template_name, instance_name, event_data)
            journal._write_event(self, template_name, instance_name)

    def from_builtin(self, builtin_name: str, template_name: str | None = None, *,
                     environment: Environment | None = None) -> _Executor:
        return self._journal._tracked(self, lambda: super(_Journaled, self).from_builtin(
            builtin_name, template_name, environment=environment))

    def from_file(self, template_path: str | os.PathLike[str], template_name: str | None = None, *,
                  environment: Environment | None = None) -> _Executor:
        return self._journal._tracked(self, lambda: super(_Journaled, self).from_file(
            template_path, template_name, environment=environment))

    def from_string(self, template_content: str, template_name: str, *,
                    environment: Environment | None = None) -> _Executor:
        return self._journal._tracked(self, lambda: super(_Journaled, self).from_string(
            template_content, template_name, environment=environment))

    def remove_template(self, template_name: str) -> bool:
        return self._journal._tracked(self, lambda: super(_Journaled, self).remove_template(template_name))

    def activate(self, template_name: str, instance_name: str, template_args: dict[str, Any],
                 enable: bool = True) -> _LoadResult:
        return self._journal._tracked(
            self, lambda: super(_Journaled, self).activate(template_name, instance_name, template_args, enable),
            enable)

    def activate_from_populated_dsl(self, template_name: str, instance_name: str, dsl_text: str,
                                    enable: bool = True) -> _LoadResult:
        return self._journal._tracked(
            self,
            lambda: super(_Journaled, self).activate_from_populated_dsl(template_name, instance_name, dsl_text, enable),
            enable)

    def deactivate(self, template_name: str, instance_name: str) -> bool:
        return self._journal._tracked(self, lambda: super(_Journaled, self).deactivate(template_name, instance_name))

    def deactivate_template(self, template_name: str) -> int:
        return self._journal._tracked(self, lambda: super(_Journaled, self).deactivate_template(template_name))

    def deactivate_all(self) -> int:
        return self._journal._tracked(self, lambda: super(_Journaled, self).deactivate_all())


def _state(manager: ZeZuvoMultiTemplateManager) -> _State:
    return {name: (executor, executor.list_active()) for name, executor in manager._executors.items()}


def _executor_ids(state: _State) -> list[tuple[str, int]]:
    return [(template, id(executor)) for template, (executor, _) in state.items()]


def _event_counts(manager: ZeZuvoMultiTemplateManager) -> dict[str, dict[str, int]]:
    return {template: {name: len(events) for name, events in executor._performance_events.items()}
            for template, executor in manager._executors.items()}


def _changes(before: _State, after: _State, enable: object) -> list[_Change]:
    """What turns `before` into `after`: deactivations and removals, then registrations and activations.
    `enable` is the flag of the activating call, None where it is not known."""
    changes: list[_Change] = []
    for template, (executor, active) in before.items():
        now = after.get(template)
        kept = set(now[1]) if now is not None and now[0] is executor else set()
        changes += [("deactivate", template, name, None, None, None, None, None) for name in active if name not in kept]
        if now is None or now[0] is not executor:
            changes.append(("remove", template, None, None, None, None, None, None))
    for template, (executor, active) in after.items():
        old = before.get(template)
        if old is None or old[0] is not executor:
            changes.append(("register", template, None, executor.template_source_id, executor._template_content,
                            None, None, None))
            was: set[str] = set()
        else:
            was = set(old[1])
        for name in active:
            if name not in was:
                info = executor._active_templates[name]
                parameters = info.template_parameters
                changes.append(("activate", template, name, None,
                                info.dsl_text if parameters is None else None,
                                None if parameters is None else _encode_map(parameters),
                                None if enable is None else int(bool(enable)), _timestamp_text(info.activated_at)))
    return changes


# ---- the journal -------------------------------------------------------------------------------------------


class EventJournal:
    """An SQLite journal of one manager's registrations, activations, deactivations, removals and events.

    `durable=False` (the default): WAL with synchronous=NORMAL; every committed call survives a crash of the
    process.  `durable=True`: synchronous=FULL; it also survives a power cut, at the cost of a disk flush per
    call.  The file stays locked while the journal is open: one journal object writes it at a time.
    """

    def __init__(self, path: str | os.PathLike[str], *, durable: bool = False) -> None:
        self.path = os.fspath(path)
        self._lock = threading.RLock()
        self._depth = 0  # journaled operations in progress on this thread (the lock keeps out the others)
        self._attached: ZeZuvoMultiTemplateManager | None = None
        self._original_class: type[ZeZuvoMultiTemplateManager] | None = None
        self._restored: tuple[ZeZuvoMultiTemplateManager, _State, dict[str, dict[str, int]]] | None = None
        try:
            self._db: sqlite3.Connection | None = sqlite3.connect(
                self.path, isolation_level=None, check_same_thread=False, timeout=1.0)
        except sqlite3.Error as error:
            raise JournalError(f"cannot open the journal {self.path!r}: {error}") from error
        try:
            self._open(durable)
        except BaseException:
            self._db.close()
            self._db = None
            raise
        self._cursor = self._db.cursor()  # one cursor for the events; the statement comes from the cache

    def _open(self, durable: bool) -> None:
        db = self._connection()
        try:
            # Exclusive locking: taken once, kept until close; WAL then needs no shared-memory index.
            db.execute("PRAGMA locking_mode = EXCLUSIVE")
            application_id = db.execute("PRAGMA application_id").fetchone()[0]
            version = db.execute("PRAGMA user_version").fetchone()[0]
            tables = db.execute("SELECT count(*) FROM sqlite_master").fetchone()[0]
            if application_id == 0 and version == 0 and tables == 0:
                db.execute("PRAGMA journal_mode = WAL")
                db.executescript(f"BEGIN IMMEDIATE; {_SCHEMA}; PRAGMA application_id = {APPLICATION_ID};"
                                 f"PRAGMA user_version = {SCHEMA_VERSION}; COMMIT")
            elif application_id != APPLICATION_ID:
                raise JournalError(f"{self.path!r} is not an event journal")
            elif version > SCHEMA_VERSION:
                raise JournalError(f"the journal {self.path!r} was written by a newer version (schema {version}; "
                                   f"this one reads schema {SCHEMA_VERSION})")
            elif version < SCHEMA_VERSION:
                raise JournalError(f"the journal {self.path!r} is damaged: unknown schema {version}")
            mode = db.execute("PRAGMA journal_mode = WAL").fetchone()[0]
            if mode != "wal":
                raise JournalError(f"the journal {self.path!r} cannot be switched to WAL mode ({mode})")
            db.execute(f"PRAGMA synchronous = {'FULL' if durable else 'NORMAL'}")
            # A checkpoint flushes the log and the database to disk (milliseconds); one per 10,000 pages
            # (calls) instead of SQLite's 1000 keeps that out of most calls, for up to 40 MB of log.
            db.execute(f"PRAGMA wal_autocheckpoint = {_CHECKPOINT_PAGES}")
            db.execute("BEGIN IMMEDIATE")  # takes the exclusive lock now, so a second writer fails here
            self._load_numbers(db)
            db.execute("COMMIT")
        except sqlite3.OperationalError as error:
            if "locked" in str(error):
                raise JournalError(f"the journal {self.path!r} is in use by another journal object") from error
            raise JournalError(f"the journal {self.path!r} is damaged or not a journal: {error}") from error
        except sqlite3.DatabaseError as error:
            raise JournalError(f"the journal {self.path!r} is damaged or not a journal: {error}") from error

    # ---- life cycle

    def __enter__(self) -> EventJournal:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()

    def close(self) -> None:
        """Detach the manager (it keeps working, unjournaled, with its own class again) and close the file."""
        with self._lock:
            if self._attached is not None and self._original_class is not None:
                self._attached.__class__ = self._original_class
            self._attached = self._original_class = self._restored = None
            if self._db is not None:
                self._db.close()
                self._db = None

    def _connection(self) -> sqlite3.Connection:
        if self._db is None:
            raise JournalError(f"the journal {self.path!r} is closed")
        return self._db

    # ---- attaching

    def attach(self, manager: ZeZuvoMultiTemplateManager) -> None:
        """Journal the manager's operations from now on.  To an empty journal, the manager's state is written
        first; a manager that this journal restored continues it.  Any other manager with a non-empty journal
        is refused: two histories must not be mixed."""
        with self._lock:
            db = self._connection()
            cls = type(manager)
            if issubclass(cls, _Journaled):
                if cls._journal is self:
                    return
                raise JournalError("the manager is already attached to another journal")
            if self._attached is not None:
                raise JournalError(f"the journal {self.path!r} already has a manager attached")
            state = _state(manager)
            events: Iterable[tuple[Any, ...]]
            if self._seq == 0:
                journal_state: _State = {}
                events = self._event_rows(manager)
            elif (self._restored is not None and self._restored[0] is manager
                  and _event_counts(manager) == self._restored[2]
                  and _executor_ids(state) == _executor_ids(self._restored[1])):
                journal_state, events = self._restored[1], []
            else:
                raise JournalError(
                    f"the journal {self.path!r} already holds a history: restore it into a new, empty manager "
                    "and attach that one right away, or attach to a new journal file")
            self._transaction(db, _changes(journal_state, state, None), events)
            journaled = type(f"Journaled{cls.__name__}", (_Journaled, cls), {"__slots__": (), "_journal": self})
            manager.__class__ = journaled
            self._attached, self._original_class, self._restored = manager, cls, None

    def _event_rows(self, manager: ZeZuvoMultiTemplateManager) -> Iterator[tuple[Any, ...]]:
        """Every stored event of every registered executor, as rows of the events table (numbering them)."""
        for template, executor in list(manager._executors.items()):
            for name, events in list(executor._performance_events.items()):
                key = self._instance_id(template, name)
                for event in list(events):
                    yield self._event_row(key, event.profit, event.win, event.timestamp, event.metadata)

    def _event_row(self, key: int, profit: float, win: bool, timestamp: object,
                   metadata: dict[str, Any]) -> tuple[Any, ...]:
        self._seq += 1
        return self._seq, key, profit, win, _timestamp_text(timestamp), _encode_map(metadata) if metadata else None

    def _instance_id(self, template: str, name: str) -> int:
        key = self._ids.get((template, name))
        if key is None:
            key = len(self._ids) + 1
            self._connection().execute(_INSERT_INSTANCE, (key, template, name))
            self._ids[template, name] = key
        return key

    # ---- writing

    def _write_event(self, manager: ZeZuvoMultiTemplateManager, template_name: str, instance_name: str) -> None:
        if self._db is None:  # closed while this call waited for the lock: the manager is no longer journaled
            return
        # The event as the executor stored it: the clock's time when the call gave no "ts", the profit as a float.
        name = f"{template_name}.{instance_name}"
        events = manager._executors[template_name]._performance_events
        event = events[name][-1]
        try:
            key = self._ids.get((template_name, name)) or self._instance_id(template_name, name)
            self._cursor.execute(_INSERT_EVENT, self._event_row(key, event.profit, event.win, event.timestamp,
                                                                event.metadata))
        except sqlite3.Error as error:
            # Not written, so not recorded either: the manager and its journal keep telling the same story.
            events[name].pop()
            if not events[name]:
                del events[name]
            raise JournalError(f"cannot write to the journal {self.path!r}: {error}") from error

    def _tracked(self, manager: ZeZuvoMultiTemplateManager, call: Callable[[], _T], enable: object = None) -> _T:
        """Runs a registry or activation operation and writes what it changed, whether it succeeded or not.
        An operation that the manager calls from inside another one (remove_template deactivates the
        template) is part of the outer one's changes."""
        with self._lock:
            if self._depth or self._db is None:  # nested, or closed while this call waited for the lock
                return call()
            db = self._db
            before = _state(manager)
            self._depth += 1
            try:
                return call()
            finally:
                self._depth -= 1
                self._transaction(db, _changes(before, _state(manager), enable), ())

    def _transaction(self, db: sqlite3.Connection, changes: list[_Change], events: Iterable[tuple[Any, ...]]) -> None:
        db.execute("BEGIN")
        try:
            rows = []
            for change in changes:
                self._seq += 1
                rows.append((self._seq, *change))
            db.executemany(_INSERT_CHANGE, rows)
            db.executemany(_INSERT_EVENT, list(events))  # numbers the instances first
            db.execute("COMMIT")
        except BaseException:
            if db.in_transaction:
                db.execute("ROLLBACK")
            self._load_numbers(db)
            raise

    def _load_numbers(self, db: sqlite3.Connection) -> None:
        """The last sequence number and the instances' numbers, as the file has them."""
        self._seq = max(db.execute("SELECT coalesce(max(seq), 0) FROM events").fetchone()[0],
                        db.execute("SELECT coalesce(max(seq), 0) FROM changes").fetchone()[0])
        self._ids = {(t, n): k for k, t, n in db.execute("SELECT id, template, name FROM instances")}

    # ---- restoring

    def restore(self, manager: ZeZuvoMultiTemplateManager, activate: bool = False, *,
                environments: Mapping[str, Environment] | None = None) -> None:
        """Rebuild the journal's templates (their journaled text under their original source ids) and events
        (in journal order, through the executors' state_update) into an empty manager; with activate=True,
        activate the instances that were active at the end of the journal again, in their activation order.
        A Jinja2 environment cannot be journaled: `environments` gives templates registered with one their
        environment again, by template name.  On any failure the manager is left empty and JournalError is
        raised."""
        with self._lock:
            db = self._connection()
            if issubclass(type(manager), _Journaled):
                raise JournalError("cannot restore into a manager that is attached to a journal")
            if len(manager._executors):
                raise JournalError("restore needs a new, empty manager")
            try:
                active = self._replay(db, manager, environments or {})
                if activate:
                    self._activate(manager, active)
            except BaseException as error:
                for executor in list(manager._executors.values()):
                    try:
                        executor.deactivate_all()
                    except Exception:  # the original error is the one to report
                        pass
                manager._executors.clear()
                if isinstance(error, JournalError) or not isinstance(error, Exception):
                    raise
                if isinstance(error, sqlite3.DatabaseError):
                    raise JournalError(f"the journal {self.path!r} is damaged: {error}") from error
                raise JournalError(f"cannot restore the journal {self.path!r}: {error}") from error
            # What the journal says is active, to be compared with the manager when it is attached.
            journal_state = {template: (executor, [n for n, a in active.items() if a[0] == template])
                             for template, executor in manager._executors.items()}
            self._restored = manager, journal_state, _event_counts(manager)

    def _replay(self, db: sqlite3.Connection, manager: ZeZuvoMultiTemplateManager,
                environments: Mapping[str, Environment]) -> dict[str, tuple[str, str | None, str | None, int | None]]:
        """Registrations, removals and events in journal order; the instances active at the end, with what is
        needed to activate them (template, parameters as JSON, rule text, enable)."""
        registry = manager._executors
        runtime = manager.zezuvo_runtime
        instances = {key: (template, name) for key, template, name in db.execute(
            "SELECT id, template, name FROM instances")}
        changes = db.execute("SELECT seq, kind, template, name, source_id, content, parameters, enable "
                             "FROM changes ORDER BY seq").fetchall()
        active: dict[str, tuple[str, str | None, str | None, int | None]] = {}
        recorders: dict[int, tuple[Callable[[str, dict[str, Any]], None], str]] = {}
        fromisoformat, loads, nan = datetime.fromisoformat, json.loads, float("nan")
        previous = 0
        for seq, kind, template, name, source_id, content, parameters, enable in [*changes, (_AFTER_LAST,) + (None,) * 7]:
            for key, profit, win, ts, metadata in db.execute(_SELECT_EVENTS, (previous, seq)):
                recorder = recorders.get(key)
                if recorder is None:
                    recorder = recorders[key] = self._recorder(registry, instances, key)
                data = {"profit": nan if profit is None else profit, "win": win == 1, "ts": fromisoformat(ts)}
                if metadata is not None:
                    data.update(loads(metadata))
                recorder[0](recorder[1], data)
            previous = seq
            if kind == "register":
                if template in registry:
                    raise JournalError(f"the journal {self.path!r} is damaged: '{template}' registered twice")
                registry[template] = _Executor.from_string(runtime, content, source_id,
                                                           environment=environments.get(template))
                recorders.clear()
            elif kind == "remove":
                del registry[template]
                recorders.clear()
                active = {n: a for n, a in active.items() if a[0] != template}
            elif kind == "activate":
                active.pop(name, None)
                active[name] = (template, parameters, content, enable)
            elif kind == "deactivate":
                active.pop(name, None)
        return active

    def _recorder(self, registry: Mapping[str, _Executor], instances: dict[int, tuple[str, str]],
                  key: int) -> tuple[Callable[[str, dict[str, Any]], None], str]:
        template, name = instances[key]
        executor = registry.get(template)
        if executor is None:
            raise JournalError(f"the journal {self.path!r} is damaged: an event of '{name}' while '{template}' "
                               "is not registered")
        return executor.state_update, name

    def _activate(self, manager: ZeZuvoMultiTemplateManager,
                  active: dict[str, tuple[str, str | None, str | None, int | None]]) -> None:
        for name, (template, parameters, content, enable) in active.items():
            executor = manager._executors[template]
            flag = enable is None or bool(enable)
            try:
                if parameters is not None:
                    executor.create_and_activate(name, json.loads(parameters), enable=flag)
                elif content is not None:
                    executor.activate(name, content, enable=flag)
                else:
                    raise JournalError(f"the journal {self.path!r} is damaged: no parameters or text for '{name}'")
            except JournalError:
                raise
            except Exception as error:
                raise JournalError(f"cannot activate '{name}' again: {error}") from error
