"""Journal metadata text as JSON that PostgreSQL's jsonb keeps, and back.

jsonb refuses NaN, infinities, the escape \\u0000 (so the journal's own tag keys) and lone surrogates; it reads
numbers as numeric, which drops the sign of -0.0 and writes a float such as 1e+22 back as integer text. Only
those are changed, so plain metadata is stored as it is and SQL reads `metadata->>'reason'` without casts:

- a float with a positive exponent is written in full with a ".0", which numeric keeps (1e+22 becomes
  10000000000000000000000.0): still a number in SQL;
- NaN, infinities and -0.0 become {"\\u0001.float": "NaN"}, text with NUL or a lone surrogate becomes
  {"\\u0001.str": its JSON escapes};
- the journal's tags {"\\u0000name": ...} become {"\\u0001name": ...};
- a map with a key that jsonb refuses, or that starts with "\\u0000" or "\\u0001" but is no tag, becomes
  {"\\u0001.map": [[key, value], ...]}, so every key starting with "\\u0001" in the stored JSON is a tag.

- jsonb keeps a map's keys shorter first, then bytewise: a map whose keys are in another order gets one more
  entry, "\\u0001.keys", the list of its keys in their order, which gives the order back.

Metadata that tables of an earlier schema kept as text, and that jsonb would alter, is kept by their upgrade as
{"\\u0001.text": the text}: given back as it was.
"""

from __future__ import annotations

import json
import math
import re
from _json import encode_basestring, encode_basestring_ascii
from decimal import Decimal
from typing import Any

from ._codec import _joined

__all__ = ["to_jsonb", "from_jsonb"]

_JOURNAL_TAG = "\0"
_TAG = "\1"
_TAG_TEXT = "\\u0001"  # how jsonb writes the tag prefix
_UPGRADED = '{"' + _TAG_TEXT + '.text":'
_KEYS = _TAG + ".keys"

_EXPONENT = re.compile("[eE][-+0-9]")
_SURROGATE = re.compile("[\ud800-\udfff]")
_REFUSED_CHARS = re.compile("[\0\ud800-\udfff]")
_SPECIAL_FLOATS = {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf, "-0.0": -0.0}


def to_jsonb(text: str) -> str:
    """The journal's metadata text as JSON text that jsonb gives back faithfully; ValueError if it is no JSON."""
    if _kept_as_is(text):
        if "," not in text:  # no map of more than one key
            return text
        if text.count("{") == 1 and text.endswith("}"):  # one flat map (a brace in a string goes the long way)
            keys = list(json.loads(text))
            return text if _ordered(keys) else f'{text[:-1]},"{_TAG_TEXT}.keys":{_joined(keys)}}}'
        if _in_jsonb_order(text):
            return text
    out: list[str] = []
    _write(json.loads(text), out)
    return "".join(out)


def from_jsonb(text: str) -> str:
    """The journal's metadata text from the text jsonb gives for what to_jsonb, or an upgrade, made."""
    if _TAG_TEXT not in text:
        return text
    if text.startswith(_UPGRADED):
        kept: str = json.loads(text)[_TAG + ".text"]
        return kept
    return _joined(_untagging.decode(text))


# ---- to jsonb --------------------------------------------------------------------------------------------

def _kept_as_is(text: str) -> bool:
    """Whether the text holds nothing that jsonb alters: no escape (NUL, the tag prefix, lone surrogates), no
    NaN, infinity, -0.0 or exponent, no raw lone surrogate. Some plain text fails this too, at no harm."""
    return not ("\\u" in text or "NaN" in text or "Infinity" in text or "-0." in text or _EXPONENT.search(text)
                or (not text.isascii() and _SURROGATE.search(text)))


def _jsonb_order(key: str) -> tuple[int, bytes]:
    encoded = key.encode()
    return len(encoded), encoded


def _ordered(keys: list[str]) -> bool:
    return all(_jsonb_order(a) < _jsonb_order(b) for a, b in zip(keys, keys[1:]))


def _in_jsonb_order(text: str) -> bool:
    """Whether every map in the text has its keys in the order jsonb keeps."""
    found = True

    def check(pairs: list[tuple[str, Any]]) -> None:
        nonlocal found
        found = found and _ordered([key for key, _ in pairs])

    json.loads(text, object_pairs_hook=check)
    return found


def _write(value: Any, out: list[str]) -> None:
    kind = type(value)
    if kind is str:
        if _REFUSED_CHARS.search(value):
            _write_tag(".str", encode_basestring_ascii(value)[1:-1], out)
        else:
            out.append(encode_basestring(value))
    elif kind is float:
        _write_float(value, out)
    elif kind is list:
        out.append("[")
        for index, item in enumerate(value):
            if index:
                out.append(",")
            _write(item, out)
        out.append("]")
    elif kind is dict:
        _write_map(value, out)
    else:  # int, bool or None: jsonb keeps them
        out.append(json.dumps(value))


def _write_tag(name: str, value: Any, out: list[str]) -> None:
    out.append('{"' + _TAG_TEXT + name + '":')  # the name is ASCII letters, digits and "."
    _write(value, out)
    out.append("}")


def _write_map(entries: dict[str, Any], out: list[str]) -> None:
    if len(entries) == 1:
        ((key, value),) = entries.items()
        name = key[1:]
        if key.startswith(_JOURNAL_TAG) and name.isascii() and name.isalnum():
            _write_tag(name, value, out)
            return
    if any(key.startswith((_JOURNAL_TAG, _TAG)) or _REFUSED_CHARS.search(key) for key in entries):
        _write_tag(".map", [[key, value] for key, value in entries.items()], out)
        return
    out.append("{")
    for index, (key, value) in enumerate(entries.items()):
        if index:
            out.append(",")
        out.append(encode_basestring(key) + ":")
        _write(value, out)
    keys = list(entries)
    if not _ordered(keys):
        out.append(',"' + _TAG_TEXT + '.keys":')
        _write(keys, out)
    out.append("}")


def _write_float(value: float, out: list[str]) -> None:
    if not math.isfinite(value) or (value == 0 and math.copysign(1, value) < 0):
        _write_tag(".float", json.dumps(value), out)
        return
    written = repr(value)
    if "e+" in written:
        # numeric keeps the scale it is given: with no digits after the point it reads back as an int.
        written = format(Decimal(written), "f") + ".0"
    out.append(written)


# ---- from jsonb ------------------------------------------------------------------------------------------

def _untag(entry: dict[str, Any]) -> Any:
    if len(entry) != 1:
        order = entry.pop(_KEYS, None)
        return entry if order is None else {key: entry[key] for key in order}
    ((key, value),) = entry.items()
    if not key.startswith(_TAG):
        return entry
    kind = key[1:]
    if kind == ".float":
        return _SPECIAL_FLOATS[value]
    if kind == ".str":
        return json.loads('"' + value + '"')
    if kind == ".map":
        return {pair_key: pair_value for pair_key, pair_value in value}
    return {_JOURNAL_TAG + kind: value}


_untagging = json.JSONDecoder(object_hook=_untag)
