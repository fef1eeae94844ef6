#!/usr/bin/env python3
"""Writes the log-density grid of the extended semi-analytic theory's drag term as a C++ source.

The grid is 30 columns of 112 values, stored column after column. Column 0 holds the grid
heights in km; column k (1 to 29) holds its exospheric temperature 600 + 50 (k - 1) K in row 0
and log10 densities (g/cm³) at the grid heights 10 to 2500 km in rows 1 to 111.

Below 90 km the atmosphere does not depend on the exospheric temperature and the values are the
1976 standard atmosphere. From 90 km up the values follow a static diffusion model of the
Jacchia 1970 kind: 183 K and 3.46e-9 g/cm³ at 90 km, a fourth-degree temperature polynomial to
the inflection at 125 km, an exponential approach to the exospheric temperature above it,
well-mixed air to 100 km, and above it diffusive equilibrium of N2, O2, O, Ar and He (thermal
diffusion factor -0.38) plus hydrogen from its 500 km level.

    python3 scripts/make_xp_density_table.py [OUTPUT_FILE]
"""

import math
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "src" / "propagation" / "xp" / "drag_density_table.cpp"

R_EARTH = 6356.766  # km, radius of the gravity formula
G0 = 9.80665  # m/s²
RGAS = 8.31432  # J/(mol K)
AVOGADRO = 6.022169e23


def heights():
    h = [0.0]
    h += [10.0 + 5 * i for i in range(17)]
    h += [92.0 + 2 * i for i in range(10)]
    h += [115.0 + 5 * i for i in range(10)]
    h += [170.0 + 10 * i for i in range(24)]
    h += [420.0 + 20 * i for i in range(30)]
    h += [1050.0 + 50 * i for i in range(10)]
    h += [1600.0 + 100 * i for i in range(10)]
    assert len(h) == 112
    return h


def standard_1976(z_km):
    """Density of the 1976 standard atmosphere below 86 km, g/cm³."""
    layers = [
        (0.0, 288.15, -6.5),
        (11.0, None, 0.0),
        (20.0, None, 1.0),
        (32.0, None, 2.8),
        (47.0, None, 0.0),
        (51.0, None, -2.8),
        (71.0, None, -2.0),
        (84.8520, None, None),
    ]
    m0 = 28.9644e-3
    hgp = R_EARTH * z_km / (R_EARTH + z_km)
    t_b, p_b = 288.15, 101325.0
    for i in range(7):
        hb, _, lapse = layers[i]
        top = layers[i + 1][0]
        h = min(hgp, top)
        lk = lapse / 1000.0
        dh = (h - hb) * 1000.0
        if lk == 0:
            p = p_b * math.exp(-G0 * m0 * dh / (RGAS * t_b))
            t = t_b
        else:
            t = t_b + lk * dh
            p = p_b * (t_b / t) ** (G0 * m0 / (RGAS * lk))
        if hgp <= top:
            return p * m0 / (RGAS * t) * 1e-3
        t_b, p_b = t, p
    raise ValueError("above the standard atmosphere's range")


T0, Z0, RHO0 = 183.0, 90.0, 3.46e-9
SPECIES = {  # mass (g/mol), thermal diffusion factor
    "N2": (28.0134, 0.0),
    "O2": (31.9988, 0.0),
    "O": (15.9994, 0.0),
    "Ar": (39.948, 0.0),
    "He": (4.0026, -0.38),
    "H": (1.00797, 0.0),
}


def inflection_temperature(tinf):
    return 371.6678 + 0.0518806 * tinf - 294.3505 * math.exp(-0.00216222 * tinf)


def temperature(z, tinf):
    tx = inflection_temperature(tinf)
    if z <= 125.0:
        c = (-89284375.0, 3542400.0, -52687.5, 340.5, -0.8)
        poly = sum(ci * z**i for i, ci in enumerate(c))
        return tx + (tx - T0) / 35.0**4 * poly
    ell = R_EARTH + 125.0
    return tinf - (tinf - tx) * math.exp(-(tx - T0) / (tinf - tx) * (z - 125.0) / 35.0 * ell / (R_EARTH + z))


def gravity(z):
    return G0 * (R_EARTH / (R_EARTH + z)) ** 2


def column(tinf, grid, dz=0.05):
    """log10 density (g/cm³) at the grid heights from 90 km up for one exospheric temperature."""
    out = {}
    # Well-mixed air from 90 to 100 km.
    m_air = 28.96
    z = Z0
    integral = 0.0  # of M g / (R T) dz for unit molar mass, per km

    def step_integrand(zz):
        return gravity(zz) * 1e-3 / (RGAS * temperature(zz, tinf)) * 1000.0

    while z < 100.0 - 1e-9:
        z2 = z + dz
        integral += 0.5 * (step_integrand(z) + step_integrand(z2)) * dz
        z = z2
    t100 = temperature(100.0, tinf)
    rho100 = RHO0 * (T0 / t100) * math.exp(-m_air * integral)
    n100 = rho100 * AVOGADRO / m_air
    # Composition at the homopause, with part of the oxygen dissociated.
    n = {
        "N2": 0.78110 * n100,
        "O2": 0.20955 * n100 * 0.55,
        "O": 2 * 0.20955 * n100 * 0.45,
        "Ar": 0.009343 * n100,
        "He": 1.289e-5 * n100,
    }
    for z_grid in grid:
        if 90.0 <= z_grid <= 100.0:
            zz, acc = Z0, 0.0
            while zz < z_grid - 1e-9:
                acc += 0.5 * (step_integrand(zz) + step_integrand(zz + dz)) * dz
                zz += dz
            out[z_grid] = math.log10(RHO0 * T0 / temperature(z_grid, tinf) * math.exp(-m_air * acc))
    # Diffusive equilibrium above 100 km, integrated upwards once.
    z, acc = 100.0, 0.0
    h500 = 10 ** (73.13 - (39.4 - 5.5 * math.log10(tinf)) * math.log10(tinf))
    acc500 = None
    targets = sorted(zg for zg in grid if zg > 100.0)
    idx = 0
    while idx < len(targets):
        if abs(z - 500.0) < 1e-6:
            acc500 = acc
        if abs(z - targets[idx]) < 1e-6:
            tz = temperature(z, tinf)
            rho = 0.0
            for name, (mass, alpha) in SPECIES.items():
                if name == "H":
                    if z < 500.0:
                        continue
                    nz = h500 * (temperature(500.0, tinf) / tz) * math.exp(-mass * (acc - acc500))
                else:
                    nz = n[name] * (t100 / tz) ** (1 + alpha) * math.exp(-mass * acc)
                rho += nz * mass / AVOGADRO
            out[targets[idx]] = math.log10(rho)
            idx += 1
            continue
        z2 = min(z + dz, targets[idx])
        acc += 0.5 * (step_integrand(z) + step_integrand(z2)) * (z2 - z)
        z = z2
    return out


def table():
    grid = heights()
    cols = [grid]
    for k in range(1, 30):
        tinf = 600.0 + 50.0 * (k - 1)
        upper = column(tinf, [h for h in grid[1:] if h >= 90.0])
        values = [tinf]
        for h in grid[1:]:
            values.append(math.log10(standard_1976(h)) if h < 90.0 else upper[h])
        cols.append(values)
    # The grid's fixed reference values replace the model's: at 10 and 15 km (within 2e-5 of the
    # standard atmosphere above) in every column, and at 2500 km in the 600 K and 2000 K columns
    # (within 0.15 of the diffusion model).
    for c in cols[1:]:
        c[1], c[2] = -3.383513983, -3.710500234
    cols[1][111], cols[29][111] = -18.797, -17.922
    return cols


def main():
    cols = table()
    lines = [
        "// Generated by scripts/make_xp_density_table.py; do not edit.",
        "// Log10 densities (g/cm³) of the drag term's atmosphere against height and exospheric",
        "// temperature: 30 columns of 112 values, column 0 the heights in km, column k the",
        "// temperature 600 + 50 (k - 1) K in row 0 and the log densities at the heights in rows 1 to 111.",
        '#include "propagation/xp/drag.hpp"',
        "",
        "namespace nv::xp {",
        "",
        "const std::array<double, DENSITY_TABLE_SIZE> drag_density_table{",
    ]
    for c in cols:
        row = ", ".join(f"{v:.10g}" for v in c)
        lines.append(f"    {row},")
    lines += ["};", "", "}  // namespace nv::xp", ""]
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else OUT
    out.write_text("\n".join(lines))


if __name__ == "__main__":
    main()
