"""Sizes a caller chooses in the estimators are refused by their count, before a single item is
copied: a list of one object repeated ten million times costs Python 80 MB of references, and
its copies and the matrices made from it would cost gigabytes before anything was checked."""

import resource
import time

import pytest

from norvane.bodies import Satellite, Sensor
from norvane.elements import TLE, CartesianState, CartesianVector, TopocentricElements, TopocentricState
from norvane.enums import CovarianceType, ReferenceFrame
from norvane.estimation import BatchLeastSquares, CovarianceMatrix, Observation, ProcessNoise
from support import sgp4_cases

NEAR = TLE(*sgp4_cases.NEAR)
TEME = CovarianceType.Inertial(ReferenceFrame.TEME)


def observation():
    observer = CartesianState(NEAR.epoch, ReferenceFrame.TEME, CartesianVector(6378.0, 0.0, 0.0), None)
    return Observation(
        Sensor(), TopocentricState(NEAR.epoch, TopocentricElements(0.1, 0.2), ReferenceFrame.TEME, observer)
    )


def refused_quickly(call, pattern):
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    began = time.perf_counter()
    with pytest.raises(ValueError, match=pattern):
        call()
    # Seconds at most even on a busy machine; not refusing would allocate gigabytes first.
    assert time.perf_counter() - began < 5.0
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak < 50 * 1024  # KiB


@pytest.fixture(scope="module")
def many_observations():
    return [observation()] * 10_000_000


def test_a_batch_fit_refuses_more_observations_than_its_bound_before_copying_them(many_observations):
    a_priori = Satellite.from_tle(NEAR)
    pattern = "^A list of 10000000 observations exceeds the limit of 1000000 observations per batch least-squares fit$"
    refused_quickly(lambda: BatchLeastSquares(many_observations, a_priori), pattern)
    solver = BatchLeastSquares([observation()] * 3, a_priori)

    def replace():
        solver.observations = many_observations

    refused_quickly(replace, pattern)
    assert solver.observation_count == 3


@pytest.mark.parametrize(
    "call, pattern",
    [
        (
            lambda many: ProcessNoise(many),
            "^A list of 10000000 spectral densities exceeds the limit of 4096 spectral densities per process-noise "
            "model$",
        ),
        (
            lambda many: ProcessNoise.cartesian([1e-12] * 3, many),
            "^A list of 10000000 spectral densities exceeds the limit of 4096",
        ),
        (
            lambda many: ProcessNoise.cartesian([1e-12] * 2048, [1e-12]),
            "^A process-noise model of dimension 4097 exceeds the limit of 4096$",
        ),
        # 5000 references to one row: 200 MB as a matrix.
        (
            lambda many: CovarianceMatrix.from_matrix([[0.0] * 5000] * 5000, TEME),
            "^A list of 5000 rows exceeds the limit of 4096 rows per covariance matrix$",
        ),
    ],
    ids=["diagonal noise", "cartesian extras", "cartesian dimension", "covariance rows"],
)
def test_noise_models_and_covariances_past_the_dimension_bound_are_refused_before_copying(call, pattern):
    many = [1e-12] * 10**7
    refused_quickly(lambda: call(many), pattern)


def test_the_dimension_bounds_leave_what_they_admit_working():
    assert ProcessNoise([1e-12] * 4096).dimension == 4096
    assert ProcessNoise.cartesian([1e-12] * 3, [1e-12] * 4090).dimension == 4096
    assert CovarianceMatrix.from_matrix([[1.0, 0.0], [0.0, 4.0]], TEME).sigmas == [1.0, 2.0]
    with pytest.raises(ValueError, match="^covariance matrix must be square$"):
        CovarianceMatrix.from_matrix([[1.0, 0.0], [0.0]], TEME)
    with pytest.raises(TypeError):
        ProcessNoise("abc")
