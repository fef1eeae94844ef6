"""LambertIOD: single-revolution transfers against lamberthub's solvers (tolerances tightened),
the Vallado and Curtis worked examples, two-body propagation of the solution with scipy, the
failure kinds and their texts, and the Python surface."""

import math

import lamberthub
import numpy as np
import pytest
from scipy.integrate import solve_ivp

from norvane.elements import CartesianState, CartesianVector
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.estimation import LambertIOD, LambertSolution
from norvane.time import ModifiedJulianDate, TimeSpan

MU = 398600.4418
TEME = ReferenceFrame.TEME
EPOCH = ModifiedJulianDate(60000, 0, TimeSystem.TT)
TIGHT = {"atol": 1e-12, "rtol": 1e-12}


def cv(a):
    return CartesianVector(*map(float, a))


def vec(v):
    return np.array([v.x, v.y, v.z])


def problem(r1, r2, tof, prograde=True, mu=MU, max_iterations=100):
    s1 = CartesianState(EPOCH, TEME, cv(r1), None)
    s2 = CartesianState(EPOCH + TimeSpan.from_seconds(tof), TEME, cv(r2), None)
    return LambertIOD(s1, s2, mu, prograde, max_iterations)


def solve(r1, r2, tof, prograde=True, mu=MU):
    sol = problem(r1, r2, tof, prograde, mu).solve()
    return vec(sol.v1), vec(sol.v2)


def assert_close_rel(actual, expected, rel):
    assert np.linalg.norm(actual - expected) <= rel * np.linalg.norm(expected), (actual, expected)


def random_geometries(seed, count):
    """Positions from LEO to beyond GEO in random directions, times of flight from a few minutes
    (hyperbolic for the wide angles) to most of a day."""
    rng = np.random.default_rng(seed)
    cases = []
    while len(cases) < count:
        r1 = rng.normal(size=3)
        r2 = rng.normal(size=3)
        r1 *= rng.uniform(6600.0, 45000.0) / np.linalg.norm(r1)
        r2 *= rng.uniform(6600.0, 45000.0) / np.linalg.norm(r2)
        cos_angle = r1 @ r2 / (np.linalg.norm(r1) * np.linalg.norm(r2))
        if abs(cos_angle) > 0.999:
            continue
        tof = float(np.exp(rng.uniform(np.log(300.0), np.log(80000.0))))
        cases.append((r1, r2, tof, bool(rng.integers(2))))
    return cases


@pytest.mark.parametrize(
    ("reference", "minimum"),
    # vallado2013's own bisection runs out of iterations on the fastest hyperbolic cases.
    [(lamberthub.izzo2015, 120), (lamberthub.vallado2013, 60), (lamberthub.gooding1990, 120)],
    ids=["izzo2015", "vallado2013", "gooding1990"],
)
def test_random_transfers_match_lamberthub(reference, minimum):
    energies, compared = set(), 0
    for r1, r2, tof, prograde in random_geometries(7, 120):
        v1, v2 = solve(r1, r2, tof, prograde)
        try:
            ref1, ref2 = reference(MU, r1, r2, tof, M=0, prograde=prograde, low_path=True, maxiter=200, **TIGHT)
        except ValueError:  # the reference's own iteration limit on extreme geometries
            continue
        compared += 1
        assert_close_rel(v1, ref1, 1e-8)
        assert_close_rel(v2, ref2, 1e-8)
        energies.add(np.sign(v1 @ v1 / 2.0 - MU / np.linalg.norm(r1)))
    assert compared >= minimum
    assert energies == {-1.0, 1.0}  # the sample holds both elliptic and hyperbolic transfers


@pytest.mark.parametrize(
    ("r1", "r2", "tof", "mu", "book_v1", "book_v2", "digits"),
    [
        # Vallado, Example 7-5: 76 minutes from 15945.34 km.
        (
            [15945.34, 0.0, 0.0],
            [12214.83899, 10249.46731, 0.0],
            76.0 * 60.0,
            398600.4418,
            [2.058913, 2.915965, 0.0],
            [-3.451565, 0.910315, 0.0],
            5e-6,
        ),
        # Curtis, Example 5.2: one hour.
        (
            [5000.0, 10000.0, 2100.0],
            [-14600.0, 2500.0, 7000.0],
            3600.0,
            398600.0,
            [-5.9925, 1.9254, 3.2456],
            [-3.3125, -4.1966, -0.38529],
            1e-4,
        ),
    ],
    ids=["vallado", "curtis"],
)
def test_textbook_examples(r1, r2, tof, mu, book_v1, book_v2, digits):
    v1, v2 = solve(r1, r2, tof, True, mu)
    np.testing.assert_allclose(v1, book_v1, atol=digits)
    np.testing.assert_allclose(v2, book_v2, atol=digits)
    ref1, ref2 = lamberthub.izzo2015(mu, np.array(r1), np.array(r2), tof, **TIGHT)
    assert_close_rel(v1, ref1, 1e-8)
    assert_close_rel(v2, ref2, 1e-8)


def two_body(_t, y):
    r = y[:3]
    return np.concatenate([y[3:], -MU * r / np.linalg.norm(r) ** 3])


def test_propagated_departure_reaches_arrival():
    for r1, r2, tof, prograde in random_geometries(11, 12):
        v1, v2 = solve(r1, r2, tof, prograde)
        arc = solve_ivp(two_body, (0.0, tof), np.concatenate([r1, v1]), method="DOP853", rtol=1e-13, atol=1e-12)
        end = arc.y[:, -1]
        assert np.linalg.norm(end[:3] - r2) < 1e-6 * max(1.0, tof / 3600.0)
        assert np.linalg.norm(end[3:] - v2) < 1e-9 * max(1.0, tof / 3600.0)


def _near_degenerate(offsets):
    rng = np.random.default_rng(180)
    cases = []
    for base, offset in offsets:
        for radii, sign, prograde in (((7000.0, 7400.0), 1, True), ((26000.0, 42164.0), -1, False)):
            q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
            angle = base - sign * offset
            r1 = q @ np.array([radii[0], 0.0, 0.0])
            r2 = q @ np.array([radii[1] * math.cos(angle), radii[1] * math.sin(angle), 0.0])
            a = sum(radii) / 2
            tof = (0.9 if base else 0.02) * math.pi * math.sqrt(a**3 / MU)
            cases.append((r1, r2, tof, prograde))
    return cases


@pytest.mark.parametrize(
    ("r1", "r2", "tof", "prograde"),
    _near_degenerate([(math.pi, 1e-3), (math.pi, 1e-5), (math.pi, 1e-6), (0.0, 1e-4), (0.0, 1e-6)]),
)
def test_transfers_within_a_microradian_of_180_or_0_degrees_match_lamberthub(r1, r2, tof, prograde):
    # Angles taken through acos lost half the digits of the sine here: the velocities missed the
    # target by 34 m to 328 km from 1e-5 to 1e-7 rad off 180 degrees while the solve succeeded.
    v1, v2 = solve(r1, r2, tof, prograde)
    ref_v1, ref_v2 = lamberthub.izzo2015(MU, r1, r2, tof, M=0, prograde=prograde, atol=1e-14, rtol=1e-14)
    assert np.linalg.norm(v1 - ref_v1) < 1e-8
    assert np.linalg.norm(v2 - ref_v2) < 1e-8


@pytest.mark.parametrize("offset", [0.0, 1e-9, 5e-8])
def test_transfers_closer_than_the_stated_sine_to_180_degrees_are_refused(offset):
    r1, r2, tof, prograde = _near_degenerate([(math.pi, offset)])[1]
    with pytest.raises(ValueError, match="transfer angle is 0 or 180 degrees"):
        problem(r1, r2, tof, prograde).solve()


ANGLE = math.radians(10.0)


@pytest.mark.parametrize(
    ("r1", "r2", "tof", "prograde"),
    [
        # 10 degrees at 7000 km in 60 s: every seed below zero leaves y <= 0, and z = 0 already
        # takes about 114 s.
        ([7000.0, 0.0, 0.0], [7000.0 * math.cos(ANGLE), 7000.0 * math.sin(ANGLE), 0.0], 60.0, True),
        # The long way round in five minutes: y stays positive, and the most negative seed is
        # still too slow.
        (
            [-9420.73797824, 3101.33287306, 7443.86053338],
            [-9943.48457766, -11607.67943229, 39595.74476511],
            308.80549608527934,
            False,
        ),
        # The short way at 170 degrees in seven minutes: y turns negative only below the most
        # negative seed (about z = -50), so the doubling beyond the table meets an unusable z
        # before a fast enough one and the root lies between the two.
        (
            [40000.0, 0.0, 0.0],
            [42000.0 * math.cos(math.radians(170.0)), 42000.0 * math.sin(math.radians(170.0)), 0.0],
            424.0,
            True,
        ),
    ],
    ids=["short-way", "long-way", "short-way-near-180"],
)
def test_fast_hyperbolic_transfers_beyond_the_seed_table(r1, r2, tof, prograde):
    r1, r2 = np.array(r1), np.array(r2)
    v1, v2 = solve(r1, r2, tof, prograde)
    ref1, ref2 = lamberthub.izzo2015(MU, r1, r2, tof, prograde=prograde, **TIGHT)
    assert_close_rel(v1, ref1, 1e-8)
    assert_close_rel(v2, ref2, 1e-8)
    assert v1 @ v1 / 2.0 - MU / np.linalg.norm(r1) > 0.0


def _near_full_turn():
    """Transfers of 350 to 359 degrees the long way (and 1 degree flown retrograde) in 0.6 to 0.9 of
    the departure orbit's period, in random planes and between unequal radii."""
    rng = np.random.default_rng(359)
    cases = []
    for degrees, fraction, radii, prograde in [
        (350.0, 0.6, (7000.0, 7000.0), True),
        (355.0, 0.75, (7000.0, 7300.0), True),
        (359.0, 0.6, (7000.0, 7000.0), True),
        (359.0, 0.9, (26560.0, 26000.0), True),
        (358.0, 0.8, (42164.0, 42164.0), True),
        (1.0, 0.7, (7000.0, 7100.0), False),
    ]:
        q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
        if np.cross(q[:, 0], q[:, 1])[2] < 0.0:
            q[:, 1] = -q[:, 1]  # keep the plane's normal on +Z, so the flag means what the case says
        angle = math.radians(degrees)
        r1 = q @ np.array([radii[0], 0.0, 0.0])
        r2 = q @ np.array([radii[1] * math.cos(angle), radii[1] * math.sin(angle), 0.0])
        tof = fraction * 2.0 * math.pi * math.sqrt(radii[0] ** 3 / MU)
        cases.append((r1, r2, tof, prograde))
    return cases


@pytest.mark.parametrize(("r1", "r2", "tof", "prograde"), _near_full_turn())
def test_transfers_close_to_a_full_turn_match_lamberthub_and_reach_the_target(r1, r2, tof, prograde):
    # The solution lies between the table's slowest usable seed and 4 pi^2, whose own seed rounds
    # to c2 = 0: these were refused as having no single-revolution solution.
    v1, v2 = solve(r1, r2, tof, prograde)
    ref1, ref2 = lamberthub.izzo2015(MU, r1, r2, tof, M=0, prograde=prograde, **TIGHT)
    assert_close_rel(v1, ref1, 1e-10)
    assert_close_rel(v2, ref2, 1e-10)
    arc = solve_ivp(two_body, (0.0, tof), np.concatenate([r1, v1]), method="DOP853", rtol=1e-13, atol=1e-12)
    assert np.linalg.norm(arc.y[:3, -1] - r2) < 5e-7
    assert np.linalg.norm(arc.y[3:, -1] - v2) < 5e-10


def test_a_flight_of_many_periods_the_short_way_is_solved():
    # t(z) grows without bound towards 4 pi^2, so a single-revolution transfer exists for any time
    # of flight; 90 degrees in 3e9 s was refused as having none.
    r1, r2 = np.array([7000.0, 0.0, 0.0]), np.array([0.0, 8000.0, 0.0])
    v1, v2 = solve(r1, r2, 3e9)
    ref1, ref2 = lamberthub.izzo2015(MU, r1, r2, 3e9, M=0, **TIGHT)
    assert_close_rel(v1, ref1, 1e-12)
    assert_close_rel(v2, ref2, 1e-12)


def test_direction_selects_short_or_long_way():
    r1, r2 = np.array([7000.0, 0.0, 0.0]), np.array([0.0, 8000.0, 0.0])
    for prograde in (True, False):
        v1, v2 = solve(r1, r2, 3000.0, prograde)
        ref1, ref2 = lamberthub.izzo2015(MU, r1, r2, 3000.0, prograde=prograde, **TIGHT)
        assert_close_rel(v1, ref1, 1e-8)
        assert_close_rel(v2, ref2, 1e-8)
        assert np.sign(np.cross(r1, v1)[2]) == (1.0 if prograde else -1.0)


def test_epochs_in_different_time_systems_are_differenced_after_conversion():
    r1, r2 = [7000.0, 0.0, 0.0], [0.0, 8000.0, 0.0]
    utc = ModifiedJulianDate(60000, 0, TimeSystem.UTC)
    tt_arrival = utc.to_system(TimeSystem.TT) + TimeSpan.from_seconds(3000.0)
    mixed = LambertIOD(
        CartesianState(utc, TEME, cv(r1), None), CartesianState(tt_arrival, TEME, cv(r2), None), MU, True
    )
    v1, _ = solve(r1, r2, 3000.0)
    np.testing.assert_allclose(vec(mixed.solve().v1), v1, rtol=1e-12)


R1, R2 = [7000.0, 0.0, 0.0], [0.0, 8000.0, 0.0]
NOT_CONVERGED = (
    "Lambert solver failed to converge: universal variable z did not settle within {} iterations "
    "(tolerance 1.0e-12); increase max_iterations or check the transfer geometry"
)


@pytest.mark.parametrize(
    ("lambert", "message"),
    [
        (problem(R1, R2, 0.0, mu=-1.0), "time of flight must be positive"),
        (problem(R1, R2, -10.0), "time of flight must be positive"),
        (problem(R1, R2, 3000.0, mu=0.0), "gravitational parameter must be positive"),
        (problem([0.0, 0.0, 0.0], R2, 3000.0), "position vectors must be non-zero"),
        (problem(R1, [8000.0, 0.0, 0.0], 3000.0), "transfer angle is 0 or 180 degrees"),
        (problem(R1, [-8000.0, 0.0, 0.0], 3000.0, prograde=False), "transfer angle is 0 or 180 degrees"),
        (
            problem(R1, R2, 3000.0, mu=math.nan),
            "Lambert solver: no single-revolution solution for this geometry and time of flight",
        ),
        (problem(R1, R2, 3000.0, max_iterations=0), NOT_CONVERGED.format(1)),
        (problem(R1, R2, 3000.0, max_iterations=2), NOT_CONVERGED.format(2)),
    ],
    ids=[
        "same-epoch",
        "negative-tof",
        "zero-mu",
        "zero-position",
        "zero-angle",
        "half-turn",
        "nan-mu",
        "budget-0",
        "budget-2",
    ],
)
def test_failures_raise_value_error_with_their_text(lambert, message):
    with pytest.raises(ValueError) as raised:
        lambert.solve()
    assert str(raised.value) == message


def test_python_surface():
    lambert = problem(R1, R2, 3000.0)
    assert lambert.max_iterations == 100 and lambert.prograde is True and lambert.mu == MU
    assert vec(lambert.state_1.position).tolist() == R1 and lambert.state_2.epoch == EPOCH + TimeSpan(0, 3 * 10**12)
    lambert.state_2 = CartesianState(EPOCH + TimeSpan.from_seconds(3000.0), TEME, cv([0.0, 9000.0, 0.0]), None)
    lambert.mu, lambert.prograde, lambert.max_iterations = 398600.0, False, 7
    assert (lambert.mu, lambert.prograde, lambert.max_iterations) == (398600.0, False, 7)
    solution = lambert.solve()
    assert isinstance(solution, LambertSolution)
    ref1, _ = lamberthub.izzo2015(398600.0, np.array(R1), np.array([0.0, 9000.0, 0.0]), 3000.0, prograde=False, **TIGHT)
    assert_close_rel(vec(solution.v1), ref1, 1e-8)
    for name in ("state_1", "mu", "prograde", "max_iterations"):
        with pytest.raises(AttributeError, match="can't delete attribute"):
            delattr(lambert, name)
    with pytest.raises(AttributeError):
        solution.v1 = cv([0.0, 0.0, 0.0])
    with pytest.raises(TypeError):
        LambertSolution()
    with pytest.raises(OverflowError):
        lambert.max_iterations = -1
