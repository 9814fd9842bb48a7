"""Which store a journal's target names: PostgreSQL for a connection string, SQLite for anything else."""

from __future__ import annotations

import os

_KEYWORDS = frozenset((
    "host", "hostaddr", "port", "dbname", "user", "password", "passfile", "service", "options", "sslmode",
    "connect_timeout", "application_name", "target_session_attrs", "sslrootcert", "sslcert", "sslkey",
))


def is_connection_string(target: object) -> bool:
    """A `postgresql://` URL or libpq key=value text (starting with one of libpq's usual keywords); a path
    object or any other text is a file."""
    if not isinstance(target, str):
        return False
    text = target.lstrip()
    if text.startswith(("postgresql://", "postgres://")):
        return True
    key, equals, _ = text.partition("=")
    return bool(equals) and key.strip() in _KEYWORDS


def journal_file(target: str | os.PathLike[str], book: str) -> str:
    """The path of a journal file; ValueError for a book other than the default, which only PostgreSQL has."""
    if book != "main":
        raise ValueError(f"a journal file holds one history; books ({book!r}) are for PostgreSQL journals")
    return os.fspath(target)
