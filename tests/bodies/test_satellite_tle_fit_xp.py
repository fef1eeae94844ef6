"""Extended-theory (MeanBrouwerXP) element sets of drag-heavy low orbits reach what their theory
allows. Each set `to_tle` or `to_advanced_state_bundle` returns, written as lines and read back,
passes within 1.5 times (or 10 km more than) the least worst distance from the samples that an
independent fit of the same 361 samples reached: scipy over the set's fields, each trial written
as lines and flown by norvane's SGP4-XP (support.xp_fit_reference), first least squares of the
observations, then the sum of high powers of the sample distances, which weighs the samples the
set misses most. The family: decaying element sets in Kozai and Brouwer form, light satellites in
circular orbits at 200, 250 and 300 km and an eccentric orbit with its perigee at 300 km, which
were refused or returned far from such a fit."""

import math

import numpy as np
import pytest

from norvane.bodies import Satellite
from norvane.elements import TLE
from norvane.enums import KeplerianType, ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate
from support import tle_fit_reference as ref
from support import xp_fit_reference as xp
from support.sgp4_cases import with_checksum
from support.tle_fit_checks import FAMILY_EPOCH, fit_family_in_child, window_epochs

TEME = ReferenceFrame.TEME
EPOCH_FIELD = "17010.00000000"  # 2017-01-10T00:00Z, the epoch of every source here


def allowed(reference):
    """The farthest a set may pass from the samples beside an independent fit's worst [km]."""
    return max(1.5 * reference, reference + 10.0)


def worst_of_lines(lines, epochs, positions):
    """The worst distance [km] of a set read back from its lines and flown by norvane."""
    flown = Satellite.from_tle(TLE(*lines))
    got = np.array([tuple(flown.get_state_at_epoch(e, TEME).position) for e in epochs])
    return float(np.linalg.norm(got - np.asarray(positions), axis=1).max())


# ---- element-set sources --------------------------------------------------------------------------


def decaying_set(inclination, node, ephemeris_type):
    """15.8 rev/day with B* 0.005: some 20 km of decay over the week before the epoch."""
    return (
        with_checksum(f"1 99001U 17001A   {EPOCH_FIELD}  .00000000  00000-0  50000-2 {ephemeris_type} 9990"),
        with_checksum(f"2 99001 {inclination:8.4f} {node:8.4f} 0005000  90.0000 270.0000 15.80000000    10"),
    )


KOZAI_51 = decaying_set(51.6, 120.0, 0)
BROUWER_97 = decaying_set(97.0, 30.0, 2)


def source_samples(lines):
    source = TLE(*lines)
    satellite = Satellite.from_tle(source)
    epochs = window_epochs(source.epoch)
    states = [satellite.get_state_at_epoch(e, TEME) for e in epochs]
    r = np.array([tuple(s.position) for s in states])
    v = np.array([tuple(s.velocity) for s in states])
    return satellite, epochs, r, v


# The independent fits' worst distances [km]: least squares over widening arcs from the source's
# own fields (ballistic term 0.1 m²/kg, agom 0.03 m²/kg), then `xp.fit_least_worst` from there.
# Precomputed (the second takes minutes); the least-squares Brouwer row is recomputed below.
ELEMENT_SET_REFERENCE = {"kozai-51.6": 21.4, "brouwer-97": 29.6}
ELEMENT_SET_LEAST_WORST = {"kozai-51.6": 15.7, "brouwer-97": 19.1}


@pytest.mark.parametrize(
    "name, lines, entry",
    [
        ("kozai-51.6", KOZAI_51, "to_tle"),
        ("kozai-51.6", KOZAI_51, "bundle"),
        ("brouwer-97", BROUWER_97, "to_tle"),
        ("brouwer-97", BROUWER_97, "bundle"),
    ],
)
def test_xp_sets_of_decaying_element_sets_reach_an_independent_fit(name, lines, entry):
    satellite, epochs, r, _ = source_samples(lines)
    if entry == "bundle":
        fitted = satellite.to_advanced_state_bundle().mean_brouwer_xp
    else:
        fitted = satellite.to_tle(KeplerianType.MeanBrouwerXP)
    assert fitted.keplerian_type == KeplerianType.MeanBrouwerXP
    worst = worst_of_lines((fitted.line1, fitted.line2), epochs, r)
    assert worst <= allowed(ELEMENT_SET_LEAST_WORST[name]), (name, entry, worst)


def test_the_brouwer_set_gives_little_of_the_least_squares_rms_for_its_worst():
    """The least-squares row of the table, fitted again here from the source's own fields; the set
    `to_tle` returns passes nearer its farthest sample than that fit does, at an RMS distance at
    most a tenth above the fit's."""
    source = TLE(*BROUWER_97)
    satellite, epochs, r, v = source_samples(BROUWER_97)
    observed = ref.geocentric_observations(r, v)
    x = xp.fit_over_widening_arcs(xp.vector_of(source, 0.1, 0.03), EPOCH_FIELD, epochs, observed)
    reference = np.linalg.norm(xp.flown(x, EPOCH_FIELD, epochs)[0] - r, axis=1)
    assert reference.max() == pytest.approx(ELEMENT_SET_REFERENCE["brouwer-97"], abs=1.0)
    fitted = satellite.to_tle(KeplerianType.MeanBrouwerXP)
    flown = Satellite.from_tle(TLE(fitted.line1, fitted.line2))
    ours = np.linalg.norm(np.array([tuple(flown.get_state_at_epoch(e, TEME).position) for e in epochs]) - r, axis=1)
    rms, reference_rms = float(np.sqrt(np.mean(ours**2))), float(np.sqrt(np.mean(reference**2)))
    assert ours.max() < reference.max() and rms <= 1.1 * reference_rms, (ours.max(), rms, reference_rms)


# ---- integrated sources (a child process: the integrator reads the Sun and Moon tables) ----------

# (name, orbit, body (mass kg, drag area m²), the independent fits' worst distances [km]: least
# squares and then `xp.fit_least_worst`), the fit started from the osculating state at the epoch
# read as mean elements (ballistic term 0.65 Cd A/m, agom 0.03); precomputed because each takes
# minutes. One child fits them all.
INTEGRATED = [
    ("250km-100kg-2m2", ("circular", 250.0, 51.6), (100.0, 2.0), (34.0, 25.5)),
    ("200km-100kg-2m2", ("circular", 200.0, 51.6), (100.0, 2.0), (44.3, 33.8)),
    ("300km-100kg-10m2", ("circular", 300.0, 51.6), (100.0, 10.0), (50.9, 38.7)),
    ("perigee-300km-e0.1", ("kepler", (6378.137 + 300.0) / 0.9, 0.1, 10.0, 0.3, 1.0, 0.5), (100.0, 10.0), (7.65, 5.9)),
]


def test_xp_sets_of_drag_heavy_integrated_orbits_reach_an_independent_fit(tmp_path):
    plan = [(list(orbit), ["MeanBrouwerXP"], list(body)) for _, orbit, body, _ in INTEGRATED]
    results = fit_family_in_child(plan, tmp_path)
    epochs = window_epochs(ModifiedJulianDate(*FAMILY_EPOCH, TimeSystem.UTC))
    misses = []
    for (name, _, _, (_, reference)), result in zip(INTEGRATED, results):
        fit = result["fits"]["MeanBrouwerXP"]
        if "error" in fit:
            misses.append((name, fit["error"]))
            continue
        # The written lines hold the set: read back and flown they stay as close as the record.
        worst = worst_of_lines(fit["lines"], epochs, np.array(result["samples"])[:, :3])
        if not (fit["worst"] <= allowed(reference) and worst <= allowed(reference)):
            misses.append((name, fit["worst"], worst, allowed(reference)))
    assert not misses, misses


# Eccentric low orbits of the default satellite (perigee 300-350 km), where the solve from the seed
# stalled on its two-body partials up to 25 times above what the theory reaches and the set was
# returned as it stood. (name, orbit, the least worst distance [km] of independent least-squares
# fits: scipy over the set's fields as above, started from the sets this build and the one before
# returned; precomputed, each takes a minute.)
ECCENTRIC = [
    ("perigee-300km-e0.1-10deg", ("kepler", 6678.137 / 0.9, 0.1, 10.0, 0.6981, 3.4907, math.pi), 1.64),
    ("perigee-300km-e0.1-10deg-b", ("kepler", 6678.137 / 0.9, 0.1, 10.0, 5.2360, 2.0944, 4.7124), 1.99),
    ("perigee-350km-e0.2-63.4deg", ("kepler", 6728.137 / 0.8, 0.2, 63.4, 0.6981, 3.4907, 0.0), 1.51),
    ("perigee-350km-e0.2-63.4deg-b", ("kepler", 6728.137 / 0.8, 0.2, 63.4, 1.5708, 1.5708, math.pi), 0.65),
]


def test_xp_sets_of_eccentric_low_orbits_reach_what_their_theory_can(tmp_path):
    """Each set, written and read back, passes within 1.5 times (or 1 km more than) the independent
    fits' worst distance from the samples."""
    plan = [(list(orbit), ["MeanBrouwerXP"]) for _, orbit, _ in ECCENTRIC]
    results = fit_family_in_child(plan, tmp_path)
    epochs = window_epochs(ModifiedJulianDate(*FAMILY_EPOCH, TimeSystem.UTC))
    misses = []
    for (name, _, reference), result in zip(ECCENTRIC, results):
        fit = result["fits"]["MeanBrouwerXP"]
        assert "error" not in fit, (name, fit)
        worst = worst_of_lines(fit["lines"], epochs, np.array(result["samples"])[:, :3])
        if not worst <= max(1.5 * reference, reference + 1.0):
            misses.append((name, round(worst, 2), reference))
    assert not misses, misses
