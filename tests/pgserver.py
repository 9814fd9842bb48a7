"""A throwaway PostgreSQL server for the tests and benchmarks: `initdb` into a new folder under the system's
temporary directory, listening only on a Unix socket in that folder (no TCP port).  Run as the `postgres`
user when we are root, since the server refuses to run as root.

    server = Server.start_new()      # about a second or two: initdb, then pg_ctl start
    server.conninfo("desk")          # "host=/tmp/zz-pg-... port=5432 user=zz_admin dbname=desk"
    server.stop()                    # and the folder is removed
"""

from __future__ import annotations

import glob
import os
import pwd
import shutil
import subprocess
import tempfile

ADMIN = "zz_admin"  # the superuser initdb makes
PASSWORD_ROLE = "zz_secret"  # the one role that must log in with a password (scram), for the password tests
PASSWORD = "s3cr3t-Pa55"
PORT = 5432  # names the socket file only: there is no TCP listener


def bindir() -> str | None:
    """Where initdb and pg_ctl are: on PATH, or where pg_config says, or Debian's versioned folder."""
    found = shutil.which("initdb")
    if found and shutil.which("pg_ctl"):
        return os.path.dirname(os.path.realpath(found))
    try:
        out = subprocess.run(["pg_config", "--bindir"], capture_output=True, text=True, check=True).stdout.strip()
        if os.path.exists(os.path.join(out, "initdb")):
            return out
    except (OSError, subprocess.CalledProcessError):
        pass
    folders = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"), key=lambda p: int(p.split("/")[-3]))
    return os.path.dirname(folders[-1]) if folders else None


class Server:
    def __init__(self, folder: str, bin: str, as_user: list[str]) -> None:
        self.folder = folder
        self.data = os.path.join(folder, "data")
        self._bin = bin
        self._as_user = as_user
        self._databases = 0

    @classmethod
    def start_new(cls) -> Server:
        bin = bindir()
        if bin is None:
            raise RuntimeError("PostgreSQL is not installed (initdb not found): apt-get install postgresql")
        folder = tempfile.mkdtemp(prefix="zz-pg-")
        as_user: list[str] = []
        if os.geteuid() == 0:
            account = pwd.getpwnam("postgres")
            os.chown(folder, account.pw_uid, account.pw_gid)
            as_user = ["runuser", "-u", "postgres", "--"]
        server = cls(folder, bin, as_user)
        try:
            server._run("initdb", "-D", server.data, "-U", ADMIN, "-A", "trust", "--no-sync", "-E", "UTF8",
                        "--locale=C")
            with open(os.path.join(server.data, "pg_hba.conf"), "w") as hba:
                hba.write(f"local all {PASSWORD_ROLE} scram-sha-256\nlocal all all trust\n")
            server.start()
            server.sql(f"CREATE ROLE {PASSWORD_ROLE} LOGIN PASSWORD '{PASSWORD}'")
        except BaseException:
            server.stop()
            raise
        return server

    def _run(self, program: str, *args: str) -> None:
        # Without the sanitizers' preloads of an instrumented test run: the server is not ours to check.
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC") and "SAN_" not in k}
        subprocess.run([*self._as_user, os.path.join(self._bin, program), *args], check=True, env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def start(self) -> None:
        # syncfs: after a crash the server flushes its files with one call each, not one per file.
        options = (f"-c listen_addresses='' -c unix_socket_directories='{self.folder}' -c port={PORT} "
                   "-c recovery_init_sync_method=syncfs")
        self._run("pg_ctl", "start", "-D", self.data, "-w", "-s", "-l", os.path.join(self.folder, "log"),
                  "-o", options)

    def crash(self) -> None:
        """Stops the server as a crash would: no shutdown checkpoint, every session cut off."""
        self._run("pg_ctl", "stop", "-D", self.data, "-m", "immediate", "-s", "-w")

    def stop(self) -> None:
        if os.path.exists(os.path.join(self.data, "postmaster.pid")):
            try:
                self._run("pg_ctl", "stop", "-D", self.data, "-m", "immediate", "-s", "-w")
            except subprocess.CalledProcessError:
                pass
        shutil.rmtree(self.folder, ignore_errors=True)

    def conninfo(self, dbname: str = "postgres", user: str = ADMIN, **extra: str) -> str:
        parts = {"host": self.folder, "port": str(PORT), "user": user, "dbname": dbname, **extra}
        return " ".join(f"{key}={value}" for key, value in parts.items())

    def environ(self) -> dict[str, str]:
        """libpq's environment variables that lead to this server, as the superuser."""
        return {"PGHOST": self.folder, "PGPORT": str(PORT), "PGUSER": ADMIN}

    def url(self, dbname: str = "postgres", user: str = ADMIN, password: str | None = None) -> str:
        secret = f":{password}" if password is not None else ""
        return f"postgresql://{user}{secret}@/{dbname}?host={self.folder}&port={PORT}"

    def sql(self, *statements: str, dbname: str = "postgres") -> list[tuple]:
        """Runs statements as the superuser, outside a transaction; the last one's rows."""
        import psycopg

        with psycopg.connect(self.conninfo(dbname), autocommit=True) as conn:
            rows: list[tuple] = []
            for statement in statements:
                cursor = conn.execute(statement)
                rows = cursor.fetchall() if cursor.description else []
            return rows

    def new_database(self) -> str:
        """A new, empty database; its name."""
        self._databases += 1
        name = f"db{os.getpid()}_{self._databases}"
        self.sql(f"CREATE DATABASE {name}")
        return name
