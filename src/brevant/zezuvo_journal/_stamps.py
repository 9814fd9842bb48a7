"""Event times in the server's own types, so that the desk's SQL tools read them without casts, and given back
to the journal exactly as it wrote them.

`events.ts` is `timestamptz` on an aware desk and `timestamp` on a naive one, and holds each event's instant as
a UTC time; `ts_offset` holds an aware stamp's offset in seconds (NULL: a naive stamp, which `ts` holds as
written).  A naive desk's column may also hold aware stamps of older books, and an aware desk's naive ones: the
offset column tells them apart, so nothing is lost either way.

The journal's own sessions run in UTC (see SESSION_ZONE): the expressions below then mean the same whatever the
column's type.  Stamp text is datetime.isoformat's, whose offset is whole seconds (the writer refuses others)."""

from __future__ import annotations

SCHEMA = "zezuvo_journal"

__all__ = ["SESSION_ZONE", "TEXT", "AWARE", "COLUMN_SQL", "FIT_SQL", "instant", "offset", "whole_second_offset"]

SESSION_ZONE = "SET TimeZone = 'UTC'"

def _end(text: str) -> str:
    """Where the wall time of stamp text ends: its first 19 characters, or 26 with microseconds."""
    return f"CASE WHEN substr({text}, 20, 1) = '.' THEN 26 ELSE 19 END"


def _wall(text: str) -> str:
    return f"left({text}, {_end(text)})::timestamp"


def offset(text: str) -> str:
    """The stored `ts_offset` of stamp text: its "+HH:MM[:SS]" in seconds (read by place, not by the server's
    time zone parser, which takes offsets up to 16 hours only)."""
    end = _end(text)
    digits = [f"substr({text}, {end} + {place}, 2)" for place in (2, 5, 8)]
    return (f"(CASE WHEN length({text}) > {end} THEN (CASE substr({text}, {end} + 1, 1) WHEN '-' THEN -1 ELSE 1 END)"
            f" * ({digits[0]}::int * 3600 + {digits[1]}::int * 60 + coalesce(nullif({digits[2]}, '')::int, 0)) END)")


def instant(text: str) -> str:
    """The stored `ts` of stamp text: a timestamptz (a naive stamp's wall time taken as UTC); a `timestamp`
    column takes its UTC time."""
    return f"(({_wall(text)} - make_interval(secs => coalesce({offset(text)}, 0))) AT TIME ZONE 'UTC')"


def _type_of(column: str) -> str:
    return f"(SELECT atttypid FROM pg_attribute WHERE attrelid = '{SCHEMA}.events'::regclass AND attname = '{column}')"


# The stamp text of a stored row, as datetime.isoformat wrote it.
_WALL_TEXT = ("replace(to_char(ts + make_interval(secs => coalesce(ts_offset, 0)), 'YYYY-MM-DD\"T\"HH24:MI:SS.US'), "
              "'.000000', '')")
_OFFSET_TEXT = ("CASE WHEN ts_offset < 0 THEN '-' ELSE '+' END || to_char(make_interval(secs => abs(ts_offset)), "
                "CASE WHEN mod(ts_offset, 60) = 0 THEN 'HH24:MI' ELSE 'HH24:MI:SS' END)")
TEXT = f"(CASE WHEN ts_offset IS NULL THEN {_WALL_TEXT} ELSE {_WALL_TEXT} || {_OFFSET_TEXT} END)"
AWARE = "(ts_offset IS NOT NULL)"

# The column's type from the desk's rule, while the table holds no event (a rule is set by the first event or
# by the owner): an empty table changes at once, and a role that may not change it keeps the type it has.
FIT_SQL = f"""\
DO $zz$BEGIN
    IF NOT EXISTS (SELECT 1 FROM {SCHEMA}.events) AND EXISTS (
            SELECT 1 FROM {SCHEMA}.settings s, pg_attribute a
            WHERE s.name = 'timestamps' AND a.attrelid = '{SCHEMA}.events'::regclass AND a.attname = 'ts'
              AND a.atttypid <> CASE s.value WHEN 'aware' THEN 'timestamptz'::regtype ELSE 'timestamp'::regtype END)
    THEN
        SET LOCAL lock_timeout = '2s';
        IF (SELECT value FROM {SCHEMA}.settings WHERE name = 'timestamps') = 'aware' THEN
            ALTER TABLE {SCHEMA}.events ALTER COLUMN ts TYPE timestamptz USING ts::timestamp AT TIME ZONE 'UTC';
        ELSE
            ALTER TABLE {SCHEMA}.events ALTER COLUMN ts TYPE timestamp USING ts::timestamptz AT TIME ZONE 'UTC';
        END IF;
    END IF;
EXCEPTION WHEN insufficient_privilege OR lock_not_available THEN
    NULL;  -- the type stays: both hold every stamp
END$zz$;
"""

# Tables of an earlier schema kept the stamp's text: its instant and offset now, the type from the desk's rule,
# else from what the book holds (timestamptz where any stamp is aware, or there is none).  Their metadata text
# goes into jsonb as it is where jsonb keeps it (see _jsonb.py: a flat map with its keys in jsonb's order and
# nothing jsonb alters), else under a tag that keeps the text.
COLUMN_SQL = f"""\
ALTER TABLE {SCHEMA}.events ADD COLUMN IF NOT EXISTS ts_offset integer;
DO $zz$BEGIN
    IF {_type_of('metadata')} = 'text'::regtype THEN
        ALTER TABLE {SCHEMA}.events RENAME COLUMN metadata TO metadata_text;
        ALTER TABLE {SCHEMA}.events ADD COLUMN metadata jsonb;
        UPDATE {SCHEMA}.events SET metadata = coalesce(CASE
            WHEN position(chr(92) || 'u' IN metadata_text) = 0 AND metadata_text !~ 'NaN|Infinity|-0[.]|[eE][-+0-9]'
                AND length(metadata_text) - length(replace(metadata_text, '{{', '')) = 1
            THEN CASE WHEN ARRAY(SELECT json_object_keys(metadata_text::json))
                           = ARRAY(SELECT jsonb_object_keys(metadata_text::jsonb)) THEN metadata_text::jsonb END
            END, jsonb_build_object(chr(1) || '.text', metadata_text)) WHERE metadata_text IS NOT NULL;
        ALTER TABLE {SCHEMA}.events DROP COLUMN metadata_text;
    END IF;
    IF {_type_of('ts')} = 'text'::regtype THEN
        UPDATE {SCHEMA}.events SET ts_offset = {offset('ts')} WHERE ts_offset IS NULL;
        IF coalesce((SELECT value = 'naive' FROM {SCHEMA}.settings WHERE name = 'timestamps'),
                    EXISTS (SELECT 1 FROM {SCHEMA}.events)
                    AND NOT EXISTS (SELECT 1 FROM {SCHEMA}.events WHERE ts_offset IS NOT NULL)) THEN
            ALTER TABLE {SCHEMA}.events ALTER COLUMN ts TYPE timestamp USING {instant('ts')} AT TIME ZONE 'UTC';
        ELSE
            ALTER TABLE {SCHEMA}.events ALTER COLUMN ts TYPE timestamptz USING {instant('ts')};
        END IF;
    END IF;
END$zz$;
"""


def whole_second_offset(stamp: str) -> bool:
    """Whether stamp text has no offset, or one of whole seconds (the server's offsets have no fraction)."""
    return "." not in stamp[26 if stamp[19:20] == "." else 19:]

