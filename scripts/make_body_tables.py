#!/usr/bin/env python3
"""Write Sun and Moon vector tables ("sun.441", "moon.441") in the Horizons vector-table layout.

The states come from the JPL DE421 ephemeris of the `de421` package, read with `jplephem`:
geocentric positions (km) and velocities (km/day) in the kernel's frame (ICRF, which the tables
label J2000), at whole-day TDB epochs given as Julian dates. Each record is three lines after
"$$SOE": the Julian date with its calendar text, then X Y Z, then VX VY VZ.

Usage: make_body_tables.py OUTPUT_DIR [--start 2019-01-03] [--days 360]
"""

import argparse
import datetime as dt
import pathlib

import de421
from jplephem.ephem import Ephemeris

BODIES = {"sun": "Sun (10)", "moon": "Moon (301)"}


def geocentric(ephemeris, name, jd):
    """Position (km) and velocity (km/day) of the body relative to the Earth at TDB Julian date jd."""
    # The package's "moon" series is already geocentric; "sun" and "earthmoon" are barycentric,
    # and the Earth sits at the Earth-Moon barycentre minus its share of the geocentric Moon.
    moon_p, moon_v = ephemeris.position_and_velocity("moon", jd)
    if name == "moon":
        return moon_p.ravel(), moon_v.ravel()
    emb_p, emb_v = ephemeris.position_and_velocity("earthmoon", jd)
    sun_p, sun_v = ephemeris.position_and_velocity("sun", jd)
    share = ephemeris.earth_share
    return (sun_p - (emb_p - share * moon_p)).ravel(), (sun_v - (emb_v - share * moon_v)).ravel()


def calendar_text(jd):
    base = dt.datetime(2000, 1, 1, 12) + dt.timedelta(days=jd - 2451545.0)
    return base.strftime("A.D. %Y-%b-%d %H:%M:%S.0000 TDB")


def write_table(ephemeris, name, start, days, out_dir):
    label = BODIES[name]
    start_jd = 2451545.0 + (dt.datetime.combine(start, dt.time()) - dt.datetime(2000, 1, 1, 12)).total_seconds() / 86400
    lines = [
        "*" * 79,
        f"Target body name: {label}      Center body name: Earth (399)",
        "Ephemeris: DE421 (jplephem), written by scripts/make_body_tables.py",
        "Reference frame : ICRF (J2000)     Output units: KM-D     Time: TDB",
        "Layout: JDTDB = calendar date, then X Y Z (km), then VX VY VZ (km/day)",
        "*" * 79,
        "$$SOE",
    ]
    for k in range(days):
        jd = start_jd + k
        p, v = geocentric(ephemeris, name, jd)
        lines.append(f"{jd:.9f} = {calendar_text(jd)}")
        lines.append(" " + " ".join(f"{x: .15E}" for x in p))
        lines.append(" " + " ".join(f"{x: .15E}" for x in v))
    lines += ["$$EOE", "*" * 79]
    (out_dir / f"{name}.441").write_text("\n".join(lines) + "\n", encoding="ascii")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output_dir", type=pathlib.Path)
    parser.add_argument("--start", type=dt.date.fromisoformat, default=dt.date(2019, 1, 3))
    parser.add_argument("--days", type=int, default=360)
    args = parser.parse_args()
    args.output_dir.mkdir(parents=True, exist_ok=True)
    ephemeris = Ephemeris(de421)
    for name in BODIES:
        write_table(ephemeris, name, args.start, args.days, args.output_dir)


if __name__ == "__main__":
    main()
