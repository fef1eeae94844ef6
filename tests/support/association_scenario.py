"""An observation and a constellation around python-sgp4's state of the near-Earth verification
set, with the association each member should get from an independent restatement of the cutoffs."""

import numpy as np

from norvane.bodies import Constellation, Satellite, Sensor
from norvane.elements import TLE, CartesianState, CartesianVector, TopocentricElements, TopocentricState
from norvane.enums import AssociationConfidence, ReferenceFrame
from norvane.estimation import Observation
from norvane.time import TimeSpan
from support import sgp4_cases

TEME = ReferenceFrame.TEME
MINUTES = 30.0
CUTOFFS = {"range": (5.0, 50.0, 500.0), "range_rate": (1e-4, 1e-3, 1e-2)}
GRADES = [AssociationConfidence.High, AssociationConfidence.Medium, AssociationConfidence.Low]


def cv(a):
    return CartesianVector(*map(float, a))


def grade(magnitudes, cutoffs=CUTOFFS):
    """Worst grade over the families and the largest magnitude, or None for a rejection."""
    worst = 0
    for family, m in magnitudes.items():
        levels = [i for i, cut in enumerate(cutoffs[family]) if abs(m) <= cut]
        if not levels:
            return None
        worst = max(worst, levels[0])
    return GRADES[worst], max(abs(m) for m in magnitudes.values())


def scenario(cutoffs=CUTOFFS):
    """(observation, constellation, expected grade and score per member under `cutoffs`)."""
    tle = TLE(*sgp4_cases.NEAR)
    epoch = tle.epoch + TimeSpan.from_seconds(MINUTES * 60.0)
    _, r, v = sgp4_cases.oracle(*sgp4_cases.NEAR).sgp4_tsince(MINUTES)
    r, v = np.array(r), np.array(v)
    observer = CartesianState(epoch, TEME, cv([-2100.0, 4900.0, 3600.0]), cv([-0.36, -0.15, 0.0]))
    o = np.array([-2100.0, 4900.0, 3600.0])
    rho = r - o
    rng = np.linalg.norm(rho)
    rng_rate = rho @ (v - np.array([-0.36, -0.15, 0.0])) / rng
    e = TopocentricElements(None, None)
    e.range, e.range_rate = rng + 3.0, rng_rate + 2e-4
    obs = Observation(Sensor(), TopocentricState(epoch, e, TEME, observer)).with_light_time_correction(False)
    constellation = Constellation()
    constellation["tle"] = Satellite.from_tle(tle)
    # Members at python-sgp4's state moved along the line of sight: their range residuals are
    # known from numpy alone.
    expected = {"tle": grade({"range": 3.0, "range_rate": 2e-4}, cutoffs)}
    for name, shift, dv in (("near", -20.0, 0.0), ("far", 800.0, 0.0), ("fast", 1.0, 5e-3), ("same", 3.0, 2e-4)):
        r2, v2 = r + shift * rho / rng, v + dv * rho / rng
        rho2 = r2 - o
        rr2 = rho2 @ (v2 - np.array([-0.36, -0.15, 0.0])) / np.linalg.norm(rho2)
        constellation[name] = Satellite().with_cartesian_state(CartesianState(epoch, TEME, cv(r2), cv(v2)))
        expected[name] = grade(
            {"range": rng + 3.0 - np.linalg.norm(rho2), "range_rate": rng_rate + 2e-4 - rr2}, cutoffs
        )
    constellation["no orbit"] = Satellite()
    return obs, constellation, expected
