"""The sample Sun and Moon vector tables (written by scripts/make_body_tables.py from DE421)
against ERFA's independent analytic models: epv00 for the Earth about the Sun (a few km) and
moon98 for the geocentric Moon (tens of km). A wrong frame, sign, unit or epoch would be off
by thousands of km."""

import pathlib

import erfa
import numpy as np
import pytest

SAMPLE = pathlib.Path(__file__).parent.parent / "data" / "datadir"
AU_KM = 149597870.7


def records(name):
    text = (SAMPLE / name).read_text(encoding="ascii")
    lines = text.split("$$SOE\n", 1)[1].split("$$EOE", 1)[0].splitlines()
    for k in range(0, len(lines), 3):
        yield (float(lines[k].split()[0]), np.array(lines[k + 1].split(), float), np.array(lines[k + 2].split(), float))


def sun_model(jd):
    heliocentric_earth, _ = erfa.epv00(jd, 0.0)
    return -heliocentric_earth[0] * AU_KM, -heliocentric_earth[1] * AU_KM


def moon_model(jd):
    pv = erfa.moon98(jd, 0.0)
    return pv[0] * AU_KM, pv[1] * AU_KM


@pytest.mark.parametrize(
    "name, model, position_km, velocity_km_day",
    [
        ("sun.441", sun_model, 10.0, 0.5),
        ("moon.441", moon_model, 40.0, 30.0),
    ],
)
def test_sample_tables_match_analytic_models(name, model, position_km, velocity_km_day):
    rows = list(records(name))
    assert len(rows) == 360
    assert np.allclose(np.diff([jd for jd, _, _ in rows]), 1.0)
    for jd, position, velocity in rows:
        expected_position, expected_velocity = model(jd)
        assert np.linalg.norm(position - expected_position) < position_km
        assert np.linalg.norm(velocity - expected_velocity) < velocity_km_day
