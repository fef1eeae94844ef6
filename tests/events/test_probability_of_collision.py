"""Probability of collision: Foster 2-D against the reference cases, the covariance-scale
sweep, the Monte Carlo estimate, their input contract and their Python classes."""

import csv
import math
import os
import textwrap

import numpy as np
import pytest
from scipy import integrate, special

from norvane.elements import CartesianState, CartesianVector
from norvane.enums import CovarianceType, HBRShape, PcSampleMotion, ReferenceFrame, TimeSystem
from norvane.estimation import CovarianceMatrix
from norvane.events import (
    CloseApproachReport,
    MonteCarloPcResult,
    MonteCarloPcSettings,
    PcReport,
    PcSensitivity,
    PcSensitivitySettings,
)
from norvane.time import ModifiedJulianDate, TimeSpan
from support.interrupts import interrupt_child
from support.paths import TESTS
from support.pc_cases import PC_DATA, TCA, cdm_pair, expected_rows, inline_inputs, inline_rows
from support.processes import run_python

Pc = CloseApproachReport
J2000 = CovarianceType.Inertial(ReferenceFrame.J2000)


def diag_cov(*sigmas_km, frame=J2000):
    rows = [[0.0] * 6 for _ in range(6)]
    for i, s in enumerate(list(sigmas_km) + [1e-3] * (6 - len(sigmas_km))):
        rows[i][i] = s * s
    return CovarianceMatrix.from_matrix(rows, frame)


def state(position, velocity=(0.0, 7.5, 0.0), epoch=TCA, frame=ReferenceFrame.J2000):
    return CartesianState(
        epoch, frame, CartesianVector(*position), None if velocity is None else CartesianVector(*velocity)
    )


def encounter(miss_km=(0.01, 0.0, 0.0), speed=(0.0, 0.0, 10.0), sigmas=(0.1, 0.1, 0.1)):
    """A at 7000 km on x, B offset by the miss and moving across; all uncertainty on A."""
    a = state((7000.0, 0.0, 0.0), (0.0, 7.5, 0.0))
    b = state((7000.0 + miss_km[0], miss_km[1], miss_km[2]), (speed[0], 7.5 + speed[1], speed[2]))
    return a, b, diag_cov(*sigmas), diag_cov(1e-9, 1e-9, 1e-9)


# ---- Foster against the reference cases ----------------------------------------------------


@pytest.mark.parametrize("row", expected_rows("pc2d_foster"), ids=lambda r: r["cdm_file"])
def test_foster_matches_reference_cdm_cases(row):
    sa, sb, ca, cb = cdm_pair(row["cdm_file"])
    half = float(row["hbr_m"]) / 2
    report = Pc.get_probability_of_collision_report(sa, sb, ca, cb, half, half)
    expected = float(row["expected_pc"])
    if "Test07" in row["cdm_file"]:
        assert report.probability == 0.0 and report.remediated
    elif "Test08" in row["cdm_file"]:
        # True value 2.27e-20, beyond what the series error function resolves.
        assert report.probability < 1e-15
    else:
        assert report.probability == pytest.approx(expected, rel=1e-3)
        assert not report.remediated
    assert Pc.get_probability_of_collision(sa, sb, ca, cb, half, half) == report.probability
    assert Pc.get_probability_of_collision_with_shape(sa, sb, ca, cb, half, half, HBRShape.Circle) == report.probability


def recorded_disk_values():
    with open(os.path.join(PC_DATA, "foster_disk_values.csv")) as f:
        return [r for r in csv.DictReader(line for line in f if not line.startswith("#"))]


def test_foster_circle_keeps_the_values_of_the_library_function_integrand():
    # Every CDM at three radii, within 1e-10 relative (1e-15 absolute) of the values the
    # one-node-at-a-time integrand gave; the vector kernel's own accuracy is a C++ test.
    for row in recorded_disk_values():
        sa, sb, ca, cb = cdm_pair(row["cdm_file"])
        half = float(row["hbr_m"]) / 2
        expected = float(row["pc"])
        pc = Pc.get_probability_of_collision(sa, sb, ca, cb, half, half)
        assert abs(pc - expected) <= max(1e-10 * expected, 1e-15), (row, pc)


SHAPES = {"circle": HBRShape.Circle, "square": HBRShape.Square, "squareEquArea": HBRShape.SquareEquivalentArea}


@pytest.mark.parametrize("row", inline_rows(), ids=lambda r: r["case"])
def test_foster_matches_reference_inline_cases(row):
    sa, sb, ca, cb, hbr_m = inline_inputs(row)
    shape = SHAPES[row["hbr_shape"]]
    if hbr_m == 0 or math.isinf(hbr_m):
        with pytest.raises(ValueError, match=r"hard-body radii must be positive finite numbers \(meters\)"):
            Pc.get_probability_of_collision_with_shape(sa, sb, ca, cb, hbr_m / 2, hbr_m / 2, shape)
        return
    pc = Pc.get_probability_of_collision_with_shape(sa, sb, ca, cb, hbr_m / 2, hbr_m / 2, shape)
    expected = float(row["expected_pc"])
    if expected >= 1e-10:
        assert pc == pytest.approx(expected, rel=1e-3)
    else:
        assert 0.0 <= pc < 1e-10 or math.isnan(expected)


def test_circle_pc_within_one_percent_of_two_body_monte_carlo_references():
    rows = [r for r in expected_rows("pc_mc_kep2body") if any(f"Test0{i}" in r["cdm_file"] for i in range(1, 6))]
    assert len(rows) == 5
    for row in rows:
        sa, sb, ca, cb = cdm_pair(row["cdm_file"])
        half = float(row["hbr_m"]) / 2
        assert Pc.get_probability_of_collision(sa, sb, ca, cb, half, half) == pytest.approx(
            float(row["expected_pc"]), rel=0.01
        ), row["cdm_file"]


def test_sweep_maxima_and_dilution_match_references():
    rows = {r["cdm_file"].split("_")[1]: r for r in expected_rows("dilution_max_pc")}
    cases = {"Test04": PcSensitivitySettings(), "Test03": PcSensitivitySettings(1e-4, 1e4)}
    for name, settings in cases.items():
        row = rows[name]
        sa, sb, ca, cb = cdm_pair(row["cdm_file"])
        half = float(row["hbr_m"]) / 2
        s = Pc.get_probability_of_collision_sensitivity(sa, sb, ca, cb, half, half, settings)
        assert s.max_probability == pytest.approx(float(row["expected_pc"]), abs=5e-3)
        assert s.dilution
        assert s.nominal_probability == s.probabilities[s.scales.index(1.0)]
        assert s.nominal_probability == Pc.get_probability_of_collision(sa, sb, ca, cb, half, half)
    for name in ("Test01", "Test02", "Test05"):
        row = rows[name]
        sa, sb, ca, cb = cdm_pair(row["cdm_file"])
        half = float(row["hbr_m"]) / 2
        assert Pc.get_probability_of_collision_sensitivity(sa, sb, ca, cb, half, half, PcSensitivitySettings()).dilution


# ---- the disk integral against an independent quadrature -----------------------------------


def dblquad_disk(miss, sigma_a, radius):
    """Gaussian mass over the disk of `radius` about the origin, the Gaussian centred at `miss`
    in the encounter plane with axis sigmas `sigma_a` (axis-aligned), integrated in x then y
    over the part of the disk within 12 sigma of the centre."""
    (x0, y0), (s1, s2) = miss, sigma_a
    lo, hi = max(-radius, x0 - 12 * s1), min(radius, x0 + 12 * s1)

    def inner(x):
        h = math.sqrt(max(radius * radius - x * x, 0.0))
        a, b = max(-h, y0 - 12 * s2), min(h, y0 + 12 * s2)
        if b <= a:
            return 0.0
        return special.ndtr((b - y0) / s2) - special.ndtr((a - y0) / s2)

    if hi <= lo:
        return 0.0
    value, _ = integrate.quad(
        lambda x: math.exp(-0.5 * ((x - x0) / s1) ** 2) / (s1 * math.sqrt(2 * math.pi)) * inner(x),
        lo,
        hi,
        epsabs=1e-13,
        epsrel=1e-12,
        limit=500,
    )
    return value


# (miss in the encounter plane [km], sigmas [km], combined radius [km])
DISK_CASES = [
    ((0.01, 0.0), (0.0005, 0.0002), 0.02),  # a Gaussian far narrower than the disk, inside it
    ((0.01, 0.0), (0.0002, 0.0005), 0.02),
    ((0.0, 0.01), (0.0005, 0.0002), 0.02),
    ((0.01, 0.005), (0.0003, 0.0004), 0.02),
    ((0.0195, 0.0), (0.0002, 0.0002), 0.02),  # straddling the rim
    ((0.05, 0.02), (0.03, 0.01), 0.02),
    ((0.0, 0.0), (1.0, 0.001), 0.01),
    ((0.3, 0.1), (0.1, 0.05), 0.015),
]


@pytest.mark.parametrize(("miss", "sigmas", "radius"), DISK_CASES)
def test_disk_integral_matches_scipy_quadrature(miss, sigmas, radius):
    # The relative velocity along z puts the encounter plane on x (first axis) and y; the miss
    # along x keeps the principal axes on x and y.
    a = state((7000.0, 0.0, 0.0), (0.0, 0.0, 0.0))
    b = state((7000.0 + miss[0], miss[1], 0.0), (0.0, 0.0, 10.0))
    ca = diag_cov(sigmas[0], sigmas[1], 1.0)
    cb = diag_cov(1e-12, 1e-12, 1e-12)
    r = radius * 1000 / 2
    pc = Pc.get_probability_of_collision(a, b, ca, cb, r, r)
    # The first principal axis is the larger variance; the reference does not care which.
    assert pc == pytest.approx(dblquad_disk(miss, sigmas, radius), abs=1e-8)


def mp_disk(x0, y0, s1, s2, radius):
    """The Gaussian mass over the disk integrated across the second axis with mpmath at 30
    digits (the library integrates along the first), split at the Gaussian's centre and spread,
    each normal difference taken in the tail that keeps its digits."""
    mp = pytest.importorskip("mpmath")
    with mp.workdps(30):
        x0, y0, s1, s2, radius = (mp.mpf(v) for v in (x0, y0, s1, s2, radius))

        def across(eta):
            w = mp.sqrt(max(radius * radius - eta * eta, 0))
            a, b = (-w - x0) / s1, (w - x0) / s1
            inside = mp.ncdf(-a) - mp.ncdf(-b) if a > 0 else mp.ncdf(b) - mp.ncdf(a)
            return mp.npdf(eta, y0, s2) * inside

        points = {-radius, radius} | {y0 + k * s2 for k in (-12, -6, -2, 0, 2, 6, 12) if -radius < y0 + k * s2 < radius}
        # Where the chord ends pass the centre of the first axis, the inner difference turns over.
        if abs(x0) < radius:
            chord = mp.sqrt(radius * radius - x0 * x0)
            points |= {c + k * s1 for c in (-chord, chord) for k in (-6, 0, 6) if -radius < c + k * s1 < radius}
        return float(mp.quad(across, sorted(points), maxdegree=10))


def plane_encounter(x0, y0, s1, s2):
    """A pair whose encounter plane is x-y (relative velocity along z), miss (x0, y0) [km] and
    position sigmas s1 along x and s2 along y [km], all on A."""
    a = state((7000.0, 0.0, 0.0), (0.0, 0.0, 0.0))
    b = state((7000.0 + x0, y0, 0.0), (0.0, 0.0, 10.0))
    return a, b, diag_cov(s1, s2, 1.0), diag_cov(1e-15, 1e-15, 1e-15)


def _stress_cases():
    """Narrow, elongated and rim-hugging Gaussians: (x0, y0, s1, s2, radius) in km."""
    rng = np.random.default_rng(20261214)
    cases = [
        (0.1, 0.0, 1e-5, 0.99e-5, 0.1),  # centred on the rim where the first axis meets it
        (0.0, 0.1, 0.99e-5, 1e-5, 0.1),  # centred on the rim across the second axis
        (0.10003, 0.0, 1e-5, 1e-5, 0.1),  # three sigma outside the rim
        (0.0, 0.0, 3e-6, 3e-10, 0.01),  # sigma/R 3e-4, elongated 1e-4, centred
        (0.004, 0.009, 3e-6, 3e-10, 0.01),
        (0.02, 0.0, 1e-3, 1e-7, 0.01),  # hard-body radius larger than the miss
    ]
    for _ in range(24):
        radius = 10 ** rng.uniform(-3, -1)
        s1 = radius * 10 ** rng.uniform(-5, 1.5)
        s2 = s1 * 10 ** rng.uniform(-4, 0)
        angle = rng.uniform(0, 2 * math.pi)
        miss = max(radius, s1) * rng.uniform(0, 3)
        cases.append((miss * math.cos(angle), miss * math.sin(angle), s1, s2, radius))
    return cases


@pytest.mark.parametrize(
    "case", _stress_cases(), ids=lambda c: "x0={:.3g},y0={:.3g},s1={:.1e},s2={:.1e},R={:.1e}".format(*c)
)
def test_disk_integral_holds_at_narrow_elongated_and_rim_gaussians(case):
    x0, y0, s1, s2, radius = case
    a, b, ca, cb = plane_encounter(x0, y0, s1, s2)
    half = radius * 1000 / 2
    pc = Pc.get_probability_of_collision(a, b, ca, cb, half, half)
    # The miss the library sees is the difference of the two positions as stored.
    reference = min(mp_disk((7000.0 + x0) - 7000.0, y0, s1, s2, radius), 1.0)
    assert pc == pytest.approx(reference, rel=1e-9, abs=1e-15)


def test_rim_cases_give_half_and_the_three_sigma_tail():
    a, b, ca, cb = plane_encounter(0.0, 0.1, 1e-5, 0.99e-5)
    assert Pc.get_probability_of_collision(a, b, ca, cb, 50.0, 50.0) == pytest.approx(0.49998, abs=1e-5)
    a, b, ca, cb = plane_encounter(0.10003, 0.0, 1e-5, 1e-5)
    # Three sigma outside a rim whose curvature the Gaussian barely sees: close to Φ(−3).
    assert Pc.get_probability_of_collision(a, b, ca, cb, 50.0, 50.0) == pytest.approx(special.ndtr(-3.0), rel=2e-3)


def test_square_of_an_isotropic_covariance_does_not_turn_with_rounding():
    values = []
    for angle in (0.0, 0.1, 0.2):
        c, s = math.cos(angle), math.sin(angle)
        turn = np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])
        block = turn @ (np.eye(3) * 1e-4) @ turn.T
        rows = np.eye(6) * 1e-6
        rows[:3, :3] = block
        ca = CovarianceMatrix.from_matrix(rows.tolist(), J2000)
        a, b, _, cb = plane_encounter(0.012, 0.007, 1e-2, 1e-2)
        values.append(Pc.get_probability_of_collision_with_shape(a, b, ca, cb, 7.5, 7.5, HBRShape.Square))
    # Axes along the encounter plane's miss direction: the square's mass in the unrotated frame,
    # for the miss the library sees (the difference of the stored positions).
    miss = math.hypot((7000.0 + 0.012) - 7000.0, 0.007)
    side = 0.015
    expected = (special.ndtr((side - miss) / 0.01) - special.ndtr((-side - miss) / 0.01)) * (
        special.ndtr(side / 0.01) - special.ndtr(-side / 0.01)
    )
    assert values[0] == values[1] == values[2]
    assert values[0] == pytest.approx(expected, rel=1e-12)


def test_narrow_gaussian_inside_disk_gives_nearly_one():
    a, b, ca, cb = encounter(miss_km=(0.01, 0.0, 0.0), sigmas=(0.0005, 0.0002, 0.0003))
    assert Pc.get_probability_of_collision(a, b, ca, cb, 10.0, 10.0) == pytest.approx(1.0, abs=1e-9)


def test_shapes_and_symmetry():
    a, b, ca, cb = encounter(miss_km=(0.02, 0.01, 0.0), sigmas=(0.05, 0.03, 0.04))
    circle = Pc.get_probability_of_collision(a, b, ca, cb, 5.0, 5.0)
    square = Pc.get_probability_of_collision_with_shape(a, b, ca, cb, 5.0, 5.0, HBRShape.Square)
    equal = Pc.get_probability_of_collision_with_shape(a, b, ca, cb, 5.0, 5.0, HBRShape.SquareEquivalentArea)
    assert square > circle and equal != circle and equal == pytest.approx(circle, rel=0.02)
    assert Pc.get_probability_of_collision(b, a, cb, ca, 5.0, 5.0) == pytest.approx(circle, rel=1e-12)


def test_zero_position_blocks_are_remediated():
    a, b, _, _ = encounter(miss_km=(0.0, 0.0, 0.0))
    zeros = CovarianceMatrix.from_matrix([[0.0] * 6 for _ in range(6)], J2000)
    report = Pc.get_probability_of_collision_report(a, b, zeros, zeros, 1.0, 1.0)
    assert report.remediated and report.probability == pytest.approx(1.0, abs=1e-15)


# ---- the input contract -------------------------------------------------------------------

RELATIVE = CovarianceMatrix.from_matrix(np.eye(6).tolist(), CovarianceType.Relative)
SMALL = CovarianceMatrix.from_matrix(np.eye(5).tolist(), J2000)


def _contract_cases():
    a, b, ca, cb = encounter()
    later = ModifiedJulianDate(TCA.days, 1_500_000, TimeSystem.UTC)
    ms = ModifiedJulianDate(TCA.days, 1_000_000, TimeSystem.UTC)
    teme = state((7000.01, 0, 0), (0, 7.5, 10.0), frame=ReferenceFrame.TEME)
    return [
        ((a, teme, ca, cb, 1, 1), "states must share a reference frame; got J2000 and TEME"),
        (
            (state((7000, 0, 0), epoch=later), b, ca, cb, 1, 1),
            "states must be at the same epoch; differ by 1.5e-3 seconds",
        ),
        ((state((7000, 0, 0), epoch=ms), b, ca, cb, 1, 1), None),
        ((a, b, SMALL, cb, 1, 1), "covariance matrices must be at least 6x6; got 5x5 and 6x6"),
        (
            (a, b, ca, RELATIVE, 1, 1),
            r"covariance matrices must be CovarianceType::Inertial; convert one with "
            r"to_type\(CovarianceType.Inertial\(frame\), state\)",
        ),
        ((a, b, ca, cb, 0, 1), r"hard-body radii must be positive finite numbers \(meters\)"),
        ((a, b, ca, cb, 1, float("nan")), r"hard-body radii must be positive finite numbers \(meters\)"),
        ((a, b, ca, cb, 1e308, 1e308), "hard-body radius must be a positive finite number"),
        ((state((7000, 0, 0), None), b, ca, cb, 1, 1), "state_a must have a velocity"),
        ((a, state((7000, 0, 0), None), ca, cb, 1, 1), "state_b must have a velocity"),
        ((a, state((7000.01, 0, 0), (0, 7.5, 0)), ca, cb, 1, 1), "relative velocity magnitude is zero \u2014"),
        ((a, state((float("inf"), 0, 0)), ca, cb, 1, 1), "relative state contains non-finite components"),
    ]


@pytest.mark.parametrize(("args", "message"), _contract_cases())
def test_input_contract(args, message):
    if message is None:
        assert 0.0 <= Pc.get_probability_of_collision(*args) <= 1.0
        return
    with pytest.raises(ValueError, match=message):
        Pc.get_probability_of_collision(*args)


def test_type_errors_name_the_argument():
    a, b, ca, cb = encounter()
    with pytest.raises(TypeError, match="settings"):
        Pc.get_monte_carlo_probability_of_collision(a, b, ca, cb, 1, 1, PcSensitivitySettings())
    with pytest.raises(TypeError, match="shape"):
        Pc.get_probability_of_collision_with_shape(a, b, ca, cb, 1, 1, 0)
    with pytest.raises(TypeError, match="cov_a"):
        Pc.get_probability_of_collision(a, b, [[1.0]], cb, 1, 1)


# ---- the sweep ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("settings", "message"),
    [
        (PcSensitivitySettings(2.0, 10.0), r"scale range \[2, 10\] must include 1.0"),
        (PcSensitivitySettings(0.5, 0.5), r"scale_max \(0.5\) must exceed scale_min \(0.5\)"),
        (PcSensitivitySettings(0.0, 10.0), "scale_min must be positive; got 0"),
        (PcSensitivitySettings(0.1, 10.0, 3), "samples_per_decade must be at least 4; got 3"),
        (PcSensitivitySettings(1e-300, 1e300, 10**15), "exceeds the limit of 100000 points"),
        (PcSensitivitySettings(0.1, float("inf")), "exceeds the limit"),
    ],
)
def test_sweep_settings_are_refused(settings, message):
    a, b, ca, cb = encounter()
    with pytest.raises(ValueError, match=message):
        Pc.get_probability_of_collision_sensitivity(a, b, ca, cb, 5, 5, settings)
    # The state checks come first.
    with pytest.raises(ValueError, match="state_a must have a velocity"):
        Pc.get_probability_of_collision_sensitivity(state((7000, 0, 0), None), b, ca, cb, 5, 5, settings)


def test_sweep_grid():
    a, b, ca, cb = encounter(miss_km=(0.3, 0.0, 0.0), sigmas=(0.05, 0.05, 0.05))
    s = Pc.get_probability_of_collision_sensitivity(a, b, ca, cb, 5, 5, PcSensitivitySettings())
    assert len(s.scales) == len(s.probabilities) == 81 and s.scales[40] == 1.0
    assert s.scales == sorted(s.scales) and s.scales[0] == pytest.approx(0.1) and s.scales[-1] == pytest.approx(10)
    # A miss far outside the covariance: the Pc grows with k, no dilution.
    assert not s.dilution and s.max_probability_scale > 9.0
    narrow = Pc.get_probability_of_collision_sensitivity(a, b, ca, cb, 5, 5, PcSensitivitySettings(0.99, 1.01, 4))
    assert len(narrow.scales) == 2 and 1.0 in narrow.scales
    first = Pc.get_probability_of_collision_sensitivity(a, b, ca, cb, 5, 5, PcSensitivitySettings(1.0, 10.0))
    assert first.scales[0] == 1.0
    assert repr(s).startswith("PcSensitivity(nominal=") and "dilution=false" in repr(s)


# ---- Monte Carlo --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "row", [r for r in expected_rows("pc2d_foster") if "Alfano" in r["cdm_file"]], ids=lambda r: r["cdm_file"]
)
def test_foster_lies_in_linear_relative_wilson_interval(row):
    sa, sb, ca, cb = cdm_pair(row["cdm_file"])
    half = float(row["hbr_m"]) / 2
    foster = Pc.get_probability_of_collision(sa, sb, ca, cb, half, half)
    settings = MonteCarloPcSettings(samples=400_000, confidence_level=0.999)
    result = Pc.get_monte_carlo_probability_of_collision(sa, sb, ca, cb, half, half, settings)
    low, high = result.confidence_interval
    assert low <= foster <= high
    assert result.samples == 400_000 and result.probability == result.hits / result.samples


def splitmix(state):
    state = (state + 0x9E3779B97F4A7C15) & 0xFFFFFFFFFFFFFFFF
    z = state
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & 0xFFFFFFFFFFFFFFFF
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & 0xFFFFFFFFFFFFFFFF
    return state, z ^ (z >> 31)


def python_linear_relative_hits(r, v, sigma, radius, samples, seed):
    """The LinearRelative sampler transcribed: chunk seeds, draws and hit test."""
    l00 = math.sqrt(sigma[0][0])
    l10, l20 = sigma[1][0] / l00, sigma[2][0] / l00
    l11 = math.sqrt(sigma[1][1] - l10 * l10)
    l21 = (sigma[2][1] - l10 * l20) / l11
    l22 = math.sqrt(sigma[2][2] - l20 * l20 - l21 * l21)
    v2 = sum(c * c for c in v)
    hits = 0
    seeder = seed
    for start in range(0, samples, 65536):
        seeder, chunk_seed = splitmix(seeder)
        rng = chunk_seed

        def normal():
            nonlocal rng
            while True:
                rng, a = splitmix(rng)
                rng, b = splitmix(rng)
                u1, u2 = (a >> 11) * 2.0**-53, (b >> 11) * 2.0**-53
                if u1 > 1e-300:
                    return math.sqrt(-2.0 * math.log(u1)) * math.cos(6.283185307179586 * u2)

        for _ in range(min(65536, samples - start)):
            z1, z2, z3 = normal(), normal(), normal()
            p = (r[0] + l00 * z1, r[1] + (l10 * z1 + l11 * z2), r[2] + ((l20 * z1 + l21 * z2) + l22 * z3))
            p2 = p[0] * p[0] + p[1] * p[1] + p[2] * p[2]
            pv = p[0] * v[0] + p[1] * v[1] + p[2] * v[2]
            if max(p2 - pv * pv / v2, 0.0) <= radius * radius:
                hits += 1
    return hits


def test_linear_relative_draws_match_python_transcription():
    a, b, ca, cb = encounter(miss_km=(0.01, 0.004, 0.0), sigmas=(0.012, 0.009, 0.02))
    r = (0.01, 0.004, 0.0)
    v = (0.0, 0.0, 10.0)
    sigma = [[0.012**2 + 1e-18, 0, 0], [0, 0.009**2 + 1e-18, 0], [0, 0, 0.02**2 + 1e-18]]
    for samples, seed in ((1000, 7), (65_537, 0x5EEDCA5E0DDBA115)):
        settings = MonteCarloPcSettings(samples=samples, seed=seed)
        result = Pc.get_monte_carlo_probability_of_collision(a, b, ca, cb, 5.0, 5.0, settings)
        assert result.hits == python_linear_relative_hits(r, v, sigma, 0.01, samples, seed)
        assert 0 < result.hits < samples


THREADS_CODE = """
    import sys
    sys.path.insert(0, TESTS)
    import norvane
    norvane.set_thread_count(THREADS)
    from norvane.enums import PcSampleMotion
    from norvane.events import CloseApproachReport, MonteCarloPcSettings
    from support.pc_cases import cdm_pair
    sa, sb, ca, cb = cdm_pair("AlfanoTestCase02.cdm")
    linear = CloseApproachReport.get_monte_carlo_probability_of_collision(
        sa, sb, ca, cb, 2.0, 2.0, MonteCarloPcSettings(samples=1_000_000, seed=11))
    print(linear.hits)
"""


def test_same_hits_at_one_and_eight_threads():
    outputs = []
    for threads in (1, 8):
        code = textwrap.dedent(THREADS_CODE).replace("TESTS", repr(TESTS)).replace("THREADS", str(threads))
        outputs.append(run_python(code).stdout.strip())
    assert outputs[0] == outputs[1] and int(outputs[0]) > 0


def numpy_two_body_positions(states, t, mu):
    """Positions after t seconds by Kepler's equation in the change of eccentric anomaly
    (elliptic orbits), vectorised over the rows of `states`."""
    r0, v0 = states[:, :3], states[:, 3:]
    rn = np.linalg.norm(r0, axis=1)
    a = 1.0 / (2.0 / rn - np.einsum("ij,ij->i", v0, v0) / mu)
    n = np.sqrt(mu / a**3)
    e_cos = 1 - rn / a
    e_sin = np.einsum("ij,ij->i", r0, v0) / np.sqrt(mu * a)
    d = n * t
    for _ in range(20):
        f = d - e_cos * np.sin(d) + e_sin * (1 - np.cos(d)) - n * t
        d = d - f / (1 - e_cos * np.cos(d) + e_sin * np.sin(d))
    f_ = 1 - a / rn * (1 - np.cos(d))
    g_ = t - (d - np.sin(d)) / n
    return f_[:, None] * r0 + g_[:, None] * v0


def numpy_closest_squared(sa, sb, half_window, mu):
    """Smallest squared separation over [-h, h]: a 0.5 s scan, then the straight-line minimum
    within half a step of the best sample (the relative path is straight over a second)."""
    times = np.linspace(-half_window, half_window, int(2 * half_window / 0.5) + 1)
    seps = np.array([numpy_two_body_positions(sa, t, mu) - numpy_two_body_positions(sb, t, mu) for t in times])
    best = np.argmin(np.einsum("tij,tij->ti", seps, seps), axis=0)
    t0 = times[best]
    rows = np.arange(len(sa))
    d0 = seps[best, rows]
    dt = 1e-3
    d1 = numpy_two_body_positions(sa, t0 + dt, mu) - numpy_two_body_positions(sb, t0 + dt, mu)
    w = (d1 - d0) / dt
    s = -np.einsum("ij,ij->i", d0, w) / np.einsum("ij,ij->i", w, w)
    s = np.clip(s, np.maximum(-0.5, -half_window - t0), np.minimum(0.5, half_window - t0))
    closest = d0 + w * s[:, None]
    return np.einsum("ij,ij->i", closest, closest)


def test_two_body_agrees_with_numpy_monte_carlo():
    mu = 398600.4415
    ra, va = np.array([7000.0, 0.0, 0.0]), np.array([0.0, 7.5, 1.0])
    rb, vb = np.array([7000.0, 0.02, 0.01]), np.array([0.0, 7.2, -2.0])
    cov_a = np.diag([0.03, 0.05, 0.03, 2e-5, 2e-5, 2e-5]) ** 2
    cov_b = np.diag([0.02, 0.04, 0.03, 1e-5, 1e-5, 1e-5]) ** 2
    radius = 0.03
    a = state(tuple(ra), tuple(va))
    b = state(tuple(rb), tuple(vb))
    ca = CovarianceMatrix.from_matrix(cov_a.tolist(), J2000)
    cb = CovarianceMatrix.from_matrix(cov_b.tolist(), J2000)
    settings = MonteCarloPcSettings(
        samples=10_000, seed=3, motion=PcSampleMotion.TwoBody, half_window=TimeSpan(0, 60_000_000_000)
    )
    ours = Pc.get_monte_carlo_probability_of_collision(a, b, ca, cb, 15.0, 15.0, settings)
    assert ours.motion == PcSampleMotion.TwoBody

    rng = np.random.default_rng(5)
    n = 10_000
    sa = rng.multivariate_normal(np.concatenate([ra, va]), cov_a, n)
    sb = rng.multivariate_normal(np.concatenate([rb, vb]), cov_b, n)
    theirs = np.mean(numpy_closest_squared(sa, sb, 60.0, mu) <= radius * radius)
    sigma = math.sqrt(theirs * (1 - theirs) / n + ours.probability * (1 - ours.probability) / ours.samples)
    assert 0.05 < theirs < 0.95
    assert abs(ours.probability - theirs) < 4.5 * sigma


@pytest.mark.parametrize(
    ("change", "message"),
    [
        ({"samples": 999}, "Monte Carlo Pc requires at least 1000 samples; got 999"),
        ({"samples": 2**40}, "Monte Carlo Pc takes at most 68719476736 samples; got 1099511627776"),
        ({"confidence_level": 0.0}, r"confidence_level must be in \(0, 1\); got 0"),
        ({"confidence_level": 1.5}, r"confidence_level must be in \(0, 1\); got 1.5"),
        ({"confidence_level": float("nan")}, r"confidence_level must be in \(0, 1\); got NaN"),
        (
            {"motion": PcSampleMotion.TwoBody, "half_window": TimeSpan(0, 0)},
            "half_window must be positive for the TwoBody motion model",
        ),
    ],
)
def test_monte_carlo_settings_are_refused(change, message):
    a, b, ca, cb = encounter()
    settings = MonteCarloPcSettings()
    for name, value in change.items():
        setattr(settings, name, value)
    with pytest.raises(ValueError, match=message):
        Pc.get_monte_carlo_probability_of_collision(a, b, ca, cb, 5, 5, settings)


def test_monte_carlo_definiteness_and_edge_cases():
    a, b, _, _ = encounter()
    flat = CovarianceMatrix.from_matrix(np.diag([0.0, 1e-4, 1e-4, 1e-6, 1e-6, 1e-6]).tolist(), J2000)
    # Foster floors and flags a singular projection; the sampler cannot factor it.
    assert Pc.get_probability_of_collision_report(a, b, flat, flat, 5, 5).remediated
    with pytest.raises(ValueError, match="combined position covariance must be positive-definite"):
        Pc.get_monte_carlo_probability_of_collision(a, b, flat, flat, 5, 5, MonteCarloPcSettings(samples=1000))
    two_body = MonteCarloPcSettings(samples=1000, motion=PcSampleMotion.TwoBody)
    with pytest.raises(ValueError, match="object A 6x6 covariance must be positive-definite"):
        Pc.get_monte_carlo_probability_of_collision(a, b, flat, flat, 5, 5, two_body)
    # A zero half window is fine when the motion does not look at it.
    far, b2, ca, cb = encounter(miss_km=(50.0, 0, 0))
    miss = Pc.get_monte_carlo_probability_of_collision(
        far, b2, ca, cb, 1, 1, MonteCarloPcSettings(samples=1000, half_window=TimeSpan(0, 0))
    )
    assert miss.hits == 0 and miss.probability == 0.0
    assert miss.confidence_interval[0] == 0.0 and miss.confidence_interval[1] > 0.0


def test_wilson_interval_uses_acklam_quantile():
    a, b, ca, cb = encounter(miss_km=(0.005, 0.0, 0.0), sigmas=(0.01, 0.01, 0.01))
    r = Pc.get_monte_carlo_probability_of_collision(a, b, ca, cb, 5, 5, MonteCarloPcSettings(samples=20_000))
    z = 1.959963986120195
    n, p = r.samples, r.probability
    den = 1 + z * z / n
    centre = (p + z * z / (2 * n)) / den
    half = z / den * math.sqrt(p * (1 - p) / n + z * z / (4 * n * n))
    assert r.confidence_interval == (pytest.approx(centre - half, abs=1e-15), pytest.approx(centre + half, abs=1e-15))
    assert r.confidence_level == 0.95 and r.seed == 0x5EEDCA5E0DDBA115
    other = Pc.get_monte_carlo_probability_of_collision(
        a, b, ca, cb, 5, 5, MonteCarloPcSettings(samples=20_000, seed=1)
    )
    assert other.samples == r.samples and other.hits != r.hits


# ---- classes ------------------------------------------------------------------------------


def test_settings_reprs_defaults_and_setters():
    s = MonteCarloPcSettings()
    assert repr(s) == (
        "MonteCarloPcSettings(samples=1000000, seed=6840345914353885461, motion=LinearRelative, "
        "half_window_s=900, confidence_level=0.95)"
    )
    assert s.motion == PcSampleMotion.LinearRelative and s.half_window.in_seconds() == 900.0
    s.samples = 10
    s.half_window = TimeSpan(0, 1_500_000_000)
    assert "samples=10," in repr(s) and "half_window_s=1.5," in repr(s)
    with pytest.raises(TypeError, match="value"):
        s.motion = 1
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del s.seed
    with pytest.raises((TypeError, OverflowError)):
        MonteCarloPcSettings(samples=-1)
    assert repr(PcSensitivitySettings()) == "PcSensitivitySettings(scale_min=0.1, scale_max=10, samples_per_decade=40)"
    p = PcSensitivitySettings()
    p.scale_min = 0.5
    assert p.scale_min == 0.5


def test_result_reprs():
    a, b, ca, cb = encounter()
    report = Pc.get_probability_of_collision_report(a, b, ca, cb, 5, 5)
    assert isinstance(report, PcReport)
    assert repr(report) == f"PcReport(probability={report.probability:e}, remediated=false)".replace(
        f"{report.probability:e}", repr_exponent(report.probability)
    )
    far, b2, ca2, cb2 = encounter(miss_km=(50.0, 0, 0))
    assert (
        repr(Pc.get_probability_of_collision_report(far, b2, ca2, cb2, 1, 1))
        == "PcReport(probability=0e0, remediated=false)"
    )
    mc = Pc.get_monte_carlo_probability_of_collision(far, b2, ca2, cb2, 1, 1, MonteCarloPcSettings(samples=1000))
    assert isinstance(mc, MonteCarloPcResult)
    assert repr(mc).startswith("MonteCarloPcResult(probability=0e0, hits=0, samples=1000, confidence_interval=(0e0, ")
    assert repr(mc).endswith("), motion=LinearRelative)")
    with pytest.raises(TypeError, match="cannot create 'norvane.events.PcSensitivity' instances"):
        PcSensitivity()


def repr_exponent(x):
    mantissa, exponent = repr(x).split("e") if "e" in repr(x) else (None, None)
    if mantissa is None:
        digits = f"{x:.17e}"
        m, e = digits.split("e")
        # shortest mantissa that reads back
        for k in range(1, 18):
            candidate = f"{x:.{k}e}"
            if float(candidate) == x:
                m, e = candidate.split("e")
                break
        return f"{m.rstrip('0').rstrip('.') if '.' in m else m}e{int(e)}"
    return f"{mantissa}e{int(exponent)}"


INTERRUPT_CODE = """
    from norvane.events import CloseApproachReport, MonteCarloPcSettings
    from support.interrupts import interrupted
    from support.pc_cases import cdm_pair
    sa, sb, ca, cb = cdm_pair("AlfanoTestCase02.cdm")
    # Some 10^10 samples: minutes of work on any machine.
    print(interrupted(lambda: CloseApproachReport.get_monte_carlo_probability_of_collision(
        sa, sb, ca, cb, 2.0, 2.0, MonteCarloPcSettings(samples=10**10)), 0.5))
"""


def test_monte_carlo_stops_on_ctrl_c():
    out = interrupt_child(INTERRUPT_CODE)
    latency = out.stdout.split()[-1]
    assert latency != "None" and float(latency) < 2.0
