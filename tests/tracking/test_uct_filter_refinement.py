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
