"""Satellite.to_tle and to_advanced_state_bundle: the fast path, the osculating conversion
against independent two-body formulas, the fitted mean theories against scipy least_squares
driving python-sgp4 on the same synthetic observations, and the bundle."""

import math
import os
import re

import numpy as np
import pytest

from norvane.bodies import Satellite
from norvane.elements import TLE, AdvancedStateBundle, CartesianState, CartesianVector, Ephemeris
from norvane.enums import Classification, KeplerianType, ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan
from support import od_campaign as oc
from support import sgp4_cases
from support import tle_fit_reference as ref
from support.equinoctial import EGM96_MU, coe_to_rv
from support.paths import DATA, TESTS
from support.processes import run_python

TEME = ReferenceFrame.TEME
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
KOZAI = TLE(*sgp4_cases.NEAR, name="VANGUARD 1")
STEP = 1680.0
SAMPLES = 361


def lines_of(number):
    line1, line2, _ = next(s for s in sgp4_cases.SETS if int(s[0][2:7]) == number)
    return line1, line2[:69]


def state_of(satellite_or_tle):
    s = satellite_or_tle.cartesian_state
    return np.array(tuple(s.position)), np.array(tuple(s.velocity))


def elements_of(tle):
    return (tle.semi_major_axis, tle.eccentricity, tle.inclination, tle.raan, tle.argument_of_perigee, tle.mean_anomaly)


def cartesian_satellite(epoch=ModifiedJulianDate(58707, 0, TimeSystem.UTC), frame=TEME):
    state = CartesianState(epoch, frame, CartesianVector(7000.0, 10.0, -20.0), CartesianVector(0.1, 7.4, 1.2))
    return Satellite().with_id("cartesian").with_name("probe").with_cartesian_state(state)


# ---- the osculating conversion and the fast path ------------------------------------------------


@pytest.mark.parametrize(
    "mass, drag_area, drag_coefficient, srp_area, srp_coefficient, b_term, agom",
    [
        (1000.0, 10.0, 2.2, 10.0, 1.2, 0.022, 0.012),
        (250.0, 4.0, 2.5, 8.0, 1.5, 0.04, 0.048),
        # No areas, no force terms (a zero mass, which once left them unset, is refused by the
        # satellite: drag and radiation pressure divide by it).
        (1000.0, 0.0, 2.2, 0.0, 1.2, 0.0, 0.0),
    ],
)
def test_osculating_set_of_a_cartesian_state(
    mass, drag_area, drag_coefficient, srp_area, srp_coefficient, b_term, agom
):
    satellite = cartesian_satellite()
    satellite.mass, satellite.drag_area, satellite.drag_coefficient = mass, drag_area, drag_coefficient
    satellite.srp_area, satellite.srp_coefficient = srp_area, srp_coefficient
    first = satellite.to_tle(KeplerianType.Osculating)
    second = satellite.to_tle(KeplerianType.Osculating)
    assert first.b_term == pytest.approx(b_term, rel=1e-15) and first.mean_motion_dot == 0.0
    assert first.agom == (pytest.approx(agom, rel=1e-15) if agom is not None else None)
    assert (first.keplerian_type, first.ephemeris_type, first.keplerian_state.mu) == (
        KeplerianType.Osculating,
        6,
        EGM96_MU,
    )
    assert first.epoch == satellite.cartesian_state.epoch and first.name == "probe"
    assert (first.satellite_number, first.element_set_number, first.revolution_number) == (99999, 0, 0)
    assert (first.international_designator.strip(), first.classification) == ("", Classification.Unclassified)
    assert UUID.match(first.id) and UUID.match(second.id) and first.id != second.id
    # The elements give back the state through independent two-body formulas.
    r, v = coe_to_rv(*elements_of(first), mu=EGM96_MU)
    want_r, want_v = state_of(satellite)
    assert np.abs(r - want_r).max() < 1e-8 and np.abs(v - want_v).max() < 1e-11
    assert satellite.ephemeris is None


def test_osculating_set_of_an_element_sets_epoch_state_keeps_its_identity():
    source = TLE(*lines_of(6251), name="DELTA 1 DEB")
    satellite = Satellite.from_tle(source)
    osculating = satellite.to_tle(KeplerianType.Osculating)
    assert osculating.epoch == source.epoch and osculating.name == "DELTA 1 DEB"
    assert (osculating.satellite_number, osculating.international_designator) == (6251, source.international_designator)
    assert (osculating.revolution_number, osculating.classification) == (
        source.revolution_number,
        source.classification,
    )
    r, v = coe_to_rv(*elements_of(osculating), mu=EGM96_MU)
    want_r, want_v = state_of(source)
    assert np.abs(r - want_r).max() < 1e-8 and np.abs(v - want_v).max() < 1e-11
    satellite.norad_id = 77
    assert satellite.to_tle(KeplerianType.Osculating).satellite_number == 77


def test_a_set_of_the_requested_theory_is_returned_as_it_is():
    satellite = Satellite.from_tle(KOZAI)
    same = satellite.to_tle(KeplerianType.MeanKozaiGP)
    assert (same.id, same.name, same.line1, same.line2) == (KOZAI.id, KOZAI.name, KOZAI.line1, KOZAI.line2)
    assert same.satellite_number == 5 and satellite.ephemeris is None
    satellite.norad_id = 25544
    renumbered = satellite.to_tle(KeplerianType.MeanKozaiGP)
    assert renumbered.satellite_number == 25544 and renumbered.id == KOZAI.id
    assert elements_of(renumbered) == elements_of(KOZAI)


@pytest.mark.parametrize(
    "position, velocity",
    [
        ((float("nan"), 10.0, -20.0), (0.1, 7.4, 1.2)),
        ((7000.0, 10.0, -20.0), (0.1, float("nan"), 1.2)),
        ((float("nan"),) * 3, (float("nan"),) * 3),
    ],
)
def test_a_state_that_is_not_finite_has_no_element_set(position, velocity):
    # The two-body conversion reads NaN as an orbit of NaN elements; no set of any theory holds it.
    state = CartesianState(
        ModifiedJulianDate(58707, 0, TimeSystem.UTC), TEME, CartesianVector(*position), CartesianVector(*velocity)
    )
    satellite = Satellite().with_id("nan").with_cartesian_state(state)
    with pytest.raises(ValueError, match=r"^cannot make an element set of a state that is not finite: position \["):
        satellite.to_tle(KeplerianType.Osculating)
    for theory in (KeplerianType.MeanKozaiGP, KeplerianType.MeanBrouwerXP):
        with pytest.raises(ValueError):
            satellite.to_tle(theory)
    with pytest.raises(ValueError):
        satellite.to_advanced_state_bundle()


def circular_satellite(radius, speed_factor=1.0, epoch=ModifiedJulianDate(58707, 0, TimeSystem.UTC)):
    """An equatorial state at `radius` km moving at `speed_factor` times the circular speed."""
    speed = speed_factor * (EGM96_MU / radius) ** 0.5
    state = CartesianState(epoch, TEME, CartesianVector(radius, 0.0, 0.0), CartesianVector(0.0, speed, 0.0))
    return Satellite().with_id("wide").with_cartesian_state(state)


MEAN_MOTION_HELD = r"rev/day cannot be written: its field holds 0\.00000001 to 99\.99999999 rev/day$"


@pytest.mark.parametrize(
    "radius, speed_factor, refused",
    [
        # Mean motions of 1.7e-9 and 8.7e6 rev/day: the set was made and its line 2 then failed.
        (3e10, 1.0, r"^TLE mean motion 0\.00000000167\d* " + MEAN_MOTION_HELD),
        (1.0, 1.0, r"^TLE mean motion 8681659\.7\d* " + MEAN_MOTION_HELD),
        # An eccentricity that rounds to 1 in the seven digits of its field.
        (
            7000.0,
            (1.0 + 0.9999999996) ** 0.5,
            r"^TLE eccentricity 0\.99999999\d* cannot be written: its field holds 0 to 0\.9999999$",
        ),
        # Orbits without an ellipse are refused by the conversion, as before.
        (7000.0, 2.0**0.5, "^non-elliptic state is unsupported$"),
        (7000.0, 0.0, "^angular momentum magnitude must be positive$"),
    ],
)
def test_an_osculating_set_its_lines_cannot_hold_is_refused_where_it_is_made(radius, speed_factor, refused):
    with pytest.raises(ValueError, match=refused):
        circular_satellite(radius, speed_factor).to_tle(KeplerianType.Osculating)


@pytest.mark.parametrize(
    "radius, speed_factor, mean_motion, eccentricity",
    [
        # Near the ends of the fields: 99.3 rev/day lies inside the Earth and 0.00000002 rev/day
        # billions of km out, and both are written and read back as they are; so is the largest
        # eccentricity the field holds (its periapsis inside the Earth too, or the mean motion
        # would fall below the field's).
        (1970.0, 1.0, "99.2895", "0000000"),
        (5e9, 1.0, " 0.00000002", "0000000"),
        (400.0, (1.0 + 0.99999994) ** 0.5, " 0.0000000", "9999999"),
    ],
)
def test_osculating_sets_up_to_the_ends_of_their_fields_are_written_and_read_back(
    radius, speed_factor, mean_motion, eccentricity
):
    made = circular_satellite(radius, speed_factor).to_tle(KeplerianType.Osculating)
    assert made.line2[26:33] == eccentricity
    assert made.line2[52:63].startswith(mean_motion)
    read = TLE(made.line1, made.line2)
    assert (read.line1, read.line2) == (made.line1, made.line2)
    assert read.eccentricity == pytest.approx(made.eccentricity, abs=5e-8)
    assert read.mean_motion == pytest.approx(made.mean_motion, rel=1e-7, abs=5e-9)


def test_without_a_state_or_element_set():
    with pytest.raises(ValueError, match="^satellite has no state to fit TLE from$"):
        Satellite().to_tle(KeplerianType.MeanKozaiGP)
    with pytest.raises(ValueError, match="^satellite has no state to fit TLE from$"):
        Satellite().to_tle(KeplerianType.Osculating)
    with pytest.raises(ValueError, match="^satellite has no state to build advanced state bundle from$"):
        Satellite().to_advanced_state_bundle()
    with pytest.raises(TypeError, match="keplerian_type"):
        Satellite.from_tle(KOZAI).to_tle("MeanKozaiGP")


# ---- the fitted theories ---------------------------------------------------------------------


def window_epochs(t0):
    start = ModifiedJulianDate(t0.days - 7, t0.nanoseconds, t0.time_system)
    return [start + TimeSpan.from_seconds(STEP * k) for k in range(SAMPLES)]


@pytest.mark.parametrize(
    "truth",
    [
        # A low orbit flown by the Brouwer form of the classic theory and by PPT3: neither is a
        # Kozai set, so both fits have to move every element and the drag term.
        TLE(sgp4_cases.with_type(lines_of(6251)[0], 2), lines_of(6251)[1]),
        TLE(sgp4_cases.with_type(lines_of(6251)[0], 3), lines_of(6251)[1]),
        # The extended theory's drag differs enough that the first correction overshoots B*: the
        # fit must be able to bring it back down within its iterations.
        TLE(sgp4_cases.with_type(lines_of(6251)[0], 4), lines_of(6251)[1]),
    ],
    ids=["brouwer", "ppt3", "xp"],
)
def test_kozai_fit_agrees_with_scipy_on_the_same_observations(truth):
    satellite = Satellite.from_tle(truth)
    fitted = satellite.to_tle(KeplerianType.MeanKozaiGP)
    t0 = truth.epoch
    assert (fitted.epoch, fitted.keplerian_type, fitted.ephemeris_type) == (t0, KeplerianType.MeanKozaiGP, 0)
    assert fitted.satellite_number == 6251 and fitted.id != truth.id
    # The fit left its sampling window in the satellite's cache, in TEME.
    epochs = window_epochs(t0)
    assert satellite.ephemeris.covers_range(epochs[0], t0)
    assert satellite.ephemeris_epochs[0] == epochs[0] and satellite.ephemeris_epochs[-1] == t0
    # The same observations: the cached samples seen from the Earth's centre.
    states = [satellite.get_state_at_epoch(e) for e in epochs]
    assert all(s.reference_frame == TEME for s in states)
    r = np.array([tuple(s.position) for s in states])
    v = np.array([tuple(s.velocity) for s in states])
    observed = ref.geocentric_observations(r, v)
    jd, fr = ref.julian_dates(epochs)
    epoch_ds50 = ref.ds50(t0)
    scipy_params = ref.fit(ref.params_of(truth), epoch_ds50, jd, fr, observed)
    ours, theirs = ref.params_of(fitted), scipy_params
    fine = window_epochs(t0)[0:1] + [epochs[0] + TimeSpan.from_seconds(300.0 * k) for k in range(1, 2017)]
    jd_fine, fr_fine = ref.julian_dates(fine)
    a, errors_a = ref.positions(ours, epoch_ds50, jd_fine, fr_fine)
    b, errors_b = ref.positions(theirs, epoch_ds50, jd_fine, fr_fine)
    assert not np.any(errors_a) and not np.any(errors_b)
    assert np.linalg.norm(np.asarray(a) - np.asarray(b), axis=1).max() < 0.1
    # Both reach the same weighted fit of the observations.
    cost = [np.sqrt(np.mean(ref.weighted_residuals(p, epoch_ds50, jd, fr, observed) ** 2)) for p in (ours, theirs)]
    # (Where the theories agree both fits are exact and the costs are rounding, a millionth of a sigma.)
    assert cost[0] == pytest.approx(cost[1], rel=1e-3, abs=1e-6)


def test_kozai_fit_of_an_arc_its_own_theory_flew_reproduces_it():
    # A python-sgp4 arc handed over as an ephemeris: the synthetic observations were geometric
    # angles while the fit predicts light-time-retarded ones, which left the fitted set 173 m
    # along track from the arc it was fitted to.
    line1, line2 = lines_of(6251)
    truth = TLE(line1, line2)
    t0 = truth.epoch
    start = ModifiedJulianDate(t0.days - 7, t0.nanoseconds, t0.time_system)
    epochs = [start + TimeSpan.from_seconds(30.0 * k) for k in range(7 * 2880 + 1)]
    jd, fr = ref.julian_dates(epochs)
    _, r, v = ref.satrec(ref.params_of(truth), ref.ds50(t0)).sgp4_array(jd, fr)
    states = [CartesianState(e, TEME, CartesianVector(*p), CartesianVector(*q)) for e, p, q in zip(epochs, r, v)]
    arc = (
        Satellite()
        .with_id("arc")
        .with_cartesian_state(states[-1])
        .with_ephemeris(Ephemeris.from_teme_states("arc", states))
    )
    fitted = arc.to_tle(KeplerianType.MeanKozaiGP)
    flown, errors = ref.positions(ref.params_of(fitted), ref.ds50(t0), jd[::20].copy(), fr[::20].copy())
    assert not np.any(errors)
    assert np.linalg.norm(np.asarray(flown) - np.asarray(r)[::20], axis=1).max() < 1e-3
    assert fitted.b_star == pytest.approx(truth.b_star, rel=1e-6)


def test_fits_of_the_other_theories():
    satellite = Satellite.from_tle(TLE(*lines_of(6251)))
    xp = satellite.to_tle(KeplerianType.MeanBrouwerXP)
    assert (xp.keplerian_type, xp.ephemeris_type, xp.keplerian_state.mu) == (KeplerianType.MeanBrouwerXP, 4, EGM96_MU)
    # The extended theory estimates radiation pressure too, so its set carries an agom; the others
    # estimate drag alone.
    assert xp.agom is not None
    brouwer = satellite.to_tle(KeplerianType.MeanBrouwerGP)
    ppt3 = satellite.to_tle(KeplerianType.MeanKozaiPPT3)
    assert (brouwer.ephemeris_type, ppt3.ephemeris_type) == (2, 3)
    assert brouwer.agom is None and ppt3.agom is None
    for fitted in (xp, brouwer, ppt3):
        assert fitted.epoch == satellite.tle.epoch and fitted.satellite_number == 6251
        # Each fit follows the Kozai truth over the window.
        for epoch in window_epochs(fitted.epoch)[::40]:
            got = np.array(tuple(Satellite.from_tle(fitted).get_state_at_epoch(epoch).position))
            want = np.array(tuple(satellite.get_state_at_epoch(epoch).position))
            assert np.linalg.norm(got - want) < 2.0, (fitted.keplerian_type, epoch)


def near_circular_set(inclination_deg):
    """A Kozai set near 7000 km, 0.001 eccentric, at the inclination given."""
    _, line1, line2 = oc.sgp4_truth(inclination_deg=inclination_deg)
    return Satellite.from_tle(TLE(line1, line2)).with_id("flat")


XP_SINGULAR = "XP propagation integration produced a non-finite step (degenerate mean motion); orbit may be decayed"
PPT3_SINGULAR = "PPT3 propagation produced a non-finite state"


@pytest.mark.parametrize(
    "inclination, theory, singular, prescribed",
    [
        (0.0, "MeanKozaiPPT3", 0, PPT3_SINGULAR),
        (180.0, "MeanKozaiPPT3", 180, PPT3_SINGULAR),
        # PPT3's node-inclination pair leaves the unit circle well before 180 degrees.
        (179.9, "MeanKozaiPPT3", 180, PPT3_SINGULAR),
        (180.0, "MeanBrouwerXP", 180, XP_SINGULAR),
        # The bundle's Kozai set holds the orbit; its extended-theory set is refused as above.
        (180.0, "bundle", 180, XP_SINGULAR),
    ],
)
def test_a_fit_refused_at_a_singular_inclination_of_its_theory_names_it(inclination, theory, singular, prescribed):
    # These refusals read as a decayed orbit or a broken propagation; the source flies the week.
    satellite = near_circular_set(inclination)
    with pytest.raises(ValueError) as raised:
        if theory == "bundle":
            satellite.to_advanced_state_bundle()
        else:
            satellite.to_tle(getattr(KeplerianType, theory))
    message = str(raised.value)
    theory = "MeanBrouwerXP" if theory == "bundle" else theory
    assert message.startswith(f"{theory} elements are singular at inclination {singular} deg, and this orbit's is ")
    shown = re.search(r"this orbit's is ([0-9.]+) deg: ", message)
    assert shown and float(shown.group(1)) == pytest.approx(inclination, abs=1e-3)
    # The propagation's own text still says how it failed.
    assert f"Satellite flat {prescribed} when propagated to " in message


@pytest.mark.parametrize(
    "inclination, theory",
    [
        (180.0, "MeanBrouwerGP"),
        (0.0, "MeanBrouwerXP"),
        (0.01, "MeanKozaiPPT3"),
        (179.5, "MeanKozaiPPT3"),
        (179.999, "MeanBrouwerXP"),
    ],
)
def test_fits_beside_the_singular_inclinations_still_hold_the_orbit(inclination, theory):
    satellite = near_circular_set(inclination)
    fitted = satellite.to_tle(getattr(KeplerianType, theory))
    assert abs(math.degrees(fitted.inclination) - inclination) < 0.02
    flown = Satellite.from_tle(TLE(fitted.line1, fitted.line2))
    for epoch in window_epochs(fitted.epoch)[::60]:
        got = np.array(tuple(flown.get_state_at_epoch(epoch).position))
        want = np.array(tuple(satellite.get_state_at_epoch(epoch).position))
        # Near their singularities the theories follow the orbit less closely (7 and 16 km for
        # PPT3 at 179.5 and the extended theory at 179.999 degrees).
        assert np.linalg.norm(got - want) < 25.0, (theory, epoch)


def test_a_cartesian_satellite_fit_caches_its_window():
    # Integrating the state reads the tabulated Sun and Moon.
    out = run_python(
        f"""
        import sys; sys.path.insert(0, {TESTS!r})
        from norvane.enums import KeplerianType
        import support.tle_fit_checks as c
        print(c.check_cartesian_fit())
        """,
        env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")},
    ).stdout
    assert "cartesian fit cached its window" in out


# ---- the bundle ------------------------------------------------------------------------------


def test_bundle_of_an_element_set_satellite():
    satellite = Satellite.from_tle(KOZAI)
    satellite.drag_coefficient, satellite.srp_coefficient = 2.8098e-05, 1.0 / 3.0
    bundle = satellite.to_advanced_state_bundle()
    assert type(bundle) is AdvancedStateBundle
    state = KOZAI.cartesian_state
    assert bundle.epoch == KOZAI.epoch and bundle.reference_frame == TEME
    assert tuple(bundle.cartesian_state.position) == tuple(state.position)
    osculating = bundle.osculating_keplerian
    assert (osculating.keplerian_type, osculating.mu, osculating.epoch) == (
        KeplerianType.Osculating,
        EGM96_MU,
        KOZAI.epoch,
    )
    k = osculating.keplerian_elements
    r, v = coe_to_rv(
        k.semi_major_axis, k.eccentricity, k.inclination, k.ascending_node, k.argument_of_periapsis, k.mean_anomaly
    )
    assert np.abs(r - np.array(tuple(state.position))).max() < 1e-8
    assert np.abs(v - np.array(tuple(state.velocity))).max() < 1e-11
    # The Kozai set is the satellite's own; the extended one is fitted.
    assert bundle.mean_kozai_gp.id == KOZAI.id and bundle.mean_kozai_gp.line2 == KOZAI.line2
    assert bundle.mean_brouwer_xp.keplerian_type == KeplerianType.MeanBrouwerXP
    assert bundle.mean_brouwer_xp.epoch == KOZAI.epoch
    assert (bundle.drag_coefficient, bundle.srp_coefficient) == (2.8098e-05, 1.0 / 3.0)


def test_bundle_fails_whole_when_the_extended_fit_fails():
    # This set decays within the seven days before its epoch, so the window cannot be sampled.
    satellite = Satellite.from_tle(TLE(*lines_of(sgp4_cases.DECAYS)))
    with pytest.raises(ValueError, match="decayed state"):
        satellite.to_advanced_state_bundle()
