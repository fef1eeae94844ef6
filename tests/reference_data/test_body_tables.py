"""The sample Sun and Moon vector tables (written by scripts/make_body_tables.py from DE421)
against ERFA's independent analytic models: epv00 for the Earth about the Sun (a few km) and
moon98 for the geocentric Moon (tens of km). A wrong frame, sign, unit or epoch would be off
by thousands of km."""

import json
import pathlib
import shutil
import subprocess
import sys

import erfa
import numpy as np
import pytest

from support.paths import ROOT
from support.processes import run_python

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


# In a fresh process on one data directory: the tabulated Sun and Moon at an epoch inside the
# Earth-orientation sample (2019), loading every table, and ten minutes of flight with the
# tabulated bodies.
TABLE_USER = """
import json, math, norvane
from norvane import propagation
from norvane.bodies import Moon, Satellite, Sun
from norvane.elements import CartesianState, CartesianVector
from norvane.enums import PerformancePriority, ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan

epoch = ModifiedJulianDate(58700, 0, TimeSystem.UTC)
out = {}
for name, body in (("sun", Sun), ("moon", Moon)):
    p = body.get_position_at_epoch(epoch, PerformancePriority.Precision)
    out[name] = None if p is None else [p.x, p.y, p.z]
try:
    norvane.data.load_data_files()
    out["load"] = "ok"
except ValueError as error:
    out["load"] = str(error)
speed = math.sqrt(398600.4415 / 7000.0)
state = CartesianState(epoch, ReferenceFrame.TEME, CartesianVector(7000.0, 0.0, 0.0), CartesianVector(0.0, speed, 0.0))
try:
    end = propagation.Integrator(propagation.IntegratorSettings(PerformancePriority.Precision)).get_state_at_epoch(
        epoch + TimeSpan.from_seconds(600.0), state, Satellite())
    out["flight"] = [end.position.x, end.position.y, end.position.z]
except (ValueError, RuntimeError) as error:
    out["flight"] = str(error)
print(json.dumps(out))
"""


def tables_user(directory):
    env = {
        "NORVANE_ASSET_DIRECTORY": str(directory),
        "NORVANE_DATA_AUTO_UPDATE": "0",
        "NORVANE_DATA_URL_BASE": "http://127.0.0.1:9/v1",
    }
    return json.loads(run_python(TABLE_USER, env=env).stdout)


def directory_with_tables(tmp_path, start, days):
    """The sample directory with Sun and Moon tables the script writes from `start`."""
    directory = tmp_path / "data"
    shutil.copytree(SAMPLE, directory)
    script = pathlib.Path(ROOT) / "scripts" / "make_body_tables.py"
    subprocess.run(
        [sys.executable, str(script), str(directory), "--start", start, "--days", str(days)], check=True, timeout=120
    )
    return directory


def test_tables_written_from_before_the_earth_orientation_data_load_from_where_those_start(tmp_path):
    """A table from 2015 (the orientation sample starts in 2019) was silently not loaded: no
    tabulated Sun, and a flight that failed. It now loads from the sample's first covered day and
    gives the sample tables' own values, both written by the same script from DE421."""
    reference_directory = tmp_path / "sample"
    shutil.copytree(SAMPLE, reference_directory)
    reference = tables_user(reference_directory)
    assert reference["load"] == "ok" and reference["sun"] is not None
    earlier = tables_user(directory_with_tables(tmp_path, "2015-01-01", 1700))
    assert earlier["load"] == "ok"
    for key in ("sun", "moon", "flight"):
        assert np.allclose(earlier[key], reference[key], rtol=0.0, atol=1e-6), key


def test_a_table_the_earth_orientation_data_never_reach_names_the_file_and_the_reason(tmp_path):
    directory = directory_with_tables(tmp_path, "2000-01-01", 30)
    found = tables_user(directory)
    reason = (
        f"sun.441 at {directory}/sun.441: Ephemeris records from MJD 51544.000 to 51573.000 (TDB) all lie outside the "
        "Earth-orientation table (finals.1980, MJD 58484 to 58848)"
    )
    assert found["sun"] is None and found["moon"] is None
    assert found["load"] == "Failed to preload ephemeris data into memory: " + reason
    assert found["flight"].endswith(f"Ephemeris data is unavailable for Sun ({reason})")
