"""Satellite.to_tle and to_advanced_state_bundle hold the orbit they fit: every fitted set returned
lies near the seven days of samples it was fitted to, checked over the whole window against the
source (python-sgp4 flying the Kozai sets and the element-set sources), and a theory that cannot
follow the samples is refused with ValueError. The family: circular orbits of 250-320 km at several
inclinations, eccentric low orbits, MEO, GEO and Molniya, SGP4 sources decaying fast, every fitted
theory and both entry points; the low circular orbits are also compared with an independent scipy
fit of the same samples."""

import math
import re

import numpy as np
import pytest

from norvane.bodies import Satellite
from norvane.elements import TLE, CartesianState, CartesianVector, Ephemeris, brouwer_to_kozai, kozai_to_brouwer
from norvane.enums import KeplerianType, ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan
from support import tle_fit_reference as ref
from support.sgp4_cases import oracle, with_checksum
from support.tle_fit_checks import fit_family_in_child

TEME = ReferenceFrame.TEME
T0 = ModifiedJulianDate(57763, 0, TimeSystem.UTC)
LIMIT = 50.0  # km: the farthest a returned set may pass from a sample
MISFIT = re.compile(
    r"^(\w+) element set does not follow the orbit it was fitted to: the fit ended (Converged|Stalled|IterationLimit) "
    r"after \d+ iterations? \(weighted RMS \d+\.\d{3}\) and the set passes (\d+\.\d) km from the samples at worst "
    r"\((\d+\.\d) km RMS over 361 samples; at most 50 km is accepted\)$"
)
ALL = ("MeanKozaiGP", "MeanBrouwerGP", "MeanBrouwerXP", "MeanKozaiPPT3")


def window_epochs(t0=T0):
    start = ModifiedJulianDate(t0.days - 7, t0.nanoseconds, t0.time_system)
    return [start + TimeSpan.from_seconds(1680.0 * k) for k in range(361)]


def assert_refused(error, theory):
    assert error is not None, theory
    match = MISFIT.match(str(error))
    assert match, str(error)
    assert match.group(1) == theory
    worst, rms = float(match.group(3)), float(match.group(4))
    assert worst > LIMIT and worst >= rms, (worst, rms)


# ---- integrated orbits (a child process: the integrator reads the Sun and Moon tables) ----------

CIRCULAR = "circular"  # (altitude km, inclination deg): r along x, v in the y-z plane
KEPLER = "kepler"  # (a km, e, i deg, raan, argp, true anomaly)

# Per source the bound [km] on each theory's worst distance from the samples, or None where no set
# of the theory follows them and the fit must be refused. "bundle" checks both of its sets.
CARTESIAN = [
    pytest.param(
        [
            (
                (CIRCULAR, 300.0, 51.6),
                {"MeanKozaiGP": 20, "MeanBrouwerGP": 20, "MeanBrouwerXP": 20, "MeanKozaiPPT3": 25, "bundle": 20},
            )
        ],
        id="300km-51.6deg",
    ),
    pytest.param(
        [((CIRCULAR, 280.0, 28.0), {"MeanKozaiGP": 30, "MeanBrouwerGP": 30, "MeanBrouwerXP": 25})], id="280km-28deg"
    ),
    pytest.param(
        [((CIRCULAR, 300.0, 98.0), {"MeanKozaiGP": 20, "MeanBrouwerXP": 20, "MeanKozaiPPT3": 25, "bundle": 20})],
        id="300km-98deg",
    ),
    # The solve from the seed runs out of iterations still closing in, inside the 50 km bound but
    # three times an independent fit's worst distance from the samples.
    pytest.param([((CIRCULAR, 270.0, 97.0), {"MeanKozaiGP": 25, "MeanBrouwerGP": 25})], id="270km-97deg"),
    # Seven days of a 250 km orbit decay faster than the mean-motion drift PPT3 fits can follow.
    pytest.param(
        [((CIRCULAR, 250.0, 51.6), {"MeanKozaiGP": 20, "MeanBrouwerGP": 20, "MeanKozaiPPT3": None})],
        id="250km-51.6deg",
    ),
    pytest.param(
        [((CIRCULAR, 320.0, 51.6), {"MeanBrouwerXP": 15}), ((CIRCULAR, 500.0, 97.4), {"MeanBrouwerXP": 5})],
        id="320km-500km",
    ),
    pytest.param(
        [
            ((KEPLER, 7300.0, 0.08, 98.0, 0.3, 1.0, 0.5), {"MeanKozaiGP": 5}),
            ((KEPLER, 6900.0, 0.03, 65.0, 0.3, 1.0, 0.5), {"MeanBrouwerXP": 5}),
            ((KEPLER, 6800.0, 0.01, 51.6, 0.3, 1.0, 0.5), {"MeanBrouwerXP": 5}),
            ((KEPLER, 26560.0, 0.005, 55.0, 0.3, 1.0, 0.5), dict.fromkeys(ALL, 5)),
            ((KEPLER, 42164.0, 0.0003, 0.05, 0.3, 1.0, 0.5), dict.fromkeys(ALL, 10)),
            ((KEPLER, 26600.0, 0.74, 63.4, 0.3, 4.71, 0.5), dict.fromkeys(ALL, 12)),
        ],
        id="eccentric-meo-geo-molniya",
    ),
]


def python_sgp4_worst(params, samples):
    jd, fr = ref.julian_dates(window_epochs())
    flown, errors = ref.positions(np.asarray(params), ref.ds50(T0), jd, fr)
    assert not np.any(errors)
    return np.linalg.norm(np.asarray(flown) - samples[:, :3], axis=1).max()


def independent_worst(samples):
    """The worst distance of scipy's Kozai fit of the same samples, from the same osculating seed."""
    jd, fr = ref.julian_dates(window_epochs())
    observed = ref.geocentric_observations(samples[:, :3], samples[:, 3:])
    seed = ref.osculating_seed(samples[-1, :3], samples[-1, 3:])
    return python_sgp4_worst(ref.fit_over_widening_arcs(seed, ref.ds50(T0), jd, fr, observed), samples)


@pytest.mark.parametrize("sources", CARTESIAN)
def test_fits_of_integrated_orbits_follow_their_samples(sources, tmp_path):
    results = fit_family_in_child([(list(orbit), list(bounds)) for orbit, bounds in sources], tmp_path)
    for (orbit, bounds), result in zip(sources, results):
        samples = np.array(result["samples"])
        fits = result["fits"]
        reference = independent_worst(samples) if orbit[0] == CIRCULAR else None
        for theory, bound in bounds.items():
            error = fits.get(theory, {}).get("error")
            if bound is None:
                assert_refused(error, theory)
                continue
            assert error is None, (orbit, theory, error)
            names = ["bundle.kozai", "bundle.xp"] if theory == "bundle" else [theory]
            for name in names:
                worst = fits[name]["worst"]
                if name in ("MeanKozaiGP", "bundle.kozai"):
                    # python-sgp4 flies the Kozai set: an independent check of norvane's own flight.
                    worst = python_sgp4_worst(fits[name]["params"], samples)
                    assert worst == pytest.approx(fits[name]["worst"], abs=1e-3)
                assert worst <= bound, (orbit, name, worst)
                if reference is not None and name in ("MeanKozaiGP", "MeanBrouwerGP", "bundle.kozai"):
                    assert worst <= 3.0 * reference, (orbit, name, worst, reference)


def independent_least_worst(samples, sets):
    """The least worst distance from the samples of scipy's Kozai fits of them: one over widening
    arcs from the osculating seed, and one from each of `sets` (python-sgp4 record parameters), so
    that a set a solve left short of its minimum is carried on to it. Fits that cannot be flown over
    the whole window are left out."""
    jd, fr = ref.julian_dates(window_epochs())
    observed = ref.geocentric_observations(samples[:, :3], samples[:, 3:])
    seed = ref.osculating_seed(samples[-1, :3], samples[-1, 3:])
    fits = [ref.fit_over_widening_arcs(seed, ref.ds50(T0), jd, fr, observed)]
    fits += [ref.fit(np.asarray(params), ref.ds50(T0), jd, fr, observed) for params in sets]
    worst = []
    for params in fits:
        flown, errors = ref.positions(params, ref.ds50(T0), jd, fr)
        if not np.any(errors):
            worst.append(np.linalg.norm(np.asarray(flown) - samples[:, :3], axis=1).max())
    return min(worst)


# Near-polar circular orbits, light and heavy, where the classic theories' solves stopped two to
# thirteen times above an independent fit's worst distance (or were refused), and a sun-synchronous
# one that held before. (mass kg, drag area m²) per source.
POLAR = [
    ((CIRCULAR, 400.0, 90.0), (10.0, 2.0)),
    ((CIRCULAR, 250.0, 90.0), (100.0, 1.0)),
    ((CIRCULAR, 180.0, 90.0), (1000.0, 0.01)),
    ((CIRCULAR, 180.0, 98.0), (1000.0, 0.01)),
]


def test_classic_fits_of_near_polar_orbits_reach_an_independent_fit(tmp_path):
    """Each classic set returned passes within 1.5 times (or 5 km more than) the worst distance of
    the best independent least-squares fit of the same samples."""
    plan = [(list(orbit), ["MeanKozaiGP", "MeanBrouwerGP", "bundle"], list(body)) for orbit, body in POLAR]
    results = fit_family_in_child(plan, tmp_path)
    misses = []
    for (orbit, _), result in zip(POLAR, results):
        samples = np.array(result["samples"])
        fits = result["fits"]
        errors = {name: fit["error"] for name, fit in fits.items() if "error" in fit}
        assert not errors, (orbit, errors)
        kozai = [fits[name]["params"] for name in ("MeanKozaiGP", "bundle.kozai")]
        reference = independent_least_worst(samples, kozai)
        for name in ("MeanKozaiGP", "MeanBrouwerGP", "bundle.kozai"):
            worst = fits[name]["worst"]
            if name != "MeanBrouwerGP":
                # python-sgp4 flies the Kozai sets: an independent check of norvane's own flight.
                assert python_sgp4_worst(fits[name]["params"], samples) == pytest.approx(worst, abs=1e-3)
            if not worst <= max(1.5 * reference, reference + 5.0):
                misses.append((orbit, name, round(worst, 2), round(reference, 2)))
    assert not misses, misses


# ---- element-set sources decaying fast -----------------------------------------------------------


def b_star_field(b_star):
    exponent = math.floor(math.log10(b_star)) + 1
    return f" {round(b_star / 10**exponent * 1e5):05d}{exponent:+d}"


def decaying_source(revolutions_per_day, b_star, inclination=51.6, ephemeris_type=0):
    line1 = with_checksum(
        f"1 99001U 17001A   17010.00000000  .00000000  00000-0 {b_star_field(b_star)} {ephemeris_type}  9990"
    )
    line2 = with_checksum(
        f"2 99001 {inclination:8.4f} 120.0000 0005000  90.0000 270.0000 {revolutions_per_day:11.8f}    10"
    )
    return line1, line2


@pytest.mark.parametrize(
    "revolutions_per_day, b_star, theory, bound",
    [
        (15.8, 0.002, "MeanBrouwerXP", 20.0),
        (16.0, 0.0005, "MeanBrouwerXP", 10.0),
        # The classic theory read with Brouwer's mean motion flies the source exactly.
        (16.3, 0.002, "MeanBrouwerGP", 1e-3),
    ],
)
def test_fits_of_fast_decaying_element_sets_follow_the_source(revolutions_per_day, b_star, theory, bound):
    line1, line2 = decaying_source(revolutions_per_day, b_star)
    assert TLE(line1, line2).b_star == pytest.approx(b_star)
    fitted = Satellite.from_tle(TLE(line1, line2)).to_tle(getattr(KeplerianType, theory))
    epochs = window_epochs()
    jd, fr = ref.julian_dates(epochs)
    errors, want, _ = oracle(line1, line2).sgp4_array(jd, fr)
    assert not np.any(errors)
    flown = Satellite.from_tle(fitted)
    got = np.array([tuple(flown.get_state_at_epoch(e, TEME).position) for e in epochs])
    worst = np.linalg.norm(got - want, axis=1).max()
    assert worst <= bound, worst


# Sets decaying fast enough that a fit started from the osculating state was refused ("diverged" or
# "does not follow") or returned metres off the exact answer, each in both classic mean forms.
@pytest.mark.parametrize(
    "revolutions_per_day, b_star, inclination",
    [
        (16.2, 1e-3, 90.0),
        (16.2, 1e-3, 28.5),
        (16.2, 1e-3, 98.0),
        (16.4, 1e-4, 98.0),
        (16.4, 1e-4, 90.0),
        (16.4, 1e-3, 63.4),
        (16.4, 2e-3, 135.0),
        (16.2, 1e-4, 51.6),
    ],
)
def test_a_decaying_set_refitted_to_the_other_mean_form_is_its_exact_equivalent(
    revolutions_per_day, b_star, inclination
):
    """The Kozai set, and the Brouwer set of its un-Kozai'd mean motion, each fitted to the other
    form: the fitted set flies as its source does to rounding (python-sgp4 flies the Kozai side of
    each pair), its mean motion is the source's converted, and its written lines stay within what
    their rounding allows."""
    epochs = window_epochs()
    jd, fr = ref.julian_dates(epochs)
    kozai_lines = decaying_source(revolutions_per_day, b_star, inclination, 0)
    kozai = TLE(*kozai_lines)
    brouwer_motion = kozai_to_brouwer(kozai.eccentricity, kozai.inclination, kozai.mean_motion)
    brouwer_lines = decaying_source(round(brouwer_motion, 8), b_star, inclination, 2)
    brouwer = TLE(*brouwer_lines)
    assert brouwer.keplerian_type == KeplerianType.MeanBrouwerGP

    def norvane_flight(tle):
        flown = Satellite.from_tle(tle)
        return np.array([tuple(flown.get_state_at_epoch(e, TEME).position) for e in epochs])

    # Kozai source: python-sgp4 flies it, norvane the fitted Brouwer set.
    errors, want, _ = oracle(*kozai_lines).sgp4_array(jd, fr)
    assert not np.any(errors)
    fitted = Satellite.from_tle(kozai).to_tle(KeplerianType.MeanBrouwerGP)
    assert fitted.keplerian_type == KeplerianType.MeanBrouwerGP
    assert fitted.mean_motion == pytest.approx(brouwer_motion, rel=1e-13)
    assert np.linalg.norm(norvane_flight(fitted) - want, axis=1).max() < 1e-6
    written = norvane_flight(TLE(fitted.line1, fitted.line2))
    assert np.linalg.norm(written - want, axis=1).max() < 0.1

    # Brouwer source: norvane flies it, python-sgp4 the fitted Kozai set.
    want = norvane_flight(brouwer)
    fitted = Satellite.from_tle(brouwer).to_tle(KeplerianType.MeanKozaiGP)
    assert fitted.keplerian_type == KeplerianType.MeanKozaiGP
    assert fitted.mean_motion == pytest.approx(
        brouwer_to_kozai(brouwer.eccentricity, brouwer.inclination, brouwer.mean_motion), rel=1e-13
    )
    flown, errors = ref.positions(ref.params_of(fitted), ref.ds50(T0), jd, fr)
    assert not np.any(errors)
    assert np.linalg.norm(np.asarray(flown) - want, axis=1).max() < 1e-6


# ---- samples no single set follows ----------------------------------------------------------------


def maneuvered_arc():
    """Seven days flown by one set until half a week before the epoch and by a set 0.02 rev/day
    faster from there (a burn lowering the orbit by about 6 km), every minute."""
    switch = ModifiedJulianDate(T0.days - 4, 43_200_000_000_000, TimeSystem.UTC)
    start = ModifiedJulianDate(T0.days - 7, 0, TimeSystem.UTC)
    epochs = [start + TimeSpan.from_seconds(60.0 * k) for k in range(7 * 1440 + 1)]
    jd, fr = ref.julian_dates(epochs)
    elements = [0.0005, math.radians(51.6), 1.0, 0.5, 2.0, 1e-4]
    n = 15.5 * ref.RAD_PER_MIN_PER_REV_PER_DAY
    _, r1, v1 = ref.satrec([n, *elements], ref.ds50(switch)).sgp4_array(jd, fr)
    _, r2, v2 = ref.satrec([n + 0.02 * ref.RAD_PER_MIN_PER_REV_PER_DAY, *elements], ref.ds50(switch)).sgp4_array(jd, fr)
    late = np.array([e > switch for e in epochs])[:, None]
    r, v = np.where(late, r2, r1), np.where(late, v2, v1)
    states = [CartesianState(e, TEME, CartesianVector(*p), CartesianVector(*q)) for e, p, q in zip(epochs, r, v)]
    return states, r[::28], v[::28]


@pytest.fixture(scope="module")
def maneuver():
    return maneuvered_arc()


def burned_satellite(states):
    return (
        Satellite()
        .with_id("burn")
        .with_cartesian_state(states[-1])
        .with_ephemeris(Ephemeris.from_teme_states("burn", states))
    )


@pytest.mark.parametrize("theory", [*ALL, "bundle"])
def test_a_fit_no_set_follows_is_refused(maneuver, theory):
    states, _, _ = maneuver
    satellite = burned_satellite(states)
    with pytest.raises(ValueError) as raised:
        if theory == "bundle":
            satellite.to_advanced_state_bundle()
        else:
            satellite.to_tle(getattr(KeplerianType, theory))
    assert_refused(raised.value, "MeanKozaiGP" if theory == "bundle" else theory)
    if theory == "MeanKozaiGP":
        # An independent fit of the same samples finds no set near them either.
        _, r, v = maneuver
        jd, fr = ref.julian_dates(window_epochs())
        observed = ref.geocentric_observations(r, v)
        params = ref.fit_over_widening_arcs(ref.osculating_seed(r[-1], v[-1]), ref.ds50(T0), jd, fr, observed)
        assert python_sgp4_worst(params, np.hstack([r, v])) > 3.0 * LIMIT
