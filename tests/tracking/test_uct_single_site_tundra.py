"""The UCT pipeline on four Tundra-like objects (a 42,164 km, e 0.25-0.40, i 63.4 degrees) seen
from one optical site over three nights (tests/data/uct/tundra_one_site.json: 278 angles with
1 arcsecond noise and light time, truth flown by python-sgp4 from the element sets it holds).
Angles from one site at one time of night, nights apart, repeat for orbits that make a whole
revolution more or fewer between them: a span's fit may converge on such an orbit thousands of
kilometres off. A candidate must lie within five of its position sigmas (or 10 km) of its
object. Runs in child processes with the full data directory (the fits fly the Sun and the Moon)."""

import json
import os

import pytest

from support.paths import DATA
from support.processes import run_python

SCRIPT = """
import json, math, sys
import numpy as np
from sgp4.api import Satrec
from norvane.bodies import Sensor
from norvane.elements import CartesianState, CartesianVector, TopocentricElements, TopocentricState
from norvane.enums import ReferenceFrame, TimeSystem, UCTRefinementMethod
from norvane.estimation import Observation, UCTCandidateGenerator
from norvane.time import ModifiedJulianDate

DAY = 86_400_000_000_000
sky = json.load(open({fixture!r}))
sensors, observations = {{}}, []
for r in sky["obs"]:
    if r["sensor"] not in sensors:
        sensor = Sensor()
        sensor.id = r["sensor"]
        sensor.angular_noise = math.pi / 648000.0
        sensors[r["sensor"]] = sensor
    epoch = ModifiedJulianDate(sky["start_mjd"] + r["ns"] // DAY, r["ns"] % DAY, TimeSystem.UTC)
    site = CartesianState(epoch, ReferenceFrame.TEME, CartesianVector(*r["p"]), CartesianVector(*r["v"]))
    o = Observation(sensors[r["sensor"]],
                    TopocentricState(epoch, TopocentricElements(r["ra"], r["dec"]), ReferenceFrame.TEME, site))
    o.id = r["id"]
    observations.append(o)
report = UCTCandidateGenerator().with_refinement(UCTRefinementMethod.{method}).generate(observations)
candidates = []
for c in report.candidates:
    objects = sorted({{sky["truth"][i] for i in c.associated_observation_ids}})
    state = c.satellite.cartesian_state
    epoch = state.epoch.to_system(TimeSystem.UTC)
    _, truth, _ = Satrec.twoline2rv(*sky["lines"][objects[0]]).sgp4(epoch.days + 2400000.5,
                                                                     epoch.nanoseconds / 86400e9)
    error = float(np.linalg.norm(np.array(tuple(state.position)) - np.array(truth)))
    candidates.append({{"objects": objects, "error_km": error, "sigma_km": c.satellite.covariance.position_sigma,
                       "ids": list(c.associated_observation_ids)}})
d = report.diagnostics
print(json.dumps({{"candidates": candidates, "failures": d.refinement_failure_counts,
                   "spans": d.candidate_span_count}}))
"""


# Before, the batch candidates of objects 2 and 0 lay 6,727 km and 12,939 km off with sigmas of
# 45 and 24 km: fits of one and two revolutions more than the objects make between the nights
# (periods of 16 and 12 hours), the second meeting its angles at 6.7 times the noise; the filters,
# started from those fits, the same. Object 0's span now converges at the noise on its own
# revolution count (8-12 km off under the batch fit and the extended filter, sigma 12.5 km);
# object 2's two bursts two days apart are met at the noise by orbits of one and two
# revolutions between them, 8,700 km apart, and that span is counted as undetermined.
@pytest.mark.parametrize("method", ["BLS", "EKF", "UKF"])
def test_single_site_tundra_candidates_lie_within_their_uncertainty(method):
    fixture = os.path.join(DATA, "uct", "tundra_one_site.json")
    code = SCRIPT.format(fixture=fixture, method=method)
    result = run_python(code, env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")}, timeout=300)
    out = json.loads(result.stdout.strip().splitlines()[-1])
    seen = set()
    for c in out["candidates"]:
        assert len(c["objects"]) == 1, c["objects"]
        assert c["error_km"] <= max(10.0, 5.0 * c["sigma_km"]), (c["objects"], c["error_km"], c["sigma_km"])
        assert not seen & set(c["ids"])
        seen.update(c["ids"])
    found = {c["objects"][0] for c in out["candidates"]}
    # The spans fitted at the right revolution count before stay candidates, and object 0 joins them.
    assert {0, 1} <= found, out
    assert out["failures"].get("orbit undetermined", 0) >= 1, out["failures"]
    assert len(out["candidates"]) + sum(out["failures"].values()) == out["spans"], out
