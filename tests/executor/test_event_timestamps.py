"""The "ts" of an event: a date-time, or the clock's time, and aware exactly
when the name's earlier events are.  A refused event records nothing and
leaves every summary and report working."""

from datetime import date, datetime, time, timedelta, timezone, tzinfo
from unittest import mock

import pytest

import brevant.zezuvo_templates as zt

T0 = datetime(2024, 5, 1, 9, 30)
UTC0 = datetime(2024, 5, 1, 9, 30, tzinfo=timezone.utc)


class NoOffset(tzinfo):
    """A zone that does not know its offset: such a date-time counts as naive."""

    def utcoffset(self, dt):
        return None


class BrokenZone(tzinfo):
    def utcoffset(self, dt):
        raise ArithmeticError("no offset today")


class Stamp(datetime):
    pass


REPORTS = [
    lambda m: m.get_performance_summary("t", "i"),
    lambda m: m.get_performance_events("t", "i"),
    lambda m: m.get_all_performance_summaries(),
    lambda m: m.get_system_health_report(),
    lambda m: m.get_template_usage_statistics(),
    lambda m: m.export_template_configurations(),
    lambda m: m.get_performance_analytics(),
]


@pytest.fixture
def manager(runtime):
    manager = zt.ZeZuvoMultiTemplateManager(runtime)
    manager.from_string('{{ p }}_r = "if {{ s }}: say hi"\nflow {{ p }}_f:\n    {{ p }}_r -> @\nstart: {{ p }}_f\n', "t")
    manager.activate("t", "i", {"p": "x", "s": "/NQ"})
    return manager


def record(manager, ts=..., **extra):
    data = {"profit": 1.0, "win": True, **extra}
    if ts is not ...:
        data["ts"] = ts
    manager.state_update("t", "i", data)


@pytest.mark.parametrize("history, ts, message", [
    ([], "2024-05-01T09:30:00", "Event data 'ts' must be a datetime, got str"),
    ([], 1714555800, "Event data 'ts' must be a datetime, got int"),
    ([], 1714555800.5, "Event data 'ts' must be a datetime, got float"),
    ([], date(2024, 5, 1), "Event data 'ts' must be a datetime, got date"),
    ([], time(9, 30), "Event data 'ts' must be a datetime, got time"),
    ([T0], "2024-05-01T09:30:00", "Event data 'ts' must be a datetime, got str"),
    ([T0], UTC0, "Event data 'ts' must be timezone-naive like the earlier events of this name"),
    ([T0, T0], Stamp(2024, 5, 1, tzinfo=timezone(timedelta(hours=2))),
     "Event data 'ts' must be timezone-naive like the earlier events of this name"),
    ([UTC0], T0, "Event data 'ts' must be timezone-aware like the earlier events of this name"),
    ([UTC0], datetime(2024, 5, 1, tzinfo=NoOffset()),
     "Event data 'ts' must be timezone-aware like the earlier events of this name"),
    ([UTC0], ..., "Event data 'ts' must be timezone-aware like the earlier events of this name"),
    ([UTC0], None, "Event data 'ts' must be timezone-aware like the earlier events of this name"),
])
def test_refused_timestamps_record_nothing(manager, history, ts, message):
    for earlier in history:
        record(manager, earlier)
    before = manager.get_performance_events("t", "i")
    with pytest.raises(ValueError) as caught:
        record(manager, ts, note="kept out")
    assert str(caught.value) == message
    assert manager.get_performance_events("t", "i") == before
    for report in REPORTS:
        report(manager)
    record(manager, history[0] + timedelta(minutes=1) if history else T0)
    assert manager.get_performance_summary("t", "i").total_events == len(history) + 1


@pytest.mark.parametrize("history, ts", [
    ([], T0),
    ([], UTC0),
    ([], Stamp(2024, 5, 1)),
    ([T0], Stamp(2024, 5, 1, 10)),
    ([T0], datetime(2024, 5, 1, tzinfo=NoOffset())),
    ([UTC0], Stamp(2024, 5, 1, 10, tzinfo=timezone(timedelta(hours=-5)))),
    ([datetime(2024, 5, 1, tzinfo=NoOffset())], T0),
])
def test_accepted_timestamps_are_stored_as_given(manager, history, ts):
    for earlier in history:
        record(manager, earlier)
    record(manager, ts)
    stored = manager["t"]._performance_events["t.i"][-1].timestamp
    assert stored is ts
    for report in REPORTS:
        report(manager)


@pytest.mark.parametrize("ts", [..., None])
def test_missing_or_none_takes_the_clock(manager, ts):
    with mock.patch.object(zt, "datetime", mock.Mock(now=lambda: T0)):
        record(manager, ts)
    (event,) = manager["t"]._performance_events["t.i"]
    assert event.timestamp == T0 and event.metadata == {}


def test_datetime_is_the_real_class_not_the_patchable_name(manager):
    with mock.patch.object(zt, "datetime", mock.Mock(now=lambda: T0)):
        record(manager, T0 + timedelta(seconds=1))
        with pytest.raises(ValueError, match="got Mock"):
            record(manager, zt.datetime(2024, 5, 1))
    assert len(manager.get_performance_events("t", "i")) == 1


def test_a_zone_that_fails_refuses_the_event(manager):
    record(manager, UTC0)
    with pytest.raises(ArithmeticError, match="no offset today"):
        record(manager, datetime(2024, 5, 1, tzinfo=BrokenZone()))
    assert len(manager.get_performance_events("t", "i")) == 1


def test_awareness_follows_the_first_event_of_the_name(manager):
    record(manager, UTC0)
    manager.state_update("t", "other", {"profit": 1.0, "win": True, "ts": T0})  # another name: its own rule
    record(manager, UTC0 + timedelta(hours=1))
    assert manager.get_performance_summary("t", "i").runtime_seconds == 3600.0


def test_a_first_event_recorded_while_the_zone_answers_is_checked_against(manager):
    class Zone(tzinfo):
        fired = False

        def utcoffset(self, dt):
            if not Zone.fired:  # as another thread or a callback may, while the check runs
                Zone.fired = True
                record(manager, T0)
            return timedelta(0)

    with pytest.raises(ValueError, match="must be timezone-naive like the earlier events of this name"):
        record(manager, datetime(2024, 5, 1, 10, tzinfo=Zone()))
    assert [e["ts"] for e in manager.get_performance_events("t", "i")] == [T0]
    for report in REPORTS:
        report(manager)
