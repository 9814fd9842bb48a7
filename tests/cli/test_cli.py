"""The template authors' tool, run as a user runs it: a subprocess of
`python -P -m brevant.zezuvo_tool` (-P: like the installed command, without
the current directory on the path), exit status, stdout and stderr."""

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
        return subprocess.run([sys.executable, "-P", "-m", "brevant.zezuvo_tool", *map(str, args)],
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
    ("both sides", "both sides"), ("", ""), ("a=b", "a=b"), ("'quoted'", "'quoted'"), ("None", "None"),
])
def test_set_values_read_as_json_else_as_text(tool, tmp_path, raw, value):
    source = write(tmp_path, "show.dsl", "{{ v.__class__.__name__ }}:{{ v }}")
    result = tool("render", source, "--set", f"v={raw}")
    assert (result.returncode, result.stdout) == (0, f"{type(value).__name__}:{value}\n")


@pytest.mark.parametrize("raw, error", [
    ("{'symbol': '/ESM5'}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"),
    ('["long", "short"', "Expecting ',' delimiter: line 1 column 17 (char 16)"),
    (' "unclosed', "Unterminated string starting at: line 1 column 2 (char 1)"),
])
@pytest.mark.parametrize("command", ["render", "check"])
def test_a_set_value_that_starts_like_json_must_be_json(tool, tmp_path, command, raw, error):
    # Taken as text, Python's quotes would give a template a plausible string instead of a map.
    source = write(tmp_path, "show.dsl", "{{ v }}")
    result = tool(command, source, "--set", f"v={raw}")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"zezuvo-templates {command}: --set v={raw}: not valid JSON: {error}\n"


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


def test_rendering_is_strict_unless_lenient_is_asked(tool, tmp_path):
    source = write(tmp_path, "sell.dsl", '# sell high\nsell = "if {{ cfg.sym }} price > 1: sell {{ cfg.sym }} 1 MKT"\n')
    lax = tool("render", source, "--set", 'cfg={"symbol": "/ES"}', "--lenient")
    assert (lax.returncode, lax.stdout) == (0, '# sell high\nsell = "if  price > 1: sell  1 MKT"\n')
    for command in ("render", "check"):
        strict = tool(command, source, "--set", 'cfg={"symbol": "/ES"}')
        assert (strict.returncode, strict.stdout) == (1, "")
        assert strict.stderr == ("sell.dsl:2: Template rendering failed: 'dict object' has no attribute 'sym'\n"
                                 '    2 | sell = "if {{ cfg.sym }} price > 1: sell {{ cfg.sym }} 1 MKT"\n')


def test_strict_renders_complete_arguments_as_the_default_path_does(tool):
    strict = tool("render", "breakout_monitor", *sets(BREAKOUT_ARGS))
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
        "# upper\n{{ symbol.upper(1) }}\n", ["--set", "symbol=/ES"],
        "bad.dsl:2: Template rendering failed: TypeError: str.upper() takes no arguments (1 given)\n"
        "    2 | {{ symbol.upper(1) }}\n"),
    "engine rendering failure": (
        "{{ symbol.x.y }}\n", ["--set", "symbol=null"],
        "bad.dsl:1: Template rendering failed: 'None' has no attribute 'x'\n"
        "    1 | {{ symbol.x.y }}\n"),
    "rendering failure inside a loop and a set block": (
        "{% for s in sides %}\n{% set line %}\n{{ s.side }}\n{% endset %}\n{% endfor %}\n",
        ["--set", 'sides=[{"side": "long"}, {"sides": "short"}]'],
        "bad.dsl:3: Template rendering failed: 'dict object' has no attribute 'side'\n"
        "    3 | {{ s.side }}\n"),
    "loader refuses the text": (
        GOOD.replace("    buy_dip | sell_rip", "    buy_dip | sell_dip"), ["--args", "args.json"],
        "bad.dsl: the loader refuses rendered line 6: 'sell_dip' is not defined before this flow: "
        "'    buy_dip | sell_dip'\n"
        "    template line 6 |     buy_dip | sell_dip\n"),
    "a filter of the desk's": (
        'dip = "if /ES price < {{ level | tick }}: buy /ES 1 MKT"\n', ["--set", "level=5012.1"],
        "bad.dsl:1: template syntax error: No filter named 'tick'. (the desk's own? give its environment with "
        "--env MODULE:CALLABLE)\n"
        '    1 | dip = "if /ES price < {{ level | tick }}: buy /ES 1 MKT"\n'),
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
    assert folder == "folder.dsl: a directory with no *.dsl file under it"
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


@pytest.mark.parametrize("text, args, shown", [
    # Made by a loop: the output on the line tells its template line.
    ("{% for s in sides %}\n{{ s }}_entry = \"if /ES price > 1: buy /ES 1 MKT\"\n{% endfor %}\n"
     "flow swing:\n    {{ sides | join('_entry | ') }}_entry | nothing\n",
     ["--set", 'sides=["long", "short"]'], [(5, "    {{ sides | join('_entry | ') }}_entry | nothing")]),
    # A set block's outputs land in the line that prints it: both lines made it.
    ("{% set body -%}\n    dip | {{ other }}\n{%- endset %}\ndip = \"if /ES price < 1: buy /ES 1 MKT\"\n"
     "flow entries:\n{{ body }}\n",
     ["--set", "other=rip"], [(2, "    dip | {{ other }}"), (6, "{{ body }}")]),
    # No output on it: told by its text when the template holds that line once ...
    ('dip = "if /ES price < {{ low }}: buy /ES 1 MKT"\nflow entries:\n{% if low %}\n    dip\n{% endif %}\n',
     ["--set", "low=1"], [(2, "flow entries:")]),
    # ... and not told when it holds it twice.
    ("{% if a %}\nflow f:\n{% else %}\nflow f:\n{% endif %}\n", ["--set", "a=1"], []),
])
def test_a_refused_line_shows_the_template_lines_that_made_it(tool, tmp_path, text, args, shown):
    write(tmp_path, "bad.dsl", text)
    result = tool("check", "bad.dsl", *args)
    first, *rest = result.stderr.splitlines()
    assert result.returncode == 1 and first.startswith("bad.dsl: the loader refuses rendered line ")
    assert rest == [f"    template line {n} | {line}" for n, line in shown]


# ------------------------------------------------------------------ warnings

WARNED = {
    "a None argument": (
        'wide = "if /ES atr > {{ band | default(2.0) }}: say WIDE"\n', ["--set", "band=null"],
        "bad.dsl:1: warning: rendered line 1 holds None: 'wide = \"if /ES atr > None: say WIDE\"'\n"),
    "a None inside a path": (
        '# feed\n{% set feed = symbol ~ "." ~ tf %}\nup = "if {{ symbol }} { {{ feed }}.trend is \'up\' }: say UP"\n',
        ["--set", "symbol=ES", "--set", "tf=null"],
        "bad.dsl:3: warning: rendered line 3 holds None: 'up = \"if ES { ES.None.trend is \\'up\\' }: say UP\"'\n"),
    "a misspelt attribute, lenient": (
        '{% set action -%}\ncancel {{ cfg.sym }}*\n{%- endset %}\nstop = "if /ES price > 1: {{ action }}"\n',
        ["--set", 'cfg={"symbol": "/ESM5"}', "--lenient"],
        "bad.dsl:2: warning: rendered line 2 has empty text where a value was substituted: "
        "'stop = \"if /ES price > 1: cancel *\"'\n"),
    "a None written in the rule": (
        '# stop\nstop = "if /ES { ES.algo.be is None }: say {{ word }}"\n', ["--set", "word=STOP"],
        "bad.dsl:2: warning: rendered line 2 holds None: 'stop = \"if /ES { ES.algo.be is None }: say STOP\"'\n"),
    "an empty text argument": (
        'sell = "if {{ symbol }} price > 1: sell {{ symbol }} 1 MKT"\n', ["--set", "symbol="],
        "bad.dsl:1: warning: rendered line 1 has empty text where a value was substituted: "
        "'sell = \"if  price > 1: sell  1 MKT\"'\n"),
}


@pytest.mark.parametrize("case", WARNED)
def test_check_warns_of_none_and_of_empty_substitutions(tool, tmp_path, case):
    text, args, warning = WARNED[case]
    write(tmp_path, "bad.dsl", text)
    result = tool("check", "bad.dsl", *args)
    assert (result.returncode, result.stderr) == (0, warning)
    assert result.stdout.startswith("bad.dsl: 1 warning, 1 predicate\n")
    failing = tool("check", "bad.dsl", *args, "--fail-on-warning")
    assert (failing.returncode, failing.stdout, failing.stderr) == (1, result.stdout, warning)


def test_no_warning_for_comments_or_words_that_merely_hold_none(tool, tmp_path):
    write(tmp_path, "fine.dsl", "# band: {{ band }}, note: '{{ note }}'\n"
                                'wide = "if /ES atr > {{ band | default(2.0, true) }}: say {{ word }}"\n')
    result = tool("check", "fine.dsl", "--set", "band=null", "--set", "note=", "--set", "word=NoneSuch",
                  "--fail-on-warning")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.startswith("fine.dsl: ok, 1 predicate\n")


def test_set_keys_no_template_uses_are_reported(tool, tmp_path):
    write(tmp_path, "swing.dsl", GOOD)
    everything = ["--set", "symbol=/ES", "--set", "low=1", "--set", "high=2", "--set", "qty=3"]
    result = tool("check", "swing.dsl", "breakout_monitor", *everything, "--set", "high_level=3",
                  "--set", "low_level=1", "--set", "qyt=1", "--set", "sybmol=/NQ")
    assert result.returncode == 0 and result.stderr.splitlines() == [
        "zezuvo-templates check: warning: --set qyt: no template variable has that name",
        "zezuvo-templates check: warning: --set sybmol: no template variable has that name",
    ]
    assert result.stdout.splitlines()[-1] == "2 of 2 templates ok"
    strict = tool("check", "swing.dsl", *everything, "--set", "qyt=1", "--fail-on-warning")
    assert strict.returncode == 1 and "--set qyt" in strict.stderr
    rendered = tool("render", "swing.dsl", *everything, "--set", "qyt=1")
    assert rendered.returncode == 0 and rendered.stderr == (
        "zezuvo-templates render: warning: --set qyt: no template variable has that name\n")
    # Keys of an --args file are meant for a whole folder: never reported.
    write(tmp_path, "args.json", json.dumps({"symbol": "/ES", "low": 1, "high": 2, "qty": 3, "unused": 1}))
    assert tool("check", "swing.dsl", "--args", "args.json", "--fail-on-warning").returncode == 0


def test_a_source_that_does_not_open_suppresses_the_unused_key_report(tool, tmp_path):
    write(tmp_path, "broken.dsl", "{{ symbol }\n")  # its variables cannot be known
    result = tool("check", "broken.dsl", "--set", "symbol=/ES")
    assert result.returncode == 1 and "--set symbol" not in result.stderr


def test_summary_counts_sources_with_warnings(tool, tmp_path):
    write(tmp_path, "swing.dsl", GOOD)
    write(tmp_path, "band.dsl", 'wide = "if {{ symbol }} atr > {{ band }}: say WIDE"\n')
    write(tmp_path, "bad.dsl", 'x = "if {{ symbol }} price > 1: buy"\nflow f:\n')
    args = ["--set", "symbol=/ES", "--set", "low=1", "--set", "high=2", "--set", "qty=3", "--set", "band=null"]
    result = tool("check", "swing.dsl", "band.dsl", "bad.dsl", *args)
    assert result.returncode == 1 and result.stderr.splitlines()[-1] == "1 of 3 templates ok, 1 with warnings"
    result = tool("check", "swing.dsl", "band.dsl", *args)
    assert result.returncode == 0 and result.stdout.splitlines()[-1] == "1 of 2 templates ok, 1 with warnings"


# ------------------------------------------------------------- --env and DIR

DESK_ENV = """\
import jinja2

def make():
    desk = jinja2.Environment(undefined=jinja2.StrictUndefined, loader=jinja2.DictLoader(
        {"orders.dsl": "{% macro market(side, qty) %}{{ side }} {{ symbol }} {{ qty }} MKT{% endmacro %}"}))
    desk.filters["tick"] = lambda price, tick=0.25: round(round(price / tick) * tick, 2)
    return desk

def lenient():
    return jinja2.Environment()

def broken():
    raise RuntimeError("no desk today")

not_callable = 1

def not_an_environment():
    return {}
"""

DESK_TEMPLATE = """\
{% import 'orders.dsl' as orders with context %}
dip = "if {{ symbol }} price < {{ level | tick }}: {{ orders.market('buy', qty) }}"
"""


def test_env_renders_with_the_desks_environment(tool, tmp_path):
    write(tmp_path, "desk_env.py", DESK_ENV)  # found from the current directory, as the desk runs it
    write(tmp_path, "dip.dsl", DESK_TEMPLATE)
    args = ["--set", "symbol=/ES", "--set", "level=5012.1", "--set", "qty=2"]
    rendered = tool("render", "dip.dsl", *args, "--env", "desk_env:make")
    assert (rendered.returncode, rendered.stdout) == (0, '\ndip = "if /ES price < 5012.0: buy /ES 2 MKT"\n')
    checked = tool("check", "dip.dsl", *args, "--env", "desk_env:make")
    assert (checked.returncode, checked.stdout, checked.stderr) == (0, "dip.dsl: ok, 1 predicate\n    rule  dip\n", "")
    # The desk's undefined type applies, not the tool's default: a desk that renders leniently is
    # checked as it renders, and what it would blank is a warning.
    write(tmp_path, "sell.dsl", 'sell = "if {{ cfg.sym }} price > 1: sell {{ cfg.sym }} 1 MKT"\n')
    lenient = tool("check", "sell.dsl", "--set", 'cfg={"symbol": "/ES"}', "--env", "desk_env:lenient")
    assert lenient.returncode == 0 and lenient.stderr.startswith("sell.dsl:1: warning: rendered line 1 has empty")


@pytest.mark.parametrize("spec, message", [
    ("nowhere:make", "cannot import nowhere: ModuleNotFoundError: No module named 'nowhere'"),
    ("desk_env:nothing", "desk_env has no nothing"),
    ("desk_env:not_callable", "not_callable is not callable"),
    ("desk_env:broken", "broken() failed: RuntimeError: no desk today"),
    ("desk_env:not_an_environment", "not_an_environment() returned dict, not a jinja2.Environment"),
])
def test_env_that_gives_no_environment(tool, tmp_path, spec, message):
    write(tmp_path, "desk_env.py", DESK_ENV)
    result = tool("check", "breakout_monitor", *sets(BREAKOUT_ARGS), "--env", spec)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"zezuvo-templates check: --env {spec}: {message}\n"


def test_check_of_a_directory_takes_every_dsl_file_under_it(tool, tmp_path):
    write(tmp_path, "GOOD.txt", GOOD)
    (tmp_path / "rules" / "more").mkdir(parents=True)
    write(tmp_path, "rules/swing.dsl", GOOD)
    write(tmp_path, "rules/more/a.dsl", "start:\n")
    write(tmp_path, "rules/notes.md", "{{ broken")
    (tmp_path / "rules" / "empty").mkdir()
    args = ["--set", "symbol=/ES", "--set", "low=1", "--set", "high=2", "--set", "qty=3"]
    result = tool("check", "rules", *args)
    assert result.returncode == 0 and result.stderr == ""
    assert [line for line in result.stdout.splitlines() if not line.startswith(" ")] == [
        "rules/more/a.dsl: ok, 0 predicates", "rules/swing.dsl: ok, 3 predicates", "2 of 2 templates ok"]
    result = tool("check", "rules/empty", *args)
    assert (result.returncode, result.stderr) == (1, "rules/empty: a directory with no *.dsl file under it\n")
    result = tool("render", "rules", *args)
    assert (result.returncode, result.stderr) == (1, "rules: a directory: render takes one template\n")


# --------------------------------------------------------------------- pipes


@pytest.mark.parametrize("args, status, stderr", [
    (["list"], 0, ""),
    (["show", "algo_flipper"], 0, ""),
    (["check", "breakout_monitor", "mean_reversion", *sets(BREAKOUT_ARGS)], 1,
     "mean_reversion: missing template variables: rsi_high, rsi_low, timeframe "
     "(give them with --args FILE.json or --set NAME=VALUE)\n1 of 2 templates ok\n"),
])
def test_a_closed_pipe_ends_quietly_with_the_usual_status(tmp_path, args, status, stderr):
    # As `zezuvo-templates list | head -1`, with the reader gone before the first line.
    env = dict(os.environ)
    if "PYTHONPATH" in env:
        env["PYTHONPATH"] = os.pathsep.join(map(os.path.abspath, env["PYTHONPATH"].split(os.pathsep)))
    process = subprocess.Popen([sys.executable, "-m", "brevant.zezuvo_tool", *args], cwd=tmp_path, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    process.stdout.close()
    assert (process.wait(), process.stderr.read()) == (status, stderr)
    process.stderr.close()


# --------------------------------------------------------------------- usage


@pytest.mark.parametrize("command", [[], ["list"], ["show"], ["render"], ["check"], ["pnl"], ["pg-schema"]])
def test_help_on_every_subcommand(tool, command):
    result = tool(*command, "--help")
    assert result.returncode == 0 and result.stdout.startswith("usage: zezuvo-templates") and result.stderr == ""


@pytest.mark.parametrize("args, message", [
    ([], "the following arguments are required: COMMAND"),
    (["check"], "the following arguments are required: SOURCE"),
    (["render", "x.dsl", "--set", "qty"], "expected KEY=VALUE, got 'qty'"),
    (["render", "x.dsl", "--set", "=1"], "expected KEY=VALUE, got '=1'"),
    (["render", "x.dsl", "--env", "desk_env"], "expected MODULE:CALLABLE, got 'desk_env'"),
    (["check", "x.dsl", "--env", "desk_env:make", "--lenient"], "not allowed with argument --env"),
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
