"""The time window of every reading of events: since <= ts < until, and the awareness rule (naive stamps and
timezone-aware ones cannot be ordered together)."""

from __future__ import annotations

from datetime import datetime

from ._core import PerformanceEvent

__all__ = ["check_kind", "in_window", "inside", "stamp_kind", "window_kind"]


def stamp_kind(stamp: object, where: str) -> str:
    if not isinstance(stamp, datetime):
        raise ValueError(f"the events of {where} need datetime timestamps, got {type(stamp).__name__}")
    return "timezone-aware" if stamp.utcoffset() is not None else "naive"


def window_kind(since: datetime | None, until: datetime | None) -> str | None:
    """The kind of the window's bounds (None: no bounds)."""
    kinds = []
    for label, bound in (("since", since), ("until", until)):
        if bound is not None:
            if not isinstance(bound, datetime):
                raise TypeError(f"{label} must be a datetime or None, got {type(bound).__name__}")
            kinds.append(stamp_kind(bound, "the window"))
    if len(kinds) == 2 and kinds[0] != kinds[1]:
        raise ValueError(f"since is {kinds[0]} and until is {kinds[1]}: give both bounds the same kind")
    return kinds[0] if kinds else None


def check_kind(window: str | None, kind: str, where: str) -> None:
    if window is not None and kind != window:
        raise ValueError(f"the window's bounds are {window} and the events of {where} are {kind}")


def inside(stamp: datetime, since: datetime | None, until: datetime | None) -> bool:
    return (since is None or stamp >= since) and (until is None or stamp < until)


def in_window(events: list[PerformanceEvent], since: datetime | None, until: datetime | None,
              name: str) -> list[PerformanceEvent]:
    """The events of one instance (stamps of one kind) inside the window; ValueError when the bounds and the
    events differ in awareness."""
    window = window_kind(since, until)
    if events and window is not None:
        where = f"instance {name!r}"
        check_kind(window, stamp_kind(events[0].timestamp, where), where)
    return [event for event in events if inside(event.timestamp, since, until)]
