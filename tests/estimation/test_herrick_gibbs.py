"""HerrickGibbsIOD: Vallado's worked example, a two-body arc flown with scipy, the error texts
in their order, and the Python surface."""

import math

import numpy as np
import pytest
from scipy.integrate import solve_ivp

from norvane.elements import CartesianState, CartesianVector
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.estimation import HerrickGibbsIOD
from norvane.time import ModifiedJulianDate, TimeSpan

MU = 398600.4418
TEME, J2000 = ReferenceFrame.TEME, ReferenceFrame.J2000
EPOCH = ModifiedJulianDate(60000, 0, TimeSystem.UTC)
BOUND = 0.08726646259971647


def cv(a):
    return CartesianVector(*map(float, a))


def vec(v):
    return np.array([v.x, v.y, v.z])


def states(positions, offsets, frame=TEME, velocity=None):
    return [
        CartesianState(EPOCH + TimeSpan.from_seconds(t), frame, cv(r), velocity) for r, t in zip(positions, offsets)
    ]


def test_vallado_example():
    # Vallado, Example 7-4.
    positions = [
        [3419.85564, 6019.82602, 2784.60022],
        [2935.91195, 6326.18324, 2660.59584],
        [2434.95202, 6597.38674, 2521.52311],
    ]
    result = HerrickGibbsIOD(states(positions, [0.0, 76.48, 153.04]), MU).solve()
    np.testing.assert_allclose(vec(result.velocity), [-6.441557, 3.777559, -1.720568], atol=1e-6)
    assert vec(result.position).tolist() == positions[1]
    assert result.epoch == EPOCH + TimeSpan.from_seconds(76.48)
    assert result.reference_frame == TEME and result.acceleration is None


def two_body(_t, y):
    r = y[:3]
    return np.concatenate([y[3:], -MU * r / np.linalg.norm(r) ** 3])


@pytest.mark.parametrize(
    ("r0", "v0", "step", "tolerance"),
    [
        ([7000.0, 0.0, 0.0], [0.0, 6.5, 3.8], 60.0, 2e-6),  # eccentric LEO, 60 s steps
        ([26560.0, 0.0, 0.0], [0.0, 2.4, 3.0], 300.0, 1e-7),  # near-circular MEO, 5 min steps
    ],
)
def test_recovers_two_body_velocity(r0, v0, step, tolerance):
    times = [0.0, step, 2.2 * step]  # unequal spacing
    arc = solve_ivp(
        two_body, (0.0, times[-1]), np.array(r0 + v0), method="DOP853", t_eval=times, rtol=1e-13, atol=1e-12
    )
    positions = arc.y[:3].T
    result = HerrickGibbsIOD(states(positions, times), MU).solve()
    truth = arc.y[3:, 1]
    assert np.linalg.norm(vec(result.velocity) - truth) < tolerance * np.linalg.norm(truth)
    # Reverse order gives the same velocity; the input frames and velocities are not read.
    reverse = HerrickGibbsIOD(states(positions[::-1], times[::-1], J2000, cv([1.0, 2.0, 3.0])), MU).solve()
    np.testing.assert_allclose(vec(reverse.velocity), vec(result.velocity), rtol=1e-12)
    assert reverse.reference_frame == TEME


def test_circular_orbit_speed():
    n = math.sqrt(MU / 7000.0**3)
    positions = [7000.0 * np.array([math.cos(n * t), math.sin(n * t), 0.0]) for t in (0.0, 60.0, 120.0)]
    speed = np.linalg.norm(vec(HerrickGibbsIOD(states(positions, [0.0, 60.0, 120.0]), MU).solve().velocity))
    assert abs(speed - 7.5460507) < 1e-6
    assert abs(speed / math.sqrt(MU / 7000.0) - 1.0) < 4e-7


def rotated(angle, radius=7000.0):
    return [radius * math.cos(angle), radius * math.sin(angle), 0.0]


SEPARATION = (
    "inter-observation separation exceeds the Herrick-Gibbs small-angle validity bound (0.08726646259971647 rad): "
    "separation12 = {} rad, separation23 = {} rad"
)


@pytest.mark.parametrize(
    ("positions", "offsets", "mu", "message"),
    [
        ([rotated(0.0), rotated(0.0873), rotated(0.0873 * 2)], [0, 60, 120], MU, "separation"),
        ([rotated(0.0), rotated(0.0873), rotated(0.0873 * 2)], [0, 60, 120], -1.0, "separation"),
        (
            [[0.0, 0.0, 0.0], rotated(0.01), rotated(0.02)],
            [0, 60, 120],
            -1.0,
            "gravitational parameter must be positive",
        ),
        ([[0.0, 0.0, 0.0], rotated(0.01), rotated(0.02)], [0, 60, 120], MU, "position vectors must be non-zero"),
        ([rotated(0.0), rotated(0.01), rotated(0.02)], [0, 60, 60], MU, "observation epochs must be distinct"),
        ([rotated(0.0), rotated(0.01), rotated(0.02)], [0, 60, 60 + 5e-7], MU, "observation epochs must be distinct"),
    ],
    ids=["wide", "wide-before-mu", "mu-first", "zero-position", "equal-epochs", "half-microsecond"],
)
def test_errors_in_their_order(positions, offsets, mu, message):
    with pytest.raises(ValueError) as raised:
        HerrickGibbsIOD(states(positions, offsets), mu).solve()
    if message == "separation":
        assert str(raised.value).startswith(SEPARATION.split("{}")[0])
        assert re_separations(str(raised.value)) == pytest.approx([0.0873, 0.0873], abs=1e-12)
    else:
        assert str(raised.value) == message


def re_separations(text):
    return [float(part.split(" rad")[0]) for part in text.split("= ")[1:]]


def test_python_surface():
    three = states([rotated(0.0), rotated(0.01), rotated(0.02)], [0, 60, 120])
    for count in (2, 4):
        with pytest.raises(ValueError, match=f"^HerrickGibbsIOD requires exactly 3 states, got {count}$"):
            HerrickGibbsIOD((three * 2)[:count], MU)
    iod = HerrickGibbsIOD(three, -5.0)
    assert iod.mu == -5.0
    with pytest.raises(ValueError, match="gravitational parameter must be positive"):
        iod.solve()
    iod.mu = MU
    got = iod.states
    assert len(got) == 3 and got is not iod.states and vec(got[1].position).tolist() == rotated(0.01)
    with pytest.raises(ValueError, match="got 1$"):
        iod.states = three[:1]
    iod.states = three[::-1]
    assert vec(iod.states[0].position).tolist() == rotated(0.02)
    assert iod.solve().epoch == EPOCH + TimeSpan.from_seconds(60.0)
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del iod.states
    with pytest.raises(TypeError):
        HerrickGibbsIOD(three, "mu")
