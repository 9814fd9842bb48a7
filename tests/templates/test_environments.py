"""A caller's own Jinja2 environment: rendering, variable discovery and the
compile cache follow its settings; without one nothing changes."""

import gc
import weakref

import jinja2
import pytest

import brevant.zezuvo_templates as zt
from brevant.zezuvo import ZeZuvoRuntime

Executor = zt.ZeZuvoRuntimeTemplateExecutor
RULE = 'r_{{ p }} = "if {{ s }}: {{ action }}"\nflow f_{{ p }}:\n    r_{{ p }} -> @\nstart: f_{{ p }}\n'


@pytest.fixture
def strict():
    return jinja2.Environment(undefined=jinja2.StrictUndefined)


def test_strict_undefined_turns_a_silent_gap_into_an_error(runtime, strict):
    text = "buy {{ cfg.sym }} 1 MKT"
    assert Executor.from_string(runtime, text).populate_template({"cfg": {}}) == "buy  1 MKT"
    executor = Executor.from_string(runtime, text, environment=strict)
    assert executor.jinja_env is strict
    with pytest.raises(ValueError, match=r"^Template rendering failed: 'dict object' has no attribute 'sym'$") as info:
        executor.populate_template({"cfg": {}})
    assert isinstance(info.value.__context__, jinja2.UndefinedError)
    assert executor.populate_template({"cfg": {"sym": "/NQ"}}) == "buy /NQ 1 MKT"


def test_custom_filters_apply(runtime):
    environment = jinja2.Environment()
    environment.filters["tick"] = lambda price: round(price * 4) / 4
    executor = Executor.from_string(runtime, "limit {{ price | tick }}", environment=environment)
    assert executor.populate_template({"price": 101.13}) == "limit 101.25"


def test_a_loader_serves_includes_and_macros(runtime, tmp_path):
    (tmp_path / "macros.dsl").write_text('{% macro rule(p, s) %}r_{{ p }} = "if {{ s }}: say hi"{% endmacro %}')
    (tmp_path / "start.dsl").write_text("flow f_{{ p }}:\n    r_{{ p }} -> @\nstart: f_{{ p }}\n")
    (tmp_path / "strategy.dsl").write_text("{% import 'macros.dsl' as m %}{{ m.rule(p, s) }}\n{% include 'start.dsl' %}")
    environment = jinja2.Environment(loader=jinja2.FileSystemLoader(tmp_path))
    executor = Executor.from_file(runtime, tmp_path / "strategy.dsl", environment=environment)
    assert executor.get_template_variables() == {"p", "s"}
    created, start, every = executor.create_and_activate("one", {"p": "a", "s": "/NQ"})
    assert created == 2 and len(runtime) == 2
    assert executor.deactivate("one") and len(runtime) == 0


def test_variables_are_discovered_with_the_environment_syntax(runtime):
    environment = jinja2.Environment(variable_start_string="[[", variable_end_string="]]")
    executor = Executor.from_string(runtime, "say [[ greeting ]] {{ literal }}", environment=environment)
    assert executor.get_template_variables() == {"greeting"}
    assert executor.populate_template({"greeting": "hi"}) == "say hi {{ literal }}"


def test_whitespace_settings_apply(runtime):
    text = "{% if go %}\n  go\n{% endif %}\n"
    trimmed = jinja2.Environment(trim_blocks=True, lstrip_blocks=True)
    assert Executor.from_string(runtime, text).populate_template({"go": True}) == "\n  go\n"
    assert Executor.from_string(runtime, text, environment=trimmed).populate_template({"go": True}) == "  go\n"


def test_compiled_templates_are_reused_per_text_and_environment(runtime, strict):
    first = Executor.from_string(runtime, RULE, environment=strict)
    again = Executor.from_builtin(runtime, "simple_flipper.dsl", environment=strict)
    same = Executor.from_string(runtime, RULE, "other id", environment=strict)
    other = Executor.from_string(runtime, RULE, environment=jinja2.Environment(undefined=jinja2.StrictUndefined))
    default = Executor.from_string(runtime, RULE)
    assert same._compiled_template is first._compiled_template
    assert other._compiled_template is not first._compiled_template
    assert first._compiled_template.environment is strict
    assert again._compiled_template.environment is strict
    # The module-wide cache holds only the default path's templates.
    cached = [entry.template for entry in zt._template_cache._cache.values()]
    assert default._compiled_template in cached
    assert not {id(t.environment) for t in cached} & {id(strict), id(other.jinja_env)}


def test_the_cache_does_not_keep_an_environment_alive(runtime):
    environment = jinja2.Environment()
    executor = Executor.from_string(runtime, RULE, environment=environment)
    gone = weakref.ref(environment)
    del environment, executor
    gc.collect()
    assert gone() is None


@pytest.mark.parametrize("register", [
    lambda m, **kw: m.from_builtin("simple_flipper.dsl", "t", **kw),
    lambda m, **kw: m.from_string(RULE, "t", **kw),
    lambda m, **kw: m.from_file(m.test_path, "t", **kw),
], ids=["builtin", "string", "file"])
def test_registering_again_with_another_environment_is_refused(tmp_path, strict, register):
    path = tmp_path / "rule.dsl"
    path.write_text(RULE)

    class Manager(zt.ZeZuvoMultiTemplateManager):
        test_path = path

    manager = Manager(ZeZuvoRuntime())
    executor = register(manager, environment=strict)
    assert executor.jinja_env is strict
    assert register(manager, environment=strict) is executor
    assert register(manager) is executor
    with pytest.raises(ValueError, match=r"^Template 't' is already registered with a different environment$"):
        register(manager, environment=jinja2.Environment())
    assert manager.get_template_names() == ["t"] and manager["t"] is executor


def test_an_executor_without_environment_counts_as_a_different_one(runtime, strict):
    manager = zt.ZeZuvoMultiTemplateManager(runtime)
    executor = manager.from_builtin("simple_flipper.dsl")
    with pytest.raises(ValueError, match="already registered with a different environment"):
        manager.from_builtin("simple_flipper.dsl", environment=strict)
    assert manager.from_builtin("simple_flipper.dsl") is executor


@pytest.mark.parametrize("call, message", [
    (lambda rt: Executor.from_builtin(rt, "simple_flipper.dsl", environment=5),
     "Argument 'environment' has incorrect type (expected Environment, got int)"),
    (lambda rt: zt.ZeZuvoMultiTemplateManager(rt).from_string("x", "t", environment="strict"),
     "Argument 'environment' has incorrect type (expected Environment, got str)"),
    (lambda rt: Executor.from_builtin(rt, "simple_flipper.dsl", jinja2.Environment()),
     "from_builtin() takes exactly 3 positional arguments (4 given)"),
    (lambda rt: zt.ZeZuvoMultiTemplateManager(rt).from_string("x", "t", jinja2.Environment()),
     "from_string() takes exactly 3 positional arguments (4 given)"),
])
def test_boundary(runtime, call, message):
    with pytest.raises(TypeError) as info:
        call(runtime)
    assert str(info.value) == message


def test_a_sandboxed_environment_is_an_environment(runtime):
    from jinja2.sandbox import SandboxedEnvironment

    executor = Executor.from_string(runtime, "{{ x.__class__ }}", environment=SandboxedEnvironment())
    assert executor.populate_template({"x": 1}) == ""
