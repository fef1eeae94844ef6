"""The UCT pipeline on Molniya-like objects surveyed from one optical site
(`support.molniya_single_site`): six objects (a 26,554 km, e 0.70, i 63.4 degrees) seen from
45 N 15 E on two nights, three bursts of 10-14 detections a night, nothing catalogued. From one
site the fit of a whole span sometimes fails; what is left of such a span must not come back as a
candidate fitted to one burst, which leaves the range almost free, and neither may a span of one
burst. Runs in child processes with
the full data directory (the orbit fits fly the Sun and the Moon)."""

import json
import os

import pytest

from support.paths import DATA, TESTS
from support.processes import run_python

SCRIPT = """
import json, sys
sys.path.insert(0, {tests!r})
from norvane.enums import UCTIODMethod
from norvane.estimation import UCTCandidateGenerator
from support import molniya_single_site, uct_candidates

out = []
for seed in {seeds!r}:
    survey = molniya_single_site.simulate(seed=seed)
    generator = UCTCandidateGenerator()
    if {method!r}:
        generator = generator.with_iod_method(getattr(UCTIODMethod, {method!r}))
    report = generator.generate(survey.observations)
    candidates = []
    for c in report.candidates:
        objects, error_km = uct_candidates.objects_and_error_km(c, survey)
        candidates.append({{"objects": objects, "associated": c.associated_observation_ids,
                            "excluded": c.excluded_observation_ids, "error_km": error_km}})
    d = report.diagnostics
    out.append({{
        "seed": seed,
        "truth": survey.truth,
        "candidates": candidates,
        "failures": d.refinement_failure_counts,
        "partial": d.partially_fitted_span_count,
        "spans": d.candidate_span_count,
        "unassociated": report.unassociated_observation_ids,
    }})
print(json.dumps(out))
"""

# Skies in which a span's whole fit failed and its widest converged window, one burst of 10-11
# detections, came back as a candidate 3,000-19,000 km from the truth with the lowest chi-squared
# of its report, no failure counted and the rest of the span in no list; and one (2) in which a
# span of one burst gave a candidate 1,100 km off whose fit converged (its own covariance put the
# position within 8,000 km), now counted as "orbit undetermined".
SKIES = {None: (16, 2), "Gooding": (9, 11, 15, 2)}
# Measured 0.5-14 km in these skies; 50 km at most over sixteen skies (a span of one night's three
# bursts, fitted whole).
SOUND_KM = 100.0


@pytest.mark.parametrize("method", list(SKIES))
def test_single_site_molniya_candidates_lie_near_their_objects_and_failures_are_counted(method):
    code = SCRIPT.format(tests=TESTS, seeds=SKIES[method], method=method)
    result = run_python(code, env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")}, timeout=300)
    for sky in json.loads(result.stdout.strip().splitlines()[-1]):
        truth = sky["truth"]
        found = set()
        for c in sky["candidates"]:
            assert len(c["objects"]) == 1, (sky["seed"], c["objects"])  # pure
            assert c["error_km"] < SOUND_KM, (sky["seed"], c["objects"], c["error_km"], len(c["associated"]))
            found.add(c["objects"][0])
        # Every span is a candidate or a counted failure.
        assert len(sky["candidates"]) + sum(sky["failures"].values()) == sky["spans"], sky["failures"]
        # An object without a candidate is reported unassociated, every observation of it.
        unassociated = set(sky["unassociated"])
        for o, k in truth.items():
            if k not in found:
                assert o in unassociated, (sky["seed"], o)
        # A candidate fitted over part of its span lists the rest of the span as excluded (each
        # span here holds every observation of its object); the others exclude nothing.
        partial = [c for c in sky["candidates"] if c["excluded"]]
        assert len(partial) <= sky["partial"]
        for c in partial:
            listed = c["associated"] + c["excluded"]
            assert sorted(listed) == sorted(o for o, k in truth.items() if k == c["objects"][0])
