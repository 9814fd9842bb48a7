"""Type information and the wheels: the stubs agree with the extension modules
and type-check strictly; the package's wheel holds every file of src/brevant
and nothing under the runtime's names, the stand-ins' wheel holds those; both
install into a clean environment where the module imports and a type checker
finds the stubs; and the package installs beside a runtime that provides the
runtime's modules, in either order, without touching or hiding its files."""

import ast
import base64
import dataclasses
import hashlib
import importlib.util
import json
import os
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from install_checks import CLEAN_ENV, ROOT, check, fresh_venv, smoke

HERE = Path(__file__).resolve().parent
MODULES = ["brevant.zezuvo_templates", "brevant.zezuvo_journal._native", "brevant.zezuvo", "brevant.zezuvo_dsl"]

requires_mypy = pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed")


@pytest.fixture(scope="module")
def mypy_run(tmp_path_factory):
    """Runs a mypy tool on the checked-in stubs, whichever build of the modules
    is importable (a dev build on PYTHONPATH or an installed wheel)."""
    scratch = tmp_path_factory.mktemp("mypy")  # cwd, so that no cache lands in the checkout
    env = dict(os.environ, MYPYPATH=os.pathsep.join([str(ROOT / "src"), str(ROOT / "src" / "standins")]))
    if "PYTHONPATH" in env:  # a relative dev build path must survive the change of directory
        env["PYTHONPATH"] = os.pathsep.join(map(os.path.abspath, env["PYTHONPATH"].split(os.pathsep)))
    return lambda *args: check([sys.executable, "-m", *args], env=env, cwd=scratch)


@requires_mypy
def test_stubs_agree_with_the_extension_modules(mypy_run):
    mypy_run("mypy.stubtest", *MODULES, "--allowlist", HERE / "stubtest_allowlist.txt")


# The package's own Python modules and subpackages, whatever src/brevant holds.
COMPANIONS = sorted(path.relative_to(ROOT).as_posix() for path in (ROOT / "src" / "brevant").iterdir()
                    if path.suffix == ".py" or (path / "__init__.py").is_file())


@requires_mypy
@pytest.mark.parametrize("client", ["tests/packaging/typed_client.py", "examples/demo.py", *COMPANIONS])
def test_callers_type_check_strictly(mypy_run, client):
    # Package bases: `brevant` has no __init__.py, so a file's module name comes from MYPYPATH.
    mypy_run("mypy", "--strict", "--explicit-package-bases", ROOT / client)


def stub_dataclass_fields(stub):
    """{class name: [(field, declared type as text), ...]} of the stub's data classes."""
    tree = ast.parse(stub.read_text())
    return {
        node.name: [
            (item.target.id, ast.unparse(item.annotation))
            for item in node.body
            if isinstance(item, ast.AnnAssign) and not ast.unparse(item.annotation).startswith("ClassVar")
        ]
        for node in tree.body
        if isinstance(node, ast.ClassDef) and any(ast.unparse(d).startswith("dataclass") for d in node.decorator_list)
    }


def test_stub_fields_declare_the_runtime_field_types():
    # stubtest checks constructor signatures but not the declared types of fields.
    import brevant.zezuvo_templates as zt

    stubbed = stub_dataclass_fields(ROOT / "src" / "brevant" / "zezuvo_templates.pyi")
    runtime = {name: [(f.name, f.type) for f in dataclasses.fields(cls)]
               for name, cls in vars(zt).items() if isinstance(cls, type) and dataclasses.is_dataclass(cls)}
    assert stubbed == runtime


# Resolved through the installed package alone (no MYPYPATH): py.typed and the stubs must ship.
INSTALLED_CLIENT = """
from brevant.zezuvo import ZeZuvoRuntime
from brevant.zezuvo_templates import ZeZuvoRuntimeTemplateExecutor

executor = ZeZuvoRuntimeTemplateExecutor.from_builtin(ZeZuvoRuntime(), "mean_reversion.dsl")
names: set[str] = executor.get_template_variables()
executor.populate_template(names)  # type: ignore[arg-type]
"""


def wheel_files(wheel):
    return {name for name in zipfile.ZipFile(wheel).namelist() if ".dist-info/" not in name and not name.endswith("/")}


@pytest.mark.slow
def test_wheels_split_the_package_from_the_stand_ins(wheels):
    # Whatever src/brevant holds ships (a new module or subpackage needs no
    # packaging change), beside the extension, and no __init__.py: `brevant`
    # is a namespace that the runtime's distribution shares.
    sources = ROOT / "src" / "brevant"
    shipped = {f"brevant/{path.relative_to(sources).as_posix()}" for path in sources.rglob("*")
               if path.is_file() and "__pycache__" not in path.parts and path.suffix not in (".so", ".pyc")}
    package = wheel_files(wheels.package)
    extensions = sorted(package - shipped)
    assert [name.split(".")[0] for name in extensions] == [
        "brevant/zezuvo_journal/_native", "brevant/zezuvo_journal/_reading_core", "brevant/zezuvo_templates"]
    assert all(name.endswith(".so") for name in extensions)
    assert "brevant/__init__.py" not in package
    standin = wheel_files(wheels.standin)
    assert {name.split(".")[0] for name in standin} == {"brevant/zezuvo", "brevant/zezuvo_dsl"}
    assert {name.rsplit(".", 1)[1] for name in standin} == {"so", "pyi"}
    assert len(standin) == 4


# Resolved through the installed packages alone (no MYPYPATH): py.typed and the stubs must ship.
INSTALLED_CLIENT = """
from brevant.zezuvo import ZeZuvoRuntime
from brevant.zezuvo_templates import ZeZuvoRuntimeTemplateExecutor

executor = ZeZuvoRuntimeTemplateExecutor.from_builtin(ZeZuvoRuntime(), "mean_reversion.dsl")
names: set[str] = executor.get_template_variables()
executor.populate_template(names)  # type: ignore[arg-type]
"""

BREAKOUT_SETS = ["--set", "symbol=/NQ", "--set", "high_level=2", "--set", "low_level=1", "--set", "qty=1"]


@pytest.mark.slow
def test_wheels_install_into_a_fresh_venv_with_their_stubs(wheels, tmp_path):
    python = fresh_venv(tmp_path / "venv")
    check([python, "-m", "pip", "install", "-q", "jinja2"], env=CLEAN_ENV)
    check([python, "-m", "pip", "install", "-q", "--no-index", wheels.package, wheels.standin], env=CLEAN_ENV)
    smoke(python, cwd=tmp_path)
    check([python.parent / "zezuvo-templates", "check", "breakout_monitor", *BREAKOUT_SETS], env=CLEAN_ENV,
          cwd=tmp_path)

    if importlib.util.find_spec("mypy") is not None:
        client = tmp_path / "client.py"
        client.write_text(INSTALLED_CLIENT)
        check([sys.executable, "-m", "mypy", "--strict", "--python-executable", python,
               "--cache-dir", tmp_path / "mypy-cache", client], env=CLEAN_ENV, cwd=tmp_path)


FAKE_RUNTIME = HERE / "fake_runtime"


def fake_runtime_wheel(directory):
    """A pure-Python wheel of tests/packaging/fake_runtime: the runtime's two
    modules and an __init__.py, as a vendor might ship them."""
    name, version = "fake_zezuvo_runtime", "1.0"
    info = f"{name}-{version}.dist-info"
    files = {path.relative_to(FAKE_RUNTIME).as_posix(): path.read_bytes()
             for path in sorted(FAKE_RUNTIME.rglob("*.py"))}
    files[f"{info}/METADATA"] = f"Metadata-Version: 2.1\nName: fake-zezuvo-runtime\nVersion: {version}\n".encode()
    files[f"{info}/WHEEL"] = b"Wheel-Version: 1.0\nGenerator: tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    record = [f"{path},sha256={digest(data)},{len(data)}" for path, data in files.items()] + [f"{info}/RECORD,,"]
    files[f"{info}/RECORD"] = "\n".join(record).encode() + b"\n"
    wheel = directory / f"{name}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(wheel, "w") as archive:
        for path, data in files.items():
            archive.writestr(path, data)
    return wheel


def digest(data):
    return base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


# In the venv: for each installed distribution of the two, its files under
# brevant/ and those that are missing or differ from what it installed; and
# which file each of the four modules would be imported from.
PROBE = """
import base64, hashlib, importlib.util, json
from importlib import metadata

report = {"dists": {}, "origins": {}}
for dist in ("brevant-zezuvo-templates", "fake-zezuvo-runtime"):
    try:
        files = metadata.files(dist)
    except metadata.PackageNotFoundError:
        continue
    damaged = []
    for file in files:
        if file.hash is None:
            continue
        try:
            data = file.locate().read_bytes()
        except FileNotFoundError:
            damaged.append(f"{file}: missing")
            continue
        if base64.urlsafe_b64encode(hashlib.new(file.hash.mode, data).digest()).rstrip(b"=").decode() != file.hash.value:
            damaged.append(f"{file}: changed")
    report["dists"][dist] = {"files": sorted(str(f) for f in files if f.parts[0] == "brevant"), "damaged": damaged}
for module in ("brevant.zezuvo", "brevant.zezuvo_dsl", "brevant.zezuvo_templates", "brevant.zezuvo_tool"):
    try:
        spec = importlib.util.find_spec(module)
    except ModuleNotFoundError:  # no brevant at all
        spec = None
    report["origins"][module] = spec and spec.origin
print(json.dumps(report))
"""

# The module at work on the fake runtime, through the manager and the tool.
AT_WORK = """
import subprocess, sys
from pathlib import Path
from brevant.zezuvo import ZeZuvoRuntime
from brevant.zezuvo_templates import ZeZuvoMultiTemplateManager

runtime = ZeZuvoRuntime()
manager = ZeZuvoMultiTemplateManager(runtime)
manager.from_builtin("breakout_monitor.dsl")
created, start, every = manager.activate("breakout_monitor", "nq", {"symbol": "/NQ", "high_level": 2, "low_level": 1, "qty": 1})
assert (created, [p.name for p in start], sorted(runtime.live.values())) == (
    3, ["breakouts"], ["breakout_high", "breakout_low", "breakouts"]), (created, start, runtime.live)
assert manager.deactivate_all() == 1 and not runtime.live
tool = Path(sys.executable).parent / "zezuvo-templates"
result = subprocess.run([tool, "check", "breakout_monitor", *sys.argv[1:]], capture_output=True, text=True)
assert (result.returncode, result.stdout, result.stderr) == (0, "breakout_monitor: ok, 3 predicates, 1 to start\\n", ""), result
"""


@pytest.mark.slow
def test_installs_beside_the_real_runtime_in_either_order(wheels, tmp_path):
    fake = fake_runtime_wheel(tmp_path)
    python = fresh_venv(tmp_path / "venv")
    check([python, "-m", "pip", "install", "-q", "jinja2"], env=CLEAN_ENV)
    ours, theirs = "brevant-zezuvo-templates", "fake-zezuvo-runtime"
    wheel_of = {ours: wheels.package, theirs: fake}
    seen = {}

    def pip(*args):
        check([python, "-m", "pip", *args], env=CLEAN_ENV, cwd=tmp_path)

    def state(installed):
        """Only `installed` are there, each with every file as it installed it,
        and each module comes from the distribution that provides it."""
        result = subprocess.run([python, "-c", PROBE], env=CLEAN_ENV, cwd=tmp_path, capture_output=True, text=True)
        assert result.returncode == 0, result.stderr
        report = json.loads(result.stdout)
        assert set(report["dists"]) == set(installed)
        for dist, found in report["dists"].items():
            assert found["damaged"] == [], dist
            seen.setdefault(dist, found["files"])
            assert found["files"] == seen[dist], dist
        origins = report["origins"]
        for module in ("brevant.zezuvo", "brevant.zezuvo_dsl"):
            assert (origins[module] or "").endswith(f"/site-packages/{module.replace('.', '/')}.py") == (theirs in installed)
        for module in ("brevant.zezuvo_templates", "brevant.zezuvo_tool"):
            assert (origins[module] is not None) == (ours in installed), module

    def at_work():
        check([python, "-c", AT_WORK, *BREAKOUT_SETS], env=CLEAN_ENV, cwd=tmp_path)

    for first, second in ((theirs, ours), (ours, theirs)):
        pip("install", "-q", "--no-index", wheel_of[first])
        state({first})
        pip("install", "-q", "--no-index", wheel_of[second])
        state({first, second})
        at_work()
        pip("uninstall", "-q", "-y", second)
        state({first})
        pip("uninstall", "-q", "-y", first)
        state(set())
    # No file belongs to both: neither can overwrite, or take away on uninstall, one of the other's.
    assert seen[ours] and seen[theirs] and not set(seen[ours]) & set(seen[theirs])
