"""The demo (`make demo`) runs and tells its story in order."""

import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def test_the_demo_runs_its_steps_in_order_and_ends_with_an_empty_runtime():
    env = dict(os.environ)
    if "PYTHONPATH" in env:
        env["PYTHONPATH"] = os.pathsep.join(map(os.path.abspath, env["PYTHONPATH"].split(os.pathsep)))
    result = subprocess.run([sys.executable, ROOT / "examples" / "demo.py"], env=env, capture_output=True, text=True)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    steps = [line for line in result.stdout.splitlines() if line.startswith("== ")]
    assert [step.split(".")[0] for step in steps] == [f"== {n}" for n in range(1, 12)]
    out = result.stdout
    assert 'momentum_long = "if /MNQ { MNQ.ema9x21.cross is \'up\' }: buy /MNQ 1 MKT; say MOMENTUM LONG"' in out
    assert "   flow  ride            start" in out
    assert "refused {'profit': 10.0, 'win': 'yes'}: Event data 'win' must be a boolean, got str" in out
    assert "health:     1 instance, profit 57.25 (active instances only)" in out
    assert "active ['algo_flipper.mnq_fast'], runtime holds 5 predicates" in out
    assert "   momentum.mnq               3    66.7%        60.75" in out  # stopped, still counted
    assert "desk profit 118.00; the health report's 57.25 counts active instances only" in out
    assert out.rstrip().endswith("deactivated 1 instances; the runtime holds 0 predicates")
    assert len(out.splitlines()) < 120
