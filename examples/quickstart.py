"""A first look at norvane: epochs and time scales, an orbit, frames, and the native log bridge.

Runs offline: the reference data come from a copy of the sample directory in the repository.
"""

import datetime
import logging
import os
import pathlib
import shutil
import sys
import tempfile

logging.basicConfig(stream=sys.stdout, level=logging.INFO, format="  log %(levelname)s %(name)s: %(message)s")

# Point the data layer at a fresh copy of the sample reference files before anything loads.
sample = pathlib.Path(__file__).resolve().parent.parent / "tests" / "data" / "datadir"
data_dir = pathlib.Path(tempfile.mkdtemp()) / "norvane-data"
shutil.copytree(sample, data_dir, copy_function=shutil.copy)  # fresh modification times
os.environ.pop("NORVANE_ASSET_DIRECTORY", None)
os.environ["NORVANE_DATA_DIR"] = str(data_dir)
os.environ["NORVANE_DATA_AUTO_UPDATE"] = "0"

import norvane  # noqa: E402
from norvane.constants import WGS84_MU  # noqa: E402
from norvane.elements import CartesianState, CartesianVector  # noqa: E402
from norvane.enums import PerformancePriority, ReferenceFrame, TimeSystem  # noqa: E402
from norvane.propagation import propagate_two_body  # noqa: E402
from norvane.time import ModifiedJulianDate, TimeSpan  # noqa: E402

print("worker threads:", norvane.get_thread_count(), "| native log level:", norvane.get_native_log_level())

print("loading reference data (native records arrive through Python logging):")
norvane.data.load_data_files()
print("data directory:", norvane.data.get_data_dir())

# Epochs: whole days + nanoseconds with a time system; conversions go through TAI.
utc = ModifiedJulianDate.from_datetime(datetime.datetime(2019, 6, 1, 12, 0, tzinfo=datetime.timezone.utc))
print("epoch:", utc, "| TT:", utc.to_system(TimeSystem.TT), "| TDB:", utc.to_system(TimeSystem.TDB))

# A low orbit in TEME (perigee 400 km above the equator, inclined 51.3 degrees), its osculating
# elements, and the same state half an orbit later.
state = CartesianState(utc, ReferenceFrame.TEME, CartesianVector(6778.137, 0.0, 0.0), CartesianVector(0.0, 4.8, 6.0))
elements = state.to_keplerian(WGS84_MU)
period = state.get_period(WGS84_MU)
print(
    f"a = {elements.semi_major_axis:.3f} km, e = {elements.eccentricity:.6f}, "
    f"i = {elements.inclination:.6f} rad, period = {period:.1f} s"
)
# max_iterations caps the Newton steps of the universal Kepler solve: 50 serves ellipses up to an
# eccentricity of about 0.93; orbits closer to parabolic need more.
later = propagate_two_body(state, period / 2, WGS84_MU, max_iterations=50)
print("half an orbit later:", later.epoch, [round(x, 3) for x in later.position])

# Earth-fixed position from the Earth-orientation tables just loaded.
itrf = state.to_reference_frame(ReferenceFrame.ITRF, PerformancePriority.Precision)
print("ITRF position [km]:", [round(x, 6) for x in itrf.position])
print("one day after the epoch:", utc + TimeSpan.from_days(1.0))

# A two-line element set propagated with SGP4/SDP4 (the ISS, epoch 2019-06-01).
from norvane.elements import TLE  # noqa: E402
from norvane.propagation import SGP4  # noqa: E402

iss = TLE(
    "1 25544U 98067A   19152.50000000  .00000934  00000-0  22599-4 0  9990",
    "2 25544  51.6437 353.1127 0007868 318.6420 152.9632 15.51226585172911",
)
sgp4 = SGP4(iss)
print(f"TLE {iss.satellite_number}: epoch {iss.epoch}, period {iss.period:.1f} s")
ninety_minutes = sgp4.get_state_at_epoch(iss.epoch + TimeSpan.from_minutes(90.0))
print("SGP4 state 90 min later (TEME, km):", [round(x, 3) for x in ninety_minutes.position])
