"""The journal in an SQLite file: the writer's store, a reader's store, and the one place that maps SQLite's
errors to JournalError.

The file is in WAL mode: readers, in any process, read while the writer commits.  One writer at a time is
enforced by a lock on a file of its own beside the journal (`<journal>-lock`), which SQLite never touches: a
process's record lock, which a forked child does not share and the death of the process frees.  Each change
is appended to the log as its call commits (natively, see `_native`); the mover thread takes the log into
the tables, checkpoints and rotates the log, never on the recording call.
"""

from __future__ import annotations

import fcntl
import os
import sqlite3
import struct
import threading
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from itertools import chain
from typing import Any

from ._contract import (Change, ChangeEntry, Event, EventEntry, EventRow, InstanceRow, LogRow, RecordMaker,
                        Recorded)
from ._errors import JournalError
from ._log import HeldLog, frames_beyond, read_log
from ._mover import Mover, Waiting
from ._native import LogFile, TableWriter, read_events
from ._payloads import change_payload, decode_payload, event_payload, instance_payload

__all__ = ["SqliteStore", "SqliteReadStore", "APPLICATION_ID", "SCHEMA_VERSION", "MAX_PENDING_BYTES"]

# Stored in the file's header: which program wrote it, and the layout of its tables.
APPLICATION_ID = 0x5A5A4A31  # "ZZJ1"
SCHEMA_VERSION = 2
# Changes waiting in the log for the tables past which the journal refuses more (the tables cannot keep up or
# refuse, and the disk would fill).
MAX_PENDING_BYTES = 64 << 20

_SCHEMA = """
CREATE TABLE instances (
    id INTEGER PRIMARY KEY,
    template TEXT NOT NULL,
    name TEXT NOT NULL,
    UNIQUE (template, name)
);
CREATE TABLE events (
    seq INTEGER NOT NULL,
    instance INTEGER NOT NULL REFERENCES instances (id),
    profit,                   -- REAL; NULL for not-a-number and the 8 bytes of -0.0, which REAL does not keep
    win INTEGER NOT NULL,
    ts TEXT NOT NULL,         -- ISO 8601, with the offset of an aware time
    metadata TEXT,            -- journal JSON, NULL when empty
    PRIMARY KEY (instance, seq)
) WITHOUT ROWID;
CREATE TABLE changes (
    seq INTEGER PRIMARY KEY,
    kind TEXT NOT NULL CHECK (kind IN ('register', 'remove', 'activate', 'deactivate')),
    template TEXT NOT NULL,
    name TEXT,
    source_id TEXT,
    content TEXT,             -- register: the template text; activate: the rendered rule text
    parameters TEXT,          -- activate: journal JSON
    enable INTEGER,
    environment INTEGER,      -- register: made with a caller's Jinja2 environment
    at TEXT
);
-- How far the tables hold the log beside the file (its generation, and the offset up to which they hold it).
CREATE TABLE log_state (generation INTEGER NOT NULL, offset INTEGER NOT NULL);
INSERT INTO log_state VALUES (0, 0);
"""
_INSERT_EVENT = "INSERT INTO events VALUES (?, ?, ?, ?, ?, ?)"
# A reader's poll: the events after its place, by their index on seq.
_INDEX_SEQ = "CREATE INDEX IF NOT EXISTS events_by_seq ON events (seq)"
_EVENTS_SINCE = "SELECT seq, instance, profit, win, ts, metadata FROM events WHERE seq > ? ORDER BY seq LIMIT ?"
_INSERT_INSTANCE = "INSERT INTO instances (id, template, name) VALUES (?, ?, ?)"
_SET_LOG_STATE = "UPDATE log_state SET generation = ?, offset = ?"
_INSERT_CHANGE = ("INSERT INTO changes (seq, kind, template, name, source_id, content, parameters, enable, "
                  "environment, at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
# A row replayed from the log that the tables may hold already (written by an earlier version that committed
# the rows and the log's state apart): the row as stored, to be compared.
_STORED = {
    _INSERT_INSTANCE: ("SELECT id, template, name FROM instances WHERE id = ?", (0,)),
    _INSERT_EVENT: ("SELECT seq, instance, profit, win, ts, metadata FROM events WHERE instance = ? AND seq = ?",
                    (1, 0)),
    _INSERT_CHANGE: ("SELECT seq, kind, template, name, source_id, content, parameters, enable, environment, at "
                     "FROM changes WHERE seq = ?", (0,)),
}
_NEGATIVE_ZERO = struct.pack(">d", -0.0)
# SQLite's primary result codes that pass: another connection holds the lock, memory, I/O, a full disk.
_TRANSIENT = {5, 6, 7, 10, 13, 14, 15}
_SQLITE_HEADER = b"SQLite format 3\x00"

_Statement = tuple[str, tuple[Any, ...]]


def stored_profit(profit: float) -> float | bytes | None:
    if profit != profit:
        return None
    if profit == 0.0 and str(profit)[0] == "-":
        return _NEGATIVE_ZERO
    return profit


@contextmanager
def _mapped(target: str, doing: str) -> Iterator[None]:
    """SQLite's errors as JournalError, naming the journal and what was being done."""
    try:
        yield
    except sqlite3.Error as error:
        raise JournalError(f"cannot {doing} the journal {target!r}: {error}") from error


def _connect(path: str, **options: Any) -> sqlite3.Connection:
    """Every connection of the journal's is made here."""
    db: sqlite3.Connection = sqlite3.connect(path, isolation_level=None, check_same_thread=False, **options)
    return db


def _check_header(db: sqlite3.Connection, target: str, *, empty_ok: bool) -> bool:
    """Whether the file is a journal of this version (False: an empty file, when that is allowed)."""
    application_id = db.execute("PRAGMA application_id").fetchone()[0]
    version = db.execute("PRAGMA user_version").fetchone()[0]
    if application_id == 0 and version == 0 and db.execute("SELECT count(*) FROM sqlite_master").fetchone()[0] == 0:
        if empty_ok:
            return False
        raise JournalError(f"{target!r} is not an event journal (it is empty)")
    if application_id != APPLICATION_ID:
        raise JournalError(f"{target!r} is not an event journal")
    if version > SCHEMA_VERSION:
        raise JournalError(f"the journal {target!r} was written by a newer version (schema {version}; this one "
                           f"reads schema {SCHEMA_VERSION})")
    if version < SCHEMA_VERSION:
        raise JournalError(f"the journal {target!r} was written by an earlier version (schema {version}): restore "
                           "it with that version and attach the manager to a new journal file")
    return True


def _looks_like_a_journal(path: str) -> None:
    """Before anything is made beside it: a file that exists is an SQLite file with the journal's id (or empty)."""
    try:
        with open(path, "rb") as file:
            head = file.read(100)
    except FileNotFoundError:
        return
    except OSError as error:
        raise JournalError(f"cannot open the journal {path!r}: {error}") from error
    if not head:
        return
    if len(head) < 100 or not head.startswith(_SQLITE_HEADER):
        raise JournalError(f"the journal {path!r} is damaged or not a journal: file is not a database")
    application_id = int.from_bytes(head[68:72], "big")
    if application_id == 0xFFFFFFFF:  # no SQLite file sets every bit
        raise JournalError(f"the journal {path!r} is damaged or not a journal: file is not a database")
    if application_id not in (0, APPLICATION_ID):
        raise JournalError(f"{path!r} is not an event journal")


# ---- one writer a file ---------------------------------------------------------------------------------------

# The record lock belongs to the process: a second writer in this process must be kept out here, before it
# opens the lock file (closing any descriptor of that file would drop the process's lock).
_writers_lock = threading.Lock()
_writers: set[str] = set()


def _lock_writer(path: str) -> tuple[int, str]:
    key = os.path.realpath(path)
    with _writers_lock:
        if key in _writers:
            raise JournalError(f"the journal {path!r} is in use by another writer")
        try:
            fd = os.open(path + "-lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        except OSError as error:
            raise JournalError(f"cannot open the journal {path!r}: {error}") from error
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as error:
            os.close(fd)
            raise JournalError(f"the journal {path!r} is in use by another writer") from error
        _writers.add(key)
    return fd, key


def _unlock_writer(fd: int, key: str) -> None:
    with _writers_lock:
        os.close(fd)
        _writers.discard(key)


def _forget_writers_after_fork() -> None:
    # The child holds none of its parent's record locks.
    global _writers_lock
    _writers_lock = threading.Lock()
    _writers.clear()


os.register_at_fork(after_in_child=_forget_writers_after_fork)


# ---- the writer's store --------------------------------------------------------------------------------------

class SqliteStore:
    """The writer's store.  A call's change is staged here and appended to the log by the change feed; the
    mover thread takes the log into the tables in batches, checkpoints, and rotates the log."""

    def __init__(self, path: str, *, durable: bool) -> None:
        self.target = path
        _looks_like_a_journal(path)
        self._lock_fd, self._lock_key = _lock_writer(path)
        guard = None
        try:
            with _mapped(path, "open"):
                if os.path.getsize(path) if os.path.exists(path) else 0:
                    # Open while the writer's connection may close on a failure: SQLite's last connection
                    # checkpoints as it closes, which would write into a file found damaged.
                    guard = _connect(f"file:{_uri_path(path)}?mode=ro", uri=True)
                    guard.execute("PRAGMA schema_version").fetchone()  # opened at the first statement
                self._db = _connect(path, timeout=5.0)
            try:
                self._open(durable)
                generation, offset = self._recover()
                with _mapped(path, "open"):
                    self._db.execute(_INDEX_SEQ)  # for readers' polls; made here for files of earlier versions too
                self._load_numbers()
                self.max_length = self._db.getlimit(sqlite3.SQLITE_LIMIT_LENGTH)
                self._log = LogFile(path, path, path + "-log", durable=durable, generation=generation + 1,
                                    base=offset, seq=self._seq, max_pending=MAX_PENDING_BYTES)
                synchronous = f"PRAGMA synchronous = {'FULL' if durable else 'NORMAL'}"
                with _mapped(path, "open"):
                    self._mover_db = _connect(path, timeout=1.0)
                    self._mover_db.execute(synchronous)
                self._table_writer = _table_writer(path, synchronous)
                self.max_length = min(self.max_length, self._mover_db.getlimit(sqlite3.SQLITE_LIMIT_LENGTH))
            except OSError as error:
                self._db.close()
                raise JournalError(f"cannot open the journal {path!r}: {error}") from error
            except BaseException:
                self._db.close()
                raise
        except BaseException:
            _unlock_writer(self._lock_fd, self._lock_key)
            raise
        finally:
            if guard is not None:
                guard.close()
        self._abandoned = False
        self._mover = Mover(self._log, self, path)

    @property
    def lost(self) -> str | None:
        """Why the journal refuses every later change, or None."""
        return self._log.failure

    @property
    def pending(self) -> int:
        """Changes in the log that the tables do not hold yet."""
        return self._log.pending

    def _load_numbers(self) -> None:
        db = self._db
        try:
            self._ids: dict[tuple[str, str], int] = {
                (template, name): key for key, template, name in db.execute("SELECT id, template, name FROM instances")}
            self._seq = max(db.execute("SELECT coalesce(max(seq), 0) FROM events").fetchone()[0],
                            db.execute("SELECT coalesce(max(seq), 0) FROM changes").fetchone()[0])
        except sqlite3.Error as error:
            raise JournalError(f"the journal {self.target!r} is damaged: {error}") from error

    def _open(self, durable: bool) -> None:
        db = self._db
        with _mapped(self.target, "open"):
            try:
                if not _check_header(db, self.target, empty_ok=True):
                    # Small pages: each commit appends few bytes to the log.
                    db.execute("PRAGMA page_size = 1024")
                    db.execute("PRAGMA journal_mode = WAL")
                    db.executescript(f"BEGIN IMMEDIATE; {_SCHEMA}; PRAGMA application_id = {APPLICATION_ID};"
                                     f"PRAGMA user_version = {SCHEMA_VERSION}; COMMIT")
                mode = db.execute("PRAGMA journal_mode").fetchone()[0]
                if mode != "wal":
                    mode = db.execute("PRAGMA journal_mode = WAL").fetchone()[0]
            except sqlite3.DatabaseError as error:
                raise JournalError(f"the journal {self.target!r} is damaged or not a journal: {error}") from error
            if mode != "wal":
                raise JournalError(f"the journal {self.target!r} cannot be switched to WAL mode ({mode})")
            db.execute(f"PRAGMA synchronous = {'FULL' if durable else 'NORMAL'}")
            db.execute("PRAGMA wal_autocheckpoint = 0")  # the mover's job

    def _recover(self) -> tuple[int, int]:
        """Takes what the log holds beyond the tables into them (a crash left it there), with the log's state,
        in one transaction: a crash or a full disk anywhere in here leaves what the next open recovers.  The
        log is read whole and checked first; nothing is written into a damaged journal.  Returns the tables'
        state: the new log starts the next generation from it."""
        db = self._db
        log_path = self.target + "-log"
        with _mapped(self.target, "recover (damaged?)"):
            generation, offset = db.execute("SELECT generation, offset FROM log_state").fetchone()
            content = read_log(log_path, self.target)
            beyond = frames_beyond(content, generation, offset, log_path, self.target)
            if beyond is None:
                raise JournalError(f"the journal {self.target!r} is damaged: its log {log_path!r} does not follow "
                                   "its tables; the files are kept as they are (see the guide: a damaged journal)")
            found, log_generation, end = beyond
            if (log_generation, end) == (generation, offset):
                return generation, offset
            statements = [_statement(row) for _, payload in found for row in decode_payload(payload, self.target)]
            db.execute("BEGIN IMMEDIATE")
            try:
                for statement, values in statements:
                    if not self._already_there(statement, values):
                        db.execute(statement, values)
                db.execute(_SET_LOG_STATE, (log_generation, end))
                db.execute("COMMIT")
            except BaseException:
                if db.in_transaction:
                    db.execute("ROLLBACK")
                raise
        return log_generation, end

    def _already_there(self, statement: str, values: tuple[Any, ...]) -> bool:
        query, key = _STORED[statement]
        stored = self._db.execute(query, tuple(values[i] for i in key)).fetchone()
        if stored is None:
            return False
        if tuple(stored) != tuple(values):
            raise JournalError(f"the journal {self.target!r} is damaged: its log and its tables hold different "
                               f"rows under one key ({stored!r}, {values!r})")
        return True

    # ---- writing: the recording thread stages, the change feed appends

    def is_empty(self) -> bool:
        return bool(self._log.seq == 0)

    def _fits(self, payload: bytes, what: str) -> None:
        if len(payload) + 64 > self.max_length:
            raise JournalError(f"cannot journal {what}: it takes {len(payload)} bytes, more than the journal "
                               f"{self.target!r} holds in one row ({self.max_length})")

    def append_event(self, template: str, name: str, profit: float, win: bool, ts: str,
                     metadata: str | None) -> object:
        """The commit step that appends the event."""
        log = self._log
        seq = log.seq + 1
        found = self._ids.get((template, name))
        key = len(self._ids) + 1 if found is None else found
        payload = event_payload(seq, key, profit, win, ts, metadata)
        if found is not None:
            if len(payload) > 4096:
                self._fits(payload, f"the event of {name!r}")
            return log.stage(payload, seq)
        payload = instance_payload(key, template, name) + payload
        self._fits(payload, f"the event of {name!r}")
        return log.stage(payload, seq, ids=self._ids, key=(template, name), number=key)

    def event_sink(self, owner_state: dict[str, Any], open_key: str, owner_methods: Sequence[str]) -> object:
        """The log's event sink: append_event natively for plain events (a naive or fixed-offset stamp, no
        metadata), on the same instance numbers and sequence.  It takes them while
        owner_state[open_key] is True and neither `owner_methods` nor append_event is replaced on their objects;
        None when append_event is replaced on the class."""
        if type(self).append_event is not SqliteStore.append_event:
            return None
        absent = (*((owner_state, method) for method in owner_methods), (vars(self), "append_event"))
        return self._log.event_sink(self._ids, owner_state, open_key, absent, self.max_length)

    def append_change(self, change: Change, fatal: str | None = None) -> object:
        """The commit step that appends the change; when it fails with `fatal` given, the journal turns failed."""
        seq = self._log.seq + 1
        payload = change_payload(seq, change)
        self._fits(payload, f"the {change[0]} of {change[2] or change[1]!r}")
        return self._log.stage(payload, seq, fatal=fatal)

    def append_snapshot(self, changes: Sequence[Change], events: Sequence[Event]) -> None:
        """Many changes, then many events, in one transaction of the tables (they are not in the log)."""
        with self._mover.emptied():
            seq = self._log.seq
            ids = dict(self._ids)
            statements: list[_Statement] = []
            for change in changes:
                seq += 1
                statements.append((_INSERT_CHANGE, (seq, *change)))
            for template, name, profit, win, ts, metadata in events:
                key = ids.get((template, name))
                if key is None:
                    key = ids[template, name] = len(ids) + 1
                    statements.append((_INSERT_INSTANCE, (key, template, name)))
                seq += 1
                statements.append((_INSERT_EVENT, (seq, key, stored_profit(profit), win, ts, metadata)))
            with _mapped(self.target, "write to"):
                _transaction(self._mover_db, statements)
            self._ids.update(ids)
            self._log.advance(seq)

    # ---- the mover's tables

    def write_log(self, data: bytes, generation: int, start: int) -> tuple[int, int]:
        if self._table_writer is None:
            return 0, 0
        taken, count, code, message = self._table_writer.write(data, generation, start)
        if code:
            text = f"cannot write to the journal {self.target!r}: {message}"
            raise Waiting(text) if code & 0xFF in _TRANSIENT else JournalError(text)
        return taken, count

    def write(self, rows: list[LogRow], generation: int, offset: int) -> None:
        try:
            with _mapped(self.target, "write to"):
                _transaction(self._mover_db, [*map(_statement, rows), (_SET_LOG_STATE, (generation, offset))])
        except JournalError as error:
            cause = error.__cause__
            if isinstance(cause, sqlite3.Error) and (getattr(cause, "sqlite_errorcode", 0) & 0xFF) in _TRANSIENT:
                raise Waiting(str(error)) from cause
            raise

    def held(self, generation: int) -> int:
        with _mapped(self.target, "read"):
            stored, offset = self._mover_db.execute("SELECT generation, offset FROM log_state").fetchone()
        return int(offset) if stored == generation else 0

    def tidy(self) -> None:
        try:
            self._mover_db.execute("PRAGMA wal_checkpoint(PASSIVE)").fetchall()
        except sqlite3.Error:
            pass  # another connection busy: the next round checkpoints on

    def flush(self) -> None:
        """Takes everything in the log into the tables now; JournalError when they refuse."""
        self._mover.flush()

    # ---- reading back, for restore

    def changes(self) -> list[tuple[Any, ...]]:
        """(seq, kind, template, name, source_id, content, parameters, enable, environment, at), in order."""
        self.flush()
        with _mapped(self.target, "read"):
            return self._db.execute("SELECT seq, kind, template, name, source_id, content, parameters, enable, "
                                    "environment, at FROM changes ORDER BY seq").fetchall()

    def instances(self) -> list[tuple[str, str]]:
        self.flush()
        with _mapped(self.target, "read"):
            return self._db.execute("SELECT template, name FROM instances ORDER BY id").fetchall()

    def events_after(self, template: str, name: str, seq: int) -> tuple[int, list[tuple[Any, ...]]]:
        """The instance's events recorded after `seq`, in order, and the sequence number of the first (0 when
        there is none)."""
        key = self._ids.get((template, name))
        if key is None:
            return 0, []
        self.flush()
        with _mapped(self.target, "read"):
            first = self._db.execute("SELECT min(seq) FROM events WHERE instance = ? AND seq > ?",
                                     (key, seq)).fetchone()[0]
            rows = self._db.execute("SELECT profit, win, ts, metadata FROM events WHERE instance = ? AND seq > ? "
                                    "ORDER BY seq", (key, seq)).fetchall()
        return first or 0, rows

    def records_after(self, wanted: list[tuple[str, str, int]], maker: RecordMaker) -> list[tuple[int, list[Any]]]:
        """events_after's for many instances, as records: stepped and made natively where the host's SQLite
        library can be reached, else through sqlite3."""
        self.flush()
        keys = [(self._ids.get((template, name)), seq) for template, name, seq in wanted]
        found = read_events(f"file:{_uri_path(self.target)}?mode=ro", self.target,
                            [(key, seq) for key, seq in keys if key is not None], maker.record_type, maker.decode,
                            maker.fromisoformat)
        if found is None:
            return [(first, maker.rows(rows)) for first, rows in (self.events_after(*one) for one in wanted)]
        read = iter(found)
        return [(0, []) if key is None else next(read) for key, _ in keys]

    # ---- ending

    def backup(self, dest: str) -> None:
        """A consistent copy of everything acknowledged so far, made from a snapshot of the tables and the log
        beyond it on a connection of its own: recording goes on meanwhile."""
        with SqliteReadStore(self.target) as source:
            source.copy_to(dest)

    def close(self) -> None:
        self._mover.stop()
        try:
            if self._log.failure is None:  # else nothing can be saved into files that are not the journal's
                self.flush()
                with _mapped(self.target, "close"):
                    # Passive: a reader's open snapshot never holds up the close; the next open checkpoints on.
                    self._db.execute("PRAGMA wal_checkpoint(PASSIVE)").fetchall()
        finally:
            if self._table_writer is not None:
                self._table_writer.close()
            self._mover_db.close()
            self._db.close()
            self._log.close()
            _unlock_writer(self._lock_fd, self._lock_key)

    def abandon(self) -> None:
        """In a forked child: never close, checkpoint or unlock what the parent still writes."""
        if self._abandoned:
            return
        self._abandoned = True
        _keep_open(self._db)
        _keep_open(self._mover_db)
        self._log.close()  # the child's copy of the descriptor only
        os.close(self._lock_fd)  # the lock is the parent's: a child never held it
        self._mover.forget()


def _table_writer(path: str, setup: str) -> TableWriter | None:
    """The mover's native connection; None where no SQLite library can be reached natively (the mover then
    writes through sqlite3)."""
    try:
        return TableWriter(f"file:{_uri_path(path)}", setup, _INSERT_INSTANCE, _INSERT_EVENT, _SET_LOG_STATE)
    except RuntimeError:
        return None


def _transaction(db: sqlite3.Connection, statements: Sequence[_Statement]) -> None:
    db.execute("BEGIN IMMEDIATE")
    try:
        for statement, values in _batched(statements):
            db.execute(statement, values)
        db.execute("COMMIT")
    except BaseException:
        if db.in_transaction:
            db.execute("ROLLBACK")
        raise


_BATCH_ROWS = 64


def _batched(statements: Sequence[_Statement]) -> Iterator[_Statement]:
    """Runs of the same INSERT as INSERTs of many rows.  SQLite then steps once per batch: the interpreter lock
    is released for the step, and between steps held only while one batch is bound (the recording thread waits
    for the lock at most that long)."""
    at = 0
    while at < len(statements):
        statement, values = statements[at]
        end = at + 1
        if statement.endswith(")") and statement.startswith("INSERT"):
            while end < len(statements) and end - at < _BATCH_ROWS and statements[end][0] is statement:
                end += 1
        if end - at == 1:
            yield statement, values
        else:
            row = statement[statement.rindex("("):]
            values = tuple(chain.from_iterable(vs for _, vs in statements[at:end]))
            yield statement + (", " + row) * (end - at - 1), values
        at = end


def _statement(row: LogRow) -> _Statement:
    """The INSERT that puts a row of the log into the tables."""
    if type(row) is EventEntry:
        return _INSERT_EVENT, (row.seq, row.instance, stored_profit(row.profit), row.win, row.ts, row.metadata)
    if type(row) is InstanceRow:
        return _INSERT_INSTANCE, tuple(row)
    assert type(row) is ChangeEntry
    return _INSERT_CHANGE, (row.seq, *row.change)


# ---- a reader's store ----------------------------------------------------------------------------------------

class SqliteReadStore:
    """A reader's store: a read-only connection.  Each call reads one consistent snapshot of the tables and the
    frames of the log beyond it, so a reader sees every call that returned, also before the mover took it in."""

    def __init__(self, path: str) -> None:
        self.target = path
        if not os.path.exists(path):
            raise JournalError(f"there is no journal {path!r}")
        _looks_like_a_journal(path)
        with _mapped(path, "open"):
            self._db = _connect(f"file:{_uri_path(path)}?mode=ro", uri=True, timeout=5.0)
        try:
            with _mapped(path, "read"):
                _check_header(self._db, path, empty_ok=False)
        except BaseException:
            self._db.close()
            raise

    def __enter__(self) -> SqliteReadStore:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def _snapshot(self, work: Callable[[], Any]) -> tuple[Any, list[LogRow], int, int]:
        """`work()`'s result in a read transaction, with the log's rows beyond that snapshot and
        the log's generation and end, all of one moment.  The log file is opened before the snapshot begins and
        is still the log once it has begun, so it holds every frame the snapshot's tables lack (a rotation while
        `work()` runs leaves it whole); a rotation in that short span starts the read again."""
        log_path = self.target + "-log"
        for _ in range(100):
            with HeldLog(log_path, self.target) as held, _mapped(self.target, "read"):
                self._db.execute("BEGIN")
                try:
                    generation, offset = self._db.execute("SELECT generation, offset FROM log_state").fetchone()
                    if not held.current():
                        continue
                    result = work()
                    content = held.read()
                finally:
                    self._db.execute("COMMIT")
            beyond = frames_beyond(content, generation, offset, log_path, self.target)
            if beyond is not None:
                found, log_generation, end = beyond
                tail = [row for _, payload in found for row in decode_payload(payload, self.target)]
                return result, tail, log_generation, end
        raise JournalError(f"cannot read the journal {self.target!r}: its log keeps being rotated")

    def _read(self, query: str, values: Sequence[Any]) -> tuple[list[Any], list[LogRow]]:
        rows, tail, _, _ = self._snapshot(lambda: self._db.execute(query, values).fetchall())
        return rows, tail

    # A row of the log that the tables hold too (an earlier version could leave both) is counted once: by its
    # number, which grows along the log.

    def instances(self) -> list[tuple[str, str]]:
        rows, tail = self._read("SELECT id, template, name FROM instances ORDER BY id", ())
        last = rows[-1][0] if rows else 0
        return [row[1:] for row in rows] + [(row.template, row.name) for row in tail
                                            if type(row) is InstanceRow and row.key > last]

    def events(self, template: str, name: str) -> list[tuple[Any, ...]]:
        rows, tail = self._read("SELECT profit, win, ts, metadata, instance, seq FROM events WHERE instance = "
                                "(SELECT id FROM instances WHERE template = ? AND name = ?) ORDER BY seq",
                                (template, name))
        key = rows[0][4] if rows else next((row.key for row in tail if type(row) is InstanceRow
                                            and (row.template, row.name) == (template, name)), None)
        last = rows[-1][5] if rows else 0
        return [row[:4] for row in rows] + [EventRow(row.profit, row.win, row.ts, row.metadata) for row in tail
                                            if type(row) is EventEntry and row.instance == key and row.seq > last]

    def epoch(self) -> int:
        return 0  # a file's rows are never taken back

    def recorded_since(self, seq: int, instance: int, limit: int) -> Recorded:
        """What was recorded after a reader's place, from one moment: at most `limit` events from the tables,
        and the log's beyond them once the tables have no more.  The events' profits are as stored (see
        read_profit)."""
        def read() -> tuple[list[Any], list[Any]]:
            db = self._db
            return (db.execute("SELECT id, template, name FROM instances WHERE id > ? ORDER BY id",
                               (instance,)).fetchall(),
                    db.execute(_EVENTS_SINCE, (seq, limit)).fetchall())

        (fresh, events), tail, _, _ = self._snapshot(read)
        instances = [InstanceRow(*row) for row in fresh]
        if len(events) < limit:
            last = events[-1][0] if events else seq
            known = instances[-1].key if instances else instance
            for row in tail:
                if type(row) is EventEntry and row.seq > last:
                    events.append(row)
                elif type(row) is InstanceRow and row.key > known:
                    instances.append(row)
        return Recorded(instances, events, events[-1][0] if events else seq,
                        instances[-1].key if instances else instance)

    def copy_to(self, dest: str) -> None:
        """A complete journal in the one file `dest`: the snapshot's pages, then the log's rows beyond it."""
        copy = sqlite3.connect(dest, isolation_level=None)
        try:
            _, tail, generation, end = self._snapshot(lambda: _copy(self._db, copy))
            with _mapped(self.target, "back up"):
                _transaction(copy, [*map(_statement, tail), (_SET_LOG_STATE, (generation, end))])
                copy.execute("PRAGMA journal_mode = DELETE")  # one file, complete on its own
        finally:
            copy.close()

    def close(self) -> None:
        self._db.close()

    def abandon(self) -> None:
        _keep_open(self._db)


def _copy(source: sqlite3.Connection, dest: sqlite3.Connection) -> None:
    """The source's snapshot, page by page (the interpreter lock released meanwhile)."""
    source.backup(dest)


def _uri_path(path: str) -> str:
    return os.path.abspath(path).replace("?", "%3f").replace("#", "%23")


# Connections a forked child inherited: never closed, so that SQLite in the child neither checkpoints nor
# deletes the parent's log.  Each is given an extra reference, so not even the interpreter's exit frees it.
_inherited: list[sqlite3.Connection] = []


def _keep_open(db: sqlite3.Connection) -> None:
    import ctypes  # only in a forked child

    _inherited.append(db)
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(db))
