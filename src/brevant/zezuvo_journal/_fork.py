"""Journals and readers that a forked child inherits: the child neither writes nor closes what the parent
still uses (closing an SQLite connection can checkpoint and delete the parent's log).  Each object keeps the
process id it was opened in and compares it with `PID`, this process's id."""

from __future__ import annotations

import os
import weakref
from typing import Protocol


class _Inheritable(Protocol):
    def _abandon(self) -> None: ...


_open: weakref.WeakSet[_Inheritable] = weakref.WeakSet()
PID = os.getpid()


def track(obj: _Inheritable) -> int:
    """Follows the object into forked children; returns the id of the process that opened it."""
    _open.add(obj)
    return PID


def _after_fork_in_child() -> None:
    global PID
    PID = os.getpid()
    for obj in list(_open):
        obj._abandon()


os.register_at_fork(after_in_child=_after_fork_in_child)
