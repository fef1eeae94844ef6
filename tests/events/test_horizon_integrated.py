"""Horizon access of a numerically integrated satellite, in a fresh interpreter with the full
reference tables: the scan on a private copy (no state cache) finds the windows the scan over the
satellite's cached ephemeris finds, and the caller's satellite is left as it was."""

import json
import os
import textwrap

from support.paths import DATA
from support.processes import run_python

CODE = """
    import json, math
    from norvane.bodies import Satellite
    from norvane.elements import CartesianState, CartesianVector, GeodeticPosition
    from norvane.enums import ReferenceFrame, TimeSystem
    from norvane.time import ModifiedJulianDate, TimeSpan

    start = ModifiedJulianDate(58700, 0, TimeSystem.UTC)
    end = start + TimeSpan.from_seconds(6 * 3600.0)
    radius, inclination = 6900.0, 0.9
    speed = math.sqrt(398600.4415 / radius)
    s = Satellite()
    s.id = "integrated"
    s.cartesian_state = CartesianState(start, ReferenceFrame.TEME, CartesianVector(radius, 0.0, 0.0),
                                       CartesianVector(0.0, speed * math.cos(inclination),
                                                       speed * math.sin(inclination)))
    sites = [GeodeticPosition(math.radians(lat), math.radians(lon), 0.0) for lat, lon in ((30, 10), (-20, 150))]

    def spans(report):
        return [[(a.start.epoch - start).in_seconds(), (a.end.epoch - start).in_seconds()] for a in report.accesses]

    fresh = [spans(site.get_horizon_access_report(s, start, end, 0.1, TimeSpan.from_seconds(0.0))) for site in sites]
    untouched = s.ephemeris is None
    both = spans(s.get_horizon_access_report(sites, start, end, 0.1, TimeSpan.from_seconds(0.0)))
    s.cache_ephemeris(start, end, TimeSpan.from_seconds(30.0))
    cached = [spans(site.get_horizon_access_report(s, start, end, 0.1, TimeSpan.from_seconds(0.0))) for site in sites]
    print(json.dumps({"fresh": fresh, "both": both, "cached": cached, "untouched": untouched}))
"""


def test_private_copy_scan_matches_the_cached_ephemeris_scan():
    out = run_python(textwrap.dedent(CODE), env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")})
    result = json.loads(out.stdout.strip().splitlines()[-1])
    assert result["untouched"]
    assert result["both"] == result["fresh"][0] + result["fresh"][1]
    assert sum(len(f) for f in result["fresh"]) >= 2
    for fresh, cached in zip(result["fresh"], result["cached"]):
        assert len(fresh) == len(cached)
        for (rise, set_), (cached_rise, cached_set) in zip(fresh, cached):
            assert abs(rise - cached_rise) < 0.5 and abs(set_ - cached_set) < 0.5
