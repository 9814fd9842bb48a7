"""Values as journal text, given back equal and of the same types.

JSON carries text, numbers (NaN, infinities and -0.0 included), booleans, None, lists and maps with text keys.
Everything else the journal keeps is a one-entry map whose key starts with NUL, which no JSON map written here
has: tuples, sets, maps with other keys, Decimal, dates and times, bytes, and ints too long for decimal text.
Metadata that none of this gives back exactly is refused; template parameters are kept as faithfully as they can
be, the rest as their repr under a tag of its own.
"""

from __future__ import annotations

import base64
import json
from _json import encode_basestring, encode_basestring_ascii, make_encoder
from datetime import date, datetime, time, timedelta
from decimal import Decimal
from typing import Any, cast

__all__ = ["Unencodable", "encode", "encode_parameters", "decode", "timestamp_text", "parse_timestamp"]


class Unencodable(ValueError):
    """A value that the journal cannot give back equal."""


_TAG = "\0"
_SCALARS = frozenset((str, float, bool, type(None)))
_MAX_DEPTH = 100
_LONG_INT_BITS = 10_000  # decimal text of longer ints is limited by the host (sys.set_int_max_str_digits)


def _never(value: object) -> None:
    raise TypeError(f"{type(value).__name__} reached the JSON encoder")  # _plain keeps such values away


# The C encoder made once: json.dumps makes a new one per call, which costs more than encoding a small map.
_dump = make_encoder(None, _never, encode_basestring, None, ":", ",", False, False, True)
# Text with a lone surrogate has no UTF-8 form for the tables: written with \u escapes, it decodes back as it was.
_dump_ascii = make_encoder(None, _never, encode_basestring_ascii, None, ":", ",", False, False, True)


def _joined(value: object) -> str:
    text = "".join(_dump(value, 0))
    if not text.isascii():
        try:
            text.encode()
        except UnicodeEncodeError:
            return "".join(_dump_ascii(value, 0))
    return text


def _plain(value: object, depth: int = 0) -> bool:
    """Whether plain JSON gives the value back equal and of the same types."""
    kind = type(value)
    if kind in _SCALARS:
        return True
    if kind is int:
        return cast(int, value).bit_length() <= _LONG_INT_BITS
    if depth > _MAX_DEPTH:
        return False
    if kind is list:
        return all(_plain(item, depth + 1) for item in cast(list[object], value))
    if kind is dict:
        return all(type(key) is str and not key.startswith(_TAG) and _plain(item, depth + 1)
                   for key, item in cast(dict[object, object], value).items())
    return False


def _tagged(value: object, lenient: bool, depth: int) -> Any:
    """The value as plain JSON data, tagging what JSON does not keep."""
    kind = type(value)
    if kind in _SCALARS:
        return value
    if kind is int:
        number = cast(int, value)
        return number if number.bit_length() <= _LONG_INT_BITS else {_TAG + "int": format(number, "x")}
    if depth > _MAX_DEPTH:
        if lenient:
            return {_TAG + "repr": "<nested too deeply>"}
        raise Unencodable(f"nested more than {_MAX_DEPTH} levels deep")
    inner = depth + 1
    if kind is list:
        return [_tagged(item, lenient, inner) for item in cast(list[object], value)]
    if kind is dict:
        items = cast(dict[object, object], value)
        if all(type(key) is str and not key.startswith(_TAG) for key in items):
            return {key: _tagged(item, lenient, inner) for key, item in items.items()}
        return {_TAG + "map": [[_tagged(key, lenient, inner), _tagged(item, lenient, inner)]
                               for key, item in items.items()]}
    if kind is tuple:
        return {_TAG + "tuple": [_tagged(item, lenient, inner) for item in cast(tuple[object, ...], value)]}
    if kind is set or kind is frozenset:
        return {_TAG + kind.__name__: [_tagged(item, lenient, inner) for item in cast(set[object], value)]}
    if kind is Decimal:
        return {_TAG + "decimal": str(value)}
    if kind is datetime or kind is date or kind is time:
        # An aware value comes back with a fixed-offset zone: equal, as aware values compare by instant.
        return {_TAG + kind.__name__: cast(date | time, value).isoformat()}
    if kind is timedelta:
        span = cast(timedelta, value)
        return {_TAG + "timedelta": [span.days, span.seconds, span.microseconds]}
    if kind is bytes:
        return {_TAG + "bytes": base64.b64encode(cast(bytes, value)).decode("ascii")}
    if lenient:
        try:
            return {_TAG + "repr": repr(value)}
        except Exception as error:  # noqa: BLE001 - a caller's repr may raise anything
            return {_TAG + "repr": f"<{type(value).__name__}: repr failed: {type(error).__name__}>"}
    raise Unencodable(f"cannot keep a value of type {type(value).__name__} exactly")


def encode(value: object) -> str:
    """The value as journal text; Unencodable when it would not come back equal."""
    try:
        return _joined(value if _plain(value) else _tagged(value, False, 0))
    except RecursionError as error:
        raise Unencodable("nested too deeply") from error


def encode_parameters(value: object) -> str:
    """Template parameters as journal text, never failing: what cannot be kept exactly is kept as its repr."""
    try:
        return _joined(_tagged(value, True, 0))
    except RecursionError:
        return _joined({_TAG + "repr": "<nested too deeply>"})


def _untag(entry: dict[str, Any]) -> object:
    if len(entry) != 1:
        return entry
    ((key, value),) = entry.items()
    if not key.startswith(_TAG):
        return entry
    kind = key[1:]
    if kind == "map":
        return {k: v for k, v in value}
    if kind == "tuple":
        return tuple(value)
    if kind == "set":
        return set(value)
    if kind == "frozenset":
        return frozenset(value)
    if kind == "int":
        return int(value, 16)
    if kind == "decimal":
        return Decimal(value)
    if kind == "datetime":
        return datetime.fromisoformat(value)
    if kind == "date":
        return date.fromisoformat(value)
    if kind == "time":
        return time.fromisoformat(value)
    if kind == "timedelta":
        return timedelta(*value)
    if kind == "bytes":
        return base64.b64decode(value)
    if kind == "repr":
        return _Repr(value)
    raise ValueError(f"unknown tag {kind!r}")


class _Repr(str):
    """A parameter the journal could only keep as its repr text."""

    __slots__ = ()


_decoder = json.JSONDecoder(object_hook=_untag)


def decode(text: str) -> Any:
    return _decoder.decode(text)


# ---- timestamps ------------------------------------------------------------------------------------------

def timestamp_text(stamp: datetime) -> str:
    # ISO text keeps the offset of an aware date-time; fromisoformat gives it back as a fixed-offset zone.
    return datetime.isoformat(stamp)


parse_timestamp = datetime.fromisoformat
