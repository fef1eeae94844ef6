"""The UCT pipeline's defaults on geostationary surveys from one optical site
(`support.geo_single_site`): six objects within 25 degrees of longitude of the site, each seen in
eight bursts of 10-14 detections over a day, nothing catalogued. From one site the three earliest
tracklets of an object are hours apart while it hangs nearly still over the site, where Gauss's
series solution often settles on an orbit far outside the admissible bounds, and a fit grown from
one tracklet of two minutes starts thousands of kilometres off. Runs in child processes with the
full data directory (the orbit fits fly the Sun and the Moon)."""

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
from support import geo_single_site, uct_candidates

out = []
for seed in {seeds!r}:
    survey = geo_single_site.simulate(site={site!r}, seed=seed)
    generator = UCTCandidateGenerator()
    if {refinement!r}:
        generator = generator.with_refinement(getattr(UCTRefinementMethod, {refinement!r}))
    report = generator.generate(survey.observations)
    candidates = []
    for c in report.candidates:
        objects, error_km = uct_candidates.objects_and_error_km(c, survey)
        candidates.append({{"objects": objects, "count": len(c.associated_observation_ids), "error_km": error_km}})
    out.append({{
        "seed": seed,
        "observations": [sum(1 for k in survey.truth.values() if k == j) for j in range(6)],
        "candidates": candidates,
        "failures": report.diagnostics.refinement_failure_counts,
        "spans": report.diagnostics.candidate_span_count,
        "unassociated": len(report.unassociated_observation_ids),
    }})
print(json.dumps(out))
"""

# Skies in which the defaults lost an object: the fit of its span diverged from a Gauss seed
# tens of thousands of kilometres off, or the fit grown from one tracklet used up its iterations
# on the way in and was dropped. At 32.8 N 105.8 W (2,800 m) the three earliest tracklets of an
# object gave Gauss orbits inside the bounds that missed the object's other tracklets by 60-120
# degrees, from which the span's fit converged or not on the last digits of the arithmetic.
SKIES = {"45N 15E": (3, 4, 7), "30.2S 70.8W": (3, 5), "51.5N 0E": (1, 7), "32.8N 105.8W": (1, 2)}


@pytest.mark.parametrize("site", list(SKIES))
def test_single_site_surveys_give_every_object_a_pure_candidate(site):
    code = SCRIPT.format(tests=TESTS, site=site, seeds=SKIES[site], refinement=None)
    result = run_python(code, env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")}, timeout=300)
    for sky in json.loads(result.stdout.strip().splitlines()[-1]):
        # Before, one or two objects per sky came back with every observation unassociated and
        # the diagnostics counted {"fit failed": 1} or 2.
        assert sky["failures"] == {}, sky
        best = {}
        for c in sky["candidates"]:
            assert len(c["objects"]) == 1, sky  # pure
            k = c["objects"][0]
            if c["count"] > best.get(k, {"count": 0})["count"]:
                best[k] = c
        assert sorted(best) == list(range(6)), sky
        # Measured 0.2-1.3 km from the truth, each with 82-100% of its object's observations.
        for k, c in best.items():
            assert c["error_km"] < 3.0, (sky["seed"], k, c)
            assert c["count"] >= 0.75 * sky["observations"][k], (sky["seed"], k, c)


@pytest.mark.parametrize("refinement, seeds", [(None, (1, 6)), ("UKF", (1,)), ("EKF", (6,))])
def test_spans_of_one_burst_give_no_candidate_far_from_every_object(refinement, seeds):
    # Skies in which a span of one burst of 12-14 detections, left apart by grouping, gave a
    # second candidate of its object 3,000-5,000 km off, fitted within the noise (chi-squared
    # about 1): from one site one burst leaves the range almost free, and the fit's covariance
    # put the position anywhere within 20,000 km. Such a span is counted as undetermined. The
    # filters start from that fit with a 10 km a-priori and end with a covariance of 10 km about
    # the same wrong orbit: theirs too are judged by what the observations leave the batch fit.
    code = SCRIPT.format(tests=TESTS, site="45N 15E", seeds=seeds, refinement=refinement)
    result = run_python(code, env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")}, timeout=300)
    for sky in json.loads(result.stdout.strip().splitlines()[-1]):
        for c in sky["candidates"]:
            assert len(c["objects"]) == 1 and c["error_km"] < 100.0, (sky["seed"], c)
        assert sorted({c["objects"][0] for c in sky["candidates"]}) == list(range(6)), sky
        assert sky["failures"] == {"orbit undetermined": 1}, sky
        assert len(sky["candidates"]) + 1 == sky["spans"], sky
