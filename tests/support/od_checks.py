"""Batch least-squares campaigns run in a child interpreter (the integrator presets read the
tabulated Sun and Moon, and the pool size is fixed per process); each prints one JSON line."""

import json
import math

import numpy as np

from norvane.enums import KeplerianType
from norvane.estimation import BatchLeastSquares
from norvane.time import TimeSpan
from support import od_campaign as oc
from support.interrupts import interrupted, interrupted_inside
from support.observation_geometry import ric_axes


def _rv(state):
    return np.array([state.position.x, state.position.y, state.position.z]), np.array(
        [state.velocity.x, state.velocity.y, state.velocity.z]
    )


def _a_priori(r0, v0):
    return oc.truth_satellite(r0 + np.array([1.0, -0.5, 0.3]), v0 + np.array([1e-3, 0.0, -5e-4]))


def osculating_campaign(seeds, hours=12.0, step=30.0):
    """Osculating fits of integrator truth, one per seed: iterations, weighted RMS, the position
    error at the solve epoch, the post-fit position sigma and the NEES of the RIC error."""
    r0, v0 = oc.elements_state()
    truth = oc.truth_satellite(r0, v0)
    samples = oc.visible_passes(oc.integrator_states(truth), hours=hours, step=step)
    solve_epoch = oc.epoch_at(samples[-1][0])
    r_true, v_true = _rv(truth.get_state_at_epoch(solve_epoch, oc.TEME))
    out = []
    for seed in seeds:
        solver = BatchLeastSquares(oc.observations_from(samples, seed), _a_priori(r0, v0))
        solver.output_type = KeplerianType.Osculating
        solver.solve()
        r, v = _rv(solver.current_estimate.get_state_at_epoch(solve_epoch, oc.TEME))
        axes = ric_axes(r, v)
        error = np.concatenate([axes @ (r - r_true), axes @ (v - v_true)])
        covariance = solver.covariance
        matrix = np.array(covariance.matrix)
        out.append(
            {
                "observations": len(samples),
                "iterations": solver.iteration_count,
                "reason": str(solver.termination_reason),
                "wrms": solver.weighted_rms,
                "position_error": float(np.linalg.norm(error[:3])),
                "position_sigma": covariance.position_sigma,
                "nees": float(error @ np.linalg.solve(matrix, error)),
            }
        )
    print(json.dumps(out))


def rejection_campaign(shifted):
    """The ids a rejecting fit flags when the observations at `shifted` are moved by 50 sigma."""
    r0, v0 = oc.elements_state()
    truth = oc.truth_satellite(r0, v0)
    # Right-ascension residuals are scored as they are, so a target near the pole, whose RA noise
    # is σ/cos δ, would score high on its own; the campaign keeps |δ| ≤ 60°.
    samples = [
        s
        for s in oc.visible_passes(oc.integrator_states(truth), hours=12.0, step=60.0)
        if abs(oc.angles(s[2] - s[4])[1]) <= math.radians(60.0)
    ]
    observations = oc.observations_from(samples, 7, shifted=set(shifted))
    solver = BatchLeastSquares(observations, _a_priori(r0, v0))
    solver.output_type = KeplerianType.Osculating
    solver.reject_bad_observations = True
    solver.solve()
    print(
        json.dumps(
            {
                "shifted": sorted(observations[j].id for j in shifted),
                "rejected": sorted(solver.rejected_observation_ids),
                "wrms": solver.weighted_rms,
                "reason": str(solver.termination_reason),
            }
        )
    )


def maneuver_campaign(delta_v_in_track, allow_radial=True, burn_after=3 * 3600.0, lead=1500.0):
    """An in-track burn [km/s] at `lead` seconds before the first post-burn observation; the
    search starts from the pre-burn truth. Prints the burn and what the search found."""
    r0, v0 = oc.elements_state()
    before = oc.truth_satellite(r0, v0)
    pre_samples = oc.visible_passes(oc.integrator_states(before), hours=9.0, step=60.0)
    first_after = next(t for t, *_ in pre_samples if t > burn_after)
    burn = first_after - lead
    r_b, v_b = _rv(before.get_state_at_epoch(oc.epoch_at(burn), oc.TEME))
    v_after = v_b + delta_v_in_track * ric_axes(r_b, v_b)[1]
    after = oc.truth_satellite(r_b, v_after, oc.epoch_at(burn))
    states = oc.integrator_states(after)
    samples = [s for s in oc.visible_passes(states, hours=9.0, step=60.0) if s[0] > burn + 60.0]
    solver = BatchLeastSquares(oc.observations_from(samples, 11), before)
    solver.output_type = KeplerianType.Osculating
    solver.estimate_maneuver = True
    solver.allow_radial_delta_v = allow_radial
    solver.solve()
    found = solver.delta_v
    epoch = solver.maneuver_epoch
    offset = None
    if epoch is not None:
        span = epoch - oc.epoch_at(burn)
        offset = span.in_seconds()
    print(
        json.dumps(
            {
                "delta_v": None if found is None else [found.x, found.y, found.z],
                "epoch_offset": offset,
                "wrms": solver.weighted_rms,
            }
        )
    )


def _bits(value):
    if value is None:
        return None
    if isinstance(value, float):
        return value.hex()
    return [_bits(v) for v in value]


def thread_digest():
    """Every result of a mean-element fit (chunked parallel assembly) and of an osculating fit
    with finite differences, as exact bits."""
    sat, _, _ = oc.sgp4_truth()
    samples = oc.visible_passes(oc.sgp4_states(sat), hours=12.0, step=60.0)
    _, line1, line2 = oc.sgp4_truth(mean_anomaly_deg=10.02, inclination_deg=55.01)
    from norvane.bodies import Satellite
    from norvane.elements import TLE

    digest = []
    # Analytic columns from chunked states, finite differences, and the extended theory whose
    # integration table is filled before the chunks copy it.
    for output, drag in (
        (KeplerianType.MeanKozaiGP, False),
        (KeplerianType.MeanKozaiGP, True),
        (KeplerianType.MeanBrouwerXP, True),
    ):
        mean = BatchLeastSquares(oc.observations_from(samples, 5), Satellite.from_tle(TLE(line1, line2)))
        mean.output_type = output
        mean.estimate_drag = drag
        mean.solve()
        r, v = _rv(mean.current_estimate.get_state_at_epoch(oc.epoch_at(samples[-1][0]), oc.TEME))
        digest.append([_bits(mean.weighted_rms), mean.iteration_count, _bits(list(r) + list(v))])
        digest.append(_bits([x for row in mean.covariance.matrix for x in row]))

    r0, v0 = oc.elements_state()
    truth = oc.truth_satellite(r0, v0)
    samples = oc.visible_passes(oc.integrator_states(truth), hours=12.0, step=120.0)
    osculating = BatchLeastSquares(oc.observations_from(samples, 5), _a_priori(r0, v0))
    osculating.output_type = KeplerianType.Osculating
    osculating.analytic_jacobian = False
    osculating.solve()
    r, v = _rv(osculating.current_estimate.get_state_at_epoch(oc.epoch_at(samples[-1][0]), oc.TEME))
    digest.append([_bits(osculating.weighted_rms), osculating.iteration_count, _bits(list(r) + list(v))])
    digest.append([_bits(res.range) for res in osculating.residuals])
    print(json.dumps(digest))


def fit_span(seconds):
    """The error of a fit whose minimum span is `seconds`, or None."""
    r0, v0 = oc.elements_state()
    truth = oc.truth_satellite(r0, v0)
    samples = oc.visible_passes(oc.integrator_states(truth), hours=12.0, step=120.0)
    solver = BatchLeastSquares(oc.observations_from(samples, 3), _a_priori(r0, v0))
    solver.output_type = KeplerianType.Osculating
    solver.minimum_fit_span = TimeSpan.from_seconds(seconds)
    try:
        solver.solve()
        print(json.dumps(None))
    except ValueError as error:
        span = samples[-1][0] - samples[0][0]
        print(json.dumps([str(error), span, solver.converged, solver.weighted_rms]))


def interrupted_maneuver_search(fraction):
    """Seconds from a SIGINT sent `fraction` of the way through a maneuver search (timed on an
    identical search first: a fixed delay raced searches that end in a quarter of a second) to the
    KeyboardInterrupt, or None when the search ended first."""
    import time

    r0, v0 = oc.elements_state()
    truth = oc.truth_satellite(r0, v0)
    samples = [s for s in oc.visible_passes(oc.integrator_states(truth), hours=9.0, step=60.0) if s[0] > 3600.0]

    def solver():
        s = BatchLeastSquares(oc.observations_from(samples, 2), truth)
        s.output_type = KeplerianType.Osculating
        s.estimate_maneuver = True
        return s

    solver().solve()  # the first search also loads the tables: time the second
    began = time.perf_counter()
    solver().solve()
    delay = fraction * (time.perf_counter() - began)
    # A loaded machine can make the timed search the slow one: then the delay is shortened.
    print(json.dumps(interrupted_inside(lambda: solver().solve(), [delay])))


def interrupted_solve(fraction):
    """A fresh osculating fit interrupted `fraction` of the way through (timed on an identical
    fit first, so that some iterations have run): the seconds from the SIGINT to the
    KeyboardInterrupt, the iteration count after it and how far [km] the current estimate moved
    from the a-priori at the first observation epoch; None when the fit ended first."""
    import time

    r0, v0 = oc.elements_state()
    truth = oc.truth_satellite(r0, v0)
    samples = oc.visible_passes(oc.integrator_states(truth), hours=48.0, step=30.0)
    a_priori = _a_priori(r0, v0)

    def solver():
        s = BatchLeastSquares(oc.observations_from(samples, 1), a_priori)
        s.output_type = KeplerianType.Osculating
        return s

    solver().solve()  # the first fit also loads the tables: time the second
    began = time.perf_counter()
    solver().solve()
    delay = fraction * (time.perf_counter() - began)
    epoch = oc.epoch_at(samples[0][0])
    start, _ = _rv(a_priori.get_state_at_epoch(epoch, oc.TEME))
    latency = None
    for shorter in (1, 2, 4, 8):  # a loaded machine can make the timed fit the slow one
        fit = solver()
        latency = interrupted(fit.solve, delay / shorter)
        if latency is not None:
            break
    if latency is None:
        print(json.dumps(None))
        return
    now, _ = _rv(fit.current_estimate.get_state_at_epoch(epoch, oc.TEME))
    print(json.dumps([latency, fit.iteration_count, float(np.linalg.norm(now - start))]))
