"""Observation.get_associations: members of a constellation graded against one observation, checked
against numpy residuals on python-sgp4 states and an independent restatement of the cutoffs."""

import subprocess
import sys
from pathlib import Path

import pytest

from norvane.bodies import Constellation
from norvane.estimation import Observation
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
