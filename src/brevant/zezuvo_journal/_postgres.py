"""The journal's PostgreSQL store: any number of books (one program's history each) in one database.

Tables live in the schema `zezuvo_journal`; each row carries its book's name.  A writer holds a session
advisory lock on its book for as long as its connection lives, so the server itself keeps a second writer
out, and a writer that dies (even by SIGKILL) frees its book at once.  A writer records into a local log first
and ships it in batches (see _outbox and _shipper); readers read what was shipped.
"""

from __future__ import annotations

import os
import threading
from collections.abc import Mapping, Sequence
from typing import Any, NamedTuple, cast

try:
    import psycopg
    from psycopg.conninfo import conninfo_to_dict, make_conninfo
except ImportError as error:  # the extra is optional: SQLite journals need none of it
    raise ImportError("a PostgreSQL journal needs psycopg 3: pip install 'brevant-zezuvo-templates[postgres]'",
                      name=error.name) from error

from ._columns import COLUMN_SQL, FIT_SQL, SESSION_ZONE, TEXT
from ._contract import InstanceRow, Recorded
from ._errors import JournalError
from ._jsonb import from_jsonb
from ._views import STATES_SQL

SCHEMA = "zezuvo_journal"
SCHEMA_VERSION = 6
# Schema 1 lacks the books' writer column, schema 2 the desk's settings, schema 3 the books' shipped log
# state, schema 4 the figure states and schema 5 the events' typed columns (it keeps text).  Readers read
# them as they are; a writer upgrades them (SCHEMA_SQL makes what is missing) or, where its role may not,
# refuses them.
READABLE_VERSIONS = (1, 2, 3, 4, 5, 6)
TYPED_COLUMNS = 6  # typed stamps, jsonb metadata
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
-- How far the book holds its writer's local log (its spool's id, the log's generation and offset), set in the
-- transaction that ships the log's frames.
ALTER TABLE {SCHEMA}.books ADD COLUMN IF NOT EXISTS log_spool text;
ALTER TABLE {SCHEMA}.books ADD COLUMN IF NOT EXISTS log_generation bigint NOT NULL DEFAULT 0;
ALTER TABLE {SCHEMA}.books ADD COLUMN IF NOT EXISTS log_offset bigint NOT NULL DEFAULT 0;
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
    ts timestamptz NOT NULL,
    ts_offset interval,
    metadata jsonb,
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
{{COLUMN}}{{STATES}}DELETE FROM {SCHEMA}.schema_version;
INSERT INTO {SCHEMA}.schema_version VALUES ({SCHEMA_VERSION});
""".replace("{STATES}", STATES_SQL).replace("{COLUMN}", COLUMN_SQL)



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
{FIT_SQL}"""
    else:
        raise ValueError(f"the desk's timestamps are 'naive' or 'aware', not {timestamps!r}")
    return f"BEGIN;\n{SCHEMA_SQL}{rule}COMMIT;\n"


def _is_aware(ts: str) -> bool:
    return "+" in ts[19:] or "-" in ts[19:]


# An events row's stamp and metadata text in tables of a schema.  Before typed columns, through a function of
# text only: a query made for them fails, and is made again, once a writer upgraded the tables meanwhile.
def stamps_of(version: int) -> str:
    return TEXT if version >= TYPED_COLUMNS else "substr(ts, 1)"


def metadata_of(version: int) -> str:
    return "metadata::text" if version >= TYPED_COLUMNS else "substr(metadata, 1)"  # jsonb: see _jsonb.py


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
    return _Conninfo(make_conninfo("", **params), password, _Secret(text), frozenset(params))


class _Conninfo:
    """A parsed connection string: what to connect with, and a text that names it without its password."""

    def __init__(self, target: str | None, password: _Secret | None, conninfo: _Secret | None,
                 given: frozenset[str] = frozenset()) -> None:
        self.target = target or ""
        self._password = password or _Secret("")
        self._conninfo = conninfo
        self._given = given  # the keywords the text sets

    def connect(self, application_name: str, defaults: Mapping[str, str] | None = None) -> psycopg.Connection[Any]:
        """A new connection in autocommit mode; named for pg_stat_activity, and with the `defaults` libpq
        settings, where the text does not set them itself."""
        if self._conninfo is None:
            raise JournalError("not a valid PostgreSQL connection string (libpq rejected it)")
        wanted = {**(defaults or {}), "application_name": application_name[:63]}
        dialled = _dial(self, {key: value for key, value in wanted.items() if key not in self._given})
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


def _dial(info: _Conninfo, options: Mapping[str, str]) -> psycopg.Connection[Any] | JournalError:
    # The driver's frames and error hold the connection string: they end with this call, and only our error
    # (a stand-in for the driver's chained) comes back, to be raised by the caller.
    secret = cast(_Secret, info._conninfo)
    try:
        conn = psycopg.connect(make_conninfo(secret.reveal(), **options), autocommit=True)
        try:
            conn.execute(SESSION_ZONE)
        except BaseException:
            conn.close()
            raise
        return conn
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
                version = _schema_version(conn, describe)
                if version is not None:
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
                for table in ("figure_days", "figure_states") if version is not None and version >= 5 else ():
                    conn.execute(f"DELETE FROM {SCHEMA}.{table} WHERE book = %s", (book,))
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
            self._version: int | None = None
            return conn
        raise failure

    def _read(self, query: str, args: Sequence[Any] | Mapping[str, Any] = ()) -> list[tuple[Any, ...]]:
        return self._read_events(query, args)[1]

    def _read_events(self, query: str, args: Sequence[Any] | Mapping[str, Any] = ()
                     ) -> tuple[int | None, list[tuple[Any, ...]]]:
        """The tables' schema and the rows of the query, in which "{TS}" stands for an events row's stamp text
        and "{MD}" for its metadata text, as that schema keeps them (a writer may upgrade the tables while this
        reads: the query is then made again for the new schema)."""
        conn = self._connection()
        try:
            for attempt in range(2):
                if self._version is None:  # no writer has made them yet: nothing to read
                    self._version = _schema_version(conn, self._info.describe())
                    if self._version is None:
                        return None, []
                version = self._version
                try:
                    return version, conn.cursor(binary=True).execute(
                        query.replace("{TS}", stamps_of(version)).replace("{MD}", metadata_of(version)), args,
                        prepare=True).fetchall()
                except (psycopg.errors.UndefinedColumn, psycopg.errors.UndefinedFunction,
                        psycopg.errors.FeatureNotSupported):  # also: a prepared plan of the old types
                    known, self._version = self._version, None
                    if attempt or _schema_version(conn, self._info.describe()) == known:
                        raise
            raise AssertionError("unreachable")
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
        events = self._read(f"SELECT seq, instance, profit, win, {{TS}}, NULL::text FROM {SCHEMA}.events "
                            f"WHERE book = %s AND seq > %s ORDER BY seq LIMIT {int(limit)}", (book, after_seq))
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
        version, rows = self._desk._read_events(
            f"SELECT e.profit, e.win, {{TS}}, {{MD}} FROM {SCHEMA}.events e JOIN {SCHEMA}.instances i "
            "ON i.book = e.book AND i.id = e.instance WHERE e.book = %s AND i.template = %s AND i.name = %s "
            "ORDER BY e.seq", (self.book, template, name))
        if version is None or version < TYPED_COLUMNS:
            return rows
        return [(*row[:3], None if row[3] is None else from_jsonb(row[3])) for row in rows]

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
