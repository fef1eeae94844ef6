"""CovarianceMatrix and Covariance: construction, sigmas, conversions between inertial frames,
RIC and equinoctial axes against pyerfa and numpy, certification, and the satellite's covariance."""

import inspect
import math
import random

import erfa
import numpy as np
import pytest

from norvane.bodies import Satellite
from norvane.elements import CartesianState, CartesianVector
from norvane.enums import CovarianceType, ReferenceFrame, TimeSystem
from norvane.estimation import Covariance, CovarianceMatrix
from norvane.time import ModifiedJulianDate
from support.equinoctial import coe_to_rv, equinoctial_of_coe, jacobian_by_differences, random_covariance, ric_rotation

TEME = CovarianceType.Inertial(ReferenceFrame.TEME)
J2000 = CovarianceType.Inertial(ReferenceFrame.J2000)
GCRS = CovarianceType.Inertial(ReferenceFrame.GCRS)
LEO = (7000.0, 0.01, 0.9, 0.3, 0.5, 1.0)


def state(r, v, frame=ReferenceFrame.TEME, epoch=None):
    epoch = epoch or ModifiedJulianDate(60000, 0, TimeSystem.TT)
    return CartesianState(epoch, frame, CartesianVector(*r), None if v is None else CartesianVector(*v))


def orbit_state(elements=LEO, frame=ReferenceFrame.TEME, epoch=None):
    r, v = coe_to_rv(*elements)
    return state(r, v, frame, epoch)


def matrix(c):
    return np.array(c.matrix)


def cartesian(rng, n=6):
    scales = [1.0, 2.0, 0.5, 1e-3, 2e-3, 5e-4] + [0.1] * (n - 6)
    return random_covariance(rng, scales)


# ---- construction and sigmas -------------------------------------------------------------


def test_construction_and_sigmas():
    c = CovarianceMatrix([1.0, 2.0, 2.0, 0.1, 0.2, 0.2], TEME)
    assert c.dimension == 6 and c.covariance_type == TEME
    assert c.position_sigma == 3.0 and c.velocity_sigma == pytest.approx(0.3, rel=1e-15)
    assert np.array_equal(matrix(c), np.diag(np.square([1.0, 2.0, 2.0, 0.1, 0.2, 0.2])))
    assert c.matrix is not c.matrix and c.covariance_type is not c.covariance_type

    empty = CovarianceMatrix([], CovarianceType.Relative)
    assert empty.dimension == 0 and empty.matrix == [] and empty.sigmas == []
    with pytest.raises(ValueError, match=r"^position_sigma requires at least 6x6 covariance, got 0x0$"):
        empty.position_sigma
    with pytest.raises(ValueError, match=r"^velocity_sigma requires at least 6x6 covariance, got 0x0$"):
        empty.velocity_sigma

    rows = [[4.0, 1.0], [3.0, -9.0]]  # kept exactly: no symmetrisation, no definiteness test
    odd = CovarianceMatrix.from_matrix(rows, CovarianceType.Equinoctial)
    assert odd.matrix == rows and odd.sigmas[0] == 2.0 and math.isnan(odd.sigmas[1])
    for bad, message in [
        ([], "covariance matrix must have at least one row"),
        ([[1.0, 2.0], [1.0, 2.0, 3.0]], "covariance matrix must be square"),
        ([[1.0, 2.0]], "covariance matrix must be square"),
    ]:
        with pytest.raises(ValueError, match=f"^{message}$"):
            CovarianceMatrix.from_matrix(bad, TEME)
    with pytest.raises(
        ValueError,
        match=r"^position_sigma requires a Cartesian covariance layout \(Inertial or "
        r"Relative\); got Equinoctial\. Convert with to_type first$",
    ):
        CovarianceMatrix([1.0] * 6, CovarianceType.Equinoctial).position_sigma
    with pytest.raises(ValueError, match=r"^velocity_sigma requires a Cartesian covariance layout"):
        CovarianceMatrix([1.0] * 6, CovarianceType.Equinoctial).velocity_sigma
    with pytest.raises(TypeError, match="covariance_type"):
        CovarianceMatrix([1.0], ReferenceFrame.TEME)
    with pytest.raises(TypeError, match="sigmas"):
        CovarianceMatrix("abc", TEME)
    # n sigmas make n² entries: a mistyped length fails before the allocation.
    assert CovarianceMatrix([1.0] * 4096, TEME).dimension == 4096
    with pytest.raises(ValueError, match="^covariance matrix dimension 1000000 exceeds the limit of 4096$"):
        CovarianceMatrix([1.0] * 1_000_000, TEME)


def test_diagonal_description():
    default = Covariance()
    assert default.sigmas == [] and default.covariance_type == CovarianceType.Relative
    c = Covariance([1.0, 2.0], J2000)
    assert c.sigmas == [1.0, 2.0] and c.covariance_type == J2000
    c.sigmas.append(3.0)
    assert c.sigmas == [1.0, 2.0]
    assert Covariance(None, None).covariance_type == CovarianceType.Relative
    assert str(inspect.signature(Covariance)) == "(sigmas=None, covariance_type=None)"
    assert str(inspect.signature(CovarianceMatrix)) == "(sigmas, covariance_type)"
    assert CovarianceMatrix.__doc__.startswith("A square covariance matrix with an explicit frame convention")
    assert Covariance.__doc__.startswith("A lightweight diagonal-only covariance description")


# ---- to_type: checks and copies ----------------------------------------------------------


def test_same_type_is_a_copy_and_checks_come_in_order():
    c = CovarianceMatrix([1.0, 1.0, 1.0, 1e-3, 1e-3, 1e-3], CovarianceType.Relative)
    itrf_without_velocity = state((7000.0, 0.0, 0.0), None, ReferenceFrame.ITRF)
    assert c.to_type(CovarianceType.Relative, itrf_without_velocity).matrix == c.matrix
    with pytest.raises(ValueError, match=r"^to_type requires at least a 6x6 covariance, got 1x1$"):
        CovarianceMatrix.from_matrix([[4.0]], CovarianceType.Relative).to_type(TEME, orbit_state())
    with pytest.raises(
        ValueError,
        match=r"^reference_state must be in an inertial frame \(TEME, J2000, GCRS\); "
        r"got ITRF$",
    ):
        c.to_type(TEME, itrf_without_velocity)
    with pytest.raises(ValueError, match="^reference state must carry a velocity to define RIC axes$"):
        c.to_type(TEME, state((7000.0, 0.0, 0.0), None))
    with pytest.raises(ValueError, match="^state is missing velocity$"):
        CovarianceMatrix([1.0] * 6, CovarianceType.Equinoctial).to_type(TEME, state((7000.0, 0.0, 0.0), None))
    with pytest.raises(TypeError, match="reference_state"):
        c.to_type(TEME, None)


# ---- inertial rotations against ERFA -----------------------------------------------------


def test_frame_bias_against_erfa():
    rng = np.random.default_rng(1)
    p = cartesian(rng)
    gcrs = CovarianceMatrix.from_matrix(p.tolist(), GCRS)
    outs = []
    for mjd in (51544, 60000, 70000):
        epoch = ModifiedJulianDate(mjd, 0, TimeSystem.TT)
        rb = erfa.bp00(2400000.5, float(mjd))[0]
        b = np.kron(np.eye(2), rb)
        out = gcrs.to_type(J2000, orbit_state(frame=ReferenceFrame.GCRS, epoch=epoch))
        assert out.covariance_type == J2000
        assert np.allclose(matrix(out), b @ p @ b.T, rtol=0, atol=1e-15)
        back = out.to_type(GCRS, orbit_state(frame=ReferenceFrame.J2000, epoch=epoch))
        assert np.allclose(matrix(back), p, rtol=0, atol=1e-15 * np.abs(p).max())
        outs.append(out.matrix)
    assert outs[0] == outs[1] == outs[2]  # the bias does not depend on the epoch


def teme_from_j2000_erfa(tt_jd1, tt_jd2):
    n = erfa.nutm80(tt_jd1, tt_jd2) @ erfa.pmat76(tt_jd1, tt_jd2)
    return erfa.rz(erfa.eqeq94(tt_jd1, tt_jd2), n)


@pytest.mark.parametrize(
    "epoch",
    [ModifiedJulianDate(60000, 0, TimeSystem.TT), ModifiedJulianDate(58849, 43_200_000_000_000, TimeSystem.UTC)],
    ids=["tt", "utc"],
)
def test_j2000_to_teme_against_erfa(epoch):
    rng = np.random.default_rng(2)
    p = cartesian(rng)
    if epoch.time_system == TimeSystem.UTC:
        tai = erfa.utctai(2400000.5, epoch.days + epoch.nanoseconds / 86_400e9)
        jd1, jd2 = erfa.taitt(*tai)
    else:
        jd1, jd2 = 2400000.5, float(epoch.days)
    n = teme_from_j2000_erfa(jd1, jd2)
    t = np.kron(np.eye(2), n)
    reference = orbit_state(frame=ReferenceFrame.J2000, epoch=epoch)
    teme = CovarianceMatrix.from_matrix(p.tolist(), J2000).to_type(TEME, reference)
    assert np.allclose(matrix(teme), t @ p @ t.T, rtol=0, atol=1e-12)
    b = np.kron(np.eye(2), erfa.bp00(jd1, jd2)[0])
    from_gcrs = CovarianceMatrix.from_matrix(p.tolist(), GCRS).to_type(
        TEME, orbit_state(LEO, ReferenceFrame.GCRS, epoch)
    )
    assert np.allclose(matrix(from_gcrs), (t @ b) @ p @ (t @ b).T, rtol=0, atol=1e-12)
    back = teme.to_type(J2000, reference)
    assert np.allclose(matrix(back), p, rtol=0, atol=1e-12)
    later = ModifiedJulianDate(epoch.days + 3650, epoch.nanoseconds, epoch.time_system)
    moved = CovarianceMatrix.from_matrix(p.tolist(), J2000).to_type(
        TEME, orbit_state(frame=ReferenceFrame.J2000, epoch=later)
    )
    assert not np.allclose(matrix(moved), matrix(teme), rtol=0, atol=1e-9)  # precession moves it


# ---- RIC ---------------------------------------------------------------------------------


def test_ric_round_trip_and_appended_parameters():
    rng = np.random.default_rng(3)
    r, v = coe_to_rv(*LEO)
    m = np.kron(np.eye(2), ric_rotation(r, v))
    reference = state(r, v)
    p = cartesian(rng, 8)
    teme = CovarianceMatrix.from_matrix(p.tolist(), TEME)
    ric = teme.to_type(CovarianceType.Relative, reference)
    full = np.eye(8)
    full[:6, :6] = m
    expected = full @ p @ full.T
    assert np.allclose(matrix(ric), expected, rtol=0, atol=1e-12)
    assert matrix(ric)[6:, 6:].tolist() == p[6:, 6:].tolist()  # the parameters' own block, exactly
    back = ric.to_type(TEME, reference)
    assert np.allclose(matrix(back), p, rtol=0, atol=1e-12)
    assert matrix(back)[6:, 6:].tolist() == p[6:, 6:].tolist()
    # A J2000 covariance about a TEME reference: rotated to TEME first, then to RIC.
    epoch = reference.epoch
    n = np.kron(np.eye(2), teme_from_j2000_erfa(2400000.5, float(epoch.days)))
    j2000 = CovarianceMatrix.from_matrix(p[:6, :6].tolist(), J2000).to_type(CovarianceType.Relative, reference)
    assert np.allclose(matrix(j2000), m @ n @ p[:6, :6] @ n.T @ m.T, rtol=0, atol=1e-12)


# ---- equinoctial -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "elements",
    [LEO, (42164.0, 2e-4, 0.05, 4.0, 1.2, 5.5), (26600.0, 0.74, 1.1, 2.0, 4.7, 0.2)],
    ids=["leo", "geo", "molniya"],
)
def test_equinoctial_conversion_against_differences_and_round_trip(elements):
    rng = np.random.default_rng(4)
    r, v = coe_to_rv(*elements)
    reference = state(r, v)
    p = cartesian(rng, 7)
    teme = CovarianceMatrix.from_matrix(p.tolist(), TEME)
    eq = teme.to_type(CovarianceType.Equinoctial, reference)
    assert eq.covariance_type == CovarianceType.Equinoctial
    jac = np.eye(7)
    jac[:6, :6] = np.linalg.inv(jacobian_by_differences(equinoctial_of_coe(*elements)))
    expected = jac @ p @ jac.T
    scale = np.sqrt(np.outer(np.diag(expected), np.diag(expected)))
    assert np.all(np.abs(matrix(eq) - expected) <= 1e-6 * scale)
    assert matrix(eq)[6, 6] == p[6, 6]
    back = eq.to_type(TEME, reference)
    assert np.allclose(matrix(back), p, rtol=0, atol=1e-12 * np.abs(p).max())
    again = back.to_type(CovarianceType.Equinoctial, reference)
    assert np.all(np.abs(matrix(again) - matrix(eq)) <= 1e-12 * scale)
    assert eq.get_semi_major_axis_sigma(reference) == math.sqrt(matrix(eq)[0, 0])
    assert teme.get_semi_major_axis_sigma(reference) == math.sqrt(matrix(eq)[0, 0])
    # Through another inertial frame: the Jacobian is taken in the reference state's frame.
    gcrs_reference = state(r, v, ReferenceFrame.GCRS)
    via_gcrs = eq.to_type(J2000, gcrs_reference)
    b = np.eye(7)
    b[:6, :6] = np.kron(np.eye(2), erfa.bp00(2400000.5, 60000.0)[0])
    assert np.allclose(
        matrix(via_gcrs), b @ matrix(eq.to_type(GCRS, gcrs_reference)) @ b.T, rtol=0, atol=1e-12 * np.abs(p).max()
    )


def test_semi_major_axis_sigma_of_an_equinoctial_matrix_ignores_the_reference():
    c = CovarianceMatrix([0.25, 1e-4, 1e-4, 1e-4, 1e-4, 1e-4], CovarianceType.Equinoctial)
    assert c.get_semi_major_axis_sigma(state((1.0, 0.0, 0.0), None, ReferenceFrame.ITRF)) == 0.25


def with_eigenvalue_ratio(ratio):
    """A symmetric matrix with eigenvalues 1, ..., ratio."""
    q, _ = np.linalg.qr(np.random.default_rng(5).standard_normal((6, 6)))
    return q @ np.diag([1.0, 0.7, 0.4, 0.2, 0.1, ratio]) @ q.T


def test_certification_of_the_equinoctial_leg():
    reference = orbit_state()
    # Past roundoff relative to the largest eigenvalue of the input as given.
    for ratio, passes in [(-1e-12, True), (-1e-9, False)]:
        core = with_eigenvalue_ratio(ratio)
        c = CovarianceMatrix.from_matrix(core.tolist(), CovarianceType.Equinoctial)
        if passes:
            out = c.to_type(TEME, reference)
            assert np.all(np.linalg.eigvalsh(matrix(out)) > -1e-12 * np.abs(matrix(out)).max())
        else:
            with pytest.raises(
                ValueError,
                match=r"^covariance is indefinite beyond roundoff: smallest eigenvalue "
                r"-\d\.\d{6}e-\d+ is -1\.000e-9 of the largest \(1\.000000e0\), "
                r"past the 1e-10 tolerance$",
            ):
                c.to_type(TEME, reference)
    with pytest.raises(
        ValueError,
        match=r"^covariance has no positive eigenvalue \(largest is -1\.000000e-6\); "
        r"it is not a covariance$",
    ):
        CovarianceMatrix.from_matrix((-1e-6 * np.eye(6)).tolist(), CovarianceType.Equinoctial).to_type(TEME, reference)
    nan = np.eye(6)
    nan[2, 3] = math.nan
    with pytest.raises(ValueError, match="^covariance contains a non-finite entry; cannot certify"):
        CovarianceMatrix.from_matrix(nan.tolist(), CovarianceType.Equinoctial).to_type(TEME, reference)
    converted = CovarianceMatrix.from_matrix(nan.tolist(), TEME).to_type(CovarianceType.Relative, reference)
    assert np.isnan(matrix(converted)).any()  # a Cartesian leg is not certified


def test_retrograde_reference_is_refused_with_the_jacobian_message():
    r, v = coe_to_rv(7000.0, 0.01, math.pi - 1e-7, 0.3, 0.5, 1.0)
    with pytest.raises(ValueError, match=r"^retrograde singularity: tan\(i/2\)"):
        CovarianceMatrix([1.0] * 6, TEME).to_type(CovarianceType.Equinoctial, state(r, v))


# ---- fuzz --------------------------------------------------------------------------------


def test_random_matrices_convert_or_fail_cleanly():
    rng = random.Random(32)
    states = [
        orbit_state(),
        state((7000.0, 0.0, 0.0), (0.0, 7.5, 0.0)),
        state((7000.0, 0.0, 0.0), (7.5, 0.0, 0.0)),
        state((0.0, 0.0, 0.0), (0.0, 7.5, 0.0)),
        state((7000.0, 0.0, 0.0), None, ReferenceFrame.PEF),
        state((7000.0, 1.0, 0.0), (0.0, 30.0, 0.0)),
        state((math.nan, 0.0, 0.0), (0.0, 7.5, 0.0)),
    ]
    types = [TEME, J2000, GCRS, CovarianceType.Relative, CovarianceType.Equinoctial]
    values = [0.0, -1.0, 1.0, 1e-300, 1e300, math.inf, math.nan, 7000.0, -1e-12]
    outcomes = {"converted": 0, "refused": 0}
    for _ in range(1500):
        n = rng.choice([0, 1, 5, 6, 6, 6, 7, 8])
        rows = [[rng.choice(values) if rng.random() < 0.2 else rng.gauss(0, 1) for _ in range(n)] for _ in range(n)]
        if n and rng.random() < 0.1:
            rows[rng.randrange(n)].append(1.0)
        try:
            c = CovarianceMatrix.from_matrix(rows, rng.choice(types))
            out = c.to_type(rng.choice(types), rng.choice(states))
        except ValueError:
            outcomes["refused"] += 1
            continue
        assert out.dimension == n
        outcomes["converted"] += 1
    assert outcomes["converted"] > 0 and outcomes["refused"] > 0


# ---- satellite -----------------------------------------------------------------------------


def test_satellite_carries_a_copy_of_its_covariance():
    plain = Satellite()
    assert plain.covariance is None
    c = CovarianceMatrix([1.0, 1.0, 1.0, 1e-3, 1e-3, 1e-3], CovarianceType.Relative)
    with_cov = plain.with_covariance(c)
    assert plain.covariance is None
    got = with_cov.covariance
    assert isinstance(got, CovarianceMatrix) and got is not c and got is not with_cov.covariance
    assert got.matrix == c.matrix and got.covariance_type == CovarianceType.Relative
    assert with_cov.with_covariance(CovarianceMatrix([2.0], TEME)).covariance.dimension == 1
    with pytest.raises(TypeError, match="covariance"):
        plain.with_covariance(None)
    with pytest.raises(AttributeError):
        plain.covariance = c
