"""Release artefacts (`make dist`, scripts/dist.sh): an sdist and one
manylinux_2_17 wheel per supported CPython found here, and as many wheels of
the stand-ins, which every test environment installs beside the package.  The
script ends with `twine check --strict` on all of them, so the fixture fails
if any does not pass.  The sdist builds and installs from the package index
alone, away from the checkout; each wheel installs into a fresh environment of
its own interpreter; and since the wheels' compiler and C++ runtime (zig's clang and
libc++) are not those of the development builds, the whole suite runs once
more against a release wheel.

Building everything takes minutes, so this runs in one `make test` pass only:
that of the default interpreter (the first of scripts/pythons.sh), which
checks the wheels of all the others too, the unstable root's among them (run
there); the suite runs against its wheel and against that of 3.14, the
interpreter the module is made for."""

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from install_checks import CLEAN_ENV, IN_UNSTABLE_ROOT, ROOT, STANDIN_VERSION, VERSION, check, fresh_venv, smoke

PYTHONS = subprocess.run([ROOT / "scripts" / "pythons.sh"], capture_output=True, text=True, check=True).stdout.split()
MINORS = {python: Path(python).name.removeprefix("python") for python in PYTHONS}
RUNNING = "%d.%d" % sys.version_info[:2]

pytestmark = [
    pytest.mark.slow,
    pytest.mark.skipif(IN_UNSTABLE_ROOT or RUNNING != MINORS[PYTHONS[0]],
                       reason="release artefacts are checked in the default interpreter's pass"),
]


def wheel_name(minor, distribution="brevant_zezuvo_templates", version=VERSION):
    tag = "cp" + minor.replace(".", "")
    return f"{distribution}-{version}-{tag}-{tag}-manylinux2014_x86_64.manylinux_2_17_x86_64.whl"


def standin_wheel_name(minor):
    return wheel_name(minor, "brevant_zezuvo_standin", STANDIN_VERSION)


@pytest.fixture(scope="module")
def dist(tmp_path_factory):
    out = tmp_path_factory.mktemp("dist")
    check(["bash", ROOT / "scripts" / "dist.sh", out], env=CLEAN_ENV)
    return out


def test_dist_holds_the_sdist_and_a_manylinux_2_17_wheel_per_interpreter(dist):
    expected = {f"brevant_zezuvo_templates-{VERSION}.tar.gz"} | {wheel_name(minor) for minor in MINORS.values()} \
        | {standin_wheel_name(minor) for minor in MINORS.values()}
    assert {path.name for path in dist.iterdir()} == expected


def test_sdist_builds_and_installs_from_the_package_index_alone(dist, tmp_path):
    sdist = shutil.copy(dist / f"brevant_zezuvo_templates-{VERSION}.tar.gz", tmp_path)
    python = fresh_venv(tmp_path / "venv")
    # No cache: the sdist's own build, with the system compiler, is what is tested.
    check([python, "-m", "pip", "install", "-q", "--no-cache-dir", sdist, dist / standin_wheel_name(RUNNING)],
          env=CLEAN_ENV, cwd=tmp_path)
    smoke(python, cwd=tmp_path)


@pytest.mark.parametrize("interpreter", PYTHONS, ids=MINORS.get)
def test_wheel_installs_into_a_fresh_venv_of_its_interpreter(dist, tmp_path, interpreter):
    python = fresh_venv(tmp_path / "venv", interpreter)
    check([python, "-m", "pip", "install", "-q", dist / wheel_name(MINORS[interpreter]),
           dist / standin_wheel_name(MINORS[interpreter])], env=CLEAN_ENV, cwd=tmp_path)
    smoke(python, cwd=tmp_path)


@pytest.mark.parametrize("interpreter", [PYTHONS[0]] + [p for p in PYTHONS[1:] if MINORS[p] == "3.14"], ids=MINORS.get)
def test_the_suite_passes_against_the_release_wheel(dist, tmp_path, interpreter):
    python = fresh_venv(tmp_path / "venv", interpreter)
    minor = MINORS[interpreter]
    check([python, "-m", "pip", "install", "-q", f"{dist / wheel_name(minor)}[test]",
           dist / standin_wheel_name(minor)], env=CLEAN_ENV, cwd=tmp_path)
    smoke(python, cwd=ROOT)  # nothing in the checkout shadows the installed package
    # The slow tests build from the sources (this one among them): they cannot apply.
    check([python, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-m", "not slow", "tests"], env=CLEAN_ENV)
