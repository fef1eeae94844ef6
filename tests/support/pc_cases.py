"""The collision-probability reference cases of tests/data/pc, read without norvane's CDM reader.

The CDMs hold EME2000 states [km, km/s] and RTN covariances [m², m²/s, m²/s²]; `cdm_pair`
returns both objects as norvane states (J2000) and covariances rotated to J2000 with `to_type`.
"""

import csv
import math
import os

from norvane.elements import CartesianState, CartesianVector
from norvane.enums import CovarianceType, ReferenceFrame, TimeSystem
from norvane.estimation import CovarianceMatrix
from norvane.time import ModifiedJulianDate
from support.paths import DATA

PC_DATA = os.path.join(DATA, "pc")
TCA = ModifiedJulianDate(51544, 0, TimeSystem.UTC)  # every CDM here is at 2000-01-01T00:00:00
RTN_ORDER = ["R", "T", "N", "RDOT", "TDOT", "NDOT"]


def read_cdm_columns(name):
    """Per object a dict of keyword -> float, the numeric lines only (NaN lines dropped)."""
    objects = []
    with open(os.path.join(PC_DATA, name)) as f:
        for line in f:
            if "=" not in line or line.startswith("COMMENT"):
                continue
            key, value = (part.strip() for part in line.split("=", 1))
            if key == "OBJECT":
                objects.append({})
                continue
            if not objects:
                continue
            try:
                number = float(value.split()[0])
            except (ValueError, IndexError):
                continue
            if not math.isnan(number):
                objects[-1][key] = number
    return objects


def rtn_matrix(fields):
    """The 6x6 RTN covariance of one object in km units."""
    m = [[0.0] * 6 for _ in range(6)]
    for i, row in enumerate(RTN_ORDER):
        for j, col in enumerate(RTN_ORDER[: i + 1]):
            key = f"C{row}_{col}"
            m[i][j] = m[j][i] = fields[key] * 1e-6
    return m


def state_of(fields, epoch=TCA):
    return CartesianState(
        epoch,
        ReferenceFrame.J2000,
        CartesianVector(fields["X"], fields["Y"], fields["Z"]),
        CartesianVector(fields["X_DOT"], fields["Y_DOT"], fields["Z_DOT"]),
    )


def inertial_covariance(rtn_rows, state):
    relative = CovarianceMatrix.from_matrix(rtn_rows, CovarianceType.Relative)
    return relative.to_type(CovarianceType.Inertial(ReferenceFrame.J2000), state)


def cdm_pair(name):
    """(state_a, state_b, cov_a, cov_b) of a CDM, covariances rotated to J2000."""
    a, b = read_cdm_columns(name)
    sa, sb = state_of(a), state_of(b)
    return sa, sb, inertial_covariance(rtn_matrix(a), sa), inertial_covariance(rtn_matrix(b), sb)


def expected_rows(method):
    with open(os.path.join(PC_DATA, "expected.csv")) as f:
        rows = [r for r in csv.DictReader(line for line in f if not line.startswith("#"))]
    return [r for r in rows if r["method"] == method]


def inline_rows():
    with open(os.path.join(PC_DATA, "inline_cases.csv")) as f:
        return list(csv.DictReader(line for line in f if not line.startswith("#")))


def inline_inputs(row):
    """(state_a, state_b, cov_a, cov_b, combined hbr [m]) of an inline row, in km units."""
    scale = 1e-3 if row["len_unit"] == "m" else 1.0

    def state(i):
        r = [float(row[f"r{i}{c}"]) * scale for c in "xyz"]
        v = [float(row[f"v{i}{c}"]) * scale for c in "xyz"]
        return CartesianState(TCA, ReferenceFrame.J2000, CartesianVector(*r), CartesianVector(*v))

    def covariance(i):
        c = {k: float(row[f"c{i}{k}"]) * scale * scale for k in ("xx", "xy", "xz", "yy", "yz", "zz")}
        rows = [
            [c["xx"], c["xy"], c["xz"], 0, 0, 0],
            [c["xy"], c["yy"], c["yz"], 0, 0, 0],
            [c["xz"], c["yz"], c["zz"], 0, 0, 0],
            [0, 0, 0, 1e-6, 0, 0],
            [0, 0, 0, 0, 1e-6, 0],
            [0, 0, 0, 0, 0, 1e-6],
        ]
        return CovarianceMatrix.from_matrix(rows, CovarianceType.Inertial(ReferenceFrame.J2000))

    hbr_m = float(row["hbr"]) * (1.0 if row["len_unit"] == "m" else 1000.0)
    return state(1), state(2), covariance(1), covariance(2), hbr_m
