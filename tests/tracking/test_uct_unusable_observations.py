"""Observations no stage can use in a two-object geostationary survey from one site
(`support.geo_single_site`, python-sgp4 truth): an observer position that is NaN, infinite or
1e300 km from the Earth, an observer velocity that is NaN, a sensor whose angular noise is 0,
negative, NaN, infinite or never set, an epoch read from NaN (MJD 0), one past the reference
tables and one months before the run. Each such row is reported unassociated, named in the
warning, and costs its object nothing else, whichever observation of the object it is. Runs in a
child process with the full data directory (the orbit fits fly the Sun and the Moon)."""

import json
import os

from support.paths import DATA, TESTS
from support.processes import run_python

SCRIPT = """
import json, logging, math, sys
sys.path.insert(0, {tests!r})
warnings = []
class Keep(logging.Handler):
    def emit(self, record):
        if record.levelno >= logging.WARNING:
            warnings.append(record.getMessage())
logging.getLogger("norvane.estimation.uct").addHandler(Keep())
from norvane.elements import CartesianState, CartesianVector, TopocentricState
from norvane.enums import TimeSystem
from norvane.estimation import Observation, UCTCandidateGenerator
from norvane.bodies import Sensor
from norvane.time import ModifiedJulianDate
from support import geo_single_site, uct_candidates

survey = geo_single_site.simulate(seed=1, objects=2)

def broken(o, position=None, velocity=None, noise="kept", epoch=None, sensor_id=None):
    t = o.topocentric_state
    observer = t.origin_state
    p = CartesianVector(*([position] * 3)) if position is not None else observer.position
    v = CartesianVector(*([velocity] * 3)) if velocity is not None else observer.velocity
    sensor = o.sensor  # a copy
    if noise != "kept":
        # The row's own sensor with its noise set badly or never set.
        if noise is None:
            sensor = Sensor()
            sensor.id = o.sensor.id
        else:
            sensor.angular_noise = noise
    if sensor_id is not None:
        sensor.id = sensor_id
    when = epoch if epoch is not None else t.epoch
    b = Observation(sensor, TopocentricState(when, t.elements, t.reference_frame,
                                             CartesianState(when, observer.reference_frame, p, v)))
    b.id = o.id
    return b

def run(observations):
    del warnings[:]
    report = UCTCandidateGenerator().generate(observations)
    best = {{}}
    for c in report.candidates:
        objects, error_km = uct_candidates.objects_and_error_km(c, survey)
        k = objects[0] if len(objects) == 1 else -1
        if len(c.associated_observation_ids) > best.get(k, {{"count": 0}})["count"]:
            best[k] = {{"count": len(c.associated_observation_ids), "error_km": error_km,
                       "ids": sorted(c.associated_observation_ids)}}
    return {{"best": best, "unassociated": sorted(report.unassociated_observation_ids),
            "warnings": list(warnings)}}

ids = [o.id for o in survey.observations]
mine = [i for i, o in enumerate(survey.observations) if survey.truth[o.id] == 1]
start = survey.observations[0].epoch
# A row in the middle of a burst, the first and the last of the object's rows.
every = [mine[len(mine) // 3], mine[0], mine[-1]]
middle = every[:1]
cases = [("nan", dict(position=math.nan), every), ("inf", dict(position=math.inf), every),
         ("1e300", dict(position=1e300), every), ("velocity nan", dict(velocity=math.nan), every),
         ("noise 0", dict(noise=0.0), every), ("noise -1", dict(noise=-1.0), middle),
         ("noise nan", dict(noise=math.nan), middle), ("noise inf", dict(noise=math.inf), middle),
         ("noise unset", dict(noise=None), middle),
         ("epoch nan", dict(epoch=ModifiedJulianDate.from_float(math.nan, TimeSystem.UTC)), every[:2]),
         ("epoch past the tables", dict(epoch=ModifiedJulianDate(59500, 0, TimeSystem.UTC)), middle),
         ("epoch 110 days early", dict(epoch=ModifiedJulianDate(start.days - 110, 0, TimeSystem.UTC)), middle)]
out = {{"clean": run(survey.observations), "cases": []}}
for name, change, rows in cases:
    for row in rows:
        observations = list(survey.observations)
        observations[row] = broken(observations[row], **change)
        out["cases"].append({{"case": name, "bad": ids[row], **run(observations)}})
# Many rows broken: every row of object 1 (object 0 is untouched, object 1 has no candidate), and
# the last two of object 1's eight bursts taken by a second sensor at the site whose noise was
# never set or is 0 (object 1 keeps the candidate of its other bursts).
def seconds(i):
    return survey.observations[i].epoch.days * 86400.0 + survey.observations[i].epoch.nanoseconds * 1e-9

bursts = [[mine[0]]]
for a, b in zip(mine, mine[1:]):
    if seconds(b) - seconds(a) > 600.0:
        bursts.append([])
    bursts[-1].append(b)
assert len(bursts) == 8, len(bursts)
late = bursts[-2] + bursts[-1]
out["many"] = []
for name, change, rows in [("nan", dict(position=math.nan), mine), ("noise 0", dict(noise=0.0), mine),
                           ("second sensor, noise unset", dict(noise=None, sensor_id="second"), late),
                           ("second sensor, noise 0", dict(noise=0.0, sensor_id="second"), late)]:
    observations = [broken(o, **change) if i in rows else o for i, o in enumerate(survey.observations)]
    out["many"].append({{"case": name, "bad": [ids[i] for i in rows], **run(observations)}})
print(json.dumps(out))
"""


def test_an_unusable_observation_is_reported_unassociated_and_costs_nothing_else():
    result = run_python(
        SCRIPT.format(tests=TESTS), env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")}, timeout=600
    )
    out = json.loads(result.stdout.strip().splitlines()[-1])
    clean = out["clean"]
    assert sorted(clean["best"]) == ["0", "1"] and clean["unassociated"] == [] and clean["warnings"] == [], clean
    for case in out["cases"]:
        bad = case["bad"]
        # Before, the object lost its candidate (every one of its rows unassociated) or kept a
        # candidate over part of its rows far from the truth; a bad sensor noise cost the object
        # all its rows; a row months away was flown to by every candidate, and named nowhere.
        assert case["unassociated"] == [bad], case
        assert sorted(case["best"]) == ["0", "1"], case
        for k, c in case["best"].items():
            fitted = [i for i in clean["best"][k]["ids"] if i != bad]
            assert c["ids"] == fitted, (case["case"], bad, k)
            assert abs(c["error_km"] - clean["best"][k]["error_km"]) < 0.1, (case["case"], bad, k, c["error_km"])
        named = [w for w in case["warnings"] if "cannot be used" in w]
        assert len(named) == 1 and f"{bad} (its " in named[0], (case["case"], case["warnings"])
    for many in out["many"]:
        bad = set(many["bad"])
        kept = [k for k in ("0", "1") if set(clean["best"][k]["ids"]) - bad]
        assert sorted(many["best"]) == kept, (many["case"], many["best"].keys())
        for k in kept:
            assert many["best"][k]["ids"] == [i for i in clean["best"][k]["ids"] if i not in bad], (many["case"], k)
            assert many["best"][k]["error_km"] < 3.0, (many["case"], k, many["best"][k]["error_km"])
        assert many["unassociated"] == sorted(bad), many["case"]
