"""A reader's copy of a journal's events in executors of a manager without a runtime, kept up to date by
reading only what was recorded since the last refresh: a P&L report over it costs what is new plus the
report's own size (the executors keep running figures), however long the history."""

from __future__ import annotations

from collections.abc import Callable, Collection
from dataclasses import dataclass, field
from datetime import datetime
from typing import Any, cast

from ._core import ZeZuvoMultiTemplateManager, ZeZuvoRuntimeTemplateExecutor
from ._codec import parse_timestamp
from ._contract import InstanceRow, Recorded, read_profit
from ._records import collector_paused, to_events

__all__ = ["Mirror"]

_CHUNK = 100_000
_TEXT = "# the events of a journal, for the desk's figures\n"

# What a book's instance is called in the mirror: (the executor's registration, the instance's name).
Naming = Callable[[InstanceRow], tuple[str, str]]
# A store's read of what was recorded after a place: (seq, instance, limit) -> Recorded.
Read = Callable[[int, int, int], Recorded]


@dataclass
class _Place:
    epoch: int
    seq: int = 0
    instance: int = 0
    instances: dict[int, tuple[ZeZuvoRuntimeTemplateExecutor, str]] = field(default_factory=dict)
    executors: list[str] = field(default_factory=list)


class Mirror:
    """Executors only record events, which needs no runtime, and load no rule."""

    def __init__(self, parse: Callable[[str], datetime] = parse_timestamp) -> None:
        self.manager = ZeZuvoMultiTemplateManager(cast(Any, None))
        self._parse = parse
        self._places: dict[str, _Place] = {}

    def keep_only(self, books: Collection[str]) -> None:
        """Forgets the books not among these (removed from the database)."""
        for book in [book for book in self._places if book not in books]:
            self._forget(self._places.pop(book))

    def _forget(self, place: _Place) -> None:
        for registered in place.executors:
            self.manager.remove_template(registered)

    def refresh(self, book: str, epoch: int, read: Read, naming: Naming) -> None:
        """Takes in what the book recorded since the last refresh; a book whose epoch changed (rows of it were
        taken back) is read again from its start."""
        place = self._places.get(book)
        if place is None or place.epoch != epoch:
            if place is not None:
                self._forget(place)
            place = self._places[book] = _Place(epoch)
        while True:
            recorded = read(place.seq, place.instance, _CHUNK)
            self._take(place, recorded, naming)
            if len(recorded.events) < _CHUNK:
                break

    def _take(self, place: _Place, recorded: Recorded, naming: Naming) -> None:
        for row in recorded.instances:
            registered, name = naming(row)
            executor = self.manager._executors.get(registered)
            if executor is None:
                executor = self.manager.from_string(_TEXT, registered)
                place.executors.append(registered)
            place.instances[row.key] = (executor, name)
        # An instance new here gets its events as one list (as restore does: the running figures are made from
        # it when first asked); one that has some already takes the new ones one by one.
        grouped: dict[int, list[tuple[Any, bool, str, None]]] = {}
        for _, key, profit, win, ts, _ in recorded.events:
            grouped.setdefault(key, []).append((profit, win, ts, None))
        with collector_paused():
            for key, rows in grouped.items():
                executor, name = place.instances[key]
                events = executor._performance_events
                if name not in events:
                    events[name] = to_events(rows, self._parse)
                    continue
                for profit, win, ts, _ in rows:
                    executor.state_update(name, {"profit": profit if type(profit) is float else read_profit(profit),
                                                 "win": win == 1, "ts": self._parse(ts)})
        place.seq, place.instance = recorded.seq, recorded.instance
