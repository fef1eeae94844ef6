"""The near-Earth verification set moved into the fixture Earth-orientation tables, and
neighbouring element sets of it for windows and histories."""

from norvane.enums import TimeSystem
from norvane.time import ModifiedJulianDate
from support import sgp4_cases
from support.sgp4_cases import with_checksum

# The near-Earth verification set moved to 2017 day 3.0 (MJD 57756), inside the fixture
# Earth-orientation tables, so that frame changes and plot sub-points can be computed.
N_REV_PER_DAY = 10.82419157
M0_DEG = 19.3264
BASE = ModifiedJulianDate(57756, 0, TimeSystem.UTC)


def element_set(day_offset=0.0, extra_ms=0.0, anomaly_shift_deg=0.0):
    """The set at BASE + day_offset days + extra_ms, its mean anomaly advanced by the mean
    motion over day_offset (so neighbouring sets nearly agree) plus anomaly_shift_deg."""
    day = 3.0 + day_offset + extra_ms / 86_400_000.0
    line1, line2 = sgp4_cases.NEAR
    line1 = with_checksum(line1[:18] + f"17{day:012.8f}" + line1[32:])
    anomaly = (M0_DEG + 360.0 * N_REV_PER_DAY * day_offset + anomaly_shift_deg) % 360.0
    line2 = with_checksum(line2[:43] + f"{anomaly:8.4f}" + line2[51:])
    return line1, line2
