"""The UCT pipeline on low-Earth-orbit objects tracked pass by pass from three sites
(`support.leo_passes`, python-sgp4 truth, 1 arcsecond noise): the catalogue pre-filter over six
hours with five objects withheld from the catalogue, each trailing a catalogued one by 300-650
km, and the candidates of three withheld objects' spans over twelve hours without a catalogue.
Runs in child processes with the full data directory (the orbit fits fly the Sun and the Moon)."""

import json
import os

from support.paths import DATA
from support.processes import run_python

WITHHELD = (10, 11, 12, 13, 14)
# Each withheld object flies a catalogued object's orbit this many degrees behind it.
TRAILING = {10: (0, 3.0), 11: (1, 4.0), 12: (2, 5.0), 13: (3, 2.5), 14: (4, 3.5)}

SCRIPT = """
import json, sys
sys.path.insert(0, {tests!r})
from support.log_records import kept_messages
records = kept_messages("norvane.estimation.uct")
import numpy as np
from norvane.enums import UCTIODMethod
from norvane.estimation import UCTCandidateGenerator
from support import leo_passes as lp

trailing = {trailing!r}
passes = lp.simulate(hours={hours!r}, trailing=trailing)
withheld = {withheld!r}
generator = UCTCandidateGenerator()
batch = passes.observations
if {position_only!r}:
    from norvane.elements import CartesianState, TopocentricState
    from norvane.estimation import Observation

    def bare(o):
        s = o.topocentric_state
        observer = CartesianState(s.epoch, s.reference_frame, s.origin_state.position, None)
        out = Observation(o.sensor, TopocentricState(s.epoch, s.elements, s.reference_frame, observer))
        out.id = o.id
        return out

    batch = [bare(o) for o in batch]
if {catalogued!r}:
    generator = generator.with_a_priori_satellites(passes.catalogue([k for k in range(15) if k not in withheld]))
else:
    batch = [o for o in batch if passes.truth[o.id] in {fitted!r}]
if {method!r}:
    generator = generator.with_iod_method(getattr(UCTIODMethod, {method!r}))
report = generator.generate(batch)
candidates = []
for c in report.candidates:
    objects = sorted({{passes.truth[i] for i in c.associated_observation_ids}})
    state = c.satellite.cartesian_state
    position, _ = passes.truth_teme(objects[0], state.epoch)
    error = np.array([state.position.x, state.position.y, state.position.z]) - position
    candidates.append({{"objects": objects, "count": len(c.associated_observation_ids),
                        "listed": sorted(c.associated_observation_ids + c.excluded_observation_ids),
                        "error_km": float(np.linalg.norm(error))}})
print(json.dumps({{
    "truth": passes.truth,
    "pairs": report.catalog_associated_observations,
    "unassociated": report.unassociated_observation_ids,
    "candidates": candidates,
    "log": records,
    "partial": report.diagnostics.partially_fitted_span_count,
    "bursts": {{str(k): sum(1 for o, _, _ in passes.bursts if o == k) for k in {fitted!r}}},
}}))
"""


def run(catalogued, hours, trailing=None, method=None, fitted=WITHHELD, position_only=False):
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    code = SCRIPT.format(
        tests=tests,
        hours=hours,
        trailing=trailing or {},
        withheld=WITHHELD,
        catalogued=catalogued,
        method=method,
        fitted=fitted,
        position_only=position_only,
    )
    result = run_python(code, env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")}, timeout=300)
    return json.loads(result.stdout.strip().splitlines()[-1])


def test_prefilter_claims_only_observations_its_members_explain_within_the_noise():
    out = run(catalogued=True, hours=6.0, trailing=TRAILING)
    truth = out["truth"]
    # Before the noise gate, the members 300-650 km ahead of the withheld objects claimed their
    # observations with Low grades; every pair now names the object the observation saw.
    wrong = [(o, s) for o, s in out["pairs"] if s != f"leo{truth[o]:02d}"]
    assert wrong == []
    # The gate keeps every observation of a catalogued object (1 arcsecond noise, exact element
    # sets): it is five sigma wide.
    catalogued = {o for o, k in truth.items() if k not in WITHHELD}
    assert {o for o, _ in out["pairs"]} == catalogued
    # The withheld objects' observations stay in the batch: candidates of their own or unassociated.
    for c in out["candidates"]:
        assert set(c["objects"]) <= set(WITHHELD), c


def test_sites_given_by_position_alone_give_the_claims_and_candidates_of_full_site_states():
    # Observers as many feeds deliver them: a site's position and no velocity. Every residual
    # needs the site's velocity; before, the pre-filter claimed nothing, no candidate formed and
    # every observation came back unassociated, as success. A ground site moves with the Earth.
    out = run(catalogued=True, hours=6.0, trailing=TRAILING, position_only=True)
    truth = out["truth"]
    assert sorted(o for o, _ in out["pairs"]) == sorted(o for o, k in truth.items() if k not in WITHHELD)
    assert all(s == f"leo{truth[o]:02d}" for o, s in out["pairs"])
    found = set()
    for c in out["candidates"]:
        assert len(c["objects"]) == 1 and c["objects"][0] in WITHHELD, c
        assert c["error_km"] < 3.0, c
        found.add(c["objects"][0])
    assert found == set(WITHHELD)


def test_uncatalogued_spans_across_passes_give_candidates_within_a_few_km():
    fitted = (10, 12, 14)
    out = run(catalogued=False, hours=12.0, fitted=fitted)
    # Each of these objects is seen on five or six passes and its span joins them hours apart.
    # Over half a day the fitted force model and the element-set theory of the truth part by
    # more than ten times the noise, so no fit of a whole span converges; before, such a span
    # gave nothing. Grown outward from one pass and then pass by pass, the widest part that
    # converges over two passes or more is the candidate, and the rest of its span is excluded.
    # Before, the part could be one pass (9 detections, 1.3 km off here; from one site far away,
    # thousands of km), with the rest of the span in no list and nothing counted.
    assert all(n >= 5 for n in out["bursts"].values()), out["bursts"]
    best = {}
    for c in out["candidates"]:
        assert len(c["objects"]) == 1, c  # pure
        k = c["objects"][0]
        if c["count"] > best.get(k, {"count": 0})["count"]:
            best[k] = c
    assert sorted(best) == list(fitted), out["candidates"]
    # Measured 0.03-0.06 km over three passes each.
    for k, c in best.items():
        assert c["error_km"] < 3.0, (k, c)
        assert c["count"] >= 2 * 9, (k, c)
    # The log says why each span's candidate holds only part of it, the diagnostics count them,
    # and each such candidate lists every observation of its span (all of its object's here).
    partial = [m for m in out["log"] if " is fitted over " in m and "the batch fit ended" in m]
    assert len(partial) == out["partial"] > 0
    assert len(partial) == sum(c["count"] < 9 * out["bursts"][str(c["objects"][0])] for c in out["candidates"])
    for c in out["candidates"]:
        assert c["listed"] == sorted(o for o, k in out["truth"].items() if k == c["objects"][0]), c["objects"]
