"""DeskReader: every book of a PostgreSQL journal database, read-only, for dashboards and desk-wide P&L."""

from __future__ import annotations

from datetime import datetime
from types import TracebackType
from typing import Any

from . import JournalError, JournalReader


class DeskReader:
    """Read-only access to every book of a PostgreSQL journal database, while the programs record (a reader
    never blocks a writer).  A context manager, like JournalReader.

    As a source for `brevant.zezuvo_pnl.pnl_report` and `events_frame` it names each instance
    "book/template.instance"; the template part stays the template's name, so a template's figures take in
    its instances of every book, and the desk's every event of every book."""

    def __init__(self, target: str) -> None:
        from ._postgres import PostgresDesk, is_connection_string

        if not is_connection_string(target):
            raise JournalError(f"a desk is a PostgreSQL database (a postgresql:// URL or key=value text), "
                               f"not {target!r}")
        self._desk = PostgresDesk(target)
        self._readers: dict[str, JournalReader] = {}

    def __repr__(self) -> str:
        return f"<DeskReader {self._desk.target!r}>"

    def __enter__(self) -> DeskReader:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()

    def close(self) -> None:
        self._readers.clear()
        self._desk.close()

    def books(self) -> list[str]:
        """Every book in the database, oldest first."""
        return self._desk.books()

    def reader(self, book: str) -> JournalReader:
        """A JournalReader on one book (it shares this desk's connection, and closes with it)."""
        reader = self._readers.get(book)
        if reader is None:
            reader = self._readers[book] = JournalReader._over(self._desk.book(book))
        return reader

    def instances(self) -> list[tuple[str, str]]:
        """(template, "book/name") of every instance of every book that recorded an event: books oldest
        first, each book's in first-event order."""
        return [(template, f"{book}/{name}") for book, template, name in self._desk.instances()]

    def events(self, template: str, name: str, *, since: datetime | None = None,
               until: datetime | None = None) -> list[Any]:
        """The events of one instance named "book/name", as JournalReader.events gives them."""
        book, slash, inner = name.partition("/")
        if not slash:
            raise JournalError(f"a desk names instances 'book/template.instance', not {name!r}")
        return self.reader(book).events(template, inner, since=since, until=until)
