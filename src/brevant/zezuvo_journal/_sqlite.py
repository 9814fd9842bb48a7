"""The journal in an SQLite file: the writer's store, a reader's store, and the one place that maps SQLite's
errors to JournalError.

The file is in WAL mode: readers, in any process, read while the writer commits.  One writer at a time is
enforced by an exclusive lock on a file of its own beside the journal (`<journal>-lock`), which SQLite never
touches.  Checkpoints run on a thread of the writer's, never on the recording call.
"""

from __future__ import annotations

import fcntl
import json
import os
import sqlite3
import struct
import threading
from collections import deque
from itertools import chain
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from typing import Any

from ._errors import JournalError
from ._log import HEADER_SIZE, AppendLog

__all__ = ["SqliteStore", "SqliteReadStore", "APPLICATION_ID", "SCHEMA_VERSION"]

# Stored in the file's header: which program wrote it, and the layout of its tables.
APPLICATION_ID = 0x5A5A4A31  # "ZZJ1"
SCHEMA_VERSION = 2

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
_INSERT_INSTANCE = "INSERT INTO instances (id, template, name) VALUES (?, ?, ?)"
_SET_LOG_STATE = "UPDATE log_state SET generation = ?, offset = ?"
_INSERT_CHANGE = ("INSERT INTO changes (seq, kind, template, name, source_id, content, parameters, enable, "
                  "environment, at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
_NEGATIVE_ZERO = struct.pack(">d", -0.0)
_MOVE_SECONDS = 0.05
_LOST = "its files were deleted or replaced while it was open"
_LOG_RESET_BYTES = 1 << 20

# A change as the journal passes it: (kind, template, name, source_id, content, parameters, enable, environment, at).
Change = tuple[str, str, str | None, str | None, str | None, str | None, bool | None, bool | None, str | None]
# An event as the journal passes it: (template, name, profit, win, ts, metadata).
Event = tuple[str, str, float, bool, str, str | None]
# An event as stores give it back: (profit in its stored form, win, ts, metadata); see read_profit.
EventRow = tuple[float | bytes | None, int, str, str | None]


def stored_profit(profit: float) -> float | bytes | None:
    if profit != profit:
        return None
    if profit == 0.0 and str(profit)[0] == "-":
        return _NEGATIVE_ZERO
    return profit


def read_profit(value: float | bytes | None) -> float:
    if value is None:
        return float("nan")
    if type(value) is bytes:
        return float(struct.unpack(">d", value)[0])
    return float(value)


@contextmanager
def _mapped(target: str, doing: str) -> Iterator[None]:
    """SQLite's errors as JournalError, naming the journal and what was being done."""
    try:
        yield
    except sqlite3.Error as error:
        raise JournalError(f"cannot {doing} the journal {target!r}: {error}") from error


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


class SqliteStore:
    """The writer's store.  A call's change goes into the log (one write) and a queue; the mover thread takes
    the queue into the tables in batches, checkpoints, and empties the log once the tables hold all of it."""

    def __init__(self, path: str, *, durable: bool) -> None:
        self.target = path
        self.lost: str | None = None  # set by the mover when the files are no longer the journal's
        self._lock_fd = self._lock_writer(path)
        try:
            with _mapped(path, "open"):
                self._db = sqlite3.connect(path, isolation_level=None, check_same_thread=False, timeout=5.0)
            try:
                self._open(durable)
                self._log = AppendLog(path + "-log", durable=durable)
                self._recover()
                self._load_numbers()
                with _mapped(path, "open"):
                    self._mover_db = sqlite3.connect(path, isolation_level=None, check_same_thread=False,
                                                     timeout=5.0)
            except OSError as error:
                self._db.close()
                raise JournalError(f"cannot open the journal {path!r}: {error}") from error
            except BaseException:
                self._db.close()
                raise
        except BaseException:
            os.close(self._lock_fd)
            raise
        self._identity = _identity(path), self._log.identity()
        self._append_lock = threading.Lock()
        self._move_lock = threading.Lock()
        self._queue: deque[tuple[str, tuple[Any, ...], int]] = deque()  # (statement, values, log offset after)
        self._stop = threading.Event()
        self._mover = threading.Thread(target=self._move_loop, name=f"journal mover {path}", daemon=True)
        self._mover.start()

    def _load_numbers(self) -> None:
        db = self._db
        try:
            self._ids: dict[tuple[str, str], int] = {
                (template, name): key for key, template, name in db.execute("SELECT id, template, name FROM instances")}
            self._seq = max(db.execute("SELECT coalesce(max(seq), 0) FROM events").fetchone()[0],
                            db.execute("SELECT coalesce(max(seq), 0) FROM changes").fetchone()[0])
        except sqlite3.Error as error:
            raise JournalError(f"the journal {self.target!r} is damaged: {error}") from error

    @staticmethod
    def _lock_writer(path: str) -> int:
        try:
            fd = os.open(path + "-lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        except OSError as error:
            raise JournalError(f"cannot open the journal {path!r}: {error}") from error
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as error:
            os.close(fd)
            raise JournalError(f"the journal {path!r} is in use by another writer") from error
        return fd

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
                mode = db.execute("PRAGMA journal_mode = WAL").fetchone()[0]
            except sqlite3.DatabaseError as error:
                raise JournalError(f"the journal {self.target!r} is damaged or not a journal: {error}") from error
            if mode != "wal":
                raise JournalError(f"the journal {self.target!r} cannot be switched to WAL mode ({mode})")
            db.execute(f"PRAGMA synchronous = {'FULL' if durable else 'NORMAL'}")
            db.execute("PRAGMA wal_autocheckpoint = 0")  # the mover's job

    def _recover(self) -> None:
        """Takes what the log holds beyond the tables into them (a crash left it there), then empties it."""
        db = self._db
        with _mapped(self.target, "recover (damaged?)"):
            generation, offset = db.execute("SELECT generation, offset FROM log_state").fetchone()
            if self._log.generation() == generation:
                statements = []
                for _, payload in self._log.frames(max(offset, HEADER_SIZE)):
                    statements += _statements(payload)
                if statements:
                    _transaction(db, statements)
            _transaction(db, [(_SET_LOG_STATE, (generation + 1, HEADER_SIZE))])
        self._log.reset(generation + 1)
        self._generation = generation + 1

    # ---- writing: the recording thread

    def is_empty(self) -> bool:
        return bool(self._seq == 0)

    def append_event(self, template: str, name: str, profit: float, win: bool, ts: str,
                     metadata: str | None) -> None:
        with self._append_lock:
            found = self._ids.get((template, name))
            new = found is None
            key = len(self._ids) + 1 if found is None else found
            seq = self._seq + 1
            payload = _EVENT.pack(_EVENT_TAG, seq, key, profit, win, len(ts)) + ts.encode()
            if metadata is not None:
                payload += metadata.encode()
            if new:
                payload = _instance_payload(key, template, name) + payload
            end = self._append(payload)
            if new:
                self._ids[template, name] = key
                self._queue.append((_INSERT_INSTANCE, (key, template, name), end))
            stored = profit if profit == profit and profit != 0.0 else stored_profit(profit)
            self._queue.append((_INSERT_EVENT, (seq, key, stored, win, ts, metadata), end))
            self._seq = seq

    def append_change(self, change: Change) -> None:
        with self._append_lock:
            seq = self._seq + 1
            end = self._append(_CHANGE_TAG + _SEQ.pack(seq) + json.dumps(change).encode())
            self._queue.append((_INSERT_CHANGE, (seq, *change), end))
            self._seq = seq

    def append_snapshot(self, changes: Sequence[Change], events: Sequence[Event]) -> None:
        """Many changes, then many events, in one transaction of the tables (they are not in the log yet)."""
        self.flush()
        with self._move_lock, self._append_lock:  # the mover's order: moving, then appending
            seq = self._seq
            ids = dict(self._ids)
            statements: list[tuple[str, tuple[Any, ...]]] = []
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
                _transaction(self._db, statements)
            self._ids, self._seq = ids, seq

    def _append(self, payload: bytes) -> int:
        # The file is looked up at every write (one stat), so that a call made after it was deleted or replaced
        # is refused, not acknowledged into a history nobody can open; the log beside it is checked by the mover.
        try:
            ours = _identity(self.target) == self._identity[0]
        except OSError:
            ours = False
        if not ours:
            self.lost = _LOST
            raise JournalError(f"cannot write to the journal {self.target!r}: {_LOST}")
        try:
            return self._log.append(payload)
        except OSError as error:
            raise JournalError(f"cannot write to the journal {self.target!r}: {error}") from error

    # ---- the mover thread

    def _move_loop(self) -> None:
        while not self._stop.wait(_MOVE_SECONDS):
            try:
                self._check_files()
                self.flush()
                self._mover_db.execute("PRAGMA wal_checkpoint(PASSIVE)").fetchall()
            except (JournalError, sqlite3.Error, OSError):
                pass  # the frames stay in the log: the next round, or the next open, takes them

    def flush(self) -> None:
        """Takes everything queued into the tables, and empties the log when they hold all of it."""
        with self._move_lock:
            queue = self._queue
            if not queue:
                return
            taken = []
            while queue:
                taken.append(queue.popleft())
            statements = [(statement, values) for statement, values, _ in taken]
            statements.append((_SET_LOG_STATE, (self._generation, taken[-1][2])))
            try:
                with _mapped(self.target, "write to"):
                    _transaction(self._mover_db, statements)
            except BaseException:
                queue.extendleft(reversed(taken))  # back in front, in order, for the next round
                raise
            if self._log.size > _LOG_RESET_BYTES:
                self._empty_log()

    def _empty_log(self) -> None:
        with self._append_lock:
            if self._queue:
                return
            generation = self._generation + 1
            with _mapped(self.target, "write to"):
                _transaction(self._mover_db, [(_SET_LOG_STATE, (generation, HEADER_SIZE))])
            self._log.reset(generation)
            self._generation = generation

    def _check_files(self) -> None:
        try:
            same = (_identity(self.target), _identity(self._log.path)) == self._identity
        except OSError:
            same = False
        if not same:
            self.lost = _LOST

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

    def events_after(self, template: str, name: str, seq: int) -> tuple[int, list[EventRow]]:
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

    # ---- ending

    def backup(self, dest: str) -> None:
        self.flush()
        with _mapped(self.target, "back up"):
            copy = sqlite3.connect(dest)
            try:
                self._db.backup(copy)
                copy.execute("PRAGMA journal_mode = DELETE")  # one file, complete on its own
            finally:
                copy.close()

    def close(self) -> None:
        self._stop.set()
        self._mover.join()
        try:
            self._check_files()
            if self.lost is None:  # else nothing can be saved into files that are not the journal's
                self.flush()
                self._empty_log()
                with _mapped(self.target, "close"):
                    self._db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        finally:
            self._mover_db.close()
            self._db.close()
            self._log.close()
            os.close(self._lock_fd)

    def abandon(self) -> None:
        """In a forked child: never close, checkpoint or unlock what the parent still writes."""
        _keep_open(self._db)
        _keep_open(self._mover_db)


def _identity(path: str) -> tuple[int, int]:
    status = os.stat(path)
    return status.st_dev, status.st_ino


def _transaction(db: sqlite3.Connection, statements: Sequence[tuple[str, tuple[Any, ...]]]) -> None:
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


def _batched(statements: Sequence[tuple[str, tuple[Any, ...]]]) -> Iterator[tuple[str, tuple[Any, ...]]]:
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


# ---- log frames: the payloads, and the statements that put them into the tables

_EVENT_TAG, _INSTANCE_TAG, _CHANGE_TAG = b"E", b"I", b"C"
_EVENT = struct.Struct("<cQIdBH")  # tag, seq, instance, profit, win, length of ts; then ts and metadata
_SEQ = struct.Struct("<Q")
_INSTANCE = struct.Struct("<cIII")  # tag, id, lengths of the template's and the name's UTF-8; then both


def _instance_payload(key: int, template: str, name: str) -> bytes:
    template_bytes, name_bytes = template.encode(), name.encode()
    return _INSTANCE.pack(_INSTANCE_TAG, key, len(template_bytes), len(name_bytes)) + template_bytes + name_bytes


def _statements(payload: bytes) -> list[tuple[str, tuple[Any, ...]]]:
    statements: list[tuple[str, tuple[Any, ...]]] = []
    if payload[:1] == _INSTANCE_TAG:
        _, key, template_length, name_length = _INSTANCE.unpack_from(payload)
        start = _INSTANCE.size
        end = start + template_length + name_length
        statements.append((_INSERT_INSTANCE, (key, payload[start:start + template_length].decode(),
                                              payload[start + template_length:end].decode())))
        payload = payload[end:]
    if payload[:1] == _EVENT_TAG:
        _, seq, key, profit, win, length = _EVENT.unpack_from(payload)
        start = _EVENT.size
        ts = payload[start:start + length].decode()
        metadata = payload[start + length:].decode() or None
        statements.append((_INSERT_EVENT, (seq, key, stored_profit(profit), bool(win), ts, metadata)))
    elif payload[:1] == _CHANGE_TAG:
        (seq,) = _SEQ.unpack_from(payload, 1)
        statements.append((_INSERT_CHANGE, (seq, *json.loads(payload[1 + _SEQ.size:]))))
    return statements


class SqliteReadStore:
    """A reader's store: a read-only connection.  Each call reads one consistent snapshot of the tables and the
    frames of the log beyond it, so a reader sees every call that returned, also before the mover took it in."""

    def __init__(self, path: str) -> None:
        self.target = path
        if not os.path.exists(path):
            raise JournalError(f"there is no journal {path!r}")
        with _mapped(path, "open"):
            self._db = sqlite3.connect(f"file:{_uri_path(path)}?mode=ro", uri=True, check_same_thread=False,
                                       timeout=5.0, isolation_level=None)
        try:
            with _mapped(path, "read"):
                _check_header(self._db, path, empty_ok=False)
        except BaseException:
            self._db.close()
            raise

    def _read(self, query: str, values: Sequence[Any]) -> tuple[list[Any], list[tuple[str, tuple[Any, ...]]]]:
        """The query's rows and the log's rows beyond them (as statements), from one moment."""
        for _ in range(100):
            with _mapped(self.target, "read"):
                self._db.execute("BEGIN")
                try:
                    rows = self._db.execute(query, values).fetchall()
                    generation, offset = self._db.execute("SELECT generation, offset FROM log_state").fetchone()
                finally:
                    self._db.execute("COMMIT")
            tail = _log_tail(self.target + "-log", generation, offset)
            if tail is not None:
                return rows, tail
        raise JournalError(f"cannot read the journal {self.target!r}: its log keeps being emptied")

    def instances(self) -> list[tuple[str, str]]:
        rows, tail = self._read("SELECT template, name FROM instances ORDER BY id", ())
        return rows + [values[1:] for statement, values in tail if statement is _INSERT_INSTANCE]

    def events(self, template: str, name: str) -> list[EventRow]:
        rows, tail = self._read("SELECT profit, win, ts, metadata, instance FROM events WHERE instance = "
                                "(SELECT id FROM instances WHERE template = ? AND name = ?) ORDER BY seq",
                                (template, name))
        key = rows[0][4] if rows else next((values[0] for statement, values in tail
                                            if statement is _INSERT_INSTANCE and values[1:] == (template, name)), None)
        return [row[:4] for row in rows] + [values[2:] for statement, values in tail
                                            if statement is _INSERT_EVENT and values[1] == key]

    def close(self) -> None:
        self._db.close()

    def abandon(self) -> None:
        _keep_open(self._db)


def _log_tail(path: str, generation: int, offset: int) -> list[tuple[str, tuple[Any, ...]]] | None:
    """The rows of the log's frames from offset on; None when the log is of another generation (it was emptied
    after the tables took it in: read again)."""
    try:
        log = AppendLog(path, durable=False, readonly=True)
    except FileNotFoundError:
        return []
    try:
        found = log.generation()
        if found != generation:
            return None if found is not None and found > generation else []
        return [statement for _, payload in log.frames(max(offset, HEADER_SIZE)) for statement in _statements(payload)]
    finally:
        log.close()


def _uri_path(path: str) -> str:
    return os.path.abspath(path).replace("?", "%3f").replace("#", "%23")


# Connections a forked child inherited: never closed, so that SQLite in the child neither checkpoints nor
# deletes the parent's log.  Each is given an extra reference, so not even the interpreter's exit frees it.
_inherited: list[sqlite3.Connection] = []


def _keep_open(db: sqlite3.Connection) -> None:
    import ctypes  # only in a forked child

    _inherited.append(db)
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(db))
