"""UCT refinement by the unscented filter on optical survey skies: a Molniya-like and a MEO sky
from one site, a geostationary sky from two sites and low orbits tracked pass by pass
(`support.molniya_single_site`, `support.medium_orbit_skies`, `support.leo_passes`; python-sgp4
truth, 1 arcsecond noise). The filter starts from a converged batch fit of the same
observations; a run that wanders far from it must not come back as a candidate, and the sound
runs stay. Runs in child processes with the full data directory (the fits fly the Sun and the
Moon)."""

import json
import os

import pytest

from support.paths import DATA, TESTS
from support.processes import run_python

SCRIPT = """
import json, sys
sys.path.insert(0, {tests!r})
from norvane.enums import UCTRefinementMethod
from norvane.estimation import UCTCandidateGenerator
from support import leo_passes, medium_orbit_skies, molniya_single_site, uct_candidates

skies = {{
    "molniya": lambda seed: molniya_single_site.simulate(seed=seed),
    "meo": medium_orbit_skies.meo,
    "geo two sites": medium_orbit_skies.geo_two_sites,
    "leo": lambda seed: leo_passes.simulate(seed=seed, hours=6.0),
}}
survey = skies[{sky!r}]({seed!r})
report = UCTCandidateGenerator().with_refinement(UCTRefinementMethod.{method}).generate(survey.observations)
candidates = []
for c in report.candidates:
    objects, error_km = uct_candidates.objects_and_error_km(c, survey)
    candidates.append({{"objects": objects, "error_km": error_km, "chi_squared": c.post_fit_chi_squared}})
d = report.diagnostics
print(json.dumps({{"candidates": candidates, "fallbacks": d.filter_fallback_span_count,
                   "failures": d.refinement_failure_counts, "spans": d.candidate_span_count}}))
"""

# (sky, seed, method): the candidates the unscented filter wandered off with, before, were
# Molniya object 3 (206 km from the truth, chi-squared 122,276), MEO objects 0 (3,675 km, 2.8e8)
# and 3 (7.6 km, 899; 35 sigma from its start) and two-site GEO object 4 (143 km, 340, with a claimed uncertainty of 1 km); in the LEO skies
# objects 14 and 5 came back 2.5 and 12 km off with chi-squared 7.7e5 and 3.3e6, their filters
# 120 and 700 sigma from the batch fits they started from. Each is now its batch fit, within
# 1 km of the truth. The extended filter's LEO runs all end within 10 sigma of their start.
CASES = [
    ("molniya", 5, "UKF", {3}),
    ("meo", 3, "UKF", {0, 3}),
    ("geo two sites", 2, "UKF", {4}),
    ("leo", 5, "UKF", {14}),
    ("leo", 7, "UKF", {5}),
    ("leo", 5, "EKF", set()),
]
# The filters' sound candidates lie 0.1-12 km from the truth (a run that ends within the batch
# fit's reach of one pass of a low orbit keeps the filter's orbit).
SOUND_KM = 30.0
# A candidate's chi-squared says how its observations fit: sound runs measured 0.4-253.
SOUND_CHI_SQUARED = 1.0e3


@pytest.mark.parametrize("sky, seed, method, wandered", CASES)
def test_filter_candidates_that_wander_from_their_batch_start_are_given_as_that_fit(sky, seed, method, wandered):
    code = SCRIPT.format(tests=TESTS, sky=sky, seed=seed, method=method)
    result = run_python(code, env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")}, timeout=300)
    out = json.loads(result.stdout.strip().splitlines()[-1])
    objects = set()
    for c in out["candidates"]:
        assert len(c["objects"]) == 1, c
        assert c["error_km"] < SOUND_KM, c
        assert c["chi_squared"] < SOUND_CHI_SQUARED, c
        objects.update(c["objects"])
    # The wandered objects stay candidates, as their batch fits, and are counted (with any other
    # filter orbit that parts from its batch fit by more than their sigmas allow).
    assert wandered <= objects
    assert out["fallbacks"] >= len(wandered), out
    if not wandered:
        assert out["fallbacks"] == 0, out
    assert len(out["candidates"]) + sum(out["failures"].values()) == out["spans"], out


GIVE_WAY_SCRIPT = """
import json, re, sys
sys.path.insert(0, {tests!r})
from support.log_records import kept_messages
records = kept_messages("norvane.estimation.uct")
from norvane.enums import UCTRefinementMethod
from norvane.estimation import UCTCandidateGenerator
from support import uct_cadence_skies, uct_candidates

survey = uct_cadence_skies.simulate({orbit!r}, {cadence!r}, seed={seed!r})
report = UCTCandidateGenerator().with_refinement(UCTRefinementMethod.{method}).generate(survey.observations)
sigmas = {{c.satellite.id: c.satellite.covariance.position_sigma for c in report.candidates}}
gave_way = []
for text in records:
    found = re.match(r"Span (\\S+): the filter's orbit lies ([0-9.]+) km .* the batch fit is the candidate", text)
    if found:
        gave_way.append({{"span": found.group(1), "distance_km": float(found.group(2))}})
errors = [uct_candidates.objects_and_error_km(c, survey)[1] for c in report.candidates]
print(json.dumps({{"sigmas": sigmas, "gave_way": gave_way, "fallbacks": report.diagnostics.filter_fallback_span_count,
                   "errors": errors}}))
"""


# Transfer orbits from one site (six bursts over two hours and two 48 hours later; two bursts a
# night on three nights). Before, the filter gave way to the batch fit it started from when it lay
# 15.9 and 35.6 km from it, judged against the batch fit's sigma before that fit's covariance was
# widened by its theories' difference (allowances of 7.6 and 31.1 km), while the batch candidates
# were then stated with sigmas of 9.4 and 26 km: within their own stated uncertainty, the filter
# orbits were given up.
@pytest.mark.parametrize("orbit, cadence, seed, method", [("gto", "revisit", 2, "EKF"), ("gto", "nights", 2, "UKF")])
def test_a_filter_gives_way_only_beyond_the_uncertainty_its_batch_fit_is_stated_with(orbit, cadence, seed, method):
    code = GIVE_WAY_SCRIPT.format(tests=TESTS, orbit=orbit, cadence=cadence, seed=seed, method=method)
    result = run_python(code, env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")}, timeout=300)
    out = json.loads(result.stdout.strip().splitlines()[-1])
    assert len(out["gave_way"]) == out["fallbacks"], out
    for fallback in out["gave_way"]:
        sigma = out["sigmas"].get(fallback["span"])
        assert sigma is not None, (fallback, out["sigmas"])
        assert fallback["distance_km"] > 5.0 * sigma, (fallback, sigma)
    # Every candidate stays near its object (measured 0.8-66 km).
    assert all(error < 100.0 for error in out["errors"]), out["errors"]
