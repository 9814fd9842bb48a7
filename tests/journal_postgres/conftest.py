import itertools
import os

import pytest

if not os.environ.get("CI"):  # in CI a missing driver is a failure, not a skip
    pytest.importorskip("psycopg")

_books = itertools.count()


@pytest.fixture(scope="session")
def server(postgres_server):
    return postgres_server


@pytest.fixture(scope="session")
def dsn(server):
    """A database shared by the session's tests, each on books of its own."""
    return server.conninfo(server.new_database())


@pytest.fixture
def fresh(server):
    """A new, empty database, for tests that look at the tables themselves or at every book."""
    return server.conninfo(server.new_database())


@pytest.fixture
def book():
    return f"book{next(_books)}"

