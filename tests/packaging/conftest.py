import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

from install_checks import CLEAN_ENV, check


@dataclass(frozen=True)
class Wheels:
    package: Path  # brevant-zezuvo-templates
    standin: Path  # brevant-zezuvo-standin


@pytest.fixture(scope="session")
def wheels(tmp_path_factory):
    """The package's and the stand-ins' wheels, built from the checkout once
    for every test that installs them."""
    out = tmp_path_factory.mktemp("wheels")
    check([sys.executable, "-m", "pip", "wheel", "--no-deps", "-q", "-w", out, ".", "./src/standins"], env=CLEAN_ENV)
    (package,) = out.glob("brevant_zezuvo_templates-*.whl")
    (standin,) = out.glob("brevant_zezuvo_standin-*.whl")
    return Wheels(package, standin)
