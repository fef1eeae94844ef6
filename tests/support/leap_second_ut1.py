"""UT1 through the leap second inserted at the end of 2016-12-31 (TAI - UTC 36 s before, 37 s
after), from astropy: the fixture finals rows are an excerpt of astropy's bundled finals2000A
file, read here in their Bulletin A column as the project's loader reads them. Astropy carries
the UT1 - UTC of 2016-12-31 through its 86 401st second, so its UT1 is continuous in TAI."""

import math
from functools import lru_cache

NS_PER_DAY = 86_400_000_000_000
MIDNIGHT = 57754  # 2017-01-01, the UTC day the leap second ends on
TAI_MINUS_UTC_BEFORE_NS = 36_000_000_000

# TAI instants (nanoseconds after the midnight that ends the second, in TAI days of MJD 57754)
# from the second before the leap second to the second after it, with its edges.
INSTANTS_NS = sorted(
    {TAI_MINUS_UTC_BEFORE_NS + k * 100_000_000 for k in range(-10, 21)}
    | {35_999_999_999, 36_000_000_000, 36_000_000_001, 36_999_999_999, 37_000_000_000, 37_000_000_001}
)


@lru_cache(maxsize=1)
def _bulletin_a():
    from astropy.utils import iers

    iers.conf.auto_download = False
    iers.conf.auto_max_age = None
    table = iers.IERS_A.open(iers.IERS_A_FILE)
    table["UT1_UTC"] = table["UT1_UTC_A"]
    return table


def astropy_ut1(tai_ns_after_midnight):
    """UT1 of the TAI instant MIDNIGHT + tai_ns_after_midnight as (whole MJD, day fraction)."""
    from astropy.time import Time

    days, ns = divmod(tai_ns_after_midnight, NS_PER_DAY)
    tai = Time(2400000.5 + MIDNIGHT + days, ns / NS_PER_DAY, format="jd", scale="tai")
    utc = tai.utc
    utc.delta_ut1_utc = utc.get_delta_ut1_utc(_bulletin_a())
    ut1 = utc.ut1
    whole = math.floor(ut1.jd1 - 2400000.5)
    return whole, (ut1.jd1 - 2400000.5 - whole) + ut1.jd2


def ut1_seconds_after_midnight(days, nanoseconds):
    """A UT1 epoch's (days, nanoseconds) as seconds after MIDNIGHT."""
    return (days - MIDNIGHT) * 86400.0 + nanoseconds * 1e-9
