"""Observations no stage can use (an observer position that is NaN, infinite or 1e300 km from the
Earth, an observer velocity that is NaN) in a two-object geostationary survey from one site
(`support.geo_single_site`, python-sgp4 truth): each such row is reported unassociated and costs
its object nothing else, whichever observation of the object it is. Runs in a child process with
the full data directory (the orbit fits fly the Sun and the Moon)."""

import json
import os

from support.paths import DATA, TESTS
from support.processes import run_python

SCRIPT = """
import json, math, sys
sys.path.insert(0, {tests!r})
from norvane.elements import CartesianState, CartesianVector, TopocentricState
from norvane.estimation import Observation, UCTCandidateGenerator
from support import geo_single_site, uct_candidates

survey = geo_single_site.simulate(seed=1, objects=2)

def broken(o, position=None, velocity=None):
    t = o.topocentric_state
    observer = t.origin_state
    p = CartesianVector(*([position] * 3)) if position is not None else observer.position
    v = CartesianVector(*([velocity] * 3)) if velocity is not None else observer.velocity
    b = Observation(o.sensor, TopocentricState(t.epoch, t.elements, t.reference_frame,
                                               CartesianState(observer.epoch, observer.reference_frame, p, v)))
    b.id = o.id
    return b

def run(observations):
    report = UCTCandidateGenerator().generate(observations)
    best = {{}}
    for c in report.candidates:
        objects, error_km = uct_candidates.objects_and_error_km(c, survey)
        k = objects[0] if len(objects) == 1 else -1
        if len(c.associated_observation_ids) > best.get(k, {{"count": 0}})["count"]:
            best[k] = {{"count": len(c.associated_observation_ids), "error_km": error_km,
                       "ids": sorted(c.associated_observation_ids)}}
    return {{"best": best, "unassociated": sorted(report.unassociated_observation_ids)}}

ids = [o.id for o in survey.observations]
mine = [i for i, o in enumerate(survey.observations) if survey.truth[o.id] == 1]
# A row in the middle of a burst, the first and the last of the object's rows.
rows = [mine[len(mine) // 3], mine[0], mine[-1]]
cases = [("nan", dict(position=math.nan)), ("inf", dict(position=math.inf)),
         ("1e300", dict(position=1e300)), ("velocity nan", dict(velocity=math.nan))]
out = {{"clean": run(survey.observations), "cases": []}}
for name, change in cases:
    for row in rows:
        observations = list(survey.observations)
        observations[row] = broken(observations[row], **change)
        out["cases"].append({{"case": name, "bad": ids[row], **run(observations)}})
# Every row of object 1 broken: object 0 is untouched, object 1 has no candidate.
observations = [broken(o, position=math.nan) if survey.truth[o.id] == 1 else o for o in survey.observations]
out["all"] = {{"bad": [ids[i] for i in mine], **run(observations)}}
print(json.dumps(out))
"""


def test_an_unusable_observation_is_reported_unassociated_and_costs_nothing_else():
    result = run_python(
        SCRIPT.format(tests=TESTS), env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")}, timeout=600
    )
    out = json.loads(result.stdout.strip().splitlines()[-1])
    clean = out["clean"]
    assert sorted(clean["best"]) == ["0", "1"] and clean["unassociated"] == [], clean
    for case in out["cases"]:
        bad = case["bad"]
        # Before, the object lost its candidate (every one of its rows unassociated) or kept a
        # candidate over part of its rows far from the truth.
        assert case["unassociated"] == [bad], case
        assert sorted(case["best"]) == ["0", "1"], case
        for k, c in case["best"].items():
            fitted = [i for i in clean["best"][k]["ids"] if i != bad]
            assert c["ids"] == fitted, (case["case"], bad, k)
            assert abs(c["error_km"] - clean["best"][k]["error_km"]) < 0.1, (case["case"], bad, k, c["error_km"])
    everything = out["all"]
    assert sorted(everything["best"]) == ["0"], everything["best"].keys()
    assert everything["best"]["0"]["ids"] == clean["best"]["0"]["ids"]
    assert everything["unassociated"] == sorted(everything["bad"])
