"""Synthetic-corpus scenarios run in a child interpreter on the 2019 tables of tests/data/datadir
(generation integrates numerically, which needs the Sun and Moon ephemerides). Each function
prints one JSON document the test reads back."""

import json
import math

from norvane.bodies import (
    ConfusableCluster,
    GroundStation,
    RegimePopulation,
    Sensor,
    SparsePopulation,
    SyntheticCorpus,
    SyntheticCorpusConfig,
)
from norvane.elements import GeodeticPosition
from norvane.enums import OrbitRegime, TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan

START = ModifiedJulianDate(58700, 0, TimeSystem.UTC)
NOISE = {"angular_noise": 2e-5, "angular_rate_noise": 3e-7, "range_noise": 0.03, "range_rate_noise": 2e-4}
# Sites spread in longitude and latitude so that a small LEO population is seen often.
SITES = [(30.0, -100.0), (-20.0, 20.0), (45.0, 120.0), (5.0, 60.0), (-35.0, -60.0), (60.0, 10.0)]


def sensor(sensor_id, **fields):
    s = Sensor()
    s.id = sensor_id
    for name, value in fields.items():
        setattr(s, name, value)
    return s


def stations(sensor_ids, noise=True, sites=SITES, **extra):
    out = []
    for (lat, lon), ids in zip(sites, sensor_ids):
        station = GroundStation(GeodeticPosition(math.radians(lat), math.radians(lon), 0.2))
        for sid in ids:
            # A zero sigma still declares the channel, so the noiseless twin measures the same ones.
            sigmas = NOISE if noise else dict.fromkeys(NOISE, 0.0)
            station.add_sensor(sensor(sid, **sigmas, **extra.get(sid, {})))
        out.append(station)
    return out


def config(population, minutes=120, cadence_s=60, seed=7):
    regimes = [RegimePopulation(getattr(OrbitRegime, r), n) for r, n in population]
    return SyntheticCorpusConfig(regimes, START, TimeSpan.from_minutes(minutes), TimeSpan.from_seconds(cadence_s), seed)


def elements(o):
    e = o.topocentric_state.elements
    return [e.right_ascension, e.declination, e.right_ascension_rate, e.declination_rate, e.range, e.range_rate]


def summary(corpus):
    obs = corpus.observations
    return {
        "ids": [o.id for o in obs],
        "epochs": [[o.epoch.days, o.epoch.nanoseconds] for o in obs],
        "sensors": [o.sensor.id for o in obs],
        "objects": [corpus.get_truth_object(o.id) for o in obs],
        "labels": [o.observed_satellite_id for o in corpus.labeled_observations],
        "unlabeled": [o.observed_satellite_id for o in obs],
        "elements": [[repr(x) for x in elements(o)] for o in obs],
        "observation_counts": list(corpus.observation_count_by_regime.items()),
        "object_counts": list(corpus.object_count_by_regime.items()),
    }


def generation_cases():
    """The scenarios of the generation and query tests, one summary each."""
    out = {}
    net = stations([["s1", "s0"], ["s1"], ["s2"]])
    base = config([("LEO", 6), ("GEO", 2)], minutes=90)
    out["base"] = summary(SyntheticCorpus.generate(base, net))
    out["again"] = summary(SyntheticCorpus.generate(base, net))
    out["reseeded"] = summary(SyntheticCorpus.generate(config([("LEO", 6), ("GEO", 2)], minutes=90, seed=8), net))
    out["every1"] = summary(SyntheticCorpus.generate(base.with_duplicate_every(1), net))
    out["every3"] = summary(SyntheticCorpus.generate(base.with_duplicate_every(3).with_clusters([]), net))
    out["repeated"] = summary(SyntheticCorpus.generate(config([("LEO", 2), ("LEO", 2)], minutes=90), net))
    sparse = base.with_sparse([SparsePopulation(OrbitRegime.LEO, 6, 2), SparsePopulation(OrbitRegime.LEO, 6, 0)])
    out["sparse"] = summary(SyntheticCorpus.generate(sparse, net))
    clustered = base.with_clusters([ConfusableCluster(OrbitRegime.LEO, 3, 0.01)])
    out["clustered"] = summary(SyntheticCorpus.generate(clustered, net))
    out["no_stations"] = summary(SyntheticCorpus.generate(base, []))
    zero = SyntheticCorpusConfig(
        [RegimePopulation(OrbitRegime.LEO, 3)], START, TimeSpan.from_minutes(10), TimeSpan.from_seconds(0), 1
    )
    out["no_grid"] = summary(SyntheticCorpus.generate(zero, net))
    # A station whose sensor declares FDOA noise fails once it sees something; unseen, it does not.
    fdoa = stations([["f"]], sites=[(30.0, -100.0)], f={"fdoa_noise": 1.0})
    try:
        SyntheticCorpus.generate(base, fdoa)
        out["fdoa"] = None
    except ValueError as e:
        out["fdoa"] = str(e)
    blind = SyntheticCorpusConfig(
        [RegimePopulation(OrbitRegime.LEO, 1)], START, TimeSpan(0, 0), TimeSpan(0, 60 * 10**9), 1
    )
    constraints = blind.constraints
    constraints.maximum_range = 1.0
    blind.constraints = constraints
    out["fdoa_unseen"] = len(SyntheticCorpus.generate(blind, fdoa).observations)
    return out


def thread_digest(threads):
    """The corpus of one configuration after set_thread_count(threads)."""
    import norvane

    norvane.set_thread_count(threads)
    corpus = SyntheticCorpus.generate(config([("LEO", 8), ("MEO", 2)], minutes=60), stations([["a"], ["b", "c"]]))
    return summary(corpus)


def noise_pairs(seed, minutes=360):
    """Standardised residuals of a noisy corpus against the same corpus without noise (same sensor
    ids and seed, hence the same order), one row per observation: RA (wrapped, times
    max(|cos dec|, 1e-6)), dec, their rates, range and range rate, each divided by its sigma;
    plus the draws of one sensor id hosted on two stations."""
    cfg = config([("LEO", 40), ("GEO", 24)], minutes=minutes, seed=seed)
    ids = [["n0"], ["n1"], ["n2"], ["n3"], ["n4"], ["n5"]]
    noisy = SyntheticCorpus.generate(cfg, stations(ids)).observations
    clean = SyntheticCorpus.generate(cfg, stations(ids, noise=False)).observations
    rows = []
    for a, b in zip(noisy, clean, strict=True):
        assert a.id == b.id and a.sensor.id == b.sensor.id
        x, y = elements(a), elements(b)
        scale = max(abs(math.cos(y[1])), 1e-6)
        dra = math.remainder(x[0] - y[0], 2 * math.pi)
        rows.append(
            [
                dra * scale / NOISE["angular_noise"],
                (x[1] - y[1]) / NOISE["angular_noise"],
                (x[2] - y[2]) * scale / NOISE["angular_rate_noise"],
                (x[3] - y[3]) / NOISE["angular_rate_noise"],
                (x[4] - y[4]) / NOISE["range_noise"],
                (x[5] - y[5]) / NOISE["range_rate_noise"],
            ]
        )
    return rows


def shared_sensor_draws():
    """One sensor id hosted on two neighbouring stations: the draws for the same object and epoch
    are identical, standardised against each station's own noiseless observation."""
    sites = [(30.0, -100.0), (30.5, -100.5)]
    cfg = config([("LEO", 20)], minutes=240)
    noisy = SyntheticCorpus.generate(cfg, stations([["x"], ["x"]], sites=sites))
    clean = SyntheticCorpus.generate(cfg, stations([["x"], ["x"]], noise=False, sites=sites))
    draws = {}
    for a, b in zip(noisy.labeled_observations, clean.labeled_observations, strict=True):
        x, y = elements(a), elements(b)
        key = (a.observed_satellite_id, a.epoch.days, a.epoch.nanoseconds)
        dec = (x[1] - y[1]) / NOISE["angular_noise"]
        draws.setdefault(key, []).append(round(dec, 6))
    return [v for v in draws.values() if len(v) == 2]


def visibility_rows():
    """Every (object, epoch, sensor) of a noiseless corpus whose Earth-angle limit is lowered to
    90 degrees, with its right ascension, declination and range; and the triples of the same corpus
    under the default limit. Three sites, one sensor each, 5 s steps so that many samples fall
    near the limit."""
    sites = [(30.0, -100.0), (-20.0, 20.0), (45.0, 120.0)]
    net = stations([["v0"], ["v1"], ["v2"]], noise=False, sites=sites)
    default = config([("LEO", 20)], minutes=120, cadence_s=5)
    lowered = config([("LEO", 20)], minutes=120, cadence_s=5)
    constraints = lowered.constraints
    constraints.minimum_earth_angle = math.pi / 2
    lowered.constraints = constraints
    seen = SyntheticCorpus.generate(default, net)
    wider = SyntheticCorpus.generate(lowered, net)
    rows = []
    for o in wider.observations:
        e = o.topocentric_state.elements
        head = [wider.get_truth_object(o.id), o.epoch.days, o.epoch.nanoseconds, o.sensor.id]
        rows.append(head + [e.right_ascension, e.declination, e.range])
    triples = [[seen.get_truth_object(o.id), o.epoch.days, o.epoch.nanoseconds, o.sensor.id] for o in seen.observations]
    return {"sites": sites, "limit": default.constraints.minimum_earth_angle, "rows": rows, "seen": triples}


def dump(value):
    print(json.dumps(value))
