"""Observation.get_associations: members of a constellation graded against one observation, checked
against numpy residuals on python-sgp4 states and an independent restatement of the cutoffs."""

import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from norvane.bodies import Constellation, Satellite, Sensor
from norvane.elements import CartesianState, CartesianVector, TopocentricElements, TopocentricState
from norvane.enums import AssociationConfidence, ReferenceFrame, TimeSystem
from norvane.estimation import Observation
from norvane.time import ModifiedJulianDate
from support.association_scenario import scenario


def test_associations_match_numpy_grades_best_first():
    obs, constellation, expected = scenario()
    found = obs.get_associations(constellation)
    accepted = sorted(
        ((s[1], i, name, s[0]) for i, (name, s) in enumerate(expected.items()) if s is not None),
        key=lambda t: (t[0], t[1]),
    )
    assert [(a.satellite_id, a.confidence) for a in found] == [(name, conf) for _, _, name, conf in accepted]
    assert {"far", "no orbit"}.isdisjoint(a.satellite_id for a in found)
    for a in found:
        assert a.observation_id == obs.id
        assert a.residual.epoch == obs.topocentric_state.epoch
    tle = next(a for a in found if a.satellite_id == "tle")
    assert tle.residual.range == pytest.approx(3.0, abs=1e-8)
    assert tle.residual.range_rate == pytest.approx(2e-4, abs=1e-10)
    assert Observation.get_associations.__text_signature__ == "($self, sats)"
    assert obs.get_associations(Constellation()) == []
    with pytest.raises(TypeError, match="sats"):
        obs.get_associations(None)


def test_thread_count_does_not_change_the_result(tmp_path):
    tests = str(Path(__file__).resolve().parents[1])
    script = (
        "import sys; sys.path.insert(0, {tests!r})\n"
        "import norvane\nnorvane.set_thread_count({threads})\n"
        "from support.association_scenario import scenario\n"
        "obs, constellation, _ = scenario()\n"
        "print([(a.satellite_id, a.confidence.get_value(), a.residual.range, a.residual.range_rate)"
        " for a in obs.get_associations(constellation)])\n"
    )
    outputs = {
        threads: subprocess.run(
            [sys.executable, "-c", script.format(tests=tests, threads=threads)],
            capture_output=True,
            text=True,
            check=True,
        ).stdout
        for threads in (1, 8)
    }
    assert outputs[1] == outputs[8] and outputs[1].count("(") >= 3


def test_range_and_angles_grade_on_the_larger_of_range_and_sideways_miss():
    # An observation with angles and range of a satellite at 2000 km; members at the observed range
    # but moved sideways (by a distance, or 60 degrees off the line of sight) must not grade on
    # their range residual of zero alone.
    teme = ReferenceFrame.TEME
    site, site_v = np.array([-2100.0, 4900.0, 3600.0]), np.array([-0.36, -0.15, 0.0])
    u = site / np.linalg.norm(site)
    side = np.cross(u, [0.0, 0.0, 1.0])
    side /= np.linalg.norm(side)
    rng = 2000.0
    epoch = ModifiedJulianDate(60000, 0, TimeSystem.UTC)
    e = TopocentricElements(float(np.arctan2(u[1], u[0])), float(np.arcsin(u[2])))
    e.range = rng
    observer = CartesianState(epoch, teme, CartesianVector(*site), CartesianVector(*site_v))
    obs = Observation(Sensor(), TopocentricState(epoch, e, teme, observer)).with_light_time_correction(False)

    def member(direction):
        p = site + rng * direction / np.linalg.norm(direction)
        v = 7.0 * np.cross(p, [0.0, 0.0, 1.0]) / np.linalg.norm(p)
        return Satellite().with_cartesian_state(CartesianState(epoch, teme, CartesianVector(*p), CartesianVector(*v)))

    sixty = np.cos(np.pi / 3) * u + np.sin(np.pi / 3) * side
    constellation = Constellation()
    cases = {  # name: (direction, expected grade or None for a rejection)
        "on": (u, AssociationConfidence.High),
        "30 km": (u + 30.0 / rng * side, AssociationConfidence.Medium),
        "300 km": (u + 300.0 / rng * side, AssociationConfidence.Low),
        "60 deg": (sixty, None),
    }
    for name, (direction, _) in cases.items():
        constellation[name] = member(direction)
    found = {a.satellite_id: a for a in obs.get_associations(constellation)}
    assert {name: found[name].confidence if name in found else None for name in cases} == {
        name: grade for name, (_, grade) in cases.items()
    }
    for name in ("30 km", "300 km"):  # the range residual stays near zero: the miss is sideways
        assert abs(found[name].residual.range) < 25.0
        assert found[name].residual.cross_line_of_sight > abs(found[name].residual.range)
