"""Writes frames_classic_reference.json: independent reference values for the classical frame
chain, from skyfield (GMST 1982, TEME to PEF and ITRF) and pyerfa (IAU 1976/1980 J2000 to TEME).

"r_itrf_skyfield" is skyfield's own TEME to ITRF, whose pole matrix is Rx(-y_p)·Ry(-x_p);
"r_itrf" applies our pole matrix W = Ry(-x_p)·Rx(-y_p), built here from numpy, to skyfield's
PEF. The two orders differ by a second-order term x_p·y_p (about 1e-12 rad).

Epochs have fractional days that are multiples of 1/1024, so that MJD and JD are exact in
binary and both sides see the same instant. Rerun with `python3 make_frames_classic_reference.py`.
"""

import json
import math
import pathlib

import erfa
import numpy as np
from skyfield.sgp4lib import TEME_to_ITRF, theta_GMST1982

ARCSEC = math.pi / 648000.0


def pole_matrix(xp, yp):
    """W = Ry(-x_p)·Rx(-y_p) in the passive convention."""
    cx, sx, cy, sy = math.cos(xp), math.sin(xp), math.cos(yp), math.sin(yp)
    ry = np.array([[cx, 0.0, sx], [0.0, 1.0, 0.0], [-sx, 0.0, cx]])
    rx = np.array([[1.0, 0.0, 0.0], [0.0, cy, -sy], [0.0, sy, cy]])
    return ry @ rx


def itrf_reference(jd_whole, fraction, r, v, xp, yp):
    # skyfield takes and returns velocities per day; with a zero pole its ITRF is PEF.
    r_pef, v_pef = TEME_to_ITRF(jd_whole, r, v * 86400.0, 0.0, 0.0, fraction)
    w = pole_matrix(xp, yp)
    return w @ r_pef, w @ (v_pef / 86400.0)


cases = []
rng = np.random.default_rng(20261213)
for mjd in [51544.5, 45000.25, 60310.0, 60310.0 + 333 / 1024, 61000.0 + 1000 / 1024, 53000.0 + 1 / 1024]:
    day = math.floor(mjd)
    frac = mjd - day
    theta, _ = theta_GMST1982(2400000.5 + day, frac)
    xp = float(rng.uniform(-0.3, 0.3)) * ARCSEC
    yp = float(rng.uniform(-0.1, 0.6)) * ARCSEC
    r = rng.normal(size=3)
    r = r / np.linalg.norm(r) * float(rng.uniform(6600, 42200))
    v = rng.normal(size=3)
    v = v / np.linalg.norm(v) * float(rng.uniform(2.5, 8.0))
    # skyfield takes velocities per day.
    r_itrf, v_itrf = itrf_reference(2400000.5 + day, frac, r, v, xp, yp)
    r_itrf_skyfield, _ = TEME_to_ITRF(2400000.5 + day, r, v * 86400.0, xp, yp, frac)
    ddp = float(rng.uniform(-60, 60)) * 1e-3 * ARCSEC
    dde = float(rng.uniform(-10, 10)) * 1e-3 * ARCSEC
    date1, date2 = 2400000.5, mjd
    p = erfa.pmat76(date1, date2)
    dpsi, deps = erfa.nut80(date1, date2)
    eps0 = erfa.obl80(date1, date2)
    n = erfa.numat(eps0, dpsi + ddp, deps + dde)
    eq = erfa.eqeq94(date1, date2)
    m = erfa.rxr(erfa.rxr(erfa.rz(eq, np.identity(3)), n), p)
    cases.append(
        {
            "mjd": mjd,
            "gmst": theta,
            "xp": xp,
            "yp": yp,
            "r_teme": list(r),
            "v_teme": list(v),
            "r_itrf": list(r_itrf),
            "v_itrf": list(v_itrf),
            "r_itrf_skyfield": list(r_itrf_skyfield),
            "ddpsi": ddp,
            "ddeps": dde,
            "precession": p.tolist(),
            "nutation": [dpsi, deps],
            "obliquity": eps0,
            "eqeq": eq,
            "j2000_to_teme": m.tolist(),
        }
    )

out = pathlib.Path(__file__).with_name("frames_classic_reference.json")

# End-to-end cases over the finals.1980 fixture (tests/data/eop): the file's own columns,
# interpolated by a cubic Lagrange polynomial through days d-1..d+2, fed to skyfield (TEME to
# ITRF) and pyerfa (UTC to TT, J2000 to TEME).
rows = {}
for line in (pathlib.Path(__file__).parent / "eop" / "finals.1980").read_text().splitlines():
    if len(line.strip()) < 134:
        break
    mjd = int(line[7:12])
    rows[mjd] = (
        float(line[18:27]) * ARCSEC,
        float(line[37:46]) * ARCSEC,
        float(line[58:68]),
        float(line[97:106]) * 1e-3 * ARCSEC,
        float(line[116:125]) * 1e-3 * ARCSEC,
    )


def eop_at(mjd):
    day = math.floor(mjd)
    if mjd == day:
        return rows[day]
    nodes = [day - 1, day, day + 1, day + 2]
    out = []
    for k in range(5):
        total = 0.0
        for i, xi in enumerate(nodes):
            w = 1.0
            for j, xj in enumerate(nodes):
                if j != i:
                    w *= (mjd - xj) / (xi - xj)
            total += w * rows[xi][k]
        out.append(total)
    return tuple(out)


eop_cases = []
for mjd_utc in [57750.0, 57760.5, 57700.0 + 777 / 1024, 57755.0 + 1 / 8]:
    xp, yp, dut1, ddp, dde = eop_at(mjd_utc)
    r = rng.normal(size=3)
    r = r / np.linalg.norm(r) * float(rng.uniform(6600, 42200))
    v = rng.normal(size=3)
    v = v / np.linalg.norm(v) * float(rng.uniform(2.5, 8.0))
    day = math.floor(mjd_utc)
    r_itrf, v_itrf = itrf_reference(2400000.5 + day, mjd_utc - day + dut1 / 86400.0, r, v, xp, yp)
    tai1, tai2 = erfa.utctai(2400000.5, mjd_utc)
    tt1, tt2 = erfa.taitt(tai1, tai2)
    mjd_tt = (tt1 - 2400000.5) + tt2
    dpsi, deps = erfa.nut80(2400000.5, mjd_tt)
    eps0 = erfa.obl80(2400000.5, mjd_tt)
    m = erfa.rxr(
        erfa.rxr(erfa.rz(erfa.eqeq94(2400000.5, mjd_tt), np.identity(3)), erfa.numat(eps0, dpsi + ddp, deps + dde)),
        erfa.pmat76(2400000.5, mjd_tt),
    )
    eop_cases.append(
        {
            "mjd_utc": mjd_utc,
            "r_teme": list(r),
            "v_teme": list(v),
            "r_itrf": list(r_itrf),
            "v_itrf": list(v_itrf),
            "j2000_to_teme": m.tolist(),
        }
    )

out.write_text(json.dumps({"cases": cases, "eop_cases": eop_cases}, indent=1) + "\n")
