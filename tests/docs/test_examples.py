"""The examples of the user's guide run, so the guide cannot drift from the
module.  Per page (docs/*.md and README.md), in a scratch directory, in page
order and in one namespace:

- a ```python block runs; when an ```output block follows it, what the block
  printed must equal that block;
- a ```console block runs each "$ zezuvo-templates ..." line as the tool and
  compares its output (stdout and stderr as a terminal shows them) with the
  lines under it.

A ```python block is left out only when its first line reads
"# not run: <reason>".
"""

import contextlib
import io
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PAGES = sorted((ROOT / "docs").glob("*.md")) + [ROOT / "README.md"]
FENCE = re.compile(r"^```(\w*)[^\n]*\n(.*?)^```\s*$", re.S | re.M)
NOT_RUN = re.compile(r"# not run: \S")


def blocks(page):
    """(kind, text, line number, expected output or None) for every block that runs."""
    text = page.read_text()
    fences = list(FENCE.finditer(text))
    result = []
    for i, fence in enumerate(fences):
        kind, body, line = fence.group(1), fence.group(2), text.count("\n", 0, fence.start()) + 1
        if kind == "python":
            after = fences[i + 1] if i + 1 < len(fences) else None
            follows = after is not None and after.group(1) == "output" and not text[fence.end():after.start()].strip()
            result.append(("python", body, line, after.group(2) if follows else None))
        elif kind == "console":
            result.append(("console", body, line, None))
    return result


def run_python(body, where, namespace):
    first = body.splitlines()[0] if body.strip() else ""
    if first.startswith("# not run"):
        assert NOT_RUN.match(first), f"{where}: a block that does not run must say why"
        return None
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(body, where, "exec"), namespace)
    return out.getvalue()


def tool_env():
    # Unbuffered, so that stdout and stderr interleave as on a terminal.
    env = dict(os.environ, COLUMNS="100", PYTHONUNBUFFERED="1")
    if "PYTHONPATH" in env:  # a relative dev build path, made absolute before the test changes directory
        env["PYTHONPATH"] = os.pathsep.join(map(os.path.abspath, env["PYTHONPATH"].split(os.pathsep)))
    return env


TOOL_ENV = tool_env()


def run_console(body, where):
    commands = re.split(r"^\$ ", body, flags=re.M)[1:]
    assert commands, f"{where}: a console block needs '$ ' lines"
    for command in commands:
        line, _, expected = command.partition("\n")
        argv = shlex.split(line)
        assert argv[0] == "zezuvo-templates", f"{where}: only the tool runs in console blocks, not {argv[0]!r}"
        result = subprocess.run([sys.executable, "-m", "brevant.zezuvo_tool", *argv[1:]], env=TOOL_ENV,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        assert result.stdout == expected, f"{where}: $ {line}"


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.relative_to(ROOT).as_posix())
def test_examples_run(page, tmp_path, monkeypatch, request):
    monkeypatch.chdir(tmp_path)
    if "postgresql:///" in page.read_text():  # examples that reach the server through libpq's environment
        server = request.getfixturevalue("postgres_server")
        server.sql("DROP DATABASE IF EXISTS desk WITH (FORCE)", "CREATE DATABASE desk")
        for key, value in server.environ().items():
            monkeypatch.setenv(key, value)
    namespace = {"__name__": "__docs__"}
    for kind, body, line, expected in blocks(page):
        where = f"{page.relative_to(ROOT)}:{line}"
        if kind == "console":
            run_console(body, where)
            continue
        printed = run_python(body, where, namespace)
        if expected is not None and printed is not None:
            assert printed == expected, where


def test_every_page_is_linked_from_the_readme_or_the_index():
    linked = set(re.findall(r"\(docs/([\w-]+\.md)\)", (ROOT / "README.md").read_text()))
    linked |= set(re.findall(r"\]\(([\w-]+\.md)\)", (ROOT / "docs" / "README.md").read_text()))
    assert {p.name for p in PAGES if p.parent.name == "docs"} - {"README.md"} <= linked
