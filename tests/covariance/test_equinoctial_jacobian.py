"""Equinoctial elements of the orbit estimators: conversions against an independent
implementation, round trips, and the 6x6 Jacobian against central differences of a numpy
two-body model."""

import math

import numpy as np
import pytest

from support.equinoctial import EGM96_MU, coe_to_rv, equinoctial_of_coe, jacobian_by_differences

TWO_PI = 2.0 * math.pi

# (a, e, i, raan, argp, M): LEO, near-circular GEO, Molniya, polar, a retrograde one short of
# the singular limit, and one with every angle past pi.
ORBITS = [
    (7000.0, 0.01, 0.9, 0.3, 0.5, 1.0),
    (42164.0, 2e-4, 0.05, 4.0, 1.2, 5.5),
    (26600.0, 0.74, 1.1, 2.0, 4.7, 0.2),
    (7200.0, 0.002, math.pi / 2, 1.0, 3.0, 2.0),
    (8000.0, 0.1, math.pi - 0.3, 5.0, 0.4, 3.5),
    (12000.0, 0.4, 2.0, 3.5, 6.0, 4.0),
]


@pytest.fixture(scope="module")
def hooks(testing_module):
    return testing_module


def test_conversions_agree_with_textbook_formulas_and_round_trip(hooks):
    for a, e, i, raan, argp, m in ORBITS:
        ours = list(hooks.keplerian_to_equinoctial((a, e, i, raan, argp, m)))
        assert ours == pytest.approx(list(equinoctial_of_coe(a, e, i, raan, argp, m)), rel=1e-12, abs=1e-12)
        assert 0.0 <= ours[5] < TWO_PI
        back = list(hooks.equinoctial_to_keplerian(tuple(ours)))
        assert back[:3] == pytest.approx([a, e, i], rel=1e-12)
        for got, want in zip(back[3:], (raan, argp, m)):
            assert 0.0 <= got < TWO_PI
            assert math.remainder(got - want, TWO_PI) == pytest.approx(0.0, abs=1e-12)
        again = list(hooks.keplerian_to_equinoctial(tuple(back)))
        assert again == pytest.approx(ours, rel=1e-12, abs=1e-14)


def test_conversions_agree_with_hapsira(hooks):
    # hapsira pins an older matplotlib, which holds numpy below 2, so it is not among the test
    # dependencies; the comparison runs where it is installed.
    hapsira_elements = pytest.importorskip("hapsira.core.elements")
    for a, e, i, raan, argp, m in ORBITS:
        ours = hooks.keplerian_to_equinoctial((a, e, i, raan, argp, m))
        big_e = _ea(m, e)
        nu = 2.0 * math.atan2(math.sqrt(1 + e) * math.sin(big_e / 2), math.sqrt(1 - e) * math.cos(big_e / 2))
        _, f, g, h, k, true_longitude = hapsira_elements.coe2mee(a * (1 - e * e), e, i, raan, argp, nu)
        # hapsira's (f, g, h, k) are our (af, ag, psi, chi); its L is the true longitude.
        assert list(ours[1:5]) == pytest.approx([f, g, k, h], abs=1e-12)
        assert math.remainder(ours[5] - m - (true_longitude - nu), TWO_PI) == pytest.approx(0.0, abs=1e-12)


def _ea(m, e):
    big_e = m
    for _ in range(50):
        big_e -= (big_e - e * math.sin(big_e) - m) / (1 - e * math.cos(big_e))
    return big_e


@pytest.mark.parametrize("orbit", ORBITS, ids=["leo", "geo", "molniya", "polar", "retrograde", "wide"])
def test_jacobian_matches_central_differences(hooks, orbit):
    r, v = coe_to_rv(*orbit)
    rows, a = hooks.equinoctial_jacobian(tuple(r), tuple(v), EGM96_MU)
    jac = np.array(rows)
    reference = jacobian_by_differences(equinoctial_of_coe(*orbit))
    assert a == pytest.approx(orbit[0], rel=1e-12)
    for k in range(6):
        column = reference[:, k]
        assert np.max(np.abs(jac[:, k] - column)) <= 1e-6 * np.max(np.abs(column)), k


def test_jacobian_uses_the_given_mu_and_reports_its_guards(hooks):
    orbit = ORBITS[0]
    r, v = coe_to_rv(*orbit, mu=398600.8)
    rows, a = hooks.equinoctial_jacobian(tuple(r), tuple(v), 398600.8)
    reference = jacobian_by_differences(equinoctial_of_coe(*orbit), mu=398600.8)
    assert a == pytest.approx(orbit[0], rel=1e-12)
    assert np.allclose(rows, reference, rtol=0, atol=1e-6 * np.abs(reference).max())
    for position, velocity, message in [
        ((0.0, 0.0, 0.0), None, "state is missing velocity"),
        ((0.0, 0.0, 0.0), (1.0, 0.0, 0.0), "position magnitude must be positive"),
        ((7000.0, 0.0, 0.0), (3.0, 0.0, 0.0), "angular momentum magnitude must be positive"),
        ((7000.0, 0.0, 0.0), (0.0, 11.0, 0.0), "eccentricity must be less than 1"),
    ]:
        with pytest.raises(ValueError, match=f"^{message}$"):
            hooks.equinoctial_jacobian(position, velocity, EGM96_MU)
    r, v = coe_to_rv(7000.0, 0.01, math.pi - 1e-7, 0.3, 0.5, 1.0)
    with pytest.raises(
        ValueError,
        match=r"^retrograde singularity: tan\(i/2\) = (1\.9|2\.0)\d\de7 >= 1e6 at inclination "
        r"3\.141593 rad \(i -> pi\); the prograde",
    ):
        hooks.equinoctial_jacobian(tuple(r), tuple(v), EGM96_MU)


def test_element_step_clamps(hooks):
    x = (7000.0, 0.3, 0.4, 0.1, 0.2, 6.0)
    stepped, lon = hooks.apply_element_step(x, 0, -1e5)
    assert stepped[0] == 1.0
    stepped, lon = hooks.apply_element_step(x, 2, 2.0)
    assert math.hypot(stepped[1], stepped[2]) == pytest.approx(0.999999, abs=1e-15)
    assert stepped[2] / stepped[1] == pytest.approx(2.4 / 0.3, rel=1e-14)
    stepped, lon = hooks.apply_element_step(x, 5, 1.0)
    assert lon == stepped[5] == pytest.approx(7.0 - TWO_PI, abs=1e-15)
    assert hooks.apply_element_step(x, 7, 1.0)[0] == x
