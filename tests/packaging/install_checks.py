"""What the packaging tests share: running a command and reporting its output
on failure, fresh virtual environments that nothing of the checkout reaches,
and the smoke test an installed package must pass."""

import os
import shlex
import subprocess
import sys
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
VERSION = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
STANDIN_VERSION = tomllib.loads((ROOT / "src" / "standins" / "pyproject.toml").read_text())["project"]["version"]

# Interpreters of the unstable root (scripts/unstable-root.sh), as scripts/pythons.sh names them, and
# whether this process runs in that root.
UNSTABLE = ROOT / "scripts" / "unstable"
IN_UNSTABLE_ROOT = Path("/.zz-bootstrapped").exists()

# Nothing of the checkout or of a dev build may leak into a clean environment.
CLEAN_ENV = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MYPYPATH")}


def check(command, *, env=None, cwd=ROOT):
    result = subprocess.run([str(part) for part in command], cwd=cwd, env=env, capture_output=True, text=True)
    assert result.returncode == 0, f"{command}\n{result.stdout}\n{result.stderr}"


def fresh_venv(directory, python=sys.executable):
    """A new virtual environment of `python` in `directory`; returns its interpreter.  One of an
    interpreter of the unstable root can only run there: what is returned is then a script that
    runs it there (from the checkout or /tmp, which the root sees at the same paths)."""
    directory = Path(directory)
    check([python, "-m", "venv", directory], env=CLEAN_ENV)
    if Path(python).parent != UNSTABLE:
        return directory / "bin" / "python"
    launcher = directory / "python-in-root"
    launcher.write_text("#!/bin/sh\nexec %s run %s \"$@\"\n" % (
        shlex.quote(str(ROOT / "scripts" / "unstable-root.sh")), shlex.quote(str(directory / "bin" / "python"))))
    launcher.chmod(0o755)
    return launcher


SMOKE = """
import sys
from importlib.metadata import version
from pathlib import Path
import brevant, brevant.zezuvo_templates as zt
from brevant.zezuvo import ZeZuvoRuntime

assert getattr(brevant, "__file__", None) is None, "brevant must be a namespace package"
package = Path(zt.__file__).parent
assert Path(sys.prefix) in package.parents, package
missing = [n for n in ("py.typed", "zezuvo_templates.pyi") if not (package / n).is_file()]
assert not missing, missing
assert version("brevant-zezuvo-templates") == sys.argv[1], version("brevant-zezuvo-templates")

runtime = ZeZuvoRuntime()
executor = zt.ZeZuvoRuntimeTemplateExecutor.from_builtin(runtime, "breakout_monitor.dsl")
text = executor.populate_template({"symbol": "/NQ", "high_level": 2, "low_level": 1, "qty": 1})
loader = zt.ZeZuvoDSLLoader()
loader.zezuvoRuntime = runtime
created, start, every = loader.load(text)
assert (created, len(start), len(every), len(runtime)) == (3, 1, 3, 3), (created, start, every)
"""


def smoke(python, cwd):
    """The installed package (with the stand-ins beside it) imports from the
    environment as a portion of the `brevant` namespace, ships its stub and
    py.typed, reports the project's version and renders and loads a template."""
    check([python, "-c", SMOKE, VERSION], env=CLEAN_ENV, cwd=cwd)
