import os

import pytest

import brevant.zezuvo_templates as zt
from brevant.zezuvo import ZeZuvoRuntime


@pytest.fixture
def runtime():
    return ZeZuvoRuntime()


@pytest.fixture(scope="session")
def postgres_server():
    """One PostgreSQL server for the whole session, started on first use (a second or two) and stopped at the
    end.  Where PostgreSQL is not installed its tests are skipped, except in CI, where that is a failure."""
    from pgserver import Server, bindir

    if bindir() is None and not os.environ.get("CI"):
        pytest.skip("PostgreSQL is not installed (apt-get install postgresql)")
    if not os.environ.get("CI"):
        pytest.importorskip("psycopg")
    server = Server.start_new()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture(autouse=True)
def state_folder(tmp_path_factory, monkeypatch):
    """Where PostgreSQL journals keep their default spools: a folder of the test's own, never the user's."""
    folder = tmp_path_factory.mktemp("state")
    monkeypatch.setenv("XDG_STATE_HOME", str(folder))
    return folder
