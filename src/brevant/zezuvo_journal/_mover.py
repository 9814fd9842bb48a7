"""The mover: a thread of the writer's that takes the log's frames into its store's tables, a batch per
transaction with the log's state, and rotates the log once the tables hold most of it.  Never on a recording
call, and never unheard: a refusal that can pass (a locked or full database) is retried at the next round
with a WARNING at most once a minute for the same error, while the log's bound keeps the disk from filling;
any other failure turns the journal failed, with an ERROR."""

from __future__ import annotations

import logging
import threading
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Protocol, TypeVar

from ._contract import LogRow
from ._errors import JournalError
from ._log import frames
from ._native import LogFile
from ._payloads import decode_payload

__all__ = ["Mover", "Tables", "Waiting", "ROTATE_BYTES"]

_log = logging.getLogger("brevant.zezuvo_templates")

ROTATE_BYTES = 1 << 20  # the log's size past which the mover starts a new one
_ROUND_SECONDS = 0.05
_BATCH_BYTES = 4 << 20  # the most the mover takes into the tables in one transaction
_WARN_SECONDS = 60.0
_T = TypeVar("_T")


class Waiting(JournalError):
    """The tables refused a batch for a reason that can pass: the mover tries again at its next round."""


class Tables(Protocol):
    def write_log(self, data: bytes, generation: int, start: int) -> tuple[int, int]:
        """The frames at the front of `data` (the log from offset `start`) that the store takes natively, without
        the interpreter lock, with the log's state, in one transaction: (bytes, frames) taken, (0, 0) for a
        batch that `write` must take; Waiting or JournalError."""

    def write(self, rows: list[LogRow], generation: int, offset: int) -> None:
        """The rows and the log's state (generation, offset) in one transaction; Waiting or JournalError."""

    def held(self, generation: int) -> int:
        """The offset up to which the tables hold the log of this generation (0: none of it)."""

    def tidy(self) -> None:
        """After a round: housekeeping whose failure does not matter (a checkpoint)."""


class Mover:
    def __init__(self, log: LogFile, tables: Tables, target: str) -> None:
        self._log, self._tables, self.target = log, tables, target
        self._lock = threading.Lock()
        self._warned: dict[str, float] = {}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._loop, name=f"journal mover {target}", daemon=True)
        self._thread.start()

    def _loop(self) -> None:
        try:
            while not self._stop.wait(_ROUND_SECONDS):
                with self._lock:
                    if self._log.failure is not None:
                        return
                    self._move(raising=False)
                    self._tables.tidy()
        except BaseException as error:  # noqa: BLE001 - the mover must never end unheard
            why = f"its mover stopped ({type(error).__name__}: {error})"
            self._log.fail(why)
            _log.error("Journal %r: %s; it refuses every change until it is reopened", self.target, why,
                       exc_info=True)

    def flush(self) -> None:
        """Takes everything in the log into the tables now; JournalError when they refuse."""
        with self._lock:
            self._move(raising=True)

    @contextmanager
    def emptied(self) -> Iterator[None]:
        """Holds the mover back with the log wholly in the tables, for writing the tables directly."""
        with self._lock:
            self._move(raising=True)
            if self._log.pending:
                raise JournalError(f"cannot write to the journal {self.target!r}: its log could not be emptied")
            yield

    def stop(self) -> None:
        self._stop.set()
        self._thread.join()

    def forget(self) -> None:
        """In a forked child: the lock may have been held by a thread the child does not have."""
        self._lock = threading.Lock()

    def _move(self, *, raising: bool) -> None:
        log = self._log
        try:
            log.check()
            end = log.size  # what comes in meanwhile waits for the next round: a busy writer never holds off rotation
            while log.moved < end:
                self._move_batch(log)
            if log.moved > ROTATE_BYTES:
                try:
                    log.rotate(log.generation + 1)
                except JournalError as error:
                    self._waiting(str(error))
                    raise
        except JournalError:
            if raising:
                raise

    def _move_batch(self, log: LogFile) -> None:
        start, frames_moved = log.moved, log.moved_frames
        held = self._into_tables(lambda: self._tables.held(log.generation))
        if held > start:  # a batch committed whose count an interrupt (Ctrl-C in a flush) kept from the log
            found, _ = frames(log.read(start, held), 0, log.path, self.target)
            log.mark_moved(held, frames_moved + len(found))
            return
        data = log.read(start, min(log.size, start + _BATCH_BYTES))
        if len(data) < log.size - start and len(data) >= 8:  # a frame larger than a batch comes whole
            data = log.read(start, min(log.size, start + max(_BATCH_BYTES, 8 + int.from_bytes(data[:4], "little"))))
        taken, count = self._into_tables(lambda: self._tables.write_log(data, log.generation, start))
        if not taken:  # a change, or damage that the log's reader reports
            found, taken = frames(data, 0, log.path, self.target, cut=True)
            rows = [row for _, payload in found for row in decode_payload(payload, self.target)]
            self._into_tables(lambda: self._tables.write(rows, log.generation, start + taken))
            count = len(found)
        log.mark_moved(start + taken, frames_moved + count)

    def _into_tables(self, write: Callable[[], _T]) -> _T:
        try:
            return write()
        except Waiting as error:
            self._waiting(str(error))
            raise
        except JournalError as error:
            why = f"its tables refused changes from its log ({error})"
            self._log.fail(why)
            _log.error("Journal %r: %s; it refuses every change until it is reopened", self.target, why)
            raise JournalError(f"the journal {self.target!r} failed: {why}") from error

    def _waiting(self, why: str) -> None:
        self._log.note_waiting(why)
        now = time.monotonic()
        if now - self._warned.get(why, -_WARN_SECONDS) >= _WARN_SECONDS:
            self._warned[why] = now
            _log.warning("Journal %r: %d changes wait in its log for its tables (%s); it refuses changes once "
                         "%d bytes wait", self.target, self._log.pending, why, self._log.max_pending)
