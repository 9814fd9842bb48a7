"""DeskReader: every book of a PostgreSQL journal database, read-only, for dashboards and desk-wide P&L."""

from __future__ import annotations

import threading
from datetime import datetime, tzinfo
from functools import partial
from types import TracebackType
from typing import TYPE_CHECKING, Any

from ._core import ZeZuvoMultiTemplateManager
from ._contract import InstanceRow
from ._errors import JournalError
from ._mirror import Mirror
from ._reader import JournalReader
from ._records import stamp_parser
from ._targets import is_connection_string

if TYPE_CHECKING:
    from ._postgres import PostgresDesk



class DeskReader:
    """Read-only access to every book of a PostgreSQL journal database, while the programs record (a reader
    never blocks a writer).  A context manager, like JournalReader.

    As a source for `brevant.zezuvo_pnl.pnl_report` and `events_frame` it names each instance
    "book/template.instance"; the template part is then "book/template", so a template's figures are those
    of its instances in one book, and the desk's take in every event of every book.

    `naive_tz` reads naive timestamps as times of that zone, for a desk whose books mix naive and aware ones."""

    def __init__(self, target: str, *, naive_tz: tzinfo | None = None) -> None:
        from ._postgres import PostgresDesk, parse_conninfo

        self._parse = stamp_parser(naive_tz)
        if not is_connection_string(target):
            raise JournalError(f"a desk is a PostgreSQL database (a postgresql:// URL or key=value text), "
                               f"not {target!r}")
        conninfo = parse_conninfo(target)
        del target  # its password: not in this frame when anything below raises
        self._desk = PostgresDesk(conninfo)
        self._readers: dict[str, JournalReader] = {}
        self._mirror: Mirror | None = None
        self._mirror_lock = threading.Lock()

    def __repr__(self) -> str:
        return f"<DeskReader {self._desk.target!r}>"

    def __enter__(self) -> DeskReader:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()

    def close(self) -> None:
        self._readers.clear()
        self._mirror = None
        self._desk.close()

    def books(self) -> list[str]:
        """Every book in the database, oldest first."""
        return self._desk.books()

    def reader(self, book: str) -> JournalReader:
        """A JournalReader on one book (it shares this desk's connection, and closes with it)."""
        reader = self._readers.get(book)
        if reader is None:
            reader = self._readers[book] = JournalReader._over(self._desk.book(book), self._parse)
        return reader

    def instances(self) -> list[tuple[str, str]]:
        """(template, "book/name") of every instance of every book that recorded an event: books oldest
        first, each book's in first-event order."""
        return [(template, f"{book}/{name}") for book, template, name in self._desk.instances()]

    def events(self, template: str, name: str, *, since: datetime | None = None,
               until: datetime | None = None) -> list[Any]:
        """The events of one instance named "book/name" (name: the executor's, "template.instance" for a
        manager's instance), as JournalReader.events gives them."""
        book, slash, inner = name.partition("/")
        if not slash:
            raise JournalError(f"a desk names instances 'book/template.instance', not {name!r}")
        return self.reader(book)._events_of(template, inner, since=since, until=until)

    # brevant.zezuvo_pnl reads the desk by the names instances() gives.
    pnl_instances = instances
    pnl_events = events

    def pnl_manager(self) -> ZeZuvoMultiTemplateManager:
        """A manager holding every book's events as recorded so far, for brevant.zezuvo_pnl: executors named
        "book/template" with instances "book/template.instance", whose running figures make a report cost
        the same however long the history.  Kept between calls: each call reads only what was recorded
        since the last one (a book whose rows were taken back since is read again)."""
        with self._mirror_lock:
            if self._mirror is None:
                self._mirror = Mirror(self._parse)
            desk = self._desk
            epochs = desk.epochs()
            self._mirror.keep_only({book for book, _ in epochs})
            for book, epoch in epochs:
                self._mirror.refresh(book, epoch, partial(desk.recorded_since, book), partial(_named_in, book))
            return self._mirror.manager


def _named_in(book: str, row: InstanceRow) -> tuple[str, str]:
    """An executor per book and template, "book/template", holding instances "book/template.instance"."""
    return f"{book}/{row.template}", f"{book}/{row.name}"
