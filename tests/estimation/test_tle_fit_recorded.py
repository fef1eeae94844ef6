"""Satellite.to_tle against element sets recorded before the fit stepped classic SGP4 records
directly and spread its predictions over the pool (tests/data/tle_fit/recorded_fits.json):
near-Earth sets flown by the Brouwer, PPT3 and extended theories and fitted to Kozai, a Kozai set
fitted to Brouwer, an eccentric orbit and a deep-space one. The fit computes the same states,
predictions, Jacobians and costs as before, so the fitted sets must agree with the recorded ones to
rounding and fit the observations as well; and the fit gives the same set, bit for bit, on 1 and 8
threads (whose runs of observations differ)."""

import json
import os

import numpy as np
import pytest

from norvane.bodies import Satellite
from norvane.elements import TLE, brouwer_to_kozai, kozai_to_brouwer
from norvane.enums import KeplerianType
from norvane.time import ModifiedJulianDate, TimeSpan
from support import tle_fit_reference as ref
from support.paths import DATA
from support.processes import run_python

with open(os.path.join(DATA, "tle_fit", "recorded_fits.json")) as _file:
    RECORDED = json.load(_file)["fits"]
TYPES = {"MeanKozaiGP": KeplerianType.MeanKozaiGP, "MeanBrouwerGP": KeplerianType.MeanBrouwerGP}
FIELDS = ("semi_major_axis", "eccentricity", "inclination", "raan", "argument_of_perigee", "mean_anomaly", "b_term")
# Far below anything the fit can resolve: a Jacobian whose columns moved by parts in 1e6 (the batch
# kernel's states, or the model's partials for the small steps) left some sets 1e-9 km and 3e-10
# rad away, and chaining all columns through the partials moved them by 1e-5 km and 4e-7 rad.
TOLERANCE = {
    "semi_major_axis": 1e-9,
    "eccentricity": 1e-12,
    "inclination": 1e-11,
    "raan": 1e-11,
    "argument_of_perigee": 1e-10,
    "mean_anomaly": 1e-10,
    "b_term": 1e-13,
}


def fields_of(tle):
    return {name: getattr(tle, name) for name in FIELDS}


def params_of(fields, mu):
    """python-sgp4's (n, e, i, node, argp, M, B*) from stored fields, the mean motion from the
    semi-major axis as the element set derives it."""
    n = np.sqrt(mu / fields["semi_major_axis"] ** 3) * 86400.0 / (2.0 * np.pi) * ref.RAD_PER_MIN_PER_REV_PER_DAY
    return np.array([n] + [fields[name] for name in FIELDS[1:]])


def observations(truth):
    """The fit's own samples (the flown set over the seven days before its epoch) as geocentric
    observations, with python-sgp4's times."""
    t0 = truth.epoch
    start = ModifiedJulianDate(t0.days - 7, t0.nanoseconds, t0.time_system)
    epochs = [start + TimeSpan.from_seconds(1680.0 * k) for k in range(361)]
    satellite = Satellite.from_tle(truth)
    states = [satellite.get_state_at_epoch(e) for e in epochs]
    r = np.array([tuple(s.position) for s in states])
    v = np.array([tuple(s.velocity) for s in states])
    jd, fr = ref.julian_dates(epochs)
    return ref.geocentric_observations(r, v), jd, fr, ref.ds50(t0)


@pytest.mark.parametrize("case", RECORDED, ids=[c["name"] for c in RECORDED])
def test_fit_matches_the_recorded_set(case):
    truth = TLE(case["line1"], case["line2"])
    fitted = Satellite.from_tle(truth).to_tle(TYPES[case["keplerian_type"]])
    if truth.keplerian_type in TYPES.values() and truth.keplerian_type != fitted.keplerian_type:
        # A set of the other classic mean form comes back as its exact equivalent, where the recorded
        # fit stopped a rounding away from it: its own fields with the mean motion converted, which
        # the lines recorded already held.
        convert = kozai_to_brouwer if truth.keplerian_type == KeplerianType.MeanKozaiGP else brouwer_to_kozai
        assert fitted.mean_motion == pytest.approx(
            convert(truth.eccentricity, truth.inclination, truth.mean_motion), rel=1e-13
        )
        for name in FIELDS[1:-1]:
            assert getattr(fitted, name) == pytest.approx(getattr(truth, name), rel=1e-13, abs=1e-15), name
        # (The solve from that set may move the drag term of a deep-space set, which it hardly feels.)
        assert fitted.b_term == pytest.approx(truth.b_term, rel=1e-7)
        assert [fitted.line1, fitted.line2] == case["fitted_lines"]
        return
    got, want = fields_of(fitted), case["fitted"]
    off = {name: abs(got[name] - want[name]) for name in FIELDS}
    assert all(off[name] <= TOLERANCE[name] for name in FIELDS), off
    if case["keplerian_type"] != "MeanKozaiGP":
        return
    # python-sgp4 flies both sets: the same weighted fit of the observations and the same orbit to
    # a micrometre.
    observed, jd, fr, epoch_ds50 = observations(truth)
    mu = fitted.keplerian_state.mu
    ours, recorded = params_of(got, mu), params_of(want, mu)
    cost = [np.sqrt(np.mean(ref.weighted_residuals(p, epoch_ds50, jd, fr, observed) ** 2)) for p in (ours, recorded)]
    # (Sets the fitted theory reproduces exactly leave a cost of rounding, a millionth of a sigma.)
    assert cost[0] == pytest.approx(cost[1], rel=1e-9, abs=1e-6), cost
    a, errors_a = ref.positions(ours, epoch_ds50, jd, fr)
    b, errors_b = ref.positions(recorded, epoch_ds50, jd, fr)
    assert not np.any(errors_a) and not np.any(errors_b)
    worst = np.linalg.norm(np.asarray(a) - np.asarray(b), axis=1).max()
    assert worst < 1e-9, worst


def test_fit_is_the_same_on_one_and_eight_threads():
    cases = [
        c for c in RECORDED if c["name"] in ("leo-ppt3-to-kozai", "leo-kozai-to-brouwer", "molniya-brouwer-to-kozai")
    ]
    code = """
        import json
        import norvane
        norvane.set_thread_count({threads})
        from norvane.bodies import Satellite
        from norvane.elements import TLE
        from norvane.enums import KeplerianType
        cases = json.loads({cases!r})
        out = []
        for c in cases:
            fitted = Satellite.from_tle(TLE(c["line1"], c["line2"])).to_tle(getattr(KeplerianType, c["keplerian_type"]))
            out.append([repr(getattr(fitted, f)) for f in {fields!r}] + [fitted.line1, fitted.line2])
        print(json.dumps(out))
    """
    runs = [
        json.loads(run_python(code.format(threads=threads, cases=json.dumps(cases), fields=FIELDS)).stdout)
        for threads in (1, 8)
    ]
    assert runs[0] == runs[1]
