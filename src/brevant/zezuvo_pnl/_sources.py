"""Where the events come from: a manager read in place, a journal's reader, a desk of journals, or anything
with the reader's interface, all read as one Reading; and the events of each instance inside a window."""

from __future__ import annotations

import operator
from collections.abc import Callable, Iterable, Sequence
from datetime import datetime
from typing import Protocol, runtime_checkable

from brevant.zezuvo_journal._window import check_kind, inside, stamp_kind
from brevant.zezuvo_journal._core import PerformanceEvent, ZeZuvoMultiTemplateManager, ZeZuvoRuntimeTemplateExecutor

from ._figures import template_part

__all__ = ["EventSource", "JournalSource", "Part", "Reading", "Source", "kept_manager", "manager_parts", "merged",
           "part_events", "reading", "timed_events", "windowed"]


class EventSource(Protocol):
    """What pnl_report reads besides a manager: brevant.zezuvo_journal.JournalReader's interface."""

    def instances(self) -> Sequence[tuple[str, str]]: ...

    def events(self, template: str, name: str, *, since: datetime | None = None,
               until: datetime | None = None) -> Sequence[PerformanceEvent]: ...


@runtime_checkable
class JournalSource(Protocol):
    """The journal's readers (JournalReader, DeskReader): instances by the names a report gives them, and the
    manager that keeps their events up to date, if one does."""

    def pnl_instances(self) -> Sequence[tuple[str, str]]: ...

    def pnl_events(self, template: str, name: str, *, since: datetime | None = None,
                   until: datetime | None = None) -> Sequence[PerformanceEvent]: ...

    def pnl_manager(self) -> ZeZuvoMultiTemplateManager: ...


Source = ZeZuvoMultiTemplateManager | EventSource
Part = tuple[ZeZuvoRuntimeTemplateExecutor, str]
_Events = Callable[..., Sequence[PerformanceEvent]]

_by_time = operator.attrgetter("timestamp")


class Reading(Protocol):
    """Every source as the P&L reads it."""

    def named(self) -> Sequence[tuple[str, str]]:
        """(template, instance name as a report names it) of every instance with events."""
        ...

    def read(self, template: str, name: str, since: datetime | None,
             until: datetime | None) -> Sequence[PerformanceEvent]:
        """The instance's events, the window's or more (the caller keeps those inside)."""
        ...


def _executors(manager: ZeZuvoMultiTemplateManager) -> list[ZeZuvoRuntimeTemplateExecutor]:
    """The registered executors in registration order, each once."""
    seen: set[int] = set()
    found = []
    for executor in list(manager._executors.values()):
        if id(executor) not in seen:
            seen.add(id(executor))
            found.append(executor)
    return found


def manager_parts(manager: ZeZuvoMultiTemplateManager) -> dict[str, list[Part]]:
    """Full instance name -> the (executor, name) pairs holding its events, for every name with events:
    templates in registration order, names in the order of their first event."""
    instances: dict[str, list[Part]] = {}
    for executor in _executors(manager):
        for name, events in list(executor._performance_events.items()):
            if not isinstance(name, str):
                raise TypeError(f"instance names must be text, got {type(name).__name__} in the events of "
                                f"template {executor.template_source_id!r}")
            if len(events):
                instances.setdefault(name, []).append((executor, name))
    return instances


def part_events(part: Part) -> list[PerformanceEvent]:
    executor, name = part
    found = executor._performance_events.get(name)
    return list(found) if found is not None else []


class _ManagerReading:
    def __init__(self, manager: ZeZuvoMultiTemplateManager) -> None:
        self.parts = manager_parts(manager)

    def named(self) -> list[tuple[str, str]]:
        return [(template_part(name), name) for name in self.parts]

    def read(self, template: str, name: str, since: datetime | None,
             until: datetime | None) -> list[PerformanceEvent]:
        return [event for part in self.parts[name] for event in part_events(part)]


class _ReaderReading:
    def __init__(self, instances: Callable[[], Sequence[tuple[str, str]]], events: _Events) -> None:
        self.instances, self.events = instances, events

    def named(self) -> list[tuple[str, str]]:
        return list(self.instances())

    def read(self, template: str, name: str, since: datetime | None,
             until: datetime | None) -> Sequence[PerformanceEvent]:
        try:
            return self.events(template, name, since=since, until=until)
        except TypeError:  # bounds it cannot compare with its stamps: read them all, and the check names the kinds
            if since is None and until is None:
                raise
            return self.events(template, name)


def reading(source: Source) -> Reading:
    if isinstance(source, ZeZuvoMultiTemplateManager):
        return _ManagerReading(source)
    if isinstance(source, JournalSource):
        return _ReaderReading(source.pnl_instances, source.pnl_events)
    instances, events = getattr(source, "instances", None), getattr(source, "events", None)
    if callable(instances) and callable(events):
        return _ReaderReading(instances, events)
    raise TypeError("source must be a ZeZuvoMultiTemplateManager or a JournalReader, "
                    f"got {type(source).__name__}")


def kept_manager(source: Source) -> ZeZuvoMultiTemplateManager | None:
    """The manager whose running figures a report of source may use: the source, or the one a journal's
    reader keeps up to date."""
    if isinstance(source, ZeZuvoMultiTemplateManager):
        return source
    if isinstance(source, JournalSource):
        return source.pnl_manager()
    return None


def windowed(events: Iterable[PerformanceEvent], since: datetime | None, until: datetime | None,
             window: str | None, where: str, seen: dict[str, str]) -> list[PerformanceEvent]:
    """The events inside the window in time order; `seen` gathers the kinds of stamps met (kind -> where) so
    that stamps of two kinds in one aggregate, or stamps of another kind than the window's, are refused."""
    selected = []
    for event in events:
        ts = event.timestamp
        kind = stamp_kind(ts, where)
        seen.setdefault(kind, where)
        if len(seen) > 1:
            (a, first), (b, second) = seen.items()
            places = f"{first} and {second}" if first != second else first
            raise ValueError(f"cannot order {a} and {b} timestamps together (in the events of {places})")
        check_kind(window, kind, where)
        if inside(ts, since, until):
            selected.append(event)
    selected.sort(key=_by_time)
    return selected


def merged(lists: Sequence[list[PerformanceEvent]]) -> list[PerformanceEvent]:
    """Lists in time order merged by time: equal times keep the order of the lists, then their own."""
    if len(lists) == 1:
        return lists[0]
    events = [event for events in lists for event in events]
    events.sort(key=_by_time)
    return events


def timed_events(source: Source, since: datetime | None, until: datetime | None,
                 window: str | None) -> dict[str, list[PerformanceEvent]]:
    """Instance name -> its events in the window in time order, for every instance with one."""
    read = reading(source)
    pairs: dict[str, list[str]] = {}
    for template, name in read.named():
        pairs.setdefault(name, []).append(template)
    found = {}
    seen: dict[str, str] = {}
    for name, templates in pairs.items():
        lists = [windowed(read.read(template, name, since, until), since, until, window, f"instance {name!r}", seen)
                 for template in templates]
        events = merged(lists)
        if events:
            found[name] = events
    return found
