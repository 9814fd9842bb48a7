"""The journal's PostgreSQL store: any number of books (one program's history each) in one database.

Tables live in the schema `zezuvo_journal`; each row carries its book's name.  A writer holds a session
advisory lock on its book for as long as its connection lives, so the server itself keeps a second writer
out, and a writer that dies (even by SIGKILL) frees its book at once.  Sequence numbers and instance numbers
are handed out by the one writer, so every write is a single statement (one round trip) once an instance
has its number.
"""

from __future__ import annotations

import os
import struct
import threading
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Any, NamedTuple, NoReturn, TypeVar, cast

try:
    import psycopg
    from psycopg import pq
    from psycopg.conninfo import conninfo_to_dict, make_conninfo
except ImportError as error:  # the extra is optional: SQLite journals need none of it
    raise ImportError("a PostgreSQL journal needs psycopg 3: pip install 'brevant-zezuvo-templates[postgres]'",
                      name=error.name) from error

from ._contract import Change, Event, InstanceRow, RecordMaker, Recorded
from ._errors import JournalError
from ._native import Confirmation

SCHEMA = "zezuvo_journal"
SCHEMA_VERSION = 3
# Schema 1 lacks the books' writer column and schema 2 the desk's settings, which readers never use: they read
# them as they are, and a writer upgrades them (SCHEMA_SQL makes what is missing) or, where its role may not,
# refuses them.
READABLE_VERSIONS = (1, 2, 3)
# Advisory locks of this program: (LOCK_CLASS, book id) for a book's writer, (LOCK_CLASS, 0) while the tables
# are created.
LOCK_CLASS = 0x5A5A4A31
TIMESTAMPS = ("naive", "aware")

# Makes the tables, or what tables of an earlier schema lack; refuses those of a newer one.
SCHEMA_SQL = f"""\
DO $zz$BEGIN
    PERFORM pg_advisory_xact_lock({LOCK_CLASS}, 0);
    IF to_regclass('{SCHEMA}.schema_version') IS NOT NULL THEN
        IF (SELECT max(version) FROM {SCHEMA}.schema_version) > {SCHEMA_VERSION} THEN
            RAISE EXCEPTION 'the journal tables were made by a newer version (this one makes schema {SCHEMA_VERSION})';
        END IF;
    END IF;
END$zz$;
CREATE SCHEMA IF NOT EXISTS {SCHEMA};
CREATE TABLE IF NOT EXISTS {SCHEMA}.schema_version (version integer NOT NULL);
CREATE TABLE IF NOT EXISTS {SCHEMA}.books (
    book text PRIMARY KEY,
    id integer GENERATED ALWAYS AS IDENTITY UNIQUE,
    created timestamptz NOT NULL DEFAULT now(),
    epoch integer NOT NULL DEFAULT 0,  -- counts the times rows of the book were taken back
    writer bigint NOT NULL DEFAULT 0  -- the number of the writer that opened the book last: each opening takes the next
);
ALTER TABLE {SCHEMA}.books ADD COLUMN IF NOT EXISTS writer bigint NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS {SCHEMA}.instances (
    book text NOT NULL REFERENCES {SCHEMA}.books (book),
    id integer NOT NULL,
    template text NOT NULL,
    name text NOT NULL,
    PRIMARY KEY (book, id),
    UNIQUE (book, template, name)
);
CREATE TABLE IF NOT EXISTS {SCHEMA}.events (
    book text NOT NULL,
    seq bigint NOT NULL,
    instance integer NOT NULL,
    profit float8 NOT NULL,
    win boolean NOT NULL,
    ts text NOT NULL,
    metadata text,
    PRIMARY KEY (book, seq)
);
CREATE INDEX IF NOT EXISTS events_by_instance ON {SCHEMA}.events (book, instance, seq);
CREATE TABLE IF NOT EXISTS {SCHEMA}.changes (
    book text NOT NULL REFERENCES {SCHEMA}.books (book),
    seq bigint NOT NULL,
    kind text NOT NULL CHECK (kind IN ('register', 'remove', 'activate', 'deactivate')),
    template text NOT NULL,
    name text,
    source_id text,
    content text,
    parameters text,
    enable boolean,
    environment boolean,
    at text,
    PRIMARY KEY (book, seq)
);
CREATE TABLE IF NOT EXISTS {SCHEMA}.settings (
    name text PRIMARY KEY,
    value text NOT NULL,
    CHECK (name <> 'timestamps' OR value IN ('naive', 'aware'))  -- the desk's rule: every book's stamps of one kind
);
DELETE FROM {SCHEMA}.schema_version;
INSERT INTO {SCHEMA}.schema_version VALUES ({SCHEMA_VERSION});
"""

# Whether an event's time text (datetime.isoformat) carries an offset: only one does past its seconds.
_AWARE_SQL = "substr(ts, 20) ~ '[-+]'"


def schema_sql(timestamps: str | None = None) -> str:
    """The statements that make the journal's tables, or upgrade those of an earlier schema, in one transaction:
    for their owner, where the programs' roles may not.  `timestamps` ("naive" or "aware") sets the desk's rule;
    a rule already set otherwise is refused, never changed."""
    if timestamps is None:
        rule = ""
    elif timestamps in TIMESTAMPS:
        rule = f"""\
INSERT INTO {SCHEMA}.settings VALUES ('timestamps', '{timestamps}') ON CONFLICT (name) DO NOTHING;
DO $zz$BEGIN
    IF (SELECT value FROM {SCHEMA}.settings WHERE name = 'timestamps') <> '{timestamps}' THEN
        RAISE EXCEPTION 'the desk''s timestamps are % already: a rule once set is kept',
            (SELECT value FROM {SCHEMA}.settings WHERE name = 'timestamps');
    END IF;
END$zz$;
"""
    else:
        raise ValueError(f"the desk's timestamps are 'naive' or 'aware', not {timestamps!r}")
    return f"BEGIN;\n{SCHEMA_SQL}{rule}COMMIT;\n"


def _is_aware(ts: str) -> bool:
    return "+" in ts[19:] or "-" in ts[19:]


_INSERT_EVENT = (f"INSERT INTO {SCHEMA}.events (book, seq, instance, profit, win, ts, metadata) "
                 "VALUES ($1, $2, $3, $4, $5, $6, $7)").encode()
_EVENT_TYPES = [25, 20, 23, 701, 16, 25, 25]  # text, int8, int4, float8, bool, text, text
_EVENT_FORMATS = [1] * 7
_INSERT_CHANGE = (f"INSERT INTO {SCHEMA}.changes (book, seq, kind, template, name, source_id, content, parameters, "
                  "enable, environment, at) VALUES (%s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s)")
_INSERT_INSTANCES = (f"INSERT INTO {SCHEMA}.instances (book, id, template, name) "
                     "SELECT %b, * FROM unnest(%b::int4[], %b::text[], %b::text[])")
_INSERT_EVENTS = (f"INSERT INTO {SCHEMA}.events (book, seq, instance, profit, win, ts, metadata) "
                  "SELECT %b, * FROM unnest(%b::int8[], %b::int4[], %b::float8[], %b::bool[], %b::text[], %b::text[])")
_SNAPSHOT_CHUNK = 10_000

_pack_q, _pack_i, _pack_d = struct.Struct(">q").pack, struct.Struct(">i").pack, struct.Struct(">d").pack
_TRUE, _FALSE = b"\x01", b"\x00"
_T = TypeVar("_T")

# Connections a forked child inherited: never closed there (closing would end the parent's session).
_inherited: list[object] = []


# ---- connection strings ------------------------------------------------------------------------------------

class _Secret:
    """Text that must not be shown: the connection string as given (the password in it) and the password.
    Kept in here, never in a plain local of a frame that can raise, so that a crash reporter that captures
    the locals of a traceback's frames finds only this repr."""

    __slots__ = ("_text",)

    def __init__(self, text: str) -> None:
        self._text = text

    def reveal(self) -> str:
        return self._text

    def __repr__(self) -> str:
        return "<secret>"

    __str__ = __repr__


def parse_conninfo(text: str) -> _Conninfo:
    """The parsed connection string.  Never raises: the text that libpq rejects gives a _Conninfo that
    refuses to connect, so the caller can drop its own reference to the text before anything can raise."""
    try:
        params: dict[str, Any] | None = conninfo_to_dict(text)
    except (psycopg.Error, ValueError, TypeError):  # libpq's message may quote the password: dropped
        params = None
    if params is None:
        return _Conninfo(None, None, None)
    password = _Secret(str(params.pop("password", "") or ""))
    params.pop("sslpassword", None)  # the client key's passphrase: a secret too, never shown
    return _Conninfo(make_conninfo("", **params), password, _Secret(text), "application_name" in params)


class _Conninfo:
    """A parsed connection string: what to connect with, and a text that names it without its password."""

    def __init__(self, target: str | None, password: _Secret | None, conninfo: _Secret | None,
                 named: bool = False) -> None:
        self.target = target or ""
        self._password = password or _Secret("")
        self._conninfo = conninfo
        self._named = named

    def connect(self, application_name: str) -> psycopg.Connection[Any]:
        """A new connection in autocommit mode; named for pg_stat_activity unless the text names it."""
        if self._conninfo is None:
            raise JournalError("not a valid PostgreSQL connection string (libpq rejected it)")
        dialled = _dial(self, None if self._named else application_name[:63])
        if isinstance(dialled, JournalError):
            raise dialled  # from a frame that never held the password
        return dialled

    def describe(self) -> str:
        return f"the PostgreSQL journal database ({self.target or 'libpq defaults'})"

    def error(self, text: str, error: BaseException) -> JournalError:
        """Our error for the driver's, with a stand-in for the driver's as its cause; raise it outside the
        `except` block that caught the driver's, or that one stays reachable as its `__context__`."""
        password = self._password.reveal()
        return _failure(f"{text}: {_scrub(str(error).strip(), password)}", error, password)

    def __repr__(self) -> str:
        return f"<PostgreSQL {self.target!r}>"


def _dial(info: _Conninfo, name: str | None) -> psycopg.Connection[Any] | JournalError:
    # The driver's frames and error hold the connection string: they end with this call, and only our error
    # (a stand-in for the driver's chained) comes back, to be raised by the caller.
    secret = cast(_Secret, info._conninfo)
    try:
        if name is None:
            return psycopg.connect(secret.reveal(), autocommit=True)
        return psycopg.connect(secret.reveal(), autocommit=True, application_name=name)
    except psycopg.Error as error:
        return info.error(f"cannot connect to {info.describe()}", error)


def _as_conninfo(conninfo: str | _Conninfo) -> _Conninfo:
    return conninfo if isinstance(conninfo, _Conninfo) else parse_conninfo(conninfo)


def _scrub(text: str, password: str) -> str:
    return text.replace(password, "********") if password else text


class DriverError(Exception):
    """What the driver said, without the password: chained to a JournalError in place of the driver's own
    error, which keeps the connection's settings (password included) and the frames that held them."""

    def __init__(self, text: str, sqlstate: str | None) -> None:
        super().__init__(text)
        self.sqlstate = sqlstate


def _failure(text: str, error: BaseException, password: str) -> JournalError:
    failure = JournalError(text)
    failure.__cause__ = DriverError(f"{type(error).__name__}: {_scrub(str(error).strip(), password)}",
                                    getattr(error, "sqlstate", None))
    return failure


class _Connected:
    """A store's connection: made on first use and again after it broke; never used in a forked child (psycopg
    leaves an inherited connection alone when the child exits)."""

    def __init__(self, conninfo: _Conninfo) -> None:
        self._info = conninfo
        self._conn: psycopg.Connection[Any] | None = None
        self._closed = False
        self._pid = os.getpid()
        self._reconnecting = threading.Lock()  # readers may share a store between threads

    @property
    def target(self) -> str:
        return self._info.target

    def __repr__(self) -> str:
        return f"<{type(self).__name__} {self._info.target!r}>"

    def _check(self) -> None:
        if self._closed:
            raise JournalError(f"{self._info.describe()} is closed")
        if os.getpid() != self._pid:
            raise JournalError(f"{self._info.describe()} was opened in another process (fork): open it again here")

    def _connection(self) -> psycopg.Connection[Any]:
        self._check()
        conn = self._conn
        if conn is None or conn.broken or conn.closed:
            with self._reconnecting:
                conn = self._conn
                if conn is None or conn.broken or conn.closed:
                    self._drop()
                    conn = self._conn = self._open()
        return conn

    def _open(self) -> psycopg.Connection[Any]:
        raise NotImplementedError

    def _drop(self) -> None:
        conn, self._conn = self._conn, None
        if conn is not None:
            try:
                conn.close()
            except Exception:  # a connection already gone has nothing to say
                pass

    def close(self) -> None:
        # In a forked child the session is the parent's: closing it would end the parent's (and free its book).
        if os.getpid() == self._pid:
            self._drop()
        else:
            self.abandon()
        self._closed = True

    def abandon(self) -> None:
        """In a forked child: let go of the parent's session without a word to the server."""
        conn, self._conn = self._conn, None
        if conn is not None:
            _inherited.append(conn)
        self._closed = True

    def _fail(self, text: str, error: BaseException) -> JournalError:
        return self._info.error(text, error)


def _schema_version(conn: psycopg.Connection[Any], describe: str) -> int | None:
    """The version of the journal's tables (one that this version reads), None where there are none; a newer
    or unknown one is refused."""
    if conn.execute("SELECT to_regclass(%s)", (f"{SCHEMA}.schema_version",)).fetchone() == (None,):
        return None
    row = conn.execute(f"SELECT max(version) FROM {SCHEMA}.schema_version").fetchone()
    version = row[0] if row else None
    if version is not None and version > SCHEMA_VERSION:
        raise JournalError(f"the journal tables in {describe} were made by a newer version (schema {version}; "
                           f"this one reads schema {SCHEMA_VERSION})")
    if version not in READABLE_VERSIONS:
        raise JournalError(f"the journal tables in {describe} are damaged: unknown schema {version}")
    return cast(int, version)


def create_schema(conn: psycopg.Connection[Any], describe: str) -> None:
    """Creates the journal's tables where they are missing, and upgrades those of an earlier schema (one creator
    at a time)."""
    version = None
    try:
        with conn.transaction():
            conn.execute("SELECT pg_advisory_xact_lock(%s, 0)", (LOCK_CLASS,))
            version = _schema_version(conn, describe)
            if version is None or version < SCHEMA_VERSION:
                conn.execute(SCHEMA_SQL)
    except psycopg.errors.InsufficientPrivilege as error:
        if version is not None:
            failure = _failure(
                f"the journal tables in {describe} are of schema {version}, from an earlier version, and this role "
                f"may not upgrade them to schema {SCHEMA_VERSION}: have their owner run the statements of "
                "`zezuvo-templates pg-schema` (they upgrade the tables; see the guide's PostgreSQL page)", error, "")
        else:
            failure = _failure(
                f"the journal tables are missing in {describe} and this role may not create them: have their "
                "owner run the statements of `zezuvo-templates pg-schema` (see the guide's PostgreSQL page)",
                error, "")
    else:
        return
    raise failure


def _book_name(book: object) -> str:
    # No "/": a desk names its instances "book/template.instance".
    if isinstance(book, str) and book and "\x00" not in book and "/" not in book:
        try:
            book.encode()
            return book
        except UnicodeError:
            pass
    raise JournalError(f"a book is named by non-empty text without '/' or NUL characters, not {book!r}")


# ---- the writer --------------------------------------------------------------------------------------------


class PostgresWriter(_Connected):
    """The one writer of a book.  Every append is one committed transaction.

    Each opening of a book takes the next writer number (books.writer), under the book's lock and committed
    durably, and keeps it for as long as this store lives.  A write whose outcome is unknown (the connection
    broke during it) is taken back when the store connects again, if the book is still its own: the lock taken
    again and the number unchanged, so that no other writer has been in since.  Only the rows of that one
    write are deleted, and the book holds exactly what this writer acknowledged.  The store turns failed
    (every later call raises JournalError, and nothing is deleted) when the book moved on without it (another
    writer opened it while this one's session was cut) or when the server lost acknowledged rows (it crashed
    while `synchronous_commit` was off)."""

    def __init__(self, conninfo: str | _Conninfo, book: str, *, durable: bool = False,
                 confirmed_by_feed: bool = False) -> None:
        super().__init__(_as_conninfo(conninfo))
        self._by_feed = confirmed_by_feed
        self.book = _book_name(book)
        self._book_bytes = self.book.encode()
        self.durable = durable
        self._book_id = 0
        self._writer: int | None = None  # this store's writer number, from its first connection on
        self._seq = -1  # the last acknowledged sequence number; -1 until the first connection read it
        self._ids: dict[tuple[str, str], int] = {}
        self.pending = 0  # each call writes the tables: nothing waits
        # Why the store can no longer vouch for its book (acknowledged rows lost, or the book moved on without
        # it): set once, and the journal turns failed.
        self.lost: str | None = None
        self._unsettled = False  # a write's outcome is unknown until the next connection settles the book
        self._unsettled_top = 0  # the last sequence number that write would have taken
        # Under a journal, the change feed confirms each write natively once its change stands (see _confirm); a
        # write that went out unconfirmed (its call was interrupted, or its change taken back) is taken back
        # before the next one.  `_written` is the last sequence number a write may have put into the book.
        self._confirmed = Confirmation()
        self._written = 0
        self._instances_confirmed = 0  # instance numbers up to here came with confirmed writes
        self._aware: bool | None = None  # the desk's timestamp rule, None while no event set it
        try:
            self._connection()
        except BaseException:
            self.close()
            raise

    @property
    def target(self) -> str:
        return f"{self._info.target} book={self.book}"

    def __repr__(self) -> str:
        return f"<PostgresWriter {self._info.target!r} book={self.book!r}>"

    def _describe(self) -> str:
        return f"the book {self.book!r} in {self._info.describe()}"

    # ---- connecting

    def _open(self) -> psycopg.Connection[Any]:
        conn = self._info.connect(f"zezuvo journal writer ({self.book})")
        try:
            self._set_up(conn)
        except BaseException:
            conn.close()
            raise
        return conn

    def _set_up(self, conn: psycopg.Connection[Any]) -> None:
        describe = self._info.describe()
        try:
            if self.durable:
                if conn.execute("SHOW fsync").fetchone() == ("off",):
                    raise JournalError(f"{describe} runs with fsync=off: durable=True cannot be kept")
                if conn.execute("SHOW synchronous_commit").fetchone() == ("off",):
                    conn.execute("SET synchronous_commit = on")
            else:
                # The server has the row when the call returns, so a crash of this process loses nothing;
                # only a crash of the server itself can take the last fraction of a second.
                conn.execute("SET synchronous_commit = off")
            create_schema(conn, describe)
            may_write = conn.execute(
                "SELECT has_table_privilege(%s, 'INSERT') AND has_table_privilege(%s, 'INSERT')",
                (f"{SCHEMA}.events", f"{SCHEMA}.changes")).fetchone()
            if may_write != (True,):
                raise JournalError(f"cannot open {self._describe()}: this role may not write to the journal's tables "
                                   "(a read-only role reads with JournalReader or DeskReader)")
            if conn.execute("SELECT has_column_privilege(%s, 'writer', 'UPDATE')",
                            (f"{SCHEMA}.books",)).fetchone() != (True,):
                raise JournalError(f"cannot open {self._describe()}: this role may not update the books' writer "
                                   "column (GRANT UPDATE (epoch, writer) ON zezuvo_journal.books, as in the guide's "
                                   "PostgreSQL page)")
            if conn.execute("SELECT has_table_privilege(%s, 'SELECT')", (f"{SCHEMA}.settings",)).fetchone() != (True,):
                raise JournalError(f"cannot open {self._describe()}: this role may not read the desk's settings "
                                   "(GRANT SELECT, INSERT ON zezuvo_journal.settings, as in the guide's PostgreSQL "
                                   "page)")
            self._aware = self._rule(conn)
            # A book made beforehand (by whoever set up this role) needs no INSERT on the books.
            find = f"SELECT id FROM {SCHEMA}.books WHERE book = %s"
            row = conn.execute(find, (self.book,)).fetchone()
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
            self._book_id = row[0]
            self._lock_book(conn)
            with conn.transaction():
                if self._writer is None:
                    self._claim(conn)
                else:
                    self._settle(conn)
                self._ids = {(t, n): k for k, t, n in conn.execute(
                    f"SELECT id, template, name FROM {SCHEMA}.instances WHERE book = %s", (self.book,))}
            self._unsettled = False
            prepared = conn.pgconn.prepare(b"zz_event", _INSERT_EVENT, _EVENT_TYPES)
            if prepared.status != pq.ExecStatus.COMMAND_OK:
                raise psycopg.errors.error_from_result(prepared, encoding=conn.info.encoding)
        except psycopg.Error as error:
            failure = self._fail(f"cannot open {self._describe()}", error)
        else:
            return
        raise failure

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
        if self._writer is not None:
            # Connecting again: another writer that opened the book meanwhile has it now, or this store's own
            # session, cut a moment ago, is still ending on the server (which frees the book when it has).
            if self._book_writer(conn) != self._writer:
                self._moved_on()
            try:
                with conn.transaction():
                    conn.execute("SET LOCAL lock_timeout = '2s'")
                    conn.execute("SELECT pg_advisory_lock(%s, %s)", lock)
                return
            except psycopg.errors.LockNotAvailable:
                pass
        raise JournalError(f"the book {self.book!r} in {self._info.describe()} is in use by another journal")

    def _book_writer(self, conn: psycopg.Connection[Any]) -> int | None:
        row = conn.execute(f"SELECT writer FROM {SCHEMA}.books WHERE book = %s", (self.book,)).fetchone()
        return None if row is None else int(row[0])

    def _claim(self, conn: psycopg.Connection[Any]) -> None:
        """The first connection: the book as it is, under the next writer number."""
        # Committed to disk whatever `durable` says: a number that a crash of the server took back would be
        # taken again by the next writer, and this one would not see that the book moved on.
        if not self.durable:
            conn.execute("SET LOCAL synchronous_commit = on")
        row = conn.execute(f"UPDATE {SCHEMA}.books SET writer = writer + 1 WHERE book = %s RETURNING writer",
                           (self.book,)).fetchone()
        if row is None:
            raise JournalError(f"{self._describe()} was removed meanwhile, or cannot be updated by this role "
                               "(row security?)")
        self._writer = int(row[0])
        self._seq = self._written = self._top(conn)
        self._confirmed.set(self._seq)

    def _settle(self, conn: psycopg.Connection[Any]) -> None:
        """Connecting again: the book must be as this writer left it, but for its one write whose answer never
        came, which is taken back.  Anything else fails the store, and nothing is deleted."""
        if self._book_writer(conn) != self._writer:
            self._moved_on()
        top = self._top(conn)
        if top < self._seq:
            self._failed(f"{self._describe()} lost acknowledged writes (the server crashed while "
                         f"synchronous_commit was off: it has {top} of {self._seq}); the manager and the "
                         "journal differ now: restore the book into a new manager")
        if top == self._seq:
            return
        if not self._unsettled or top > self._unsettled_top:
            self._failed(f"{self._describe()} holds rows that this journal did not write (up to {top}, past its "
                         f"own {self._unsettled_top if self._unsettled else self._seq}), and nothing was taken "
                         "back: reopen the journal and restore the book into a new manager")
        # The write in flight when the connection broke did commit, but its caller was told that it failed:
        # take it back, and tell readers that keep what they read (DeskReader) to read again.
        args = (self.book, self._seq)
        conn.execute(f"UPDATE {SCHEMA}.books SET epoch = epoch + 1 WHERE book = %s", (self.book,))
        conn.execute(f"DELETE FROM {SCHEMA}.events WHERE book = %s AND seq > %s", args)
        conn.execute(f"DELETE FROM {SCHEMA}.changes WHERE book = %s AND seq > %s", args)
        # Instances come only with their first event: the ones numbered past those acknowledged are its own too.
        conn.execute(f"DELETE FROM {SCHEMA}.instances WHERE book = %s AND id > %s",
                     (self.book, max(self._ids.values(), default=0)))

    def _moved_on(self) -> NoReturn:
        self._failed(f"{self._describe()} moved on without this journal: another writer opened the book while "
                     "this one's session was cut, and nothing of the book was taken back (a write whose answer "
                     "never came stays as that writer found it); reopen the journal and restore the book into a "
                     "new manager")

    def _failed(self, reason: str) -> NoReturn:
        self.lost = reason
        raise JournalError(reason)

    def _top(self, conn: psycopg.Connection[Any]) -> int:
        row = conn.execute(
            f"SELECT greatest((SELECT max(seq) FROM {SCHEMA}.events WHERE book = %s), "
            f"(SELECT max(seq) FROM {SCHEMA}.changes WHERE book = %s))", (self.book, self.book)).fetchone()
        return 0 if row is None or row[0] is None else int(row[0])

    # ---- the desk's timestamps

    @staticmethod
    def _rule(conn: psycopg.Connection[Any]) -> bool | None:
        row = conn.execute(f"SELECT value FROM {SCHEMA}.settings WHERE name = 'timestamps'").fetchone()
        return None if row is None else row[0] == "aware"

    def _check_stamp(self, name: str, aware: bool) -> None:
        """Refuses an event whose timestamp is not of the desk's kind (a desk-wide report cannot order naive and
        aware ones together); the first event on a desk without a rule sets it."""
        if self._aware is None:
            kind = TIMESTAMPS[aware]

            def adopt(conn: psycopg.Connection[Any]) -> bool | None:
                with conn.transaction():
                    # Not over a desk that already holds the other kind: its owner chooses then.
                    conn.execute(f"INSERT INTO {SCHEMA}.settings SELECT 'timestamps', %s WHERE NOT EXISTS "
                                 f"(SELECT 1 FROM {SCHEMA}.events WHERE {_AWARE_SQL} <> %s) "
                                 "ON CONFLICT (name) DO NOTHING", (kind, aware))
                    return self._rule(conn)

            self._aware = self._write(adopt, self._seq)
            if self._aware is None:
                raise JournalError(
                    f"cannot journal the event of {name!r}: the desk has no timestamp rule yet and already holds "
                    f"{TIMESTAMPS[not aware]} timestamps (book {self.book!r}): its tables' owner sets the rule with "
                    "`zezuvo-templates pg-schema --timestamps`")
        if aware is not self._aware:
            raise JournalError(f"cannot journal the event of {name!r}: the desk's timestamps are "
                               f"{TIMESTAMPS[self._aware]} and this one is "
                               f"{'timezone-aware' if aware else 'naive'} (book {self.book!r})")

    # ---- writing

    def _write(self, action: Callable[[psycopg.Connection[Any]], _T], top: int) -> _T:
        """Runs a write whose rows end at sequence number `top`."""
        if self.lost is not None:
            raise JournalError(self.lost)
        for attempt in (1, 2):
            conn = self._connection()
            try:
                return action(conn)
            except (psycopg.Error, UnicodeError) as error:
                if _uncertain(conn, error):
                    # Connecting again settles the book to what was acknowledged, after which the write can
                    # be tried once more (a session cut while it was idle is then no error at all).
                    self._unsettle(top)
                    if attempt == 1:
                        continue
                failure = self._fail(f"cannot write to {self._describe()}", error)
            except BaseException:  # interrupted (KeyboardInterrupt...) with the outcome unknown
                self._unsettle(top)
                raise
            raise failure
        raise AssertionError("unreachable")

    def _unsettle(self, top: int) -> None:
        self._unsettled = True
        self._unsettled_top = top
        self._drop()

    def is_empty(self) -> bool:
        self._connection()
        return self._seq == 0

    def _take_back_unconfirmed(self) -> None:
        """Before a write: the one before it, if the change feed never confirmed it, is taken back as a write
        whose answer never came (the next connection settles the book), so that the book holds what the
        manager holds."""
        confirmed = self._confirmed.value
        if self._written <= confirmed:
            self._instances_confirmed = len(self._ids)
            return
        top = max(self._unsettled_top, self._written) if self._unsettled else self._written
        self._seq = self._written = confirmed
        self._ids = {pair: key for pair, key in self._ids.items() if key <= self._instances_confirmed}
        self._unsettle(top)

    def append_event(self, template: str, name: str, profit: float, win: bool, ts: str,
                     metadata: str | None) -> object:
        """Writes the event; returns the commit step that confirms it (see _confirm)."""
        aware = _is_aware(ts)
        if aware is not self._aware:
            self._check_stamp(name, aware)
        self._take_back_unconfirmed()
        key = self._ids.get((template, name))
        if key is None:
            return self._confirm(self._append((), [Event(template, name, profit, win, ts, metadata)]))
        seq = self._written = self._seq + 1
        self._write(lambda conn: _run_prepared(conn, [
            self._book_bytes, _pack_q(seq), _pack_i(key), _pack_d(profit), _TRUE if win else _FALSE,
            ts.encode(), None if metadata is None else metadata.encode()]), seq)
        self._seq = seq
        return self._confirm(seq)

    def event_sink(self, owner_state: dict[str, Any], open_key: str, owner_methods: Sequence[str]) -> object:
        """None: each event is a round trip, written in Python."""
        return None

    def append_change(self, change: Change, fatal: str | None = None) -> object:
        """Writes the change; returns the commit step that confirms it (see _confirm)."""
        self._take_back_unconfirmed()
        return self._confirm(self._append([change], ()))

    def _confirm(self, seq: int) -> object:
        """The commit step that confirms the write ending at `seq`; written outside a journal, it is confirmed
        now."""
        if self._by_feed:
            return self._confirmed.step(seq)
        self._confirmed.set(seq)
        return None

    def append_snapshot(self, changes: Iterable[Change], events: Iterable[Event]) -> None:
        """Changes first, then events, each numbered in that order, in one transaction; confirmed at once (the
        journal writes a snapshot itself, not on a change of the feed)."""
        events = list(events)
        for _, name, _, _, ts, _ in events:
            aware = _is_aware(ts)
            if aware is not self._aware:
                self._check_stamp(name, aware)
        self._take_back_unconfirmed()
        self._confirmed.set(self._append(changes, events))

    def _append(self, changes: Iterable[Change], events: Iterable[Event]) -> int:
        changes, events = list(changes), list(events)

        def write(conn: psycopg.Connection[Any]) -> tuple[int, dict[tuple[str, str], int]]:
            seq, ids = self._seq, dict[tuple[str, str], int]()
            with conn.transaction(), conn.cursor() as cursor:
                # One statement at a time (executemany would pipeline, which logs a warning of its own when
                # the connection is lost).
                for change in changes:
                    seq += 1
                    cursor.execute(_INSERT_CHANGE, (self.book, seq, *change))
                if events:
                    for template, name, *_ in events:
                        if (template, name) not in self._ids and (template, name) not in ids:
                            ids[template, name] = len(self._ids) + len(ids) + 1
                    if ids:
                        cursor.execute(_INSERT_INSTANCES, (self.book, list(ids.values()), [t for t, _ in ids],
                                                           [n for _, n in ids]), binary=True)
                    # Columns as arrays, many rows a statement (COPY would not pass row security).
                    for start in range(0, len(events), _SNAPSHOT_CHUNK):
                        columns: list[list[Any]] = [[], [], [], [], [], []]
                        for template, name, profit, win, ts, metadata in events[start:start + _SNAPSHOT_CHUNK]:
                            seq += 1
                            key = self._ids.get((template, name)) or ids[template, name]
                            for column, value in zip(columns, (seq, key, float(profit), bool(win), ts, metadata)):
                                column.append(value)
                        cursor.execute(_INSERT_EVENTS, (self.book, *columns), binary=True)
            return seq, ids

        self._written = self._seq + len(changes) + len(events)
        seq, ids = self._write(write, self._written)
        self._seq = seq
        self._ids.update(ids)
        return seq

    # ---- reading back, for restore

    def _query(self, query: str, args: Sequence[Any]) -> list[tuple[Any, ...]]:
        conn = self._connection()
        try:
            return conn.cursor(binary=True).execute(query, args).fetchall()
        except psycopg.Error as error:
            failure = self._fail(f"cannot read {self._describe()}", error)
        raise failure

    def changes(self) -> list[tuple[Any, ...]]:
        """(seq, kind, template, name, source_id, content, parameters, enable, environment, at), in order."""
        return self._query(f"SELECT seq, kind, template, name, source_id, content, parameters, enable, environment, at "
                           f"FROM {SCHEMA}.changes WHERE book = %s ORDER BY seq", (self.book,))

    def instances(self) -> list[tuple[str, str]]:
        return [(t, n) for t, n in self._query(
            f"SELECT template, name FROM {SCHEMA}.instances WHERE book = %s ORDER BY id", (self.book,))]

    def events_after(self, template: str, name: str, seq: int) -> tuple[int, list[tuple[Any, ...]]]:
        """The instance's events recorded after `seq`, in order, and the sequence number of the first (0 when
        there is none)."""
        key = self._ids.get((template, name))
        if key is None:
            return 0, []
        rows = self._query(f"SELECT seq, profit, win, ts, metadata FROM {SCHEMA}.events "
                           "WHERE book = %s AND instance = %s AND seq > %s ORDER BY seq", (self.book, key, seq))
        return (rows[0][0] if rows else 0), [row[1:] for row in rows]

    def records_after(self, wanted: list[tuple[str, str, int]], maker: RecordMaker) -> list[tuple[int, list[Any]]]:
        return [(first, maker.rows(rows)) for first, rows in (self.events_after(*one) for one in wanted)]

    def close(self) -> None:
        if not self._closed and self.lost is None and os.getpid() == self._pid:
            try:
                self._take_back_unconfirmed()
            except JournalError:
                pass  # settled by the next writer of the book instead
        # A write whose answer never came left the session closed: connecting once more settles the book to what
        # was acknowledged, so that the next program to open it finds only that (if the server is there).
        if self._unsettled and not self._closed and self.lost is None and os.getpid() == self._pid:
            try:
                self._connection()
            except JournalError:
                pass  # settled by the next writer of the book instead: it takes the book as it finds it
        self._release_book()
        super().close()

    def _release_book(self) -> None:
        # The server ends a closed session's backend (and frees its locks) a moment after the client hangs up:
        # let go of the book first, so that a program opening it right after this returns finds it free.
        conn = self._conn
        if conn is None or conn.broken or conn.closed or self._closed or os.getpid() != self._pid:
            return
        try:
            conn.execute("SELECT pg_advisory_unlock(%s, %s)", (LOCK_CLASS, self._book_id))
        except psycopg.Error:
            pass  # the session is going anyway, and its end frees the book

    def backup(self, dest: str) -> None:
        raise JournalError(f"{self._describe()} is backed up with the server's own tools (pg_dump, pg_basebackup), "
                           "not by the journal: see the guide's PostgreSQL page")



def _uncertain(conn: psycopg.Connection[Any], error: BaseException) -> bool:
    """Whether a failed write may have committed all the same: the session broke, or ended with a FATAL
    message (a server shutting down may send one after the commit), or a transaction was left open.  Only an
    ERROR on a session that goes on, or a refusal before anything was sent, is certain to leave nothing."""
    if conn.broken or conn.closed or conn.pgconn.transaction_status != pq.TransactionStatus.IDLE:
        return True
    diag = getattr(error, "diag", None)
    severity = diag.severity_nonlocalized if diag is not None else None
    sqlstate = getattr(error, "sqlstate", None) or ""
    return severity in ("FATAL", "PANIC") or sqlstate.startswith(("08", "57P"))


def _run_prepared(conn: psycopg.Connection[Any], values: Sequence[bytes | None]) -> None:
    # libpq takes None for NULL, which psycopg's annotations leave out.
    result = conn.pgconn.exec_prepared(b"zz_event", cast(Sequence[bytes], values), _EVENT_FORMATS)
    if result.status != pq.ExecStatus.COMMAND_OK:
        raise psycopg.errors.error_from_result(result, encoding=conn.info.encoding)


# ---- removing a book ---------------------------------------------------------------------------------------


class RemovedBook(NamedTuple):
    """What drop_book removed: the book's rows of each table."""

    events: int
    changes: int
    instances: int


def drop_book(conninfo: str | _Conninfo, book: str, *, dry_run: bool = False) -> RemovedBook:
    """Removes a book and every row of it, in one transaction; for the tables' owner.  Refused while a writer
    holds the book, and nobody can open it until the removal is done.  With `dry_run`, everything is done and
    checked but the transaction is rolled back: what would be removed, for a confirmation."""
    book = _book_name(book)
    info = _as_conninfo(conninfo)
    del conninfo  # its password: not in this frame when anything below raises
    describe = info.describe()
    conn = info.connect(f"zezuvo journal ({book} removed)")
    try:
        try:
            with conn.transaction():
                row = None
                if _schema_version(conn, describe) is not None:
                    row = conn.execute(f"SELECT id FROM {SCHEMA}.books WHERE book = %s FOR UPDATE", (book,)).fetchone()
                if row is None:
                    raise JournalError(f"there is no book {book!r} in {describe}")
                # A writer's session lock, tried without waiting; held until the commit, so no writer gets in.
                if conn.execute("SELECT pg_try_advisory_xact_lock(%s, %s)", (LOCK_CLASS, row[0])).fetchone() != (True,):
                    raise JournalError(f"the book {book!r} in {describe} is in use by a journal: stop its writer "
                                       "before removing the book")
                removed = RemovedBook(*(
                    conn.execute(f"DELETE FROM {SCHEMA}.{table} WHERE book = %s", (book,)).rowcount
                    for table in RemovedBook._fields))
                conn.execute(f"DELETE FROM {SCHEMA}.books WHERE book = %s", (book,))
                if dry_run:
                    raise psycopg.Rollback()
        except psycopg.errors.InsufficientPrivilege as error:
            failure = info.error(f"cannot remove the book {book!r} from {describe}: this role may not (the "
                                 "tables' owner removes books)", error)
        except psycopg.Error as error:
            failure = info.error(f"cannot remove the book {book!r} from {describe}", error)
        else:
            return removed
    finally:
        conn.close()
    raise failure


# ---- readers -----------------------------------------------------------------------------------------------


class PostgresDesk(_Connected):
    """Read-only access to every book of a database: one connection, read-only transactions, no locks that a
    writer waits for (PostgreSQL readers never block writers)."""

    def __init__(self, conninfo: str | _Conninfo) -> None:
        super().__init__(_as_conninfo(conninfo))
        try:
            self._connection()
        except BaseException:
            self.close()
            raise

    def _open(self) -> psycopg.Connection[Any]:
        conn = self._info.connect("zezuvo journal reader")
        try:
            conn.execute("SET default_transaction_read_only = on")
        except psycopg.Error as error:
            conn.close()
            failure = self._fail(f"cannot read {self._info.describe()}", error)
        else:
            self._tables = False
            return conn
        raise failure

    def _read(self, query: str, args: Sequence[Any] | Mapping[str, Any] = ()) -> list[tuple[Any, ...]]:
        conn = self._connection()
        try:
            if not self._tables:  # no writer has made them yet: nothing to read
                self._tables = _schema_version(conn, self._info.describe()) is not None
                if not self._tables:
                    return []
            return conn.cursor(binary=True).execute(query, args, prepare=True).fetchall()
        except psycopg.Error as error:
            if conn.broken:
                self._drop()
            failure = self._fail(f"cannot read {self._info.describe()}", error)
        except BaseException:
            self._drop()
            raise
        raise failure

    def books(self) -> list[str]:
        """Every book, oldest first."""
        return [book for book, in self._read(f"SELECT book FROM {SCHEMA}.books ORDER BY id")]

    def instances(self) -> list[tuple[str, str, str]]:
        """(book, template, name) of every instance that recorded an event: books oldest first, each book's
        instances in first-event order."""
        return [(b, t, n) for b, t, n in self._read(
            f"SELECT i.book, i.template, i.name FROM {SCHEMA}.instances i JOIN {SCHEMA}.books b USING (book) "
            "ORDER BY b.id, i.id")]

    def epochs(self) -> list[tuple[str, int]]:
        """(book, epoch) of every book, oldest first: a book's epoch changes when rows of it were taken back, and
        when it was removed and made again (its id, which is never taken again, is part of it)."""
        return [(b, e) for b, e in self._read(
            f"SELECT book, (id::int8 << 32) | epoch FROM {SCHEMA}.books ORDER BY id")]

    def recorded_since(self, book: str, after_seq: int, after_instance: int, limit: int) -> Recorded:
        """The book's events after a sequence number, at most `limit` in recording order (their metadata left
        out: figures do not need it), and then its instances after an instance number: read in that order,
        every instance that an event refers to is among them or known already."""
        events = self._read(f"SELECT seq, instance, profit, win, ts, NULL::text FROM {SCHEMA}.events WHERE book = %s "
                            f"AND seq > %s ORDER BY seq LIMIT {int(limit)}", (book, after_seq))
        instances = [InstanceRow(*row) for row in self._read(
            f"SELECT id, template, name FROM {SCHEMA}.instances WHERE book = %s AND id > %s ORDER BY id",
            (book, after_instance))]
        return Recorded(instances, events, events[-1][0] if events else after_seq,
                        instances[-1].key if instances else after_instance)

    def book(self, book: str) -> PostgresReader:
        book = _book_name(book)
        if not self._read(f"SELECT 1 FROM {SCHEMA}.books WHERE book = %s", (book,)):
            raise JournalError(f"there is no book {book!r} in {self._info.describe()}")
        return PostgresReader(self, book)


class PostgresReader:
    """The reader store of one book, over a desk's connection (which it closes only if it owns it)."""

    def __init__(self, desk: PostgresDesk, book: str, *, owns_desk: bool = False) -> None:
        self._desk = desk
        self.book = book
        self._owns = owns_desk

    @classmethod
    def open(cls, conninfo: str | _Conninfo, book: str) -> PostgresReader:
        desk = PostgresDesk(conninfo)
        try:
            reader = desk.book(book)
        except BaseException:
            desk.close()
            raise
        reader._owns = True
        return reader

    @property
    def target(self) -> str:
        return f"{self._desk.target} book={self.book}"

    def __repr__(self) -> str:
        return f"<PostgresReader {self._desk.target!r} book={self.book!r}>"

    def instances(self) -> list[tuple[str, str]]:
        return [(t, n) for t, n in self._desk._read(
            f"SELECT template, name FROM {SCHEMA}.instances WHERE book = %s ORDER BY id", (self.book,))]

    def events(self, template: str, name: str) -> list[tuple[Any, ...]]:
        """The instance's events, (profit, win, ts, metadata) in recording order."""
        return self._desk._read(
            f"SELECT e.profit, e.win, e.ts, e.metadata FROM {SCHEMA}.events e JOIN {SCHEMA}.instances i "
            "ON i.book = e.book AND i.id = e.instance WHERE e.book = %s AND i.template = %s AND i.name = %s "
            "ORDER BY e.seq", (self.book, template, name))

    def epoch(self) -> int:
        return dict(self._desk.epochs()).get(self.book, 0)

    def recorded_since(self, seq: int, instance: int, limit: int) -> Recorded:
        return self._desk.recorded_since(self.book, seq, instance, limit)

    def close(self) -> None:
        if self._owns:
            self._desk.close()

    def abandon(self) -> None:
        if self._owns:
            self._desk.abandon()
