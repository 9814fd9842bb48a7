"""A journal of a template manager, so that its templates, the rules that ran and every profit and loss event
survive a restart or a crash of the process, and can be read while it runs.

    from brevant.zezuvo_journal import EventJournal, JournalReader

    journal = EventJournal("desk.db")          # creates the file if missing; one writer per file
    journal.restore(manager, activate=True)    # into a new, empty manager: templates, events and the live rules
    journal.attach(manager)                    # from now on each change is written where it takes effect

    with JournalReader("desk.db") as reader:   # in any process, while the desk records
        reader.instances()                     # [(template, instance), ...] in first-event order
        reader.events("algo_flipper", "mnq_fast", since=start_of_day)

The manager tells the journal of every change as it commits (also for calls made directly on its executors),
and a change that cannot be stored does not take effect: the call raises JournalError.  A journal is the file
itself and the files beside it that end in "-wal", "-shm", "-log" and "-lock"; `journal.backup(dest)`
writes a consistent copy in one file while the desk records.

With the `[postgres]` extra, a PostgreSQL connection string in place of the path keeps the history as a book
of a database shared by the desk's programs, `EventJournal("postgresql://db/desk", book="nq")`, and
`DeskReader("postgresql://db/desk")` reads every book while they record.

The readers need no runtime: on a machine without it (risk, reporting), JournalReader and DeskReader work and
EventJournal raises the runtime's ModuleNotFoundError.
"""

from typing import TYPE_CHECKING

from ._core import HAS_RUNTIME
from ._desk import DeskReader
from ._errors import JournalError
from ._reader import JournalReader
from ._sqlite import SCHEMA_VERSION

__all__ = ["DeskReader", "EventJournal", "JournalError", "JournalReader", "SCHEMA_VERSION"]

if HAS_RUNTIME or TYPE_CHECKING:
    from ._journal import EventJournal
else:
    def __getattr__(name: str) -> object:
        """Without the runtime the readers work; the writer raises the runtime's ModuleNotFoundError."""
        if name == "EventJournal":
            from ._journal import EventJournal
            return EventJournal
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
