"""Which store a journal's target names: PostgreSQL for a connection string, SQLite for anything else."""

from __future__ import annotations

import os
import re

# libpq's key=value text: a keyword (letters, digits, underscores), maybe spaces, then "=".
_KEY_VALUE = re.compile(r"\s*\w+\s*=", re.ASCII)


def is_connection_string(target: object) -> bool:
    """A `postgresql://` or `postgres://` URL, or libpq key=value text whatever its keywords (a word of letters,
    digits and underscores, then "=", as libpq reads it); a path object or any other text is a file.  A file
    path that starts like key=value text ("journal=1.db") is therefore a connection string: such a file is
    named "./journal=1.db" or by a path object."""
    if not isinstance(target, str):
        return False
    if target.lstrip().startswith(("postgresql://", "postgres://")):
        return True
    return _KEY_VALUE.match(target) is not None


def journal_file(target: str | os.PathLike[str], book: str) -> str:
    """The path of a journal file; ValueError for a book other than the default, which only PostgreSQL has."""
    if book != "main":
        raise ValueError(f"a journal file holds one history; books ({book!r}) are for PostgreSQL journals")
    return os.fspath(target)
