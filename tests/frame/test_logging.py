"""The audit trail: what the module logs on the "brevant.zezuvo_templates"
logger, and that the event and report paths log nothing."""

import logging

import pytest

import brevant.zezuvo_templates as zt

LOGGER = "brevant.zezuvo_templates"
RULES = 'r_{{ p }} = "if /NQ: say hi"\nflow f_{{ p }}:\n    r_{{ p }} -> @\nstart: f_{{ p }}\n'


def messages(caplog, level=logging.DEBUG):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER and r.levelno >= level]


def test_the_logger_has_a_null_handler(runtime):
    zt.ZeZuvoRuntimeTemplateExecutor.from_builtin(runtime, "simple_flipper.dsl")
    assert any(isinstance(h, logging.NullHandler) for h in logging.getLogger(LOGGER).handlers)


def test_the_road_of_an_instance_at_info(runtime, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    manager = zt.ZeZuvoMultiTemplateManager(runtime)
    manager.from_string(RULES, "rules")
    manager.from_string(RULES, "rules")  # the registered one: nothing new to say
    manager.activate("rules", "a", {"p": "a"}, enable=False)
    manager.state_update("rules", "a", {"profit": 1.0, "win": True})
    manager.get_system_health_report()
    manager.deactivate("rules", "a")
    manager.activate("rules", "b", {"p": "b"})
    manager.remove_template("rules")
    manager.clear_template_cache()
    assert messages(caplog) == [
        ("INFO", "Registered template 'rules' from string:201199c84e17"),
        ("INFO", "Activated instance 'rules.a': 2 predicates created, 1 to start"),
        ("INFO", "Deactivated instance 'rules.a': 2 predicates removed"),
        ("INFO", "Activated instance 'rules.b': 2 predicates created, 1 to start"),
        ("INFO", "Deactivated instance 'rules.b': 2 predicates removed"),
        ("INFO", "Removed template 'rules'"),
        ("INFO", "Cleared the template cache"),
    ]


def test_the_rule_text_at_debug(runtime, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    executor = zt.ZeZuvoRuntimeTemplateExecutor.from_string(runtime, RULES)
    executor.create_and_activate("x", {"p": "x"})
    assert ("DEBUG", "Rule text of 'x':\n" + executor.populate_template({"p": "x"})) in messages(caplog)


def test_nothing_is_built_when_the_level_is_off(runtime, caplog):
    caplog.set_level(logging.ERROR, logger=LOGGER)
    manager = zt.ZeZuvoMultiTemplateManager(runtime)
    manager.from_string(RULES, "rules")
    manager.activate("rules", "a", {"p": "a"})
    manager.deactivate_all()
    assert messages(caplog) == []


class FailingRuntime:
    def remove(self, predicate_id):
        raise RuntimeError(f"cannot remove {predicate_id}")


class FixedLoader:
    def load(self, text, activate=True):
        return 1, {"id1"}, {"id1"}


def test_a_failing_remove_is_a_warning(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    executor = zt.ZeZuvoRuntimeTemplateExecutor.from_string(FailingRuntime(), RULES)
    executor._dsl_loader = FixedLoader()
    executor.activate("inst", "text")
    with pytest.raises(RuntimeError, match="cannot remove id1"):
        executor.deactivate("inst")
    assert messages(caplog, logging.WARNING) == [
        ("WARNING", "Runtime could not remove predicate 'id1' of instance 'inst': RuntimeError('cannot remove id1')")]


def test_a_rolled_back_activation_is_a_warning(runtime, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    executor = zt.ZeZuvoRuntimeTemplateExecutor.from_string(runtime, RULES)
    real_load = executor._dsl_loader.load

    class Reentrant:
        def load(self, text, activate=True):
            if text == "outer":
                executor.activate("inst", executor.populate_template({"p": "inner"}))
                text = executor.populate_template({"p": "outer"})
            return real_load(text, activate=activate)

    executor._dsl_loader = Reentrant()
    with pytest.raises(ValueError, match="^Template 'inst' is already active$"):
        executor.activate("inst", "outer")
    assert len(runtime) == 2  # only the inner instance's predicates
    assert messages(caplog, logging.WARNING) == [
        ("WARNING", "Activation of 'inst' rolled back, what it loaded taken out again: "
                    "ValueError(\"Template 'inst' is already active\")")]


def test_a_refused_activation_is_a_warning(runtime, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    manager = zt.ZeZuvoMultiTemplateManager(runtime)
    manager.from_string(RULES, "rules")
    source = manager["rules"].template_source_id
    with pytest.raises(ValueError):
        manager.activate("rules", "a", {})
    with pytest.raises(ValueError):
        manager.activate_from_populated_dsl("rules", "b", "flow f:\n")
    assert messages(caplog, logging.WARNING) == [
        ("WARNING", f"Activation of 'rules.a' refused by rendering (template {source}): "
                    "ValueError(\"Missing required template variables: {'p'}\")"),
        ("WARNING", f"Activation of 'rules.b' refused by the loader (template {source}): "
                    "ValueError(\"line 1: flow needs a body line right after it: 'flow f:'\")"),
    ]


def test_a_deactivation_is_logged_once(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    removed = []

    class Runtime:
        def remove(self, predicate_id):
            removed.append(predicate_id)
            if len(removed) == 1:
                executor.deactivate("inst")  # the instance goes while the outer call removes it
            return True

    executor = zt.ZeZuvoRuntimeTemplateExecutor.from_string(Runtime(), RULES)
    executor._dsl_loader = FixedLoader()
    executor.activate("inst", "text")
    assert executor.deactivate("inst") is True
    assert [m for m in messages(caplog) if m[1].startswith("Deactivated")] == [
        ("INFO", "Deactivated instance 'inst': 1 predicates removed")]


def test_events_summaries_and_reports_log_nothing(runtime, caplog):
    manager = zt.ZeZuvoMultiTemplateManager(runtime)
    manager.from_string(RULES, "rules")
    manager.activate("rules", "a", {"p": "a"})
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    caplog.clear()
    manager.state_update("rules", "a", {"profit": 1.0, "win": True})
    manager.get_performance_summary("rules", "a")
    for report in (manager.get_system_health_report, manager.get_performance_analytics,
                   manager.get_template_usage_statistics, manager.export_template_configurations,
                   manager.validate_all_templates):
        report()
    assert messages(caplog) == []
