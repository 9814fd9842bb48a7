"""The PostgreSQL journal's writer store: an outbox.  Each change is appended to a local log in the writer's
spool folder before its call returns (natively, as a file journal's), and the mover ships the log to the
server in batches (see _shipper); a frame leaves the log once the server has committed it.

A spool has one writer (a lock file in it) and an id of its own, which the book keeps with the state of the
log it shipped last: a writer opened on the same spool again ships what the log holds beyond that state
first, and a spool whose log the book does not follow (another writer shipped since) is refused, never
guessed.
"""

from __future__ import annotations

import hashlib
import logging
import os
import re
import uuid
from collections.abc import Sequence
from typing import Any

from ._columns import TEXT
from ._contract import Change, Event, LogRow, RecordMaker
from ._errors import JournalError
from ._jsonb import from_jsonb
from ._log import LogContent, frames, frames_beyond, read_log
from ._mover import Mover
from ._native import LogFile, run_step
from ._payloads import change_payload, decode_payload, event_payload, instance_payload
from ._postgres import SCHEMA, TIMESTAMPS, _as_conninfo, _book_name, _Conninfo, _is_aware
from ._shipper import Shipper
from ._sqlite import MAX_PENDING_BYTES, _lock_writer, _unlock_writer

__all__ = ["PostgresWriter", "default_spool"]

_log = logging.getLogger("brevant.zezuvo_templates")

_MAX_FRAME = 1 << 30  # the longest text PostgreSQL keeps in a row


def default_spool(conninfo: _Conninfo, book: str) -> str:
    """`$XDG_STATE_HOME/brevant-zezuvo/<server>/<book>`, `~/.local/state/...` where that is not set; <server> is
    the role, host (or socket folder), port and database of the connection string, as a folder name."""
    from psycopg.conninfo import conninfo_to_dict  # after _postgres: it says which extra is missing

    try:
        params = conninfo_to_dict(conninfo.target)
    except Exception:  # noqa: BLE001 - a string libpq rejects fails at connecting, with its own words
        params = {}
    server = "_".join(str(params.get(key) or default) for key, default in
                      (("user", "default"), ("host", "local"), ("port", "5432"), ("dbname", "default")))
    state = os.environ.get("XDG_STATE_HOME") or os.path.join(os.path.expanduser("~"), ".local", "state")
    return os.path.join(state, "brevant-zezuvo", _folder_name(server), _folder_name(book))


def _folder_name(text: str) -> str:
    """A folder name for the text, one to one: a text that had to be changed gets a hash of itself."""
    name = re.sub(r"[^A-Za-z0-9._-]", "_", text).lstrip(".")
    if name != text:
        name = f"{name}-{hashlib.sha256(text.encode('utf-8', 'surrogatepass')).hexdigest()[:12]}"
    return name


def _spool_id(folder: str, book: str) -> str:
    """The spool's id, made once (under the spool's lock) with the book it is for: a spool is one book's, so that
    no book ships, or takes as shipped, another book's changes."""
    path = os.path.join(folder, "id")
    try:
        with open(path, encoding="utf-8") as file:
            made, _, owner = file.read().rstrip("\n").partition("\n")
    except FileNotFoundError:
        pass
    else:
        if owner != book:
            raise JournalError(f"the spool folder {folder!r} belongs to the book {owner!r}, not to {book!r}: give "
                               "each book a spool of its own")
        return made
    made = uuid.uuid4().hex
    with open(path + ".new", "w", encoding="utf-8") as file:
        file.write(f"{made}\n{book}\n")
        file.flush()
        os.fsync(file.fileno())
    os.rename(path + ".new", path)
    return made


class PostgresWriter:
    """The writer's store of a PostgreSQL book: the spool's log, the mover, and the shipper's session."""

    def __init__(self, conninfo: str | _Conninfo, book: str, *, durable: bool = False,
                 confirmed_by_feed: bool = False, spool: str | os.PathLike[str] | None = None) -> None:
        info = _as_conninfo(conninfo)
        del conninfo  # its password: not in this frame when anything below raises
        self.book = _book_name(book)
        self.durable = durable
        self._by_feed = confirmed_by_feed  # else each write is done by its call (a store used on its own)
        self.spool = os.path.abspath(os.fspath(spool) if spool is not None else default_spool(info, self.book))
        self.target = f"{info.target} book={self.book}"
        try:
            os.makedirs(self.spool, mode=0o700, exist_ok=True)
        except OSError as error:
            raise JournalError(f"cannot make the spool folder {self.spool!r} of {self._describe()}: {error}") \
                from error
        self._lock_path = os.path.join(self.spool, "journal")
        try:
            self._lock_fd, self._lock_key = _lock_writer(self._lock_path)
        except JournalError as error:
            # As the server says it for a writer elsewhere; the cause names the spool.
            raise JournalError(f"the book {self.book!r} in {info.describe()} is in use by another journal") \
                from error
        self._shipper: Shipper | None = None
        try:
            spool_id = _spool_id(self.spool, self.book)
            self._shipper = Shipper(info, self.book, spool_id)
            self._log, self._ids = self._recover(spool_id)
        except OSError as error:
            self._abort()
            raise JournalError(f"cannot open the spool folder {self.spool!r} of {self._describe()}: {error}") \
                from error
        except BaseException:
            self._abort()
            raise
        self._rule: dict[str, bool | None] = {"aware": self._shipper.aware}
        self._abandoned = False
        self._pid = os.getpid()
        self._closed = False
        self._mover = Mover(self._log, self._shipper, self.target)

    def _abort(self) -> None:
        if self._shipper is not None:
            self._shipper.close()
        _unlock_writer(self._lock_fd, self._lock_key)

    def __repr__(self) -> str:
        return f"<PostgresWriter {self.target!r} spool={self.spool!r}>"

    def _describe(self) -> str:
        return f"the journal {self.target!r}"

    # ---- opening: what the spool holds beyond the book goes first

    def _recover(self, spool_id: str) -> tuple[LogFile, dict[tuple[str, str], int]]:
        """Ships what the spool's log holds beyond the book; the new log, and the book's instance numbers."""
        shipper = self._shipper
        assert shipper is not None
        log_path = os.path.join(self.spool, "journal-log")
        content = read_log(log_path, self.target)
        found = shipper.found
        if found.spool == spool_id:
            beyond = frames_beyond(content, found.generation, found.offset, log_path, self.target)
            if beyond is None:
                raise JournalError(f"the spool {self.spool!r} of {self._describe()} is damaged: its log does not "
                                   "follow what the book holds; the files are kept as they are")
            taken, generation, offset = beyond
        else:
            taken, generation, offset = self._foreign(content, log_path), 0, 0
        rows: list[LogRow] = [row for _, payload in taken for row in decode_payload(payload, self.target)]
        shipper.write(rows, generation, offset)  # the book follows this spool from now on
        ids = {(t, n): k for k, t, n in shipper.query(
            f"SELECT id, template, name FROM {SCHEMA}.instances WHERE book = %s", (self.book,))}
        return LogFile(self.target, self._lock_path + "-lock", log_path, durable=self.durable,
                       generation=generation + 1, base=offset, seq=shipper.top, max_pending=MAX_PENDING_BYTES), ids

    def _foreign(self, content: LogContent | None, log_path: str) -> list[tuple[int, bytes]]:
        """A spool whose log the book does not follow: only one with nothing left to ship can be taken on."""
        if content is not None and frames(content.data, content.start, log_path, self.target)[0]:
            raise JournalError(
                f"the spool {self.spool!r} holds changes of {self._describe()} that the book never got, and another "
                "writer has written the book since: they cannot be shipped any more.  Move the spool folder aside "
                "(keep it: its log holds those changes) to open the book from what it holds")
        return []

    # ---- state

    @property
    def lost(self) -> str | None:
        return self._log.failure

    @property
    def pending(self) -> int:
        """Changes in the spool that the server does not hold yet."""
        return self._log.pending

    def is_empty(self) -> bool:
        return bool(self._log.seq == 0)

    # ---- writing: the recording thread stages, the change feed appends

    def _done(self, step: object) -> object:
        """The commit step, for the change feed; run now when there is none."""
        if self._by_feed:
            return step
        run_step(step)
        return None

    def _fits(self, payload: bytes, what: str, texts: Sequence[object]) -> None:
        """Refuses what the server cannot keep, before it is in the log: the mover could never ship it."""
        for text in texts:
            if isinstance(text, str) and "\x00" in text:
                raise JournalError(f"cannot write {what} to {self._describe()}: PostgreSQL text cannot hold NUL "
                                   "characters")
            if isinstance(text, str) and not text.isascii():
                try:
                    text.encode()
                except UnicodeEncodeError as error:
                    raise JournalError(f"cannot write {what} to {self._describe()}: {error}") from None
        if len(payload) > _MAX_FRAME:
            raise JournalError(f"cannot journal {what}: it takes {len(payload)} bytes, more than a row of "
                               f"{self._describe()} holds ({_MAX_FRAME})")

    def _check_stamp(self, name: str, ts: str) -> None:
        """Refuses an event whose timestamp is not of the desk's kind (a desk-wide report cannot order naive and
        aware ones together), with the rule as this writer read it: no round trip, but for the first event on a
        desk without a rule, which sets it."""
        aware = _is_aware(ts)
        rule = self._rule["aware"]
        if rule is aware:
            return
        if rule is None:
            with self._mover.emptied():
                assert self._shipper is not None
                rule = self._rule["aware"] = self._shipper.adopt_rule(aware)
            if rule is None:
                raise JournalError(
                    f"cannot journal the event of {name!r}: the desk has no timestamp rule yet and already holds "
                    f"{TIMESTAMPS[not aware]} timestamps (book {self.book!r}): its tables' owner sets the rule with "
                    "`zezuvo-templates pg-schema --timestamps`")
            if rule is aware:
                return
        raise JournalError(f"cannot journal the event of {name!r}: the desk's timestamps are {TIMESTAMPS[rule]} "
                           f"and this one is {'timezone-aware' if aware else 'naive'} (book {self.book!r})")

    def append_event(self, template: str, name: str, profit: float, win: bool, ts: str,
                     metadata: str | None) -> object:
        """The commit step that appends the event."""
        self._check_stamp(name, ts)
        log = self._log
        seq = log.seq + 1
        found = self._ids.get((template, name))
        key = len(self._ids) + 1 if found is None else found
        what = f"the event of {name!r}"
        try:
            payload = event_payload(seq, key, profit, win, ts, metadata)
            if found is not None:
                self._fits(payload, what, (metadata,))
                return self._done(log.stage(payload, seq))
            payload = instance_payload(key, template, name) + payload
        except UnicodeEncodeError as error:
            raise JournalError(f"cannot write {what} to {self._describe()}: {error}") from None
        self._fits(payload, what, (template, name, metadata))
        return self._done(log.stage(payload, seq, ids=self._ids, key=(template, name), number=key))

    def event_sink(self, owner_state: dict[str, Any], open_key: str, owner_methods: Sequence[str]) -> object:
        """The log's event sink (see SqliteStore.event_sink); it takes only stamps of the desk's rule, and none
        while the rule is not set."""
        if type(self).append_event is not PostgresWriter.append_event or not self._by_feed:
            return None
        absent = (*((owner_state, method) for method in owner_methods), (vars(self), "append_event"))
        return self._log.event_sink(self._ids, owner_state, open_key, absent, _MAX_FRAME,
                                    stamps=(self._rule, "aware"))

    def append_change(self, change: Change, fatal: str | None = None) -> object:
        """The commit step that appends the change; when it fails with `fatal` given, the journal turns failed."""
        seq = self._log.seq + 1
        what = f"the {change[0]} of {change[2] or change[1]!r}"
        try:
            payload = change_payload(seq, change)
        except UnicodeEncodeError as error:
            raise JournalError(f"cannot write {what} to {self._describe()}: {error}") from None
        self._fits(payload, what, change)
        return self._done(self._log.stage(payload, seq, fatal=fatal))

    def append_snapshot(self, changes: Sequence[Change], events: Sequence[Event]) -> None:
        """Many changes, then many events, in one transaction on the server (they are not in the log)."""
        for _, name, _, _, ts, _ in events:
            self._check_stamp(name, ts)
        with self._mover.emptied():
            shipper = self._shipper
            assert shipper is not None
            try:
                self._log.advance(shipper.snapshot(list(changes), list(events), self._ids))
            except BaseException as error:  # an interrupt too: the commit's answer may be what it cut short
                if shipper.in_doubt or shipper.top > self._log.seq:
                    # Its rows may be in the book, under numbers this writer would use again.
                    self._log.fail(f"a snapshot's answer never came, and it may be in the book ({error!r}): "
                                   "reopen the journal and restore the book")
                raise

    # ---- reading back, for restore: the server, once the spool is shipped

    def _query(self, query: str, args: Sequence[Any]) -> list[tuple[Any, ...]]:
        with self._mover.emptied():
            assert self._shipper is not None
            return self._shipper.query(query, args)

    def flush(self) -> None:
        """Ships everything in the spool now; JournalError when the server refuses or is away."""
        self._mover.flush()

    def changes(self) -> list[tuple[Any, ...]]:
        """(seq, kind, template, name, source_id, content, parameters, enable, environment, at), in order."""
        return self._query(f"SELECT seq, kind, template, name, source_id, content, parameters, enable, environment, "
                          f"at FROM {SCHEMA}.changes WHERE book = %s ORDER BY seq", (self.book,))

    def instances(self) -> list[tuple[str, str]]:
        return [(t, n) for t, n in self._query(
            f"SELECT template, name FROM {SCHEMA}.instances WHERE book = %s ORDER BY id", (self.book,))]

    def events_after(self, template: str, name: str, seq: int) -> tuple[int, list[tuple[Any, ...]]]:
        """The instance's events recorded after `seq`, in order, and the sequence number of the first (0 when
        there is none)."""
        key = self._ids.get((template, name))
        if key is None:
            return 0, []
        rows = self._query(f"SELECT seq, profit, win, {TEXT}, metadata::text FROM {SCHEMA}.events "
                          "WHERE book = %s AND instance = %s AND seq > %s ORDER BY seq", (self.book, key, seq))
        return (rows[0][0] if rows else 0), [(*row[1:4], None if row[4] is None else from_jsonb(row[4]))
                                             for row in rows]

    def records_after(self, wanted: list[tuple[str, str, int]], maker: RecordMaker) -> list[tuple[int, list[Any]]]:
        return [(first, maker.rows(rows)) for first, rows in (self.events_after(*one) for one in wanted)]

    def backup(self, dest: str) -> None:
        raise JournalError(f"{self._describe()} is backed up with the server's own tools (pg_dump, pg_basebackup), "
                           "not by the journal: see the guide's PostgreSQL page")

    # ---- ending

    def close(self) -> None:
        if self._closed:
            return
        if os.getpid() != self._pid:
            self._closed = True
            self.abandon()
            return
        self._mover.stop()  # an interrupt here leaves the journal open: close() again finishes
        self._closed = True
        try:
            if self._log.failure is None:
                try:
                    self._mover.flush()
                except JournalError as error:
                    # Kept in the spool: the next writer of the book on this spool ships it first.
                    _log.warning(
                        "Journal %r: %d changes stay in its spool %s (%s); the next journal of the book opened "
                        "on this spool ships them", self.target, self._log.pending, self.spool, error)
        finally:
            self._log.close()
            shipped = self._log.pending == 0  # read once no call can add a frame
            if shipped:
                _remove(self._log.path)  # every frame is on the server: nothing for a later writer to weigh
            assert self._shipper is not None
            self._shipper.close()
            _unlock_writer(self._lock_fd, self._lock_key)

    def abandon(self) -> None:
        """In a forked child: never close, ship or unlock what the parent still writes."""
        if self._abandoned:
            return
        self._abandoned = True
        self._log.close()  # the child's copy of the descriptor only
        if self._shipper is not None:
            self._shipper.abandon()
        os.close(self._lock_fd)  # the lock is the parent's: a child never held it
        self._mover.forget()


def _remove(path: str) -> None:
    try:
        os.remove(path)
    except OSError:
        pass  # a later open finds every frame shipped all the same
