"""The events table's typed columns on PostgreSQL, so that the desk's SQL tools read them without casts, and
what the journal wrote comes back exactly.

`events.ts` is `timestamptz` on an aware desk and `timestamp` on a naive one, and holds each event's instant as
a UTC time; `ts_offset` (an interval) holds an aware stamp's offset (NULL: a naive stamp, which `ts` holds as
written).  A naive desk's column may also hold aware stamps of older books, and an aware desk's naive ones: the
offset column tells them apart, so nothing is lost either way.  `events.metadata` is jsonb (see _jsonb.py).

The journal's own sessions run in UTC (see SESSION_ZONE): the expressions below then mean the same whatever the
column's type.  Stamp text is datetime.isoformat's."""

from __future__ import annotations

SCHEMA = "zezuvo_journal"

__all__ = ["SESSION_ZONE", "TEXT", "AWARE", "COLUMN_SQL", "FIT_SQL", "instant", "offset"]

SESSION_ZONE = "SET TimeZone = 'UTC'"


def _end(text: str) -> str:
    """Where the wall time of stamp text ends: its first 19 characters, or 26 with microseconds."""
    return f"CASE WHEN substr({text}, 20, 1) = '.' THEN 26 ELSE 19 END"


def _wall(text: str) -> str:
    return f"left({text}, {_end(text)})::timestamp"


def offset(text: str) -> str:
    """The stored `ts_offset` of stamp text: its "+HH:MM[:SS[.ffffff]]" as an interval (read by place, not by the
    server's time zone parser, which takes offsets up to 16 hours and of whole seconds only)."""
    end = _end(text)
    return (f"(CASE WHEN length({text}) > {end} THEN (CASE substr({text}, {end} + 1, 1) WHEN '-' THEN -1 ELSE 1 END)"
            f" * substr({text}, {end} + 2)::interval END)")


def instant(text: str) -> str:
    """The stored `ts` of stamp text: a timestamptz (a naive stamp's wall time taken as UTC); a `timestamp`
    column takes its UTC time."""
    return f"(({_wall(text)} - coalesce({offset(text)}, interval '0')) AT TIME ZONE 'UTC')"


def _type_of(column: str) -> str:
    return f"(SELECT atttypid FROM pg_attribute WHERE attrelid = '{SCHEMA}.events'::regclass AND attname = '{column}')"


# The stamp text of a stored row, as datetime.isoformat wrote it.
_WALL_TEXT = ("replace(to_char(ts + coalesce(ts_offset, interval '0'), 'YYYY-MM-DD\"T\"HH24:MI:SS.US'), "
              "'.000000', '')")
_SECONDS = "date_part('second', ts_offset)"
_OFFSET_FORMAT = (f"CASE WHEN {_SECONDS} = 0 THEN 'HH24:MI' WHEN {_SECONDS} = trunc({_SECONDS}) THEN 'HH24:MI:SS' "
                  "ELSE 'HH24:MI:SS.US' END")
_OFFSET_TEXT = (f"CASE WHEN ts_offset < interval '0' THEN '-' || to_char(-ts_offset, {_OFFSET_FORMAT}) "
                f"ELSE '+' || to_char(ts_offset, {_OFFSET_FORMAT}) END")
TEXT = f"(CASE WHEN ts_offset IS NULL THEN {_WALL_TEXT} ELSE {_WALL_TEXT} || {_OFFSET_TEXT} END)"
AWARE = "(ts_offset IS NOT NULL)"

# The column's type from the desk's rule, while the table holds no event (a rule is set by the first event or
# by the owner): an empty table changes at once.  A role that may not change it, a view of the owner's over it,
# or a session using it just then, leaves it the type it has: both hold every stamp.
FIT_SQL = f"""\
DO $zz$BEGIN
    IF NOT EXISTS (SELECT 1 FROM {SCHEMA}.events) AND EXISTS (
            SELECT 1 FROM {SCHEMA}.settings s
            WHERE s.name = 'timestamps' AND {_type_of('ts')}
                <> CASE s.value WHEN 'aware' THEN 'timestamptz'::regtype ELSE 'timestamp'::regtype END)
    THEN
        LOCK TABLE {SCHEMA}.events IN ACCESS EXCLUSIVE MODE NOWAIT;  -- never a queue that stalls other writers
        IF (SELECT value FROM {SCHEMA}.settings WHERE name = 'timestamps') = 'aware' THEN
            ALTER TABLE {SCHEMA}.events ALTER COLUMN ts TYPE timestamptz USING ts::timestamp AT TIME ZONE 'UTC';
        ELSE
            ALTER TABLE {SCHEMA}.events ALTER COLUMN ts TYPE timestamp USING ts::timestamptz AT TIME ZONE 'UTC';
        END IF;
    END IF;
EXCEPTION WHEN insufficient_privilege OR lock_not_available OR feature_not_supported
        OR dependent_objects_still_exist THEN
    NULL;
END$zz$;
"""

# Metadata text of an earlier schema as jsonb: as it is where jsonb keeps it (a flat map with nothing that
# jsonb alters, its keys' order given by "\\u0001.keys" where jsonb's differs), else whole under "\\u0001.text".
# A function for the time of the upgrade, in the journal's schema (a temporary one needs a right of its own).
_METADATA_FUNCTION = f"""\
CREATE OR REPLACE FUNCTION {SCHEMA}.upgraded_metadata(t text) RETURNS jsonb LANGUAGE sql AS $f$
SELECT coalesce(CASE  -- nested: text is parsed only once it is known to be JSON that jsonb keeps
    WHEN position(chr(92) || 'u' IN t) = 0 AND t !~ 'NaN|Infinity|-0[.]|[eE][-+0-9]'
        AND length(t) - length(replace(t, '{{', '')) = 1
    THEN CASE WHEN json_typeof(t::json) = 'object' THEN
        CASE WHEN ARRAY(SELECT json_object_keys(t::json)) = ARRAY(SELECT jsonb_object_keys(t::jsonb))
             THEN t::jsonb
             ELSE t::jsonb || jsonb_build_object(chr(1) || '.keys', ARRAY(SELECT json_object_keys(t::json))) END
    END END, jsonb_build_object(chr(1) || '.text', t))
$f$;
"""

# Tables of an earlier schema kept stamps and metadata as text: each column changes type in place, every row
# rewritten by the table's owner whatever row security shows (no UPDATE).  The stamps' column takes the type of
# the desk's rule, else of what the book holds (timestamptz where any stamp is aware, or there is none).
COLUMN_SQL = f"""\
{_METADATA_FUNCTION}DO $zz$BEGIN
    IF {_type_of('metadata')} = 'text'::regtype THEN
        ALTER TABLE {SCHEMA}.events ALTER COLUMN metadata TYPE jsonb USING {SCHEMA}.upgraded_metadata(metadata);
    END IF;
    IF {_type_of('ts')} = 'text'::regtype THEN
        ALTER TABLE {SCHEMA}.events ADD COLUMN IF NOT EXISTS ts_offset text;
        IF coalesce((SELECT value = 'naive' FROM {SCHEMA}.settings WHERE name = 'timestamps'),
                    EXISTS (SELECT 1 FROM {SCHEMA}.events)
                    AND NOT EXISTS (SELECT 1 FROM {SCHEMA}.events WHERE {offset('ts')} IS NOT NULL)) THEN
            ALTER TABLE {SCHEMA}.events ALTER COLUMN ts_offset TYPE interval USING {offset('ts')},
                ALTER COLUMN ts TYPE timestamp USING {instant('ts')} AT TIME ZONE 'UTC';
        ELSE
            ALTER TABLE {SCHEMA}.events ALTER COLUMN ts_offset TYPE interval USING {offset('ts')},
                ALTER COLUMN ts TYPE timestamptz USING {instant('ts')};
        END IF;
    END IF;
END$zz$;
DROP FUNCTION {SCHEMA}.upgraded_metadata(text);
"""
