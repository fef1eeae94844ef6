"""Writes frames_classic_reference.json: independent reference values for the classical frame
chain, from skyfield (GMST 1982, TEME to ITRF) and pyerfa (IAU 1976/1980 J2000 to TEME).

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
    r_itrf, v_itrf = TEME_to_ITRF(2400000.5 + day, r, v * 86400.0, xp, yp, frac)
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
            "v_itrf": list(v_itrf / 86400.0),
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
out.write_text(json.dumps({"cases": cases}, indent=1) + "\n")
