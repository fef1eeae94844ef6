"""Writes nrlmsise00_pymsis_reference.csv: NRLMSISE-00 mass densities from pymsis (version 0)
at random points with the seven-value ap history, for the native tests.

    .venv/bin/python tests/data/atmosphere/make_nrlmsise00_pymsis_reference.py
"""

import pathlib

import numpy as np
import pymsis

N = 2000
rng = np.random.default_rng(20261213)
doy = rng.integers(1, 366, N)
sec = rng.uniform(0, 86400, N)
alt = np.concatenate([rng.uniform(-5, 1000, N - 300), rng.uniform(60, 130, 300)])
lat = rng.uniform(-90, 90, N)
lon = rng.uniform(-180, 180, N)
f107 = rng.uniform(65, 300, N)
f107a = rng.uniform(65, 250, N)
aps = rng.integers(0, 250, (N, 7)).astype(float)
# Inputs rounded to what the file holds, so both sides see the same numbers.
sec, alt, lat, lon = np.round(sec, 1), np.round(alt, 2), np.round(lat, 2), np.round(lon, 2)
f107, f107a = np.round(f107, 1), np.round(f107a, 1)
dates = np.datetime64("2003-01-01") + (doy - 1).astype("timedelta64[D]") + (sec * 1e6).astype("timedelta64[us]")
out = pymsis.calculate(dates, lon, lat, alt, f107, f107a, aps, version=0, geomagnetic_activity=-1)
rho = out[:, pymsis.Variable.MASS_DENSITY]
temp = out[:, pymsis.Variable.TEMPERATURE]
path = pathlib.Path(__file__).with_name("nrlmsise00_pymsis_reference.csv")
with path.open("w") as f:
    f.write(f"# NRLMSISE-00 via pymsis {pymsis.__version__} (version=0, geomagnetic_activity=-1, single precision)\n")
    f.write(
        "# doy,sec,alt_km,lat_deg,lon_deg,f107,f107a,ap0..ap6,rho_kg_m3,temperature_k; local solar time = sec/3600 + lon/15\n"
    )
    for i in range(N):
        inputs = [
            f"{int(doy[i])}",
            f"{sec[i]:.1f}",
            f"{alt[i]:.2f}",
            f"{lat[i]:.2f}",
            f"{lon[i]:.2f}",
            f"{f107[i]:.1f}",
            f"{f107a[i]:.1f}",
            *(f"{int(a)}" for a in aps[i]),
        ]
        f.write(",".join(inputs + [f"{rho[i]:.8e}", f"{temp[i]:.7g}"]) + "\n")
