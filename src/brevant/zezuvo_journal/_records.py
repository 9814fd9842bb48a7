"""Stored rows as the module's records."""

from __future__ import annotations

import gc
from collections.abc import Callable, Iterable, Iterator
from contextlib import contextmanager
from datetime import datetime, tzinfo
from typing import Any

from ._core import PerformanceEvent
from ._codec import decode, parse_timestamp
from ._contract import read_profit

__all__ = ["to_events", "collector_paused", "stamp_parser", "MAKER"]


@contextmanager
def collector_paused() -> Iterator[None]:
    """While many new objects are made, none of them garbage: the collector would scan them over and over."""
    collecting = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if collecting:
            gc.enable()


def stamp_parser(naive_tz: tzinfo | None) -> Callable[[str], datetime]:
    """Reads a stored time text; with a zone, a naive one as a time of that zone (older books of a desk may mix
    naive and aware stamps, which no report can order together)."""
    if naive_tz is None:
        return parse_timestamp
    if not isinstance(naive_tz, tzinfo):
        raise TypeError(f"naive_tz must be a tzinfo (a zoneinfo.ZoneInfo, a datetime.timezone) or None, "
                        f"got {type(naive_tz).__name__}")

    def parse(text: str) -> datetime:
        stamp = parse_timestamp(text)
        return stamp if stamp.tzinfo is not None else stamp.replace(tzinfo=naive_tz)

    return parse


def to_events(rows: Iterable[tuple[Any, ...]],
              parse: Callable[[str], datetime] = parse_timestamp) -> list[PerformanceEvent]:
    """Stored rows as PerformanceEvent records, each with a map of its own."""
    return [PerformanceEvent(parse(ts), profit if type(profit) is float else read_profit(profit), win == 1,
                             {} if metadata is None else decode(metadata))
            for profit, win, ts, metadata in rows]


class _Maker:
    record_type = PerformanceEvent
    decode = staticmethod(decode)
    fromisoformat = staticmethod(parse_timestamp)
    rows = staticmethod(to_events)


# What stores make records with (natively where they can: each field is what to_events uses).
MAKER = _Maker()
