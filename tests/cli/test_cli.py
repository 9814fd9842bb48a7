"""The template authors' tool, run as a user runs it: a subprocess of
`python -m brevant.zezuvo_tool`, exit status, stdout and stderr."""

import json
import os
import subprocess
import sys

import pytest

from brevant.zezuvo import ZeZuvoRuntime
from brevant.zezuvo_templates import BUILTIN_TEMPLATES, ZeZuvoRuntimeTemplateExecutor

BREAKOUT_ARGS = {"symbol": "/NQM5", "high_level": 21500, "low_level": 21000, "qty": 1}

GOOD = """\
# two rules and a flow
buy_dip = "if {{ symbol }} price < {{ low }}: buy {{ symbol }} {{ qty }} MKT"
sell_rip = "if {{ symbol }} price > {{ high }}: sell {{ symbol }} {{ qty }} MKT"

flow swing:
    buy_dip | sell_rip

start: swing
"""


@pytest.fixture
def tool(tmp_path):
    """Runs the tool in tmp_path with the importable build of the package."""
    env = dict(os.environ)
    if "PYTHONPATH" in env:  # a relative dev build path must survive the change of directory
        env["PYTHONPATH"] = os.pathsep.join(map(os.path.abspath, env["PYTHONPATH"].split(os.pathsep)))

    def run(*args):
        return subprocess.run([sys.executable, "-m", "brevant.zezuvo_tool", *map(str, args)],
                              cwd=tmp_path, env=env, capture_output=True, text=True)
    return run


def write(tmp_path, name, text):
    (tmp_path / name).write_text(text, encoding="utf-8")
    return name


def sets(args):
    return [part for key, value in args.items() for part in ("--set", f"{key}={json.dumps(value)}")]


def builtin_render(name, args):
    return ZeZuvoRuntimeTemplateExecutor.from_builtin(ZeZuvoRuntime(), name).populate_template(args)


# ------------------------------------------------------------- list and show


def test_list_names_every_builtin_with_its_variables(tool):
    result = tool("list")
    assert result.returncode == 0 and result.stderr == ""
    lines = result.stdout.splitlines()
    assert [line.split()[0] for line in lines] == list(BUILTIN_TEMPLATES)
    for line, name in zip(lines, BUILTIN_TEMPLATES):
        variables = ZeZuvoRuntimeTemplateExecutor.from_builtin(ZeZuvoRuntime(), name).get_template_variables()
        assert line.split(None, 1)[1] == ", ".join(sorted(variables))


@pytest.mark.parametrize("name", ["mean_reversion.dsl", "mean_reversion", "builtin:mean_reversion"])
def test_show_prints_the_builtin_text(tool, name):
    result = tool("show", name)
    assert (result.returncode, result.stdout, result.stderr) == (0, BUILTIN_TEMPLATES["mean_reversion.dsl"] + "\n", "")


def test_show_of_an_unknown_name_fails_listing_the_builtins(tool):
    result = tool("show", "momentum")
    assert result.returncode == 1 and result.stdout == ""
    assert "no built-in template 'momentum'" in result.stderr and "algo_flipper.dsl" in result.stderr


# -------------------------------------------------------------------- render


def test_render_takes_args_from_a_file_and_set_wins(tool, tmp_path):
    args_file = write(tmp_path, "args.json", json.dumps(dict(BREAKOUT_ARGS, qty=5)))
    result = tool("render", "breakout_monitor", "--args", args_file, "--set", "qty=2")
    assert result.returncode == 0 and result.stderr == ""
    assert result.stdout == builtin_render("breakout_monitor.dsl", dict(BREAKOUT_ARGS, qty=2)) + "\n"


@pytest.mark.parametrize("raw, value", [
    ("2", 2), ("2.5", 2.5), ("null", None), ("true", True), ('"21"', "21"), ("/NQM5", "/NQM5"),
    ("both sides", "both sides"), ("", ""), ("a=b", "a=b"),
])
def test_set_values_read_as_json_else_as_text(tool, tmp_path, raw, value):
    source = write(tmp_path, "show.dsl", "{{ v.__class__.__name__ }}:{{ v }}")
    result = tool("render", source, "--set", f"v={raw}")
    assert (result.returncode, result.stdout) == (0, f"{type(value).__name__}:{value}\n")


def test_set_reads_lists_of_maps_for_the_multi_symbol_template(tool):
    symbols = [{"name": "MNQ", "watch_symbol": "/NQM5", "trade_symbol": "/MNQ", "evict_symbol": "MNQ"}]
    args = {"symbols": symbols, "base_timeframe": 35, "base_algo": "trend", "default_qty": 1}
    result = tool("render", "multi_symbol_flipper.dsl", *sets(args))
    assert (result.returncode, result.stdout) == (0, builtin_render("multi_symbol_flipper.dsl", args) + "\n")


def test_render_of_a_file_and_its_missing_variables(tool, tmp_path):
    source = write(tmp_path, "swing.dsl", GOOD)
    result = tool("render", source, "--set", "symbol=/ES", "--set", "low=1")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == ("swing.dsl: missing template variables: high, qty "
                             "(give them with --args FILE.json or --set NAME=VALUE)\n")
    result = tool("render", source, "--set", "symbol=/ES", "--set", "low=1", "--set", "high=2", "--set", "qty=3")
    assert result.returncode == 0 and 'sell_rip = "if /ES price > 2: sell /ES 3 MKT"' in result.stdout


def test_strict_turns_a_missing_attribute_into_an_error(tool, tmp_path):
    source = write(tmp_path, "sell.dsl", 'sell = "if {{ cfg.sym }} price > 1: sell {{ cfg.sym }} 1 MKT"\n')
    lax = tool("render", source, "--set", 'cfg={"symbol": "/ES"}')
    assert (lax.returncode, lax.stdout) == (0, 'sell = "if  price > 1: sell  1 MKT"\n')
    strict = tool("check", source, "--set", 'cfg={"symbol": "/ES"}', "--strict")
    assert (strict.returncode, strict.stdout) == (1, "")
    assert strict.stderr == "sell.dsl: Template rendering failed: 'dict object' has no attribute 'sym'\n"


def test_strict_renders_complete_arguments_as_the_default_path_does(tool):
    strict = tool("render", "breakout_monitor", *sets(BREAKOUT_ARGS), "--strict")
    assert (strict.returncode, strict.stdout) == (0, builtin_render("breakout_monitor.dsl", BREAKOUT_ARGS) + "\n")


# --------------------------------------------------------------------- check


def test_check_lists_the_predicates_that_would_be_created(tool, tmp_path):
    source = write(tmp_path, "swing.dsl", GOOD)
    result = tool("check", source, "--set", "symbol=/ES", "--set", "low=1", "--set", "high=2", "--set", "qty=3")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == ("swing.dsl: ok, 3 predicates\n"
                             "    rule  buy_dip\n"
                             "    rule  sell_rip\n"
                             "    flow  swing     start\n")


FAILURES = {
    "missing variables": (
        GOOD, ["--set", "symbol=/ES"],
        "bad.dsl: missing template variables: high, low, qty (give them with --args FILE.json or --set NAME=VALUE)\n"),
    "template syntax error": (
        "# header\nbuy = \"if {{ symbol }: buy\"\n", [],
        "bad.dsl:2: template syntax error: unexpected '}'\n"
        "    2 | buy = \"if {{ symbol }: buy\"\n"),
    "unclosed block": (
        "a\n{% if x %}\nb = 1\n", [],
        "bad.dsl:2: template syntax error: Unexpected end of template. Jinja was looking for the following tags: "
        "'elif' or 'else' or 'endif'. The innermost block that needs to be closed is 'if'.\n"
        "    2 | {% if x %}\n"),
    "rendering failure": (
        "{{ symbol.upper(1) }}\n", ["--set", "symbol=/ES"],
        "bad.dsl: Template rendering failed: TypeError: str.upper() takes no arguments (1 given)\n"),
    "engine rendering failure": (
        "{{ symbol.x.y }}\n", ["--set", "symbol=null"],
        "bad.dsl: Template rendering failed: 'None' has no attribute 'x'\n"),
    "loader refuses the text": (
        GOOD.replace("    buy_dip | sell_rip", "    buy_dip | sell_dip"), ["--args", "args.json"],
        "bad.dsl: the loader refuses the rendered text: line 6: 'sell_dip' is not defined before this flow: "
        "'    buy_dip | sell_dip'\n"),
    "not a file or a built-in": (
        None, [],
        "bad.dsl: no template file or built-in template of that name (built-in: " + ", ".join(BUILTIN_TEMPLATES)
        + ")\n"),
}


@pytest.mark.parametrize("case", FAILURES)
def test_check_failures_exit_1_with_a_message_on_stderr(tool, tmp_path, case):
    text, extra, message = FAILURES[case]
    if text is not None:
        write(tmp_path, "bad.dsl", text)
    write(tmp_path, "args.json", json.dumps({"symbol": "/ES", "low": 1, "high": 2, "qty": 1}))
    result = tool("check", "bad.dsl", *extra)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", message)


def test_a_template_file_that_cannot_be_read(tool, tmp_path):
    (tmp_path / "folder.dsl").mkdir()
    write(tmp_path, "latin1.dsl", "")
    (tmp_path / "latin1.dsl").write_bytes(b"caf\xe9")
    result = tool("check", "folder.dsl", "latin1.dsl")
    assert result.returncode == 1 and result.stdout == ""
    folder, latin1, summary = result.stderr.splitlines()
    assert folder.startswith("folder.dsl: Failed to read template file folder.dsl: ")
    assert latin1.startswith("latin1.dsl: 'utf-8' codec can't decode byte 0xe9")
    assert summary == "0 of 2 templates ok"


@pytest.mark.parametrize("content, message", [
    ("[1, 2]", "check: --args args.json: must hold a JSON object, not list\n"),
    ("{oops", "check: --args args.json: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)\n"),
])
def test_a_bad_args_file(tool, tmp_path, content, message):
    write(tmp_path, "args.json", content)
    result = tool("check", "breakout_monitor", "--args", "args.json")
    assert (result.returncode, result.stdout, result.stderr) == (1, "", "zezuvo-templates " + message)


def test_check_goes_through_every_source_and_fails_if_any_fails(tool, tmp_path):
    write(tmp_path, "swing.dsl", GOOD)
    write(tmp_path, "empty.dsl", "")
    result = tool("check", "swing.dsl", "breakout_monitor.dsl", "mean_reversion", "empty.dsl", *sets(BREAKOUT_ARGS),
                  "--set", "low=1", "--set", "high=2")
    assert result.returncode == 1
    assert result.stdout.splitlines()[0] == "swing.dsl: ok, 3 predicates"
    assert "breakout_monitor.dsl: ok, 3 predicates" in result.stdout.splitlines()
    assert "empty.dsl: ok, 0 predicates" in result.stdout.splitlines()
    assert result.stderr.splitlines() == [
        "mean_reversion: missing template variables: rsi_high, rsi_low, timeframe "
        "(give them with --args FILE.json or --set NAME=VALUE)",
        "3 of 4 templates ok",
    ]


def test_a_file_named_like_a_builtin_wins_unless_builtin_is_said(tool, tmp_path):
    write(tmp_path, "mean_reversion", "start:\n")
    assert tool("check", "mean_reversion").stdout == "mean_reversion: ok, 0 predicates\n"
    result = tool("check", "builtin:mean_reversion")
    assert result.returncode == 1 and "missing template variables" in result.stderr


# --------------------------------------------------------------------- usage


@pytest.mark.parametrize("command", [[], ["list"], ["show"], ["render"], ["check"], ["pg-schema"]])
def test_help_on_every_subcommand(tool, command):
    result = tool(*command, "--help")
    assert result.returncode == 0 and result.stdout.startswith("usage: zezuvo-templates") and result.stderr == ""


@pytest.mark.parametrize("args, message", [
    ([], "the following arguments are required: COMMAND"),
    (["check"], "the following arguments are required: SOURCE"),
    (["render", "x.dsl", "--set", "qty"], "expected KEY=VALUE, got 'qty'"),
    (["render", "x.dsl", "--set", "=1"], "expected KEY=VALUE, got '=1'"),
    (["lint"], "invalid choice: 'lint'"),
])
def test_usage_errors_exit_2(tool, args, message):
    result = tool(*args)
    assert result.returncode == 2 and result.stdout == "" and message in result.stderr


def test_main_returns_the_exit_status(capsys):
    from brevant.zezuvo_tool import main

    assert main(["check", "breakout_monitor", *sets(BREAKOUT_ARGS)]) == 0
    assert main(["check", "breakout_monitor"]) == 1
    assert "breakout_monitor: ok, 3 predicates" in capsys.readouterr().out
