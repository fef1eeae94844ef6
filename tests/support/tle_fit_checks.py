"""Element-set fits of an integrated satellite, run in a child whose data directory holds the
tabulated Sun and Moon the integrator's force model reads."""

from norvane.bodies import Satellite
from norvane.elements import CartesianState, CartesianVector
from norvane.enums import KeplerianType, ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate


def check_cartesian_fit():
    """A Cartesian-only satellite fitted to MeanKozaiGP holds the seven days that end at its state
    epoch in its cache, in TEME, and the fitted set follows the integrated orbit."""
    t0 = ModifiedJulianDate(58707, 0, TimeSystem.UTC)
    state = CartesianState(
        t0, ReferenceFrame.TEME, CartesianVector(7000.0, 10.0, -20.0), CartesianVector(0.1, 7.4, 1.2)
    )
    satellite = Satellite().with_cartesian_state(state)
    fitted = satellite.to_tle(KeplerianType.MeanKozaiGP)
    assert fitted.epoch == t0 and fitted.satellite_number == 99999, (fitted.epoch, fitted.satellite_number)
    start = ModifiedJulianDate(t0.days - 7, 0, TimeSystem.UTC)
    epochs = satellite.ephemeris_epochs
    assert epochs[0] == start and epochs[-1] == t0, (epochs[0], epochs[-1])
    cached = satellite.ephemeris.get_states()
    assert all(s.reference_frame == ReferenceFrame.TEME for s in cached)
    kozai = Satellite.from_tle(fitted)
    worst = 0.0
    for s in cached[:: len(cached) // 50]:
        p = kozai.get_state_at_epoch(s.epoch).position
        worst = max(worst, sum((a - b) ** 2 for a, b in zip(p, s.position)) ** 0.5)
    assert worst < 5.0, worst
    return f"cartesian fit cached its window; worst {worst:.3f} km"


def check_j2000_bundle():
    """The bundle of a satellite with a J2000 state: frame, state and osculating elements in J2000
    (the elements of the state as given, no rotation), element sets fitted in TEME."""
    t0 = ModifiedJulianDate(58707, 0, TimeSystem.UTC)
    state = CartesianState(
        t0, ReferenceFrame.J2000, CartesianVector(7000.0, 10.0, -20.0), CartesianVector(0.1, 7.4, 1.2)
    )
    satellite = Satellite().with_cartesian_state(state)
    satellite.drag_coefficient, satellite.srp_coefficient = 2.5, 1.4
    bundle = satellite.to_advanced_state_bundle()
    assert bundle.reference_frame == ReferenceFrame.J2000 and bundle.epoch == t0
    got = bundle.cartesian_state
    assert got.reference_frame == ReferenceFrame.J2000 and tuple(got.position) == tuple(state.position)
    k = bundle.osculating_keplerian.keplerian_elements
    assert abs(k.semi_major_axis - semi_major_axis(state)) < 1e-9, k.semi_major_axis
    assert bundle.mean_kozai_gp.keplerian_type == KeplerianType.MeanKozaiGP
    assert bundle.mean_brouwer_xp.keplerian_type == KeplerianType.MeanBrouwerXP
    assert (bundle.drag_coefficient, bundle.srp_coefficient) == (2.5, 1.4)
    return "J2000 bundle kept its frame"


def semi_major_axis(state, mu=398600.4415):
    r = sum(c * c for c in state.position) ** 0.5
    v2 = sum(c * c for c in state.velocity)
    return 1.0 / (2.0 / r - v2 / mu)
