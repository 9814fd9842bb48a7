"""docs/builtin-templates.md is generated from the module: the checked-in page
must be what the generator writes today."""

import importlib.util
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def test_the_builtin_templates_page_is_up_to_date():
    spec = importlib.util.spec_from_file_location("gen_builtin_docs", ROOT / "scripts" / "gen_builtin_docs.py")
    generator = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(generator)
    assert (ROOT / "docs" / "builtin-templates.md").read_text(encoding="utf-8") == generator.page(), \
        "docs/builtin-templates.md is stale: run scripts/gen_builtin_docs.py"
