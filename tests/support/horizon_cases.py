"""Element sets and sites for horizon access, inside the fixture Earth-orientation tables, and
the passes skyfield finds for them."""

import math

from skyfield.api import EarthSatellite, load, wgs84

from norvane.elements import TLE, GeodeticPosition
from norvane.enums import TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan
from support.sgp4_cases import with_checksum

START = ModifiedJulianDate(57755, 0, TimeSystem.UTC)  # 2017-01-02, after the leap second
END = ModifiedJulianDate(57756, 0, TimeSystem.UTC)

LEO = (
    with_checksum("1 25544U 98067A   17001.50000000  .00002182  00000-0  40864-4 0  9990"),
    with_checksum("2 25544  51.6415 138.4320 0006317  69.9862  25.2906 15.54225995 20100"),
)
POLAR = (
    with_checksum("1 28654U 05018A   17001.25000000  .00000050  00000-0  52000-4 0  9990"),
    with_checksum("2 28654  99.1900  25.6000 0014000 120.0000 240.1000 14.12500000600000"),
)
GEO = (
    with_checksum("1 41866U 16071A   17001.00000000 -.00000100  00000-0  00000+0 0  9990"),
    with_checksum("2 41866   0.0300 270.0000 0001000 100.0000 200.0000  1.00270000  1000"),
)

# (latitude, longitude, altitude) in degrees and km.
SITES = {
    "boulder": (40.015, -105.27, 1.655),
    "kiruna": (67.857, 20.225, 0.4),
    "perth": (-31.95, 115.86, 0.02),
}


def tle(lines):
    return TLE(*lines)


def site(name):
    latitude, longitude, altitude = SITES[name]
    position = GeodeticPosition(math.radians(latitude), math.radians(longitude), altitude)
    position.id = name
    return position


def seconds_after_start(epoch):
    return (epoch - START).in_seconds()


def skyfield_passes(lines, site_name, min_elevation_deg):
    """(rise, set) in seconds after START of the passes wholly inside [START, END]."""
    ts = load.timescale(builtin=True)
    satellite = EarthSatellite(lines[0], lines[1], "target", ts)
    latitude, longitude, altitude = SITES[site_name]
    topos = wgs84.latlon(latitude, longitude, elevation_m=altitude * 1000.0)
    t0, t1 = ts.utc(2017, 1, 2), ts.utc(2017, 1, 3)
    times, events = satellite.find_events(topos, t0, t1, altitude_degrees=min_elevation_deg)
    passes, rise = [], None
    for t, event in zip(times, events):
        offset = (t - t0) * 86400.0
        if event == 0:
            rise = offset
        elif event == 2 and rise is not None:
            passes.append((rise, offset))
            rise = None
    always_above = False
    if not any(event in (0, 2) for event in events):  # at most culminations: never crosses
        altitude_now, _, _ = (satellite - topos).at(t0).altaz()
        always_above = altitude_now.degrees > min_elevation_deg
    return passes, always_above


def skyfield_culminations(lines, site_name):
    """(seconds after START, altitude in degrees) of every culmination inside [START, END]."""
    ts = load.timescale(builtin=True)
    satellite = EarthSatellite(lines[0], lines[1], "target", ts)
    latitude, longitude, altitude = SITES[site_name]
    topos = wgs84.latlon(latitude, longitude, elevation_m=altitude * 1000.0)
    t0, t1 = ts.utc(2017, 1, 2), ts.utc(2017, 1, 3)
    times, events = satellite.find_events(topos, t0, t1, altitude_degrees=-90.0 + 1e-6)
    peaks = [t for t, event in zip(times, events) if event == 1]
    return [((t - t0) * 86400.0, (satellite - topos).at(t).altaz()[0].degrees) for t in peaks]


ONE_DAY = TimeSpan.from_seconds(86400.0)
