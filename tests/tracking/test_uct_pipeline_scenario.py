"""The UCT pipeline end to end on a simulated scenario (`support.uct_scenario`): a LEO object to
be found among catalogued MEO and GEO objects, radar and optical sites, re-deliveries,
conflicting and partial observations and clutter. Runs in child processes with the full data
directory (the truths fly the Sun and the Moon) and compares runs at 1 and 8 pool threads."""

import json
import math
import os

import pytest

from support.interrupts import interrupt_child
from support.paths import DATA
from support.processes import run_python

SCRIPT = """
import json, math, sys
sys.path.insert(0, {tests!r})
import numpy as np
import norvane
norvane.set_thread_count({threads})
from norvane.enums import CovarianceType, UCTExpansionMethod, UCTRefinementMethod
from norvane.estimation import UCTCandidateGenerator, UCTCandidateGroupingConfig
from support import uct_scenario as us

scenario = us.Scenario()
catalogue = scenario.catalogue()
generator = UCTCandidateGenerator().with_a_priori_satellites(catalogue)
variants = {variants!r}
out = {{}}
for name in variants:
    g = generator
    if name == "ukf":
        g = g.with_refinement(UCTRefinementMethod.UKF)
    elif name == "ekf":
        g = g.with_refinement(UCTRefinementMethod.EKF)
    elif name == "measurement_first":
        g = g.with_candidate_grouping_config(UCTCandidateGroupingConfig.measurement_first())
    elif name == "accuracy_first":
        g = g.with_candidate_grouping_config(UCTCandidateGroupingConfig.accuracy_first())
    elif name == "respawn":
        g = g.with_expansion(UCTExpansionMethod.ar_respawn(9.0, 1.0, 0.001))
    batch = scenario.observations
    if name == "ties":
        # The MEO object twice under two ids and once displaced 3 km along its track under an id
        # that sorts first: the best grade is the closest, equal ones go to the smaller id.
        meo = scenario.satellites["meo"]
        state = meo.cartesian_state
        v = us.vec(state.velocity)
        shifted = us.vec(state.position) + 3.0 * v / np.linalg.norm(v)
        from norvane.bodies import Constellation
        ties = Constellation()
        ties.add_satellite("meo", meo)
        ties.add_satellite("b-copy", meo.with_id("b-copy"))
        ties.add_satellite("a-off", meo.with_cartesian_state(
            us.CartesianState(state.epoch, us.TEME, us.geometry.cv(shifted), state.velocity)).with_id("a-off"))
        g = UCTCandidateGenerator().with_a_priori_satellites(ties)
        # The generator holds its own copy: a member added afterwards is not seen.
        ties.add_satellite("0-late", meo.with_id("0-late"))
        batch = [o for o in batch if scenario.truth[o.id] == "meo"]
    elif name == "absurd":
        g = (UCTCandidateGenerator().with_ar_bounds(math.nan, -1.0, 2.0).with_max_expansion_iterations(0)
             .with_expansion(UCTExpansionMethod.mahalanobis_gate(math.nan)))
        batch = [o for o in batch if scenario.truth[o.id] == "leo"][:148]
        # Broken observations: NaN angles, an observer at infinity.
        from norvane.elements import TopocentricElements, TopocentricState
        from norvane.estimation import Observation
        template = batch[0].topocentric_state
        broken = Observation(batch[0].sensor, TopocentricState(
            template.epoch, TopocentricElements(math.nan, math.nan), us.TEME, template.origin_state))
        broken.id = "broken-nan"
        far = us.CartesianState(template.epoch, us.TEME, us.geometry.cv([math.inf, 0.0, -math.inf]), None)
        infinite = Observation(batch[0].sensor, TopocentricState(template.epoch, template.elements, us.TEME, far))
        infinite.id = "broken-inf"
        batch = batch[:70] + [broken, infinite] + batch[70:]
    report = g.generate(batch)
    candidates = []
    for c in report.candidates:
        state = c.satellite.cartesian_state
        truth = scenario.satellites["leo"].get_state_at_epoch(state.epoch, us.TEME)
        error = us.vec(state.position) - us.vec(truth.position)
        sigma = None
        if c.satellite.covariance is not None:
            # The error in the radial, in-track and cross-track axes of the fitted state, each in
            # units of the fit's own sigma on that axis.
            relative = c.satellite.covariance.to_type(CovarianceType.Relative, state)
            r, v = us.vec(state.position), us.vec(state.velocity)
            radial = r / np.linalg.norm(r)
            cross = np.cross(r, v) / np.linalg.norm(np.cross(r, v))
            axes = np.array([radial, np.cross(cross, radial), cross])
            sigmas = np.sqrt(np.diag(np.array(relative.matrix))[:3])
            sigma = float(np.max(np.abs(axes @ error) / sigmas))
        v = c.validity_report
        candidates.append({{
            "associated": c.associated_observation_ids,
            "excluded": c.excluded_observation_ids,
            "chi2": c.post_fit_chi_squared,
            "error_km": float(np.linalg.norm(error)),
            "mahalanobis": sigma,
            "recovered": c.recovered_satellite_id,
            "validity": None if v is None else v.validity.get_name(),
            "association_ids": None if v is None else [a.satellite_id for a in v.associations],
            "state": [state.position.x, state.position.y, state.position.z],
        }})
    d = report.diagnostics
    out[name] = {{
        "candidates": candidates,
        "columns": [report.satellite_ids, report.post_fit_chi_squareds, report.recovered_satellite_ids],
        "unassociated": report.unassociated_observation_ids,
        "pairs": report.catalog_associated_observations,
        "diagnostics": [d.tracklet_count, d.ar_particle_count, d.candidate_span_count, d.singleton_span_count,
                        d.ungrouped_tracklet_count, d.candidate_span_size_distribution,
                        d.catalog_prefilter_associated_count, d.expansion_iteration_count],
        "durations": [
            repr(d.iod_duration),
            repr(d.hypothesis_generation_duration),
            d.catalog_prefilter_duration.in_seconds() > 0,
            d.catalog_postcheck_duration.in_seconds() > 0,
        ],
        "seconds": {{"grouping": d.candidate_grouping_duration.in_seconds(),
                     "postcheck": d.catalog_postcheck_duration.in_seconds()}},
    }}
out["input"] = [o.id for o in scenario.observations]
out["truth"] = scenario.truth
out["special"] = {{"clutter": scenario.clutter, "conflicting": scenario.conflicting,
                  "redelivered": scenario.redelivered, "isolated": scenario.isolated}}
print(json.dumps(out))
"""


def run(threads, variants):
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    result = run_python(
        SCRIPT.format(tests=tests, threads=threads, variants=variants),
        env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")},
        timeout=600,
    )
    return json.loads(result.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def default_runs():
    return run(1, ["default"]), run(8, ["default"])


def test_catalogue_pairs_candidates_and_unassociated(default_runs):
    out = default_runs[0]
    report, truth, special = out["default"], out["truth"], out["special"]
    # The pre-filter takes exactly the catalogued objects' observations, each with its object.
    catalogued = {i for i, name in truth.items() if name in ("meo", "geo")}
    assert {o for o, _ in report["pairs"]} == catalogued
    assert all(truth[o] == satellite for o, satellite in report["pairs"])
    leo = {i for i, name in truth.items() if name == "leo"} - {"leo-ra-only", special["conflicting"]}
    associated = set()
    for c in report["candidates"]:
        ids = set(c["associated"])
        assert ids <= leo and not ids & set(c["excluded"])
        assert not ids & associated  # no observation is left with two candidates
        associated |= ids
        assert c["validity"] is not None
        # Likely real: the assessment associates the orphans with the candidate itself, which is
        # no catalogue object.
        if c["validity"] == "LikelyReal":
            assert c["recovered"] is None
    assert len(associated) >= 0.95 * len(leo)
    # Single detections that form no tracklet are claimed by expansion, unless two candidates of
    # the object predict one equally well: conflict resolution then gives it to neither. The
    # two-night span has a candidate of its own (its fit from the seed fails; grown outward from
    # one pass it converges), and it and the candidate of a two-tracklet span of the first night
    # both claim the detection at 6200 s.
    claimed = set(special["isolated"]) & associated
    assert len(claimed) >= 2 and set(special["isolated"]) - claimed <= set(report["unassociated"])
    # The post-check's orphan collections are (epoch, sensor) groups, so the assessment sees them.
    assert any(c["association_ids"] for c in report["candidates"])
    best = max(report["candidates"], key=lambda c: len(c["associated"]))
    # Measured: 3.9 m and 3.3 sigma (radial) on the worst axis of the fit's formal covariance.
    # The covariance is right for a fixed set of observations (a batch fit over every LEO
    # observation stays within 1.6 sigma on each axis for four noise seeds); the candidate's set
    # was chosen by gating residuals against its own earlier orbits, so it leans towards that
    # orbit's error, which the formal covariance cannot know.
    assert best["error_km"] < 1.0 and best["mahalanobis"] < 4.0
    assert 0.5 <= best["chi2"] <= 2.0
    unassociated = report["unassociated"]
    assert len(unassociated) == len(set(unassociated))
    for i in special["clutter"] + [special["conflicting"], "leo-ra-only"]:
        assert i in unassociated
    # Every input id lands in exactly one place, in first-occurrence order among the unassociated.
    first_seen = list(dict.fromkeys(out["input"]))
    assert set(first_seen) == associated | catalogued | set(unassociated)
    assert not set(unassociated) & (associated | catalogued)
    assert unassociated == [i for i in first_seen if i in set(unassociated)]


def test_diagnostics_identities(default_runs):
    report = default_runs[0]["default"]
    tracklets, particles, spans, singletons, ungrouped, sizes, prefiltered, passes = report["diagnostics"]
    assert len(sizes) == spans and sizes.count(1) == singletons
    assert prefiltered == len(report["pairs"])
    assert passes >= len(report["candidates"]) and tracklets >= sum(sizes) + ungrouped
    iod, hypotheses, prefilter_ran, postcheck_ran = report["durations"]
    assert iod == hypotheses and prefilter_ran and postcheck_ran
    satellite_ids, chi2s, recovered = report["columns"]
    assert chi2s == [c["chi2"] for c in report["candidates"]]
    assert recovered == [c["recovered"] for c in report["candidates"]]
    assert len(satellite_ids) == len(set(satellite_ids)) == len(report["candidates"])


def test_postcheck_costs_less_than_grouping(default_runs):
    # The assessment reads each candidate's states at the orphan collections' epochs; integrating
    # the candidate afresh from its epoch for every collection took 3.5 s here against 0.48 s of
    # grouping (measured), one run across the collections 0.08 s against 0.10 s of grouping on an
    # idle machine. The two are timed within one call, so a machine busy with other tests skews
    # them against each other (the suite's other workers took the eight-thread run's postcheck to
    # 2.8 times its grouping once): the faster of the two runs must keep within twice the
    # grouping and each within four times, both far below the old 7 times.
    ratios = [run["default"]["seconds"]["postcheck"] / run["default"]["seconds"]["grouping"] for run in default_runs]
    assert min(ratios) < 2.0 and max(ratios) < 4.0, [run["default"]["seconds"] for run in default_runs]


def test_one_and_eight_threads_agree(default_runs):
    one, eight = default_runs
    one, eight = dict(one["default"]), dict(eight["default"])
    for report in (one, eight):
        report.pop("durations"), report.pop("seconds")
    assert one == eight


def test_catalogue_ties_and_absurd_settings():
    out = run(2, ["ties", "absurd"])
    pairs = out["ties"]["pairs"]
    meo = {i for i, n in out["truth"].items() if n == "meo"}
    assert {o for o, _ in pairs} == meo
    chosen = [s for _, s in pairs]
    # Equal grades never go to "meo" (the larger id); the displaced copy wins only where its
    # offset lies along the line of sight and so grades smaller.
    assert "meo" not in chosen and chosen.count("b-copy") > 2 * chosen.count("a-off")
    assert "0-late" not in chosen
    # Unchecked settings (NaN bounds and gate, a cap of 0) run to a report, never a crash.
    absurd = out["absurd"]
    assert len(absurd["unassociated"]) + sum(len(c["associated"]) for c in absurd["candidates"]) == 150
    assert {"broken-nan", "broken-inf"} <= set(absurd["unassociated"])
    for c in absurd["candidates"]:
        assert math.isfinite(c["chi2"]) and math.isfinite(c["error_km"])


def test_other_estimators_and_grouping_profiles():
    out = run(3, ["ukf", "ekf", "measurement_first", "accuracy_first", "respawn"])
    truth = out["truth"]
    for name in ("ukf", "ekf", "measurement_first", "accuracy_first", "respawn"):
        report = out[name]
        assert {o for o, _ in report["pairs"]} == {i for i, n in truth.items() if n in ("meo", "geo")}, name
        # Measurement-first spans join the LEO passes of both nights; the initial orbit from the
        # three earliest tracklets of such a span (a day apart) is 100-850 km off, and the batch
        # fit from it turns hyperbolic or decays, so no candidate forms.
        assert report["candidates"] or name == "measurement_first", name
        for c in report["candidates"]:
            assert {truth[i] for i in c["associated"]} == {"leo"}, name
            assert c["chi2"] >= 0.0 and not set(c["associated"]) & set(c["excluded"]), name
        if not report["candidates"]:
            continue
        best = max(report["candidates"], key=lambda c: len(c["associated"]))
        print(name, len(report["candidates"]), [round(c["error_km"], 3) for c in report["candidates"]])
        if name.endswith("_first") or name == "respawn":
            assert best["error_km"] < 1.0, (name, best["error_km"])
        if name in ("ukf", "ekf"):
            # The filters start inside their linear regime (measured: UKF 2.6, 8.9, 7.2, 130 m; EKF
            # 7.6, 8.9, 7.2, 140 m; chi-squared 0.7-1.1). From the raw initial-orbit seeds, up to
            # 520 km off, they ended up to 185 km off with chi-squared up to 10^7.
            assert len(report["candidates"]) >= 3, name
            for c in report["candidates"]:
                assert c["error_km"] < 1.0 and 0.5 <= c["chi2"] <= 2.0, (name, c["error_km"], c["chi2"])
            assert best["error_km"] < 0.02, (name, best["error_km"])


INTERRUPT = """
import sys
sys.path.insert(0, {tests!r})
from support import uct_scenario as us
from support.interrupts import interrupted
from norvane.estimation import UCTCandidateGenerator

scenario = us.Scenario()
generator = UCTCandidateGenerator().with_a_priori_satellites(scenario.catalogue())
print(interrupted(lambda: generator.generate(scenario.observations), 0.5))
print(len(generator.generate([])))
"""


def test_ctrl_c_stops_generate():
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = interrupt_child(
        INTERRUPT.format(tests=tests), env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")}, timeout=300
    ).stdout.split()
    assert out[-1] == "0"
    assert out[-2] != "None" and float(out[-2]) < 2.0
