"""The payloads of the log's frames: a change, an event (with its instance's number in front at the instance's
first event), encoded for the log and decoded back into the contract's rows.  A store turns the rows into
statements of its own."""

from __future__ import annotations

import json
import struct

from ._contract import Change, ChangeEntry, EventEntry, InstanceRow, LogRow
from ._errors import JournalError

__all__ = ["event_payload", "instance_payload", "change_payload", "decode_payload"]

_EVENT_TAG, _INSTANCE_TAG, _CHANGE_TAG = b"E", b"I", b"C"
_EVENT = struct.Struct("<cQIdBH")  # tag, seq, instance, profit, win, length of ts; then ts and metadata
_SEQ = struct.Struct("<Q")
_INSTANCE = struct.Struct("<cIII")  # tag, id, lengths of the template's and the name's UTF-8; then both


def event_payload(seq: int, key: int, profit: float, win: bool, ts: str, metadata: str | None) -> bytes:
    stamp = ts.encode()
    payload = _EVENT.pack(_EVENT_TAG, seq, key, profit, win, len(stamp)) + stamp
    return payload if metadata is None else payload + metadata.encode()


def instance_payload(key: int, template: str, name: str) -> bytes:
    template_bytes, name_bytes = template.encode(), name.encode()
    return _INSTANCE.pack(_INSTANCE_TAG, key, len(template_bytes), len(name_bytes)) + template_bytes + name_bytes


def change_payload(seq: int, change: Change) -> bytes:
    return _CHANGE_TAG + _SEQ.pack(seq) + json.dumps(change).encode()


def decode_payload(payload: bytes, target: str) -> list[LogRow]:
    """A frame's rows; JournalError for a payload no writer makes (its checksum held: a fault, not a crash)."""
    try:
        return _rows(payload)
    except (struct.error, UnicodeDecodeError, ValueError, TypeError) as error:
        raise JournalError(f"the journal {target!r} is damaged: a frame of its log cannot be read ({error})") \
            from error


def _rows(payload: bytes) -> list[LogRow]:
    rows: list[LogRow] = []
    if payload[:1] == _INSTANCE_TAG:
        _, key, template_length, name_length = _INSTANCE.unpack_from(payload)
        start = _INSTANCE.size
        end = start + template_length + name_length
        rows.append(InstanceRow(key, payload[start:start + template_length].decode(),
                                payload[start + template_length:end].decode()))
        payload = payload[end:]
    if payload[:1] == _EVENT_TAG:
        _, seq, key, profit, win, length = _EVENT.unpack_from(payload)
        start = _EVENT.size
        ts = payload[start:start + length].decode()
        metadata = payload[start + length:].decode() or None
        rows.append(EventEntry(seq, key, profit, bool(win), ts, metadata))
    elif payload[:1] == _CHANGE_TAG:
        (seq,) = _SEQ.unpack_from(payload, 1)
        change = json.loads(payload[1 + _SEQ.size:])
        if not isinstance(change, list) or len(change) != len(Change._fields):
            raise ValueError("not a change")
        rows.append(ChangeEntry(seq, Change(*change)))
    else:
        raise ValueError(f"unknown frame {payload[:1]!r}")
    return rows
