"""The writer's session with the server: it claims its book, and ships the frames of the writer's local log
into the book's tables (the mover's `Tables`), a batch per transaction with the log's state.

The session holds the book's advisory lock for as long as it lives.  When it ends (the server restarted, the
backend was ended, the network dropped), the next round connects again: the lock taken again before anything
is shipped, the book's writer number unchanged (no other writer opened it meanwhile), and the book's last
sequence number and log state those of the last batch this shipper knows committed, or of the one whose answer
never came.  Anything else turns the journal failed, and nothing more is shipped.
"""

from __future__ import annotations

import os
import threading
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from typing import Any, NamedTuple, NoReturn, TypeVar

import psycopg

from ._columns import AWARE, FIT_SQL, instant, offset
from ._contract import Change, ChangeEntry, Event, EventEntry, InstanceRow, LogRow
from ._errors import JournalError
from ._jsonb import to_jsonb
from ._mover import Waiting
from ._postgres import LOCK_CLASS, SCHEMA, TIMESTAMPS, DriverError, _Conninfo, _Connected, create_schema
from ._states import keep_states, state_missing

__all__ = ["Shipper", "LogState"]

_INSERT_CHANGE = (f"INSERT INTO {SCHEMA}.changes (book, seq, kind, template, name, source_id, content, parameters, "
                  "enable, environment, at) VALUES (%s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s) ON CONFLICT DO NOTHING")
_INSERT_INSTANCES = (f"INSERT INTO {SCHEMA}.instances (book, id, template, name) "
                     "SELECT %b, * FROM unnest(%b::int4[], %b::text[], %b::text[]) ON CONFLICT DO NOTHING")
# Columns as arrays, many rows a statement (COPY would not pass row security).  A batch replayed after its
# answer was lost finds its rows there: (book, seq) keeps each once.
_INSERT_EVENTS = (f"INSERT INTO {SCHEMA}.events (book, seq, instance, profit, win, ts, ts_offset, metadata) "
                  f"SELECT %b, seq, instance, profit, win, {instant('t')}, {offset('t')}, metadata::jsonb "
                  "FROM unnest(%b::int8[], %b::int4[], %b::float8[], %b::bool[], %b::text[], %b::text[]) "
                  "AS u(seq, instance, profit, win, t, metadata) ON CONFLICT DO NOTHING")
_SET_LOG_STATE = (f"UPDATE {SCHEMA}.books SET log_spool = %s, log_generation = %s, log_offset = %s "
                  "WHERE book = %s")
_SNAPSHOT_CHUNK = 10_000
# SQLSTATE classes of errors that pass: the connection, the server shutting down or starting, resources, a
# lock or serialization conflict.
_PASSING = ("08", "57P", "53", "40", "55P03")
_T = TypeVar("_T")
# Where the connection string leaves them out: a server out of reach, or a session whose peer vanished, ends
# a mover's round within seconds (so that close() and flush() never hang on it), not when TCP gives up.
_SESSION = {"connect_timeout": "10", "keepalives_idle": "10", "keepalives_interval": "5", "keepalives_count": "3",
            "tcp_user_timeout": "30000"}


class LogState(NamedTuple):
    """What the book holds of a writer's log: the spool that shipped last, the log's generation and offset."""

    spool: str | None
    generation: int
    offset: int


class _Shipped(NamedTuple):
    """The book as a batch left it: the log's state and the book's last sequence number."""

    generation: int
    offset: int
    top: int


class Shipper(_Connected):
    """The session of a book's one writer.  `spool` names the writer's local log folder (its id): the log state
    the book keeps is that spool's."""

    def __init__(self, conninfo: _Conninfo, book: str, spool: str) -> None:
        super().__init__(conninfo)
        self.book = book
        self._spool = spool
        self._book_id = 0
        self._writer: int | None = None  # this shipper's writer number, from its first session on
        self.lost: str | None = None
        self.aware: bool | None = None  # the desk's timestamp rule, read at each session's start
        self.found = LogState(None, 0, 0)  # the book's log state as the first session found it
        self._known = _Shipped(0, 0, 0)  # the last batch known committed
        self._in_flight: _Shipped | None = None  # a batch whose answer never came
        self._busy = threading.Lock()  # the mover's thread and the recording thread share the session
        try:
            self._connection()
        except BaseException:
            self.close()
            raise

    @property
    def target(self) -> str:
        return f"{self._info.target} book={self.book}"

    @property
    def in_doubt(self) -> bool:
        """Whether the last transaction's answer never came: the next session tells whether it committed."""
        return self._in_flight is not None

    @property
    def top(self) -> int:
        """The book's last sequence number, as far as this shipper knows."""
        return self._known.top

    def _describe(self) -> str:
        return f"the book {self.book!r} in {self._info.describe()}"

    # ---- sessions

    def _open(self) -> psycopg.Connection[Any]:
        conn = self._info.connect(f"zezuvo journal writer ({self.book})", _SESSION)
        try:
            self._set_up(conn)
        except BaseException:
            conn.close()
            raise
        return conn

    def _set_up(self, conn: psycopg.Connection[Any]) -> None:
        describe = self._info.describe()
        try:
            # A frame leaves the local log once the server has it on disk.
            conn.execute("SET synchronous_commit = on")
            create_schema(conn, describe)
            self._check_privileges(conn)
            self.aware = _rule(conn)
            self._book_id = self._find_book(conn)
            self._lock_book(conn)
            with conn.transaction():
                if self._writer is None:
                    self._claim(conn)
                else:
                    self._recheck(conn)
        except psycopg.Error as error:
            failure = self._fail(f"cannot open {self._describe()}", error)
        else:
            return
        raise failure

    def _check_privileges(self, conn: psycopg.Connection[Any]) -> None:
        may_write = conn.execute(
            "SELECT has_table_privilege(%s, 'INSERT') AND has_table_privilege(%s, 'INSERT')",
            (f"{SCHEMA}.events", f"{SCHEMA}.changes")).fetchone()
        if may_write != (True,):
            raise JournalError(f"cannot open {self._describe()}: this role may not write to the journal's tables "
                               "(a read-only role reads with JournalReader or DeskReader)")
        columns = ("writer", "log_spool", "log_generation", "log_offset")
        if conn.execute("SELECT " + " AND ".join(["has_column_privilege(%s, %s, 'UPDATE')"] * len(columns)),
                        [arg for column in columns for arg in (f"{SCHEMA}.books", column)]).fetchone() != (True,):
            raise JournalError(f"cannot open {self._describe()}: this role may not update the books' writer and "
                               "log columns (GRANT UPDATE (epoch, writer, log_spool, log_generation, log_offset) ON "
                               "zezuvo_journal.books, as in the guide's PostgreSQL page)")
        if conn.execute("SELECT has_table_privilege(%s, 'SELECT')", (f"{SCHEMA}.settings",)).fetchone() != (True,):
            raise JournalError(f"cannot open {self._describe()}: this role may not read the desk's settings "
                               "(GRANT SELECT, INSERT ON zezuvo_journal.settings, as in the guide's PostgreSQL "
                               "page)")
        if conn.execute("SELECT has_table_privilege(%s, 'UPDATE') AND has_table_privilege(%s, 'UPDATE')",
                        (f"{SCHEMA}.figure_states", f"{SCHEMA}.figure_days")).fetchone() != (True,):
            raise JournalError(f"cannot open {self._describe()}: this role may not keep the figure states (GRANT "
                               "SELECT, INSERT, UPDATE, DELETE ON zezuvo_journal.figure_states, "
                               "zezuvo_journal.figure_days, as in the guide's PostgreSQL page)")

    def _find_book(self, conn: psycopg.Connection[Any]) -> int:
        # A book made beforehand (by whoever set up this role) needs no INSERT on the books.
        find = f"SELECT id FROM {SCHEMA}.books WHERE book = %s"
        row = conn.execute(find, (self.book,)).fetchone()
        if row is None and self._writer is not None:
            self._failed(f"{self._describe()} was removed while this journal's session was cut")
        if row is None:
            try:
                with conn.transaction():
                    conn.execute(f"INSERT INTO {SCHEMA}.books (book) VALUES (%s) ON CONFLICT DO NOTHING",
                                 (self.book,))
            except psycopg.errors.InsufficientPrivilege:
                self._not_its_book(conn)
                raise
            row = conn.execute(find, (self.book,)).fetchone()
        if row is None:
            self._not_its_book(conn)
            raise JournalError(f"{self._describe()} cannot be read by this role (row security?)")
        return int(row[0])

    def _not_its_book(self, conn: psycopg.Connection[Any]) -> None:
        """Where row security keeps this role to a book of its own (the guide's roles), says so."""
        row = conn.execute("SELECT row_security_active(%s), current_user", (f"{SCHEMA}.books",)).fetchone()
        if row is not None and row[0]:
            raise JournalError(f"cannot open {self._describe()}: the role {row[1]!r} writes only its own book "
                               f"(the book named {row[1]!r}); other books are read with DeskReader")

    def _lock_book(self, conn: psycopg.Connection[Any]) -> None:
        lock = (LOCK_CLASS, self._book_id)
        if conn.execute("SELECT pg_try_advisory_lock(%s, %s)", lock).fetchone() == (True,):
            return
        if self._writer is None:
            raise JournalError(f"the book {self.book!r} in {self._info.describe()} is in use by another journal")
        # Connecting again: another writer that opened the book meanwhile has it now, or this shipper's own
        # session, cut a moment ago, is still ending on the server (which frees the book when it has).
        if self._book_writer(conn) != self._writer:
            self._moved_on()
        try:
            with conn.transaction():
                conn.execute("SET LOCAL lock_timeout = '2s'")
                conn.execute("SELECT pg_advisory_lock(%s, %s)", lock)
        except psycopg.errors.LockNotAvailable as error:
            failure = Waiting(f"cannot ship to {self._describe()}: its lock is held (by this writer's session "
                              f"that is ending, or by another writer opening it): {error}")
        else:
            return
        raise failure

    def _book_writer(self, conn: psycopg.Connection[Any]) -> int | None:
        row = conn.execute(f"SELECT writer FROM {SCHEMA}.books WHERE book = %s", (self.book,)).fetchone()
        return None if row is None else int(row[0])

    def _claim(self, conn: psycopg.Connection[Any]) -> None:
        """The first session: the book as it is, under the next writer number."""
        row = conn.execute(f"UPDATE {SCHEMA}.books SET writer = writer + 1 WHERE book = %s "
                           "RETURNING writer, log_spool, log_generation, log_offset", (self.book,)).fetchone()
        if row is None:
            raise JournalError(f"{self._describe()} was removed meanwhile, or cannot be updated by this role "
                               "(row security?)")
        self._writer = int(row[0])
        self.found = LogState(row[1], int(row[2]), int(row[3]))
        self._known = _Shipped(self.found.generation, self.found.offset, self._top(conn))
        state_missing(conn, self.book)  # a book of tables made before figure states were kept

    def _recheck(self, conn: psycopg.Connection[Any]) -> None:
        """A later session: the book must be as this shipper's last batch left it (or its batch in flight, whose
        answer never came, did).  Anything else fails the journal: another writer was in."""
        if self._book_writer(conn) != self._writer:
            self._moved_on()
        state = self._log_state(conn)
        now = _Shipped(state.generation, state.offset, self._top(conn))
        if state.spool != self._spool or now not in (self._known, self._in_flight):
            self._failed(f"{self._describe()} is not as this journal left it (its last sequence number is {now.top}, "
                         f"this journal shipped up to {self._known.top}): another writer was in; nothing more is "
                         "shipped: reopen the journal and restore the book into a new manager")
        self._known, self._in_flight = now, None

    def _log_state(self, conn: psycopg.Connection[Any]) -> LogState:
        row = conn.execute(f"SELECT log_spool, log_generation, log_offset FROM {SCHEMA}.books WHERE book = %s",
                           (self.book,)).fetchone()
        if row is None:
            self._failed(f"{self._describe()} was removed while this journal wrote it")
        return LogState(row[0], int(row[1]), int(row[2]))

    def _moved_on(self) -> NoReturn:
        self._failed(f"{self._describe()} moved on without this journal: another writer opened the book while "
                     "this one's session was cut; nothing more is shipped (what this journal's spool still holds "
                     "stays there): reopen the journal and restore the book into a new manager")

    def _failed(self, reason: str) -> NoReturn:
        self.lost = reason
        raise JournalError(reason)

    def _top(self, conn: psycopg.Connection[Any]) -> int:
        row = conn.execute(
            f"SELECT greatest((SELECT max(seq) FROM {SCHEMA}.events WHERE book = %s), "
            f"(SELECT max(seq) FROM {SCHEMA}.changes WHERE book = %s))", (self.book, self.book)).fetchone()
        return 0 if row is None or row[0] is None else int(row[0])

    def _run(self, doing: str, work: Callable[[psycopg.Connection[Any]], _T]) -> _T:
        """`work` on the session; once more on a new session when the one it found had ended meanwhile (the
        new one checks the book first, and what is shipped twice is kept once)."""
        with self._busy:
            for attempt in (1, 2):
                try:
                    with self._session(doing) as conn:
                        return work(conn)
                except Waiting as error:
                    error.__context__ = None
                    if attempt == 2 or self._conn is not None:
                        raise
                except JournalError as error:
                    # Raised while the driver's error was being handled: not chained to it, whose frames may
                    # hold the connection's settings (the cause is the scrubbed DriverError).
                    error.__context__ = None
                    raise
            raise AssertionError("unreachable")

    @contextmanager
    def _session(self, doing: str) -> Iterator[psycopg.Connection[Any]]:
        """The session, connected again if it ended; errors that pass (the server away, the session cut) as
        Waiting (the session dropped when it broke), others as JournalError."""
        if self.lost is not None:
            raise JournalError(self.lost)
        try:
            conn = self._connection()
        except JournalError as error:
            if self.lost is None and _passes(error.__cause__):
                raise Waiting(str(error)) from None
            raise
        failure: JournalError
        try:
            yield conn
        except BaseException as error:
            if not isinstance(error, psycopg.Error):
                if not isinstance(error, JournalError):
                    self._drop()  # interrupted with the outcome unknown: the next session settles it
                raise
            if conn.broken:
                self._drop()
            failure = self._fail(f"cannot {doing} {self._describe()}", error)
            if _passes(failure.__cause__):
                failure = Waiting(str(failure))
        else:
            return
        raise failure

    # ---- the mover's tables

    def write_log(self, data: bytes, generation: int, start: int) -> tuple[int, int]:
        return 0, 0  # every batch goes through `write`

    def write(self, rows: Sequence[LogRow], generation: int, offset: int) -> None:
        top = max((row.seq for row in rows if not isinstance(row, InstanceRow)), default=self._known.top)
        self.ship(lambda conn: _insert_rows(conn, self.book, rows), _Shipped(generation, offset, top))

    def ship(self, insert: Callable[[psycopg.Connection[Any]], None], after: _Shipped) -> None:
        """Rows and the log's state `after`, in one transaction."""
        def run(conn: psycopg.Connection[Any]) -> None:
            self._in_flight = after
            try:
                with conn.transaction():
                    insert(conn)
                    conn.execute(_SET_LOG_STATE, (self._spool, after.generation, after.offset, self.book))
            except psycopg.Error:
                if not conn.broken:
                    self._in_flight = None  # rolled back on a session that goes on: nothing committed
                raise
            self._known, self._in_flight = after, None

        self._run("ship to", run)

    def held(self, generation: int) -> int:
        known = self._run("read", lambda conn: self._known)  # a new session checks the book first
        return known.offset if known.generation == generation else 0

    def tidy(self) -> None:
        pass

    # ---- besides the log

    def snapshot(self, changes: Sequence[Change], events: Sequence[Event], ids: dict[tuple[str, str], int]) -> int:
        """Changes first, then events, numbered on from the book's last, in one transaction; the log's state as
        it is (the log is empty).  Enters new instances' numbers into `ids`; returns the last sequence number."""
        seq = self._known.top
        fresh: dict[tuple[str, str], int] = {}
        rows: list[LogRow] = []
        for change in changes:
            seq += 1
            rows.append(ChangeEntry(seq, change))
        for template, name, profit, win, ts, metadata in events:
            key = ids.get((template, name)) or fresh.get((template, name))
            if key is None:
                key = fresh[template, name] = len(ids) + len(fresh) + 1
                rows.append(InstanceRow(key, template, name))
            seq += 1
            rows.append(EventEntry(seq, key, profit, win, ts, metadata))
        known = self._known
        self.ship(lambda conn: _insert_rows(conn, self.book, rows), _Shipped(known.generation, known.offset, seq))
        ids.update(fresh)
        return seq

    def adopt_rule(self, aware: bool) -> bool | None:
        """The desk's rule, set by this writer's first event where none is set yet (not over a desk that holds
        the other kind already: its owner chooses then)."""
        def adopt(conn: psycopg.Connection[Any]) -> bool | None:
            with conn.transaction():
                conn.execute(f"INSERT INTO {SCHEMA}.settings SELECT 'timestamps', %s WHERE NOT EXISTS "
                             f"(SELECT 1 FROM {SCHEMA}.events WHERE {AWARE} <> %s) "
                             "ON CONFLICT (name) DO NOTHING", (TIMESTAMPS[aware], aware))
                conn.execute(FIT_SQL)
                return _rule(conn)

        self.aware = self._run("write to", adopt)
        return self.aware

    def query(self, query: str, args: Sequence[Any]) -> list[tuple[Any, ...]]:
        return self._run("read", lambda conn: conn.cursor(binary=True).execute(query, args).fetchall())

    def close(self) -> None:
        # The server ends a closed session's backend (and frees its locks) a moment after the client hangs up:
        # let go of the book first, so that a program opening it right after this returns finds it free.
        conn = self._conn
        if conn is not None and not (conn.broken or conn.closed or self._closed) and os.getpid() == self._pid:
            try:
                conn.execute("SELECT pg_advisory_unlock(%s, %s)", (LOCK_CLASS, self._book_id))
            except psycopg.Error:
                pass  # the session is going anyway, and its end frees the book
        super().close()


def _rule(conn: psycopg.Connection[Any]) -> bool | None:
    row = conn.execute(f"SELECT value FROM {SCHEMA}.settings WHERE name = 'timestamps'").fetchone()
    return None if row is None else row[0] == "aware"


def _passes(cause: BaseException | None) -> bool:
    """Whether the driver's error (as DriverError) can pass: the server away or restarting, the session cut."""
    if not isinstance(cause, DriverError):
        return False
    return cause.sqlstate is None or cause.sqlstate.startswith(_PASSING)


def _insert_rows(conn: psycopg.Connection[Any], book: str, rows: Sequence[LogRow]) -> None:
    instances = [row for row in rows if type(row) is InstanceRow]
    events = [row for row in rows if type(row) is EventEntry]
    changes = [row for row in rows if type(row) is ChangeEntry]
    with conn.cursor() as cursor:
        if instances:
            cursor.execute(_INSERT_INSTANCES, (book, *map(list, zip(*instances))), binary=True)
        # One statement a change (executemany would pipeline, which logs a warning of its own when the
        # connection is lost).
        for row in changes:
            cursor.execute(_INSERT_CHANGE, (book, row.seq, *row.change))
        for start in range(0, len(events), _SNAPSHOT_CHUNK):
            chunk = events[start:start + _SNAPSHOT_CHUNK]
            seqs, keys, profits, wins, stamps, metadata = map(list, zip(*chunk))
            cursor.execute(_INSERT_EVENTS, (book, seqs, keys, [float(p) for p in profits], [bool(w) for w in wins],
                                            stamps, [None if m is None else to_jsonb(m) for m in metadata]),
                           binary=True)
    keep_states(conn, book, events)

