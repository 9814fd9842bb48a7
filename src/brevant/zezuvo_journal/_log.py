"""The journal's log: each change is one frame, appended with one write() before its call returns, so that it
survives a crash of the process without a database commit on the recording thread.  The writer's mover thread
copies frames into the SQLite tables, where readers and restore find them, and empties the log when all of it
is there.

A log starts with its generation; the database keeps the generation and the offset up to which it holds the
log's frames.  Each frame is its payload's length and CRC-32, then the payload; a frame cut short by a crash or
a full disk fails its check and ends the log, as the call that wrote it did not return.
"""

from __future__ import annotations

import errno
import os
import struct
import zlib
from collections.abc import Iterator

__all__ = ["AppendLog", "HEADER_SIZE"]

_MAGIC = b"ZZJLOG1\n"
_HEADER = struct.Struct("<8sQ")  # magic, generation
_FRAME = struct.Struct("<II")  # payload length, CRC-32 of the payload
HEADER_SIZE = _HEADER.size


class AppendLog:
    def __init__(self, path: str, *, durable: bool, readonly: bool = False) -> None:
        self.path = path
        self._durable = durable
        flags = os.O_RDONLY if readonly else os.O_RDWR | os.O_CREAT | os.O_APPEND
        self._fd = os.open(path, flags | os.O_CLOEXEC, 0o644)
        self.size = os.fstat(self._fd).st_size

    def generation(self) -> int | None:
        """The generation in the header; None for an empty or foreign file."""
        head = os.pread(self._fd, _HEADER.size, 0)
        if len(head) < _HEADER.size:
            return None
        magic, generation = _HEADER.unpack(head)
        return generation if magic == _MAGIC else None

    def frames(self, offset: int) -> Iterator[tuple[int, bytes]]:
        """The whole frames from offset on, each with the offset where it ends."""
        data = os.pread(self._fd, max(self.size - offset, 0), offset)
        at = 0
        while at + _FRAME.size <= len(data):
            length, crc = _FRAME.unpack_from(data, at)
            payload = data[at + _FRAME.size:at + _FRAME.size + length]
            if len(payload) < length or zlib.crc32(payload) != crc:
                return
            at += _FRAME.size + length
            yield offset + at, payload

    def append(self, payload: bytes) -> int:
        """Writes one frame; returns the offset where it ends.  On failure nothing of it stays."""
        frame = _FRAME.pack(len(payload), zlib.crc32(payload)) + payload
        size = self.size
        try:
            written = os.write(self._fd, frame)
            if written != len(frame):
                raise OSError(errno.ENOSPC, "No space left on device (short write)")
            if self._durable:
                os.fdatasync(self._fd)
        except BaseException:
            self._cut(size)
            raise
        self.size = size + written
        return self.size

    def _cut(self, size: int) -> None:
        try:
            os.ftruncate(self._fd, size)
        except OSError:
            pass  # the frame fails its check at the next reading, which ends the log there
        self.size = size

    def reset(self, generation: int) -> None:
        """Empties the log and starts the generation."""
        os.ftruncate(self._fd, 0)
        self.size = 0
        head = _HEADER.pack(_MAGIC, generation)
        if os.write(self._fd, head) != len(head):
            raise OSError(errno.ENOSPC, "No space left on device (short write)")
        self.size = len(head)
        if self._durable:
            os.fdatasync(self._fd)

    def identity(self) -> tuple[int, int]:
        status = os.fstat(self._fd)
        return status.st_dev, status.st_ino

    def close(self) -> None:
        os.close(self._fd)
