"""The adaptive orbit estimator: its Python surface, and on the simulated low-orbit campaign
(tests/support/filter_campaign.py, full default force model, in a child process that loads the
Sun and Moon tables) nominal tracking, the recovery from a 2 m/s burn of the truth mid-campaign,
the cold re-fit after a 20 km in-track a-priori error, and Ctrl-C during a long run."""

import json
import math
import os

import pytest

from norvane.bodies import Satellite
from norvane.enums import EstimationFilterMode
from norvane.estimation import AdaptiveOrbitEstimator, ProcessNoise
from norvane.time import TimeSpan
from support import filter_campaign as fc
from support.interrupts import interrupt_child
from support.paths import DATA
from support.processes import run_python

TESTS = os.path.dirname(DATA)
ENV = {"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")}


def test_defaults_and_read_only_state():
    e = AdaptiveOrbitEstimator(fc.a_priori(), [])
    assert e.mode == EstimationFilterMode.Nominal
    assert (e.epoch, e.last_step, e.last_recovery_strategy, e.last_recovery_observations_recovered) == (None,) * 4
    assert not e.has_converged
    assert e.consecutive_rejections == 0
    assert e.a_priori_observation_count == 0
    assert (e.recovery_trigger, e.escalation_rejections, e.promotion_accepts, e.maximum_failing_inflations) == (
        5,
        5,
        3,
        4,
    )
    assert (e.inflation_factor, e.plausibility_gate, e.maximum_candidate_delta_v) == (4.0, 100.0, 0.5)
    assert e.minimum_trigger_span.in_seconds() == 0.0
    assert e.minimum_heavy_retry_span.in_seconds() == 0.0
    with pytest.raises(ValueError, match="filter has not been run"):
        e.current_estimate
    for name in ("mode", "epoch", "has_converged", "consecutive_rejections", "last_recovery_strategy"):
        with pytest.raises(AttributeError):
            setattr(e, name, 1)
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del e.recovery_trigger
    # Nothing to back-propagate against.
    assert e.back_propagation_residuals() == []
    assert e.back_propagation_clos_rms is None


@pytest.mark.parametrize(
    "name, value, stored",
    [
        ("recovery_trigger", 0, 1),
        ("escalation_rejections", 0, 1),
        ("promotion_accepts", 0, 1),
        ("promotion_accepts", 7, 7),
        ("maximum_failing_inflations", 0, 0),
        ("inflation_factor", 0.5, 1.0),
        ("inflation_factor", math.nan, 1.0),
        ("inflation_factor", 6.0, 6.0),
        ("plausibility_gate", -3.0, 0.0),
        ("maximum_candidate_delta_v", math.nan, 0.0),
    ],
)
def test_settings_are_clamped(name, value, stored):
    e = AdaptiveOrbitEstimator(fc.a_priori(), [])
    setattr(e, name, value)
    assert getattr(e, name) == stored


def test_spans_and_refused_values():
    e = AdaptiveOrbitEstimator(fc.a_priori(), [])
    e.minimum_trigger_span = TimeSpan.from_seconds(-30.0)
    assert e.minimum_trigger_span.in_seconds() == 0.0
    e.minimum_heavy_retry_span = TimeSpan.from_minutes(3.0)
    assert e.minimum_heavy_retry_span.in_seconds() == 180.0
    for name, value in (("promotion_accepts", 1.5), ("inflation_factor", "x"), ("minimum_trigger_span", 3)):
        with pytest.raises(TypeError, match="^argument 'value': "):
            setattr(e, name, value)
    with pytest.raises(OverflowError):
        e.recovery_trigger = -1
    e.set_innovation_gate_chi_squared(9.0)
    e.set_innovation_gate_chi_squared(None)
    e.set_process_noise(ProcessNoise.default_cartesian())
    e.set_smoothing_lag(TimeSpan.from_hours(1.0))
    e.set_adaptive_process_noise(True)


def test_construction_errors():
    with pytest.raises(ValueError, match="^a_priori must have a cartesian_state to initialize the Kalman filter$"):
        AdaptiveOrbitEstimator(Satellite(), [])
    with pytest.raises(TypeError, match="a_priori_observations"):
        AdaptiveOrbitEstimator(fc.a_priori(), "observations")
    with pytest.raises(TypeError, match="a_priori"):
        AdaptiveOrbitEstimator(None, [])


CAMPAIGN = f"""
import json, sys
sys.path.insert(0, {TESTS!r})
from support import adaptive_campaign as ac
from support import filter_campaign as fc
from norvane.estimation import AdaptiveOrbitEstimator

def run(estimator, observations, truths):
    rows = []
    for o, truth in zip(observations, truths):
        accepted = estimator.process_observation(o)
        rows.append({{"accepted": accepted, "mode": estimator.mode.get_name(),
                      "rejections": estimator.consecutive_rejections, "converged": estimator.has_converged,
                      "strategy": estimator.last_recovery_strategy,
                      "recovered": estimator.last_recovery_observations_recovered,
                      "error": ac.position_error(estimator, truth),
                      "last_step_epoch": estimator.last_step.post_fit_state.epoch.days * 86400.0
                      + estimator.last_step.post_fit_state.epoch.nanoseconds * 1e-9,
                      "epoch": o.epoch.days * 86400.0 + o.epoch.nanoseconds * 1e-9}})
    return rows

times = [60.0 * k for k in range(40)]
out = {{}}
observations, truths = fc.campaign(times, seed=3)
nominal = AdaptiveOrbitEstimator(fc.a_priori(), observations[:4])
nominal.set_innovation_gate_chi_squared(ac.GATE)
out["nominal"] = run(nominal, observations[4:24], truths[4:24])
out["nominal_clos"] = nominal.back_propagation_clos_rms
# Before any observation the a-priori itself answers: 20 km off, it does not close.
out["bad_clos"] = AdaptiveOrbitEstimator(ac.in_track_a_priori(20.0), observations[:4]).back_propagation_clos_rms

cold = AdaptiveOrbitEstimator(ac.in_track_a_priori(20.0), [])
cold.set_innovation_gate_chi_squared(ac.GATE)
out["cold"] = run(cold, observations[:20], truths[:20])

# Twelve observations a minute apart, a 2 m/s in-track burn 30 s after the last, then one every
# 3 minutes. A milder inflation than the default keeps the cheap tier from absorbing the burn, so
# the run reaches the heavy search.
times = [60.0 * k for k in range(12)] + [660.0 + 180.0 * (j + 1) for j in range(22)]
observations, truths = ac.burned_campaign(times, 690.0, 0.002)
variants = {{"burn": {{}}, "burn_wide_gate": {{"plausibility_gate": 1e12}},
             "burn_no_maneuver": {{"maximum_candidate_delta_v": 0.0}}}}
for name, settings in variants.items():
    burned = AdaptiveOrbitEstimator(fc.a_priori(), [])
    burned.set_innovation_gate_chi_squared(ac.GATE)
    burned.inflation_factor = 1.5
    for key, value in settings.items():
        setattr(burned, key, value)
    out[name] = run(burned, observations, truths)
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def runs():
    result = run_python(CAMPAIGN, env=ENV)
    return json.loads(result.stdout.splitlines()[-1])


def test_tracks_a_quiet_campaign_nominally(runs):
    rows = runs["nominal"]
    assert all(r["accepted"] and r["mode"] == "Nominal" for r in rows)
    assert [r["converged"] for r in rows[4:7]] == [False, True, True]  # the sixth accept
    assert rows[-1]["error"] < 0.1
    # The past arc closes on the tracked orbit to the angle noise at these ranges (2e-5 rad at up
    # to 12 000 km); the 20 km in-track a-priori does not.
    assert 0.0 < runs["nominal_clos"] < 0.6
    assert runs["bad_clos"] > 10.0


def test_recovers_from_a_burn_of_the_truth(runs):
    rows = runs["burn"]
    first = next(k for k, r in enumerate(rows) if not r["accepted"])
    assert first == 13  # the second observation after the burn
    assert all(r["mode"] == "Nominal" for r in rows[:first])
    modes = [r["mode"] for r in rows[first : first + 10]]
    # Recovering at the fifth rejection; the tenth enters Failing and runs the heavy search,
    # whose adoption returns the mode to Recovering.
    assert modes[:4] == ["Nominal"] * 4
    assert modes[4:9] == ["Recovering"] * 5
    adoption = rows[first + 9]
    assert adoption["accepted"] is False
    assert adoption["strategy"] in ("maneuver", "bls")
    assert adoption["recovered"] >= 8
    assert adoption["mode"] == "Recovering"
    assert adoption["rejections"] == 0
    # The re-seeded filter's last replayed step is the observation that triggered the search.
    assert adoption["last_step_epoch"] == adoption["epoch"]
    after = rows[first + 10 :]
    assert [r["mode"] for r in after[:3]] == ["Recovering", "Recovering", "Nominal"]
    assert all(r["accepted"] for r in after)
    assert after[-1]["error"] < 0.2


@pytest.mark.parametrize(
    "variant, strategy, mode",
    [
        # The ballistic fit over the post-burn arc is far from the pre-burn estimate: only the
        # maneuver candidate passes.
        ("burn", "maneuver", "Recovering"),
        # With the gate opened the ballistic candidate takes every rejected observation back and
        # wins without a maneuver fit.
        ("burn_wide_gate", "bls", "Recovering"),
        # A zero delta-v ceiling refuses the 2 m/s maneuver; nothing is adopted.
        ("burn_no_maneuver", None, "Failing"),
    ],
)
def test_heavy_search_candidates(runs, variant, strategy, mode):
    rows = runs[variant]
    tenth = rows[13 + 9]
    assert (tenth["strategy"], tenth["mode"]) == (strategy, mode)
    if strategy == "bls":
        assert tenth["recovered"] == 10


def test_cold_refit_recovers_a_bad_a_priori(runs):
    rows = runs["cold"]
    adopted = next(k for k, r in enumerate(rows) if r["strategy"] is not None)
    assert rows[adopted]["strategy"] == "cold-bls"
    assert rows[adopted]["converged"] is True
    assert rows[adopted]["recovered"] >= 1
    assert all(not r["accepted"] for r in rows[:adopted])
    assert rows[-1]["mode"] == "Nominal"
    assert rows[-1]["error"] < 0.2


INTERRUPT = """
from support import adaptive_campaign as ac
from support.interrupts import interrupted
from support import filter_campaign as fc
from norvane.estimation import AdaptiveOrbitEstimator

observations, _ = fc.campaign([60.0 * k for k in range(400)], seed=4)
e = AdaptiveOrbitEstimator(fc.a_priori(), [])
for o in observations[:6]:
    e.process_observation(o)
# Reject everything from here on: Failing at once, a heavy search every fifth observation.
e.set_innovation_gate_chi_squared(1e-12)
e.recovery_trigger = 1
e.escalation_rejections = 1
done = 6


def run():
    global done
    for o in observations[6:]:
        e.process_observation(o)
        done += 1


latency = interrupted(run, 1.0)
if latency is None:
    print("finished", done)
else:
    e.set_innovation_gate_chi_squared(None)
    print("interrupted", done, latency, e.mode.get_name(), e.process_observation(observations[-1]))
"""


def test_ctrl_c_stops_a_long_run_and_leaves_the_estimator_usable():
    out = interrupt_child(INTERRUPT, env=ENV).stdout.split()
    assert out[0] == "interrupted", out
    assert 6 < int(out[1]) < 400
    assert float(out[2]) < 2.0
    assert out[3] == "Failing"
    assert out[4] == "True"
