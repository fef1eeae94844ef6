"""Element-set fits of an integrated satellite, run in a child whose data directory holds the
tabulated Sun and Moon the integrator's force model reads."""

import math

from norvane.bodies import Satellite
from norvane.elements import CartesianState, CartesianVector
from norvane.enums import KeplerianType, ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan
from support.tle_fit_reference import params_of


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


# ---- fits of integrated orbits, checked against their own samples ---------------------------------

FAMILY_EPOCH = (57763, 0)  # 2017-01-10T00:00Z, inside the tables of tests/data/launch_truth
WINDOW_SAMPLES, WINDOW_STEP = 361, 1680.0
EARTH_RADIUS = 6378.137


def family_source(orbit, body=None):
    """A Cartesian satellite in TEME at the family epoch: ("circular", altitude km, inclination deg)
    with r along x and v in the y-z plane, or ("kepler", a, e, i deg, raan, argp, true anomaly);
    body, when given, is its (mass kg, drag area m²)."""
    from support.equinoctial import coe_to_rv, kepler_eccentric_anomaly

    t0 = ModifiedJulianDate(*FAMILY_EPOCH, TimeSystem.UTC)
    if orbit[0] == "circular":
        radius, inclination = EARTH_RADIUS + orbit[1], math.radians(orbit[2])
        speed = math.sqrt(398600.4415 / radius)
        r = (radius, 0.0, 0.0)
        v = (0.0, speed * math.cos(inclination), speed * math.sin(inclination))
    else:
        a, e, i, raan, argp, nu = orbit[1:]
        big_e = 2.0 * math.atan(math.sqrt((1.0 - e) / (1.0 + e)) * math.tan(nu / 2.0))
        m = big_e - e * math.sin(big_e)
        assert abs(kepler_eccentric_anomaly(m, e) - big_e) < 1e-12
        r, v = coe_to_rv(a, e, math.radians(i), raan, argp, m)
    state = CartesianState(t0, ReferenceFrame.TEME, CartesianVector(*r), CartesianVector(*v))
    satellite = Satellite().with_id("family").with_cartesian_state(state)
    if body is not None:
        satellite.mass, satellite.drag_area = body
    return satellite


def window_epochs(t0):
    start = ModifiedJulianDate(t0.days - 7, t0.nanoseconds, t0.time_system)
    return [start + TimeSpan.from_seconds(WINDOW_STEP * k) for k in range(WINDOW_SAMPLES)]


def flown_worst(tle, epochs, positions):
    """The largest distance [km] between the set flown by norvane and the sample positions."""
    flown = Satellite.from_tle(tle)
    return max(
        math.dist(tuple(flown.get_state_at_epoch(e, ReferenceFrame.TEME).position), p)
        for e, p in zip(epochs, positions)
    )


def set_record(tle, epochs, positions):
    return {
        "worst": flown_worst(tle, epochs, positions),
        # the set as a caller holds it once written: its two lines read back
        "lines": [tle.line1, tle.line2],
        # python-sgp4's record parameters (n rad/min, e, i, node, argp, M, B*)
        "params": [float(x) for x in params_of(tle)],
    }


def fit_family(orbits_and_types):
    """Fits each source to the named theories ("bundle": `to_advanced_state_bundle`) on one
    satellite (the later fits reuse the window the first one cached) and prints, as JSON, each
    source's samples (the satellite's own TEME states at the fit's sample epochs) and per theory
    the fitted set with its worst distance from the samples flown by norvane, or the error text.
    A source may carry a third item, its body (mass kg, drag area m²)."""
    import json

    out = []
    for orbit, types, *body in orbits_and_types:
        satellite = family_source(orbit, *body)
        fits = {}
        for name in types:
            try:
                if name == "bundle":
                    bundle = satellite.to_advanced_state_bundle()
                    sets = {"bundle.kozai": bundle.mean_kozai_gp, "bundle.xp": bundle.mean_brouwer_xp}
                else:
                    sets = {name: satellite.to_tle(getattr(KeplerianType, name))}
            except ValueError as error:
                fits[name] = {"error": str(error)}
                continue
            fits.update(sets)
        epochs = window_epochs(satellite.cartesian_state.epoch)
        states = [satellite.get_state_at_epoch(e, ReferenceFrame.TEME) for e in epochs]
        positions = [tuple(s.position) for s in states]
        record = {
            "samples": [tuple(s.position) + tuple(s.velocity) for s in states],
            "fits": {
                name: fit if isinstance(fit, dict) else set_record(fit, epochs, positions) for name, fit in fits.items()
            },
        }
        out.append(record)
    print(json.dumps(out))


def fit_family_in_child(plan, directory):
    """`fit_family(plan)` run in a child whose data directory, a copy of tests/data/launch_truth
    made under `directory`, holds the tabulated Sun and Moon; returns the list it printed."""
    import json
    import os
    import shutil

    from support.paths import DATA, TESTS
    from support.processes import run_python

    tables = shutil.copytree(os.path.join(DATA, "launch_truth"), os.path.join(str(directory), "tables"))
    out = run_python(
        f"""
        import sys; sys.path.insert(0, {TESTS!r})
        import support.tle_fit_checks as c
        c.fit_family({plan!r})
        """,
        env={"NORVANE_ASSET_DIRECTORY": tables},
        timeout=300,
    ).stdout
    return json.loads(out.strip().splitlines()[-1])
