"""The UCT pipeline on optical skies at cadences the survey generators do not use
(`support.uct_cadence_skies`: Molniya-like, transfer, MEO and geostationary objects, one burst an
hour, six bursts in two hours, two bursts a night over three nights, three-detection bursts every
four hours; python-sgp4 truth, 1 arcsecond noise). A candidate's covariance says where a
catalogue operator should look next: no candidate may lie farther from its object than five times
its root-sum-square position sigma, or 10 km. Runs in child processes with the full data
directory (the fits fly the Sun and the Moon)."""

import json
import os

import pytest

from support.paths import DATA, TESTS
from support.processes import run_python

SCRIPT = """
import json, sys
sys.path.insert(0, {tests!r})
import numpy as np
from norvane.enums import KeplerianType, UCTRefinementMethod
from norvane.estimation import BatchLeastSquares, UCTCandidateGenerator
from support import uct_cadence_skies, uct_candidates

survey = uct_cadence_skies.simulate({orbit!r}, {cadence!r}, seed={seed!r}, sites={sites!r}, objects={objects!r})
generator = UCTCandidateGenerator()
if {method!r}:
    generator = generator.with_refinement(getattr(UCTRefinementMethod, {method!r}))
report = generator.generate(survey.observations)
by_id = {{o.id: o for o in survey.observations}}


def fit_sigma(c):
    # The position sigma of a batch fit of the candidate's own observations from its orbit: what
    # the observations alone say of it.
    solver = BatchLeastSquares([by_id[i] for i in c.associated_observation_ids], c.satellite)
    solver.output_type = KeplerianType.Osculating
    solver.max_iterations = 50
    solver.solve()
    return solver.covariance.position_sigma


def farthest_km(c, objects):
    # The distance to the farthest of the objects whose observations the candidate holds.
    state = c.satellite.cartesian_state
    position = np.array([state.position.x, state.position.y, state.position.z])
    return max(float(np.linalg.norm(position - np.asarray(survey.truth_teme(k, state.epoch)).reshape(-1)[:3]))
               for k in objects)


candidates = []
for c in report.candidates:
    objects, error_km = uct_candidates.objects_and_error_km(c, survey)
    candidates.append({{"objects": objects, "error_km": error_km, "sigma_km": c.satellite.covariance.position_sigma,
                       "excluded": len(c.excluded_observation_ids), "ids": list(c.associated_observation_ids),
                       "farthest_km": farthest_km(c, objects),
                       "fit_sigma_km": fit_sigma(c) if {fit_sigmas!r} else None}})
d = report.diagnostics
print(json.dumps({{"candidates": candidates, "failures": d.refinement_failure_counts, "spans": d.candidate_span_count,
                   "partial": d.partially_fitted_span_count, "fallbacks": d.filter_fallback_span_count}}))
"""

ONE_SITE = ("45N 15E",)
TWO_SITES = ("45N 15E", "51.5N 0E")


def run_sky(orbit, cadence, seed, sites=ONE_SITE, method=None, fit_sigmas=False, objects=4):
    code = SCRIPT.format(
        tests=TESTS,
        orbit=orbit,
        cadence=cadence,
        seed=seed,
        sites=sites,
        method=method,
        fit_sigmas=fit_sigmas,
        objects=objects,
    )
    result = run_python(code, env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")}, timeout=300)
    return json.loads(result.stdout.strip().splitlines()[-1])


def within_sigma(c):
    return c["error_km"] <= max(10.0, 5.0 * c["sigma_km"])


def test_a_partial_fit_over_a_chain_of_hourly_bursts_keeps_its_object():
    # One burst an hour from one site: every burst begins within an hour of the end of the one
    # before, so the whole night counted as one pass and object 0's partial fit (70 observations
    # over hours of its arc, 2.8 km from the truth, sigma 4.5 km) was dropped as "fit failed".
    out = run_sky("molniya", "hourly", 7)
    objects = set()
    for c in out["candidates"]:
        assert len(c["objects"]) == 1 and within_sigma(c), c
        objects.update(c["objects"])
    assert 0 in objects, out
    assert out["partial"] >= 1, out
    assert len(out["candidates"]) + sum(out["failures"].values()) == out["spans"], out


# (orbit, cadence, seed, sites, method, objects the filter candidates lost before): before, the
# unscented filter's candidates of a two-hour geostationary window lay 66-90 km from their objects
# with sigmas of 1-3 km (the batch fit of the same observations within 9 km); the extended
# filter's 23-103 km with 1.4-3.2 km; a transfer orbit's 28 km with 1.2 km; a two-site MEO
# object's 12.8 km with 2.4 km.
FILTER_SKIES = [
    ("geo", "window", 1, ONE_SITE, "UKF", {0, 1, 2, 3}),
    ("geo", "window", 2, ONE_SITE, "EKF", {0, 1, 2, 3}),
    ("gto", "nights", 1, ONE_SITE, "EKF", {0, 1, 3}),
    ("meo", "nights", 2, TWO_SITES, "EKF", {0, 1, 2, 3}),
]


@pytest.mark.parametrize("orbit, cadence, seed, sites, method, objects", FILTER_SKIES)
def test_filter_candidates_lie_within_their_stated_uncertainty(orbit, cadence, seed, sites, method, objects):
    out = run_sky(orbit, cadence, seed, sites, method)
    for c in out["candidates"]:
        assert len(c["objects"]) == 1, c
        assert within_sigma(c), c
    # Every object the filter recovered before stays recovered, now within its sigma.
    assert objects <= {c["objects"][0] for c in out["candidates"]}, out
    assert len(out["candidates"]) + sum(out["failures"].values()) == out["spans"], out


# (orbit, cadence, seed, objects recovered): single-site skies whose converged batch fits met the
# angles within the noise far from their objects, the range left to a force model that does not
# fly these orbits as they move (perigee passes of a transfer orbit, a day of a Molniya orbit).
# Before, three-detection bursts every four hours put every transfer-orbit candidate of seed 1
# 18-49 km off with sigmas of 0.4-0.9 km, and seed 3's object 0 1,041 km off with 90 km; Molniya
# candidates 50-264 km off with 1-11 km; hourly bursts, two bursts a night and a two-hour window
# left transfer-orbit candidates 12-43 km off with sigmas of 0.8-6 km. Two bursts a night: seed 3's
# object 0, which either theory met only to twice the noise from the candidate's orbit, lay 26 km
# off with 1.3 km; seed 10's object 2, fitted to five times the noise, 14 km off with 1 km. A
# two-hour window, seed 7: object 3 30 km off with 5 km.
DISCREPANT_SKIES = [
    ("gto", "triples", 1, {0, 1, 2, 3}),
    ("gto", "triples", 3, {0, 1, 2, 3}),
    ("gto", "hourly", 1, {0, 1, 2, 3}),
    ("gto", "nights", 2, {0, 1, 2, 3}),
    ("gto", "nights", 3, {0, 1, 2, 3}),
    ("gto", "nights", 10, {0, 1, 2, 3}),
    ("gto", "window", 2, {0, 1, 2, 3}),
    ("gto", "window", 7, {0, 1, 2, 3}),
    ("molniya", "triples", 1, {0, 1, 2, 3}),
    ("molniya", "triples", 5, {0, 1, 2, 3}),
]


@pytest.mark.parametrize("orbit, cadence, seed, objects", DISCREPANT_SKIES)
def test_batch_candidates_of_eccentric_orbits_lie_within_their_stated_uncertainty(orbit, cadence, seed, objects):
    out = run_sky(orbit, cadence, seed)
    assert out["candidates"], out
    for c in out["candidates"]:
        assert len(c["objects"]) == 1, c
        assert within_sigma(c), c
    # The candidates are the same orbits as before: only their stated uncertainty changes, so
    # every object recovered stays recovered.
    assert {c["objects"][0] for c in out["candidates"]} == objects, out
    assert len(out["candidates"]) + sum(out["failures"].values()) == out["spans"], out


# Near-circular orbits the force model flies as they move: their candidates keep the uncertainty
# their observations give them (GEO of one site, MEO of two).
@pytest.mark.parametrize(
    "orbit, cadence, seed, sites",
    [("geo", "triples", 1, ONE_SITE), ("geo", "nights", 1, ONE_SITE), ("meo", "hourly", 1, TWO_SITES)],
)
def test_candidates_of_well_flown_orbits_keep_the_uncertainty_of_their_fit(orbit, cadence, seed, sites):
    out = run_sky(orbit, cadence, seed, sites, fit_sigmas=True)
    assert len(out["candidates"]) == 4, out
    for c in out["candidates"]:
        assert within_sigma(c) and c["error_km"] < 5.0, c
        assert c["sigma_km"] <= 1.5 * c["fit_sigma_km"], c


# Three-detection bursts every four hours from two sites, twelve geostationary objects: spans that
# joined one object's tracklet to two of another's gave candidates 140-12,000 km from both with
# sigmas of 3-15 km (seed 1: one fitted over three of a span's five bursts at the noise, two over a
# whole span at 2.8 and 9.3 times the noise). A span is now judged by its tracklets: the fit
# without the stranger is the candidate, the stranger is left to the others, and a span whose fits
# without one or another of its tracklets meet them alike far apart is undetermined. Two tracklets
# of two objects are met by some orbit within the noise: seed 2 joined objects 5 and 9 652 km from
# object 5 at a sigma of 92 km, seed 3 objects 0 and 3 255 km from object 0 at 93 km; with the
# sites the other way round, seed 2 gave three such candidates (two of three tracklets, 7,800 and
# 13,000 km off at 2.0 and 2.6 km); a southern second site, seed 4, one of two (4,500 km off at
# 90 km). Each tracklet's own object has a better-determined candidate that takes it in at the
# noise: the mixture is withdrawn and its tracklets go to those candidates. A mixture of two
# tracklets only one of which has such a witness is withdrawn too (the other's object may have no
# candidate to claim it): seed 6 joined objects 11 and 6 12,453 km from object 6 at 98 km; with
# the sites the other way round, seed 6 objects 4 and 7 4,100 km from object 4 at 220 km; the
# southern second site, seed 7, objects 7 and 4 3,800 km from object 7 at 510 km. Two objects
# without another candidate between them, their tracklets swapped between two spans (sites the
# other way round, seed 9: objects 6 and 11, 1,900-2,900 km off at 3-4 km), are told by the fit
# without the stranger, which meets the rest at the noise and misses it by twenty noises. Two
# objects a tenth of a degree apart (southern second site, seed 1: objects 0 and 10) leave one
# tracklet of one and two of the other in a span whose fit stays at 1.8 times the noise, below what
# marks a stranger but far above what three tracklets leave a right orbit: it lay 720 km from both
# at a sigma of 1.45 km, and now states an uncertainty that holds the fits without one tracklet.
# The same holds for the part a failed span's fit converges on: seed 13 of the southern pair
# joined objects 7 and 11 over three of a span's seven tracklets at 1.8 times the noise, 608 km off
# at 1.72 km, and only one of that part's fits without one tracklet converges, which leaves it
# undetermined; seed 19 (objects 3 and 10, 888 km off at 1.39 km) and seed 10 with the sites the
# other way round (objects 6 and 8, 828 km off at 1.93 km) now state uncertainties that hold the
# fits without one tracklet.
SOUTH = ("45N 15E", "30.2S 70.8W")


@pytest.mark.parametrize(
    "seed, sites, objects",
    [
        (1, TWO_SITES, 11),
        (2, TWO_SITES, 11),
        (3, TWO_SITES, 11),
        (6, TWO_SITES, 11),
        (2, TWO_SITES[::-1], 11),
        (6, TWO_SITES[::-1], 10),
        (9, TWO_SITES[::-1], 11),
        (1, SOUTH, 11),
        (4, SOUTH, 11),
        (7, SOUTH, 10),
        (10, TWO_SITES[::-1], 10),
        (13, SOUTH, 8),
        (19, SOUTH, 7),
    ],
)
def test_two_site_geostationary_triples_give_no_candidate_that_mixes_objects_beyond_its_uncertainty(
    seed, sites, objects
):
    out = run_sky("geo", "triples", seed, sites, objects=12)
    seen = set()
    for c in out["candidates"]:
        # A candidate that holds two objects' observations states an uncertainty that holds both.
        assert c["farthest_km"] <= max(10.0, 5.0 * c["sigma_km"]), c
        assert not seen & set(c["ids"]), c
        seen.update(c["ids"])
    assert len({c["objects"][0] for c in out["candidates"]}) >= objects, out
    assert len(out["candidates"]) + sum(out["failures"].values()) == out["spans"], out


PASSES_SCRIPT = """
import json, sys
sys.path.insert(0, {tests!r})
from norvane.estimation import UCTCandidateGenerator
from support import leo_passes, uct_candidates

survey = leo_passes.simulate(seed={seed!r}, objects=3, hours=12.0, sites=leo_passes.SITES[:2], sun_synchronous=True)
first = {{}}
for k, j, ids in survey.bursts:
    first.setdefault((k, j), ids)
kept = {{i for ids in first.values() for i in ids}}
observations = [o for o in survey.observations if o.id in kept]
report = UCTCandidateGenerator().generate(observations)
candidates = []
for c in report.candidates:
    objects, error_km = uct_candidates.objects_and_error_km(c, survey)
    candidates.append({{"objects": objects, "error_km": error_km, "sigma_km": c.satellite.covariance.position_sigma,
                       "observations": len(c.associated_observation_ids)}})
d = report.diagnostics
print(json.dumps({{"candidates": candidates, "failures": d.refinement_failure_counts, "spans": d.candidate_span_count,
                   "partial": d.partially_fitted_span_count}}))
"""


def test_single_passes_of_a_sun_synchronous_object_from_two_sites_each_give_a_candidate():
    # Three sun-synchronous objects seen on one pass over each of two sites hours apart: no fit
    # of both passes converges, and two objects were dropped as "fit failed" although one pass of
    # a low orbit from one site places it within a kilometre (0.3-0.5 km, sigma 0.8-0.9 km).
    code = PASSES_SCRIPT.format(tests=TESTS, seed=2)
    result = run_python(code, env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")}, timeout=300)
    out = json.loads(result.stdout.strip().splitlines()[-1])
    for c in out["candidates"]:
        assert len(c["objects"]) == 1 and within_sigma(c), c
        assert c["error_km"] < 2.0, c
    assert {c["objects"][0] for c in out["candidates"]} == {0, 1, 2}, out
    assert out["partial"] == 2 and sum(c["observations"] == 9 for c in out["candidates"]) == 2, out
    assert len(out["candidates"]) + sum(out["failures"].values()) == out["spans"], out
