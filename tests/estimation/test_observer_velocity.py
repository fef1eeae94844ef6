"""Observations whose observer is given by position alone (a ground site, as many feeds and the
test helpers deliver it): residuals, association and orbit determination derive the site's
velocity from the Earth's rotation, checked against skyfield's site velocity
(`support.leo_passes`, python-sgp4 truth); an observer off the ground without a velocity is
refused with a text that names the missing velocity."""

import math

import numpy as np
import pytest

from norvane.bodies import Constellation, Satellite
from norvane.elements import TLE, CartesianState, CartesianVector, TopocentricElements, TopocentricState
from norvane.estimation import BatchLeastSquares, Observation, UCTCandidateGenerator
from support import leo_passes as lp


def with_observer(o, velocity, range_rate=None):
    """A copy of `o` whose observer carries `velocity` (None: position only), optionally with a
    range-rate channel."""
    s = o.topocentric_state
    origin = s.origin_state
    elements = TopocentricElements(s.elements.right_ascension, s.elements.declination)
    if range_rate is not None:
        elements.range_rate = range_rate
    observer = CartesianState(s.epoch, s.reference_frame, origin.position, velocity)
    out = Observation(o.sensor, TopocentricState(s.epoch, elements, s.reference_frame, observer))
    out.id = o.id
    return out


def vec(v):
    return np.array([v.x, v.y, v.z])


@pytest.fixture(scope="module")
def passes():
    return lp.simulate(objects=3, hours=8.0)


def satellite(passes, k):
    return Satellite.from_tle(TLE(*passes.lines[k])).with_id(lp.satellite_id(k))


def test_residuals_of_a_site_given_by_position_use_the_velocity_of_the_turning_earth(passes):
    # The range rate is the line-of-sight component of the target's velocity relative to the
    # site: with skyfield's site velocity it is the truth, and the site velocity derived for a
    # position-only observer must reproduce it to well under a millimetre per second. Before,
    # such an observation had no residual at all ("missing velocity").
    checked = 0
    for o in passes.observations[::7]:
        k = passes.truth[o.id]
        r, v = passes.truth_teme(k, o.epoch)
        site_p = vec(o.topocentric_state.origin_state.position)
        site_v = vec(o.topocentric_state.origin_state.velocity)
        rho = r - site_p
        range_rate = float(rho @ (v - site_v) / np.linalg.norm(rho))
        full = with_observer(o, o.topocentric_state.origin_state.velocity, range_rate)
        bare = with_observer(o, None, range_rate)
        sat = satellite(passes, k)
        expected, got = full.get_residual(sat), bare.get_residual(sat)
        assert abs(got.range_rate) < 2e-6 and abs(got.range_rate - expected.range_rate) < 1e-6
        assert got.right_ascension == pytest.approx(expected.right_ascension, abs=1e-11)
        assert got.declination == pytest.approx(expected.declination, abs=1e-11)
        assert got.cross_line_of_sight == pytest.approx(expected.cross_line_of_sight, abs=1e-6)
        checked += 1
    assert checked >= 10


def test_association_and_orbit_determination_take_position_only_sites_as_ground_sites(passes):
    catalogue = Constellation()
    for k in range(3):
        catalogue[lp.satellite_id(k)] = satellite(passes, k)
    bare = [with_observer(o, None) for o in passes.observations]
    # Every observation associates with the object it saw (before: with nothing, as success).
    for o in bare[::5]:
        associations = o.get_associations(catalogue)
        assert associations and associations[0].satellite_id == lp.satellite_id(passes.truth[o.id])
    # A fit of one object's passes from position-only sites is the fit from full site states.
    k = 0
    fits = []
    for observations in (passes.observations, bare):
        solver = BatchLeastSquares([o for o in observations if passes.truth[o.id] == k], satellite(passes, k))
        solver.solve()
        assert solver.converged
        state = solver.current_estimate.get_state_at_epoch(lp.epoch_at(3600.0))
        fits.append((solver.weighted_rms, vec(state.position)))
    assert fits[1][0] == pytest.approx(fits[0][0], rel=1e-6)
    assert np.linalg.norm(fits[1][1] - fits[0][1]) < 1e-4


def test_an_observer_off_the_ground_without_velocity_is_refused_by_name(passes):
    o = passes.observations[0]
    k = passes.truth[o.id]
    p = vec(o.topocentric_state.origin_state.position)
    aloft = with_observer(o, None)
    s = aloft.topocentric_state
    raised = CartesianState(s.epoch, s.reference_frame, CartesianVector(*(p * (1.0 + 500.0 / np.linalg.norm(p)))), None)
    aloft = Observation(o.sensor, TopocentricState(s.epoch, s.elements, s.reference_frame, raised))
    aloft.id = "aloft"
    text = "observer state has no velocity"
    with pytest.raises(ValueError, match=text):
        aloft.get_residual(satellite(passes, k))
    with pytest.raises(ValueError, match=text):
        BatchLeastSquares(
            [aloft] + [o for o in passes.observations if passes.truth[o.id] == k][:20], satellite(passes, k)
        ).solve()
    with pytest.raises(ValueError, match="observation aloft: " + text):
        UCTCandidateGenerator().generate([aloft])
    assert math.isfinite(np.linalg.norm(p))
