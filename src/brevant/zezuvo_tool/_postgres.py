"""The commands for a desk's PostgreSQL database, for the tables' owner: the statements that make (or upgrade)
the tables, and removing a book."""

from __future__ import annotations

import argparse
import sys

from ._output import PROG, Output, Run


def setup_pg_schema(parser: argparse.ArgumentParser) -> Run:
    parser.add_argument("--timestamps", choices=("naive", "aware"),
                        help="the desk's timestamp rule, for every book (left out: the first event sets it)")
    return command_pg_schema


def command_pg_schema(options: argparse.Namespace, out: Output, err: Output) -> int:
    try:
        from brevant.zezuvo_journal._postgres import schema_sql
    except ImportError as error:
        print(f"{PROG} pg-schema: {error}", file=err)
        return 1
    print(schema_sql(options.timestamps), end="", file=out)
    return 0


def setup_pg_drop_book(parser: argparse.ArgumentParser) -> Run:
    parser.add_argument("target", metavar="DATABASE", help="the desk's database: a postgresql:// URL or key=value text")
    parser.add_argument("book", metavar="BOOK", help="the book to remove")
    parser.add_argument("--yes", action="store_true", help="remove without asking")
    return command_pg_drop_book


def _rows(counts: tuple[int, int, int]) -> str:
    events, changes, instances = counts
    return f"{events} events, {changes} changes, {instances} instances"


def command_pg_drop_book(options: argparse.Namespace, out: Output, err: Output) -> int:
    try:
        from brevant.zezuvo_journal import JournalError
        from brevant.zezuvo_journal._postgres import drop_book
    except ImportError as error:
        print(f"{PROG} pg-drop-book: {error}", file=err)
        return 1
    book = options.book
    try:
        if not options.yes:
            counts = drop_book(options.target, book, dry_run=True)
            print(f"the book {book!r} holds {_rows(counts)}", file=out)
            if not sys.stdin.isatty():
                print(f"{PROG} pg-drop-book: nothing removed: confirm with --yes", file=err)
                return 1
            out.flush()
            if input(f"remove the book {book!r} and all of its history? [y/N] ").strip().lower() not in ("y", "yes"):
                print("nothing removed", file=out)
                return 1
        counts = drop_book(options.target, book)
    except JournalError as error:
        print(f"{PROG} pg-drop-book: {error}", file=err)
        return 1
    except (EOFError, KeyboardInterrupt):
        print("\nnothing removed", file=out)
        return 1
    print(f"removed the book {book!r}: {_rows(counts)}", file=out)
    return 0
