"""Orbit hypotheses, hypothesis clouds and admissible-region records."""

import math

import pytest

from norvane.elements import AdmissibleRegion, ARBounds, CartesianState, CartesianVector, Hypothesis, HypothesisCloud
from norvane.enums import CovarianceType, ReferenceFrame, TimeSystem
from norvane.estimation import CovarianceMatrix
from norvane.time import ModifiedJulianDate

EPOCH = ModifiedJulianDate(60000, 0, TimeSystem.UTC)
DEBUG_EPOCH = "ModifiedJulianDate { days: 60000, nanoseconds: 0, time_system: UTC }"


def state(i, velocity=True, epoch=EPOCH):
    v = CartesianVector(-1.0 - i, 7.5, 0.25 * i) if velocity else None
    return CartesianState(epoch, ReferenceFrame.TEME, CartesianVector(7000.0 + i, 10.0 * i, -3.0 * i), v)


def covariance(scale=1.0):
    return CovarianceMatrix(
        [scale, 2 * scale, 3 * scale, 1e-3, 2e-3, 3e-3], CovarianceType.Inertial(ReferenceFrame.J2000)
    )


def test_hypothesis_holds_copies():
    h = Hypothesis(EPOCH, state(1), covariance(), 0.123456)
    assert repr(h) == f"Hypothesis(epoch={DEBUG_EPOCH}, weight=0.1235)"
    assert h.epoch == EPOCH and h.weight == 0.123456
    first, second = h.covariance, h.covariance
    assert first is not second
    assert first.matrix == covariance().matrix
    assert first.covariance_type.get_inertial_frame() == ReferenceFrame.J2000
    assert h.state.position.x == 7001.0
    assert Hypothesis(EPOCH, state(0), covariance(), -2.5).weight == -2.5


@pytest.mark.parametrize(
    ("args", "name"),
    [
        ((7.0, state(0), covariance(), 1.0), "epoch"),
        ((EPOCH, EPOCH, covariance(), 1.0), "state"),
        ((EPOCH, state(0), [[1.0]], 1.0), "covariance"),
        ((EPOCH, state(0), covariance(), "heavy"), "weight"),
    ],
)
def test_hypothesis_argument_types(args, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        Hypothesis(*args)


def test_cloud_columns_are_index_aligned():
    other = ModifiedJulianDate(60001, 5, TimeSystem.TAI)
    members = [
        Hypothesis(EPOCH, state(0), covariance(), 0.5),
        Hypothesis(other, state(1, velocity=False, epoch=other), covariance(2.0), 0.0),
        Hypothesis(EPOCH, state(2), covariance(3.0), 2.0),
    ]
    cloud = HypothesisCloud(EPOCH, tuple(members))
    assert len(cloud) == 3 and not cloud.is_empty()
    assert repr(cloud) == f"HypothesisCloud(epoch={DEBUG_EPOCH}, n_hypotheses=3)"
    assert cloud.epoch == EPOCH
    assert cloud.weights == [0.5, 0.0, 2.0]
    assert cloud.epochs == [EPOCH, other, EPOCH]
    assert cloud.positions == [7000.0, 0.0, -0.0, 7001.0, 10.0, -3.0, 7002.0, 20.0, -6.0]
    v = cloud.velocities
    assert v[:3] == [-1.0, 7.5, 0.0] and v[6:] == [-3.0, 7.5, 0.5]
    assert all(math.isnan(x) for x in v[3:6])
    copies = cloud.hypotheses
    assert [h.weight for h in copies] == [0.5, 0.0, 2.0]
    assert copies[2].covariance.matrix == covariance(3.0).matrix
    assert copies[0] is not cloud.hypotheses[0]


def test_empty_cloud_and_refused_inputs():
    cloud = HypothesisCloud(EPOCH, [])
    assert len(cloud) == 0 and cloud.is_empty()
    assert cloud.weights == cloud.epochs == cloud.positions == cloud.velocities == cloud.hypotheses == []
    assert repr(cloud) == f"HypothesisCloud(epoch={DEBUG_EPOCH}, n_hypotheses=0)"
    with pytest.raises(TypeError, match="argument 'hypotheses'"):
        HypothesisCloud(EPOCH, "not a list")
    with pytest.raises(TypeError, match="argument 'hypotheses'"):
        HypothesisCloud(EPOCH, [state(0)])


def test_bounds_defaults_and_gate():
    d = ARBounds.default()
    assert (d.perigee_altitude_min, d.apogee_altitude_max, d.eccentricity_max, d.curvature_k_sigma) == (
        150.0,
        50000.0,
        0.99,
        5.0,
    )
    assert repr(d) == "ARBounds(perigee_altitude_min=150, apogee_altitude_max=50000, eccentricity_max=0.99)"
    assert ARBounds(200.0, 40000.0, 0.5).curvature_k_sigma == 5.0
    assert ARBounds(200.0, 40000.0, 0.5, None).curvature_k_sigma is None
    assert ARBounds(200.0, 40000.0, 0.5, curvature_k_sigma=3.0).curvature_k_sigma == 3.0
    odd = ARBounds(-1.0, -2.0, 1.5)
    assert (odd.perigee_altitude_min, odd.apogee_altitude_max, odd.eccentricity_max) == (-1.0, -2.0, 1.5)
    for position in range(4):
        args = [200.0, 40000.0, 0.5, 5.0]
        args[position] = "x"
        name = ("perigee_altitude_min", "apogee_altitude_max", "eccentricity_max", "curvature_k_sigma")[position]
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            ARBounds(*args)


def test_admissible_region():
    bounds = ARBounds(200.0, 40000.0, 0.5, None)
    region = AdmissibleRegion(EPOCH, bounds, ((1000.0, -1.5, 0.25), (2000.0, 0.5, 0.75)))
    assert len(region) == 2 and not region.is_empty()
    assert region.particles == [(1000.0, -1.5, 0.25), (2000.0, 0.5, 0.75)]
    assert region.fit_epoch == EPOCH
    first, second = region.bounds, region.bounds
    assert first is not second and first.curvature_k_sigma is None and first.apogee_altitude_max == 40000.0
    assert repr(region) == f"AdmissibleRegion(fit_epoch={DEBUG_EPOCH}, n_particles=2)"
    empty = AdmissibleRegion(EPOCH, ARBounds.default(), [])
    assert len(empty) == 0 and empty.is_empty() and empty.particles == []
    with pytest.raises(TypeError, match="argument 'particles'"):
        AdmissibleRegion(EPOCH, bounds, [(1.0, 2.0)])
    with pytest.raises(TypeError, match="argument 'particles'"):
        AdmissibleRegion(EPOCH, bounds, [[1.0, 2.0, 3.0]])
    with pytest.raises(TypeError, match="argument 'bounds'"):
        AdmissibleRegion(EPOCH, None, [])
    with pytest.raises(TypeError, match="argument 'fit_epoch'"):
        AdmissibleRegion(60000.0, bounds, [])
