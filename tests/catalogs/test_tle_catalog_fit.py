"""TLECatalog.fit_best_tle: one element set through every entry's epoch state, against scipy
least_squares driving python-sgp4 on the same observations; the a-priori overrides, the order
independence, the log records and the failures."""

import logging

import numpy as np
import pytest

import norvane
from norvane.bodies import Satellite
from norvane.catalogs import TLECatalog
from norvane.elements import TLE, CartesianState, CartesianVector
from norvane.enums import KeplerianType
from norvane.time import TimeSpan
from support import sgp4_cases
from support import tle_fit_reference as ref


def lines_of(number):
    line1, line2, _ = next(s for s in sgp4_cases.SETS if int(s[0][2:7]) == number)
    return line1, line2[:69]


KOZAI = TLE(*lines_of(6251))


@pytest.fixture(scope="module")
def entries():
    """The Kozai set under "0" (the first key) and 24 osculating sets made from the states of the
    Brouwer form of the same orbit over a day and a half, so the Kozai theory has to be fitted;
    every sixth epoch is observed twice, the second time 50 m off (equal epochs are where the
    order of the observations could still show)."""
    truth = Satellite.from_tle(TLE(sgp4_cases.with_type(lines_of(6251)[0], 2), lines_of(6251)[1]))
    made = {"0": KOZAI}
    for k in range(1, 25):
        state = truth.get_state_at_epoch(KOZAI.epoch + TimeSpan.from_minutes(97.0 * k + 13.0))
        made[str(k)] = Satellite().with_cartesian_state(state).to_tle(KeplerianType.Osculating)
        if k % 6 == 0:
            p = state.position
            twin = CartesianState(
                state.epoch, state.reference_frame, CartesianVector(p.x + 0.05, p.y, p.z), state.velocity
            )
            made[f"{k}b"] = Satellite().with_cartesian_state(twin).to_tle(KeplerianType.Osculating)
    return made


def catalog_of(entries, keys=None):
    catalog = TLECatalog("fit")
    for key in keys or list(entries):
        catalog.add(key, entries[key])
    return catalog


def test_fit_agrees_with_scipy_on_the_same_observations(entries):
    catalog = catalog_of(entries)
    fitted = catalog.fit_best_tle()
    states = [catalog[key].cartesian_state for key in catalog.keys()]
    epochs = [s.epoch for s in states]
    latest = max(epochs, key=lambda e: (e.days, e.nanoseconds))
    # The fit's epoch is the latest observation's; its theory and identity are the first key's.
    assert fitted.epoch == latest and fitted.keplerian_type == KeplerianType.MeanKozaiGP
    assert (fitted.satellite_number, fitted.international_designator) == (6251, KOZAI.international_designator)
    # Drag is not estimated: the a-priori B* stays.
    assert fitted.b_star == KOZAI.b_star
    r = np.array([tuple(s.position) for s in states])
    v = np.array([tuple(s.velocity) for s in states])
    observed = ref.geocentric_observations(r, v)
    jd, fr = ref.julian_dates(epochs)
    epoch_ds50 = ref.ds50(latest)
    # scipy starts from the latest entry's osculating elements.
    start = ref.params_of(next(catalog[k] for k, s in zip(catalog.keys(), states) if s.epoch == latest))
    start[6] = KOZAI.b_star
    theirs = ref.fit(start, epoch_ds50, jd, fr, observed, fit_drag=False)
    ours = ref.params_of(fitted)
    span = [min(epochs) + TimeSpan.from_minutes(5.0 * k) for k in range(500)]
    jd_span, fr_span = ref.julian_dates(span)
    a, errors_a = ref.positions(ours, epoch_ds50, jd_span, fr_span)
    b, errors_b = ref.positions(theirs, epoch_ds50, jd_span, fr_span)
    assert not np.any(errors_a) and not np.any(errors_b)
    assert np.linalg.norm(np.asarray(a) - np.asarray(b), axis=1).max() < 0.1


def test_repeated_fits_agree_whatever_the_insertion_order(entries):
    keys = list(entries)
    fits = [catalog_of(entries, order).fit_best_tle() for order in (keys, keys[::-1], keys[3:] + keys[:3])]
    lines = {(f.line1, f.line2) for f in fits}
    assert len(lines) == 1
    assert len({tuple(ref.params_of(f)) for f in fits}) == 1


def test_a_priori_overrides(entries):
    catalog = catalog_of(entries)
    # The drag term given becomes the a-priori B*, which the fit (not estimating drag) keeps; a
    # radiation-pressure term alone leaves B* as stored.
    assert catalog.fit_best_tle(drag_coefficient=3e-4).b_term == 3e-4
    assert catalog.fit_best_tle(srp_coefficient=0.02, drag_coefficient=1e-5).b_term == 1e-5
    assert catalog.fit_best_tle(srp_coefficient=0.02).b_term == KOZAI.b_term == catalog.fit_best_tle().b_term
    # The catalogue itself is unchanged.
    assert catalog["0"].b_term == KOZAI.b_term and catalog["0"].agom is None
    with pytest.raises(TypeError, match="drag_coefficient"):
        catalog.fit_best_tle(drag_coefficient="x")


def test_log_records_and_failures(caplog):
    previous = norvane.get_native_log_level()
    norvane.set_native_log_level("info")
    try:
        with caplog.at_level(logging.INFO, logger="norvane"):
            with pytest.raises(ValueError, match="^catalog is empty$"):
                TLECatalog().fit_best_tle()
            assert not [r for r in caplog.records if r.name.endswith("tle_catalog")]
            single = TLECatalog()
            single.add_tle(KOZAI)
            single.fit_best_tle()
    finally:
        norvane.set_native_log_level(previous)
    texts = [r.getMessage() for r in caplog.records if r.name.endswith("tle_catalog")]
    assert texts == ["Fitting best TLE from catalog with 1 entry", "Best TLE fit complete for catalog"]
    # An entry whose state cannot be formed fails the fit with the propagation text.
    broken = TLECatalog()
    broken.add_tle(KOZAI)
    broken.add("z", TLE(*lines_of(33334)))
    with pytest.raises(ValueError, match="perturbed eccentricity outside the valid range"):
        broken.fit_best_tle()
