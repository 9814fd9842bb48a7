"""The journal's log, read back: each change is one frame, appended with one write() before its call returns
(natively, `_native.LogFile`), so that it survives a crash of the process without a database commit on the
recording thread.  The writer's mover copies frames into the SQLite tables, where readers and restore find
them, and rotates the log once the tables hold most of it.

A log starts with a header: its generation and, from the second layout on, the offset of the previous
generation's log up to which the tables held it when this log began (its base).  The database keeps the
generation and the offset up to which it holds the log's frames, so a log of the next generation with the
tables' offset as its base is wholly beyond them.  Each frame is its payload's length and CRC-32, then the
payload.

Damage is reported, never trimmed away: only a frame cut short at the very end of the file, as a crash or a
power cut leaves it, ends the log quietly.  A bad frame with a sound frame anywhere after it is corruption.
"""

from __future__ import annotations

import os
import struct
import zlib
from typing import NamedTuple

from ._errors import JournalError

__all__ = ["HeldLog", "LogContent", "read_log", "frames", "frames_beyond"]

_MAGIC_1 = b"ZZJLOG1\n"
_MAGIC_2 = b"ZZJLOG2\n"
_HEADER_1 = struct.Struct("<8sQ")  # magic, generation
_HEADER_2 = struct.Struct("<8sQQ")  # magic, generation, base
_FRAME = struct.Struct("<II")  # payload length, CRC-32 of the payload


class LogContent(NamedTuple):
    """A log file as one read found it."""

    generation: int
    base: int | None  # None: the first layout, which has none
    start: int  # where its frames begin
    data: bytes  # the whole file


class HeldLog:
    """The log file as it was when opened: a rotation renames a new file in, and the one held stays whole (every
    frame written to it stays in it)."""

    def __init__(self, path: str, target: str) -> None:
        self.path, self.target = path, target
        try:
            self._fd: int | None = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        except FileNotFoundError:
            self._fd = None
        except OSError as error:
            raise JournalError(f"cannot read the journal {target!r}: {error}") from error

    def __enter__(self) -> HeldLog:
        return self

    def __exit__(self, *exc_info: object) -> None:
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def current(self) -> bool:
        """Whether the path still names the file held (or still none): no rotation since it was opened."""
        try:
            now = os.stat(self.path)
            held = None if self._fd is None else os.fstat(self._fd)
        except FileNotFoundError:
            return self._fd is None
        except OSError as error:
            raise JournalError(f"cannot read the journal {self.target!r}: {error}") from error
        return held is not None and (now.st_dev, now.st_ino) == (held.st_dev, held.st_ino)

    def read(self) -> LogContent | None:
        """The file's content now; None when there was none yet, or a crash left only part of a header.  A
        header that is not a log's is damage."""
        if self._fd is None:
            return None
        try:
            size = os.fstat(self._fd).st_size
            data = b""
            while len(data) < size:
                chunk = os.pread(self._fd, size - len(data), len(data))
                if not chunk:
                    break
                data += chunk
        except OSError as error:
            raise JournalError(f"cannot read the journal {self.target!r}: {error}") from error
        return _content(data, self.path, self.target)


def read_log(path: str, target: str) -> LogContent | None:
    """The log's content from one open file (see HeldLog.read)."""
    with HeldLog(path, target) as held:
        return held.read()


def _content(data: bytes, path: str, target: str) -> LogContent | None:
    magic = data[:8]
    if magic == _MAGIC_2 and len(data) >= _HEADER_2.size:
        _, generation, base = _HEADER_2.unpack_from(data)
        return LogContent(generation, base, _HEADER_2.size, data)
    if magic == _MAGIC_1 and len(data) >= _HEADER_1.size:
        _, generation = _HEADER_1.unpack_from(data)
        return LogContent(generation, None, _HEADER_1.size, data)
    if len(data) < _HEADER_2.size and (_MAGIC_2.startswith(data[:8]) or _MAGIC_1.startswith(data[:8])):
        return None  # a header cut short: the log held nothing yet
    raise JournalError(f"the journal {target!r} is damaged: its log {path!r} does not start as a journal's log; "
                       "the files are kept as they are (see the guide: a damaged journal)")


def _sound_frame_at(data: bytes, at: int) -> bool:
    if at + _FRAME.size >= len(data):
        return False
    length, crc = _FRAME.unpack_from(data, at)
    end = at + _FRAME.size + length
    return 0 < length and end <= len(data) and zlib.crc32(data[at + _FRAME.size:end]) == int(crc)


def frames(data: bytes, offset: int, path: str, target: str, *,
           cut: bool = False) -> tuple[list[tuple[int, bytes]], int]:
    """The whole frames from offset on, each with the offset where it ends, and the end of the last one.  A bad
    frame ends the log only when nothing sound follows it; otherwise JournalError names the file and offset.
    `cut`: the data ends anywhere in a log of whole frames (the mover's batch): a frame that runs past it ends
    the list, and any other bad frame is damage."""
    found = []
    at = offset
    while at < len(data):
        if _sound_frame_at(data, at):
            length = _FRAME.unpack_from(data, at)[0]
            end = at + _FRAME.size + length
            found.append((end, data[at + _FRAME.size:end]))
            at = end
            continue
        if cut and (at + _FRAME.size > len(data) or at + _FRAME.size + _FRAME.unpack_from(data, at)[0] > len(data)):
            break
        if cut or any(_sound_frame_at(data, later) for later in range(at + 1, len(data) - _FRAME.size)):
            raise JournalError(
                f"the journal {target!r} is damaged: its log {path!r} holds a bad frame at offset {at} with "
                f"{len(data) - at} more bytes after it; the files are kept as they are (see the guide: a damaged "
                "journal)")
        break  # cut short by a crash: the call that wrote it did not return
    return found, at


def frames_beyond(log: LogContent | None, generation: int, offset: int, path: str,
                  target: str) -> tuple[list[tuple[int, bytes]], int, int] | None:
    """The frames of `log` that tables holding (generation, offset) do not hold, with the log's generation and the
    end of its last whole frame; None when the log and the tables are not of one moment (a rotation came in
    between: read again).  A log older than the tables is wholly in them."""
    if log is None:
        return [], generation, offset
    if log.generation == generation:
        found, end = frames(log.data, max(offset, log.start), path, target)
        return found, generation, end
    if log.generation == generation + 1 and log.base is not None:
        if log.base != offset:
            return None
        found, end = frames(log.data, log.start, path, target)
        return found, log.generation, end
    if log.generation < generation:
        return [], generation, offset
    return None
