"""Scenarios for the adaptive orbit estimator on the simulated low-orbit campaign of
filter_campaign: the truth may fly an impulsive burn mid-campaign (Satellite.execute_maneuver),
after which the observations come from the post-burn orbit."""

import numpy as np

from norvane.elements import CartesianVector
from norvane.enums import ReferenceFrame
from norvane.propagation import Maneuver
from norvane.time import TimeSpan
from support import filter_campaign as fc

GATE = 16.27  # 99.9 % of chi-squared with three degrees of freedom


def burned_campaign(times, burn_time, delta_v_km_s, seed=5):
    """Observations at `times` of a truth that burns in-track at `burn_time`, and the truth vectors."""
    before = fc.truth_satellite()
    after = fc.truth_satellite()
    after.execute_maneuver(
        Maneuver(
            fc.EPOCH + TimeSpan.from_seconds(burn_time),
            CartesianVector(0.0, 1.0, 0.0),
            ReferenceFrame.RIC,
            delta_v_km_s,
        )
    )
    rng = np.random.default_rng(seed)
    sensors = [fc.sensor(0), fc.sensor(1)]
    observations, truths = [], []
    for k, t in enumerate(times):
        sat = before if t < burn_time else after
        truth = fc.state_vector(sat.get_state_at_epoch(fc.EPOCH + TimeSpan.from_seconds(t), fc.TEME))
        truths.append(truth)
        observations.append(fc.observe(truth[:3], t, k % 2, rng, sensors[k % 2]))
    return observations, truths


def in_track_a_priori(offset_km):
    """The truth's start state moved `offset_km` along the velocity."""
    v = np.array(fc.V0)
    r = np.array(fc.R0) + offset_km * v / np.linalg.norm(v)
    return fc.Satellite().with_cartesian_state(fc.CartesianState(fc.EPOCH, fc.TEME, fc.cv(r), fc.cv(v)))


def position_error(estimator, truth):
    return float(np.linalg.norm(fc.state_vector(estimator.current_estimate.cartesian_state)[:3] - truth[:3]))
