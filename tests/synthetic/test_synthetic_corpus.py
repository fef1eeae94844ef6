"""Synthetic observation corpora: the configuration records, generation (grid, ids, delivery order
against an independent FNV-1a, duplicates, sparse objects, determinism across thread counts), the
noise against its distributions, and the truth queries."""

import json
import math
import os
import time

import numpy as np
import pytest
from scipy import stats

from norvane.bodies import (
    ConfusableCluster,
    RegimePopulation,
    SensorConstraints,
    SparsePopulation,
    SyntheticCorpus,
    SyntheticCorpusConfig,
)
from norvane.enums import OrbitRegime, TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan
from support.paths import DATA
from support.processes import run_python
from support.simulated_noise import fnv1a

ENV = {"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")}
TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MASK = (1 << 64) - 1
START = ModifiedJulianDate(58700, 0, TimeSystem.UTC)


def child(call, timeout=300):
    code = f"import sys; sys.path.insert(0, {TESTS!r})\nimport support.corpus_checks as c\nc.dump({call})\n"
    return json.loads(run_python(code, env=ENV, timeout=timeout).stdout.splitlines()[-1])


@pytest.fixture(scope="module")
def cases():
    return child("c.generation_cases()")


def make_config(**kw):
    return SyntheticCorpusConfig(
        kw.get("population", [RegimePopulation(OrbitRegime.LEO, 3)]),
        START,
        TimeSpan.from_minutes(10),
        TimeSpan.from_seconds(60),
        kw.get("seed", 1),
    )


# ---- configuration ------------------------------------------------------------------------------


def test_reprs_and_attributes():
    assert repr(RegimePopulation(OrbitRegime.LEO, 3)) == "RegimePopulation(LEO, 3)"
    assert repr(SparsePopulation(OrbitRegime.LEO, 5, 2)) == "SparsePopulation(LEO, 5, 2)"
    for cluster, text in [
        (ConfusableCluster(OrbitRegime.GEO, 4, 0.25), "ConfusableCluster(GEO, 4, 0.25)"),
        (ConfusableCluster(OrbitRegime.GEO, 4, 0.001), "ConfusableCluster(GEO, 4, 0.001)"),
        (ConfusableCluster(OrbitRegime.LEO, 2, 1), "ConfusableCluster(LEO, 2, 1)"),
        (ConfusableCluster(OrbitRegime.LEO, 2, 1e-7), "ConfusableCluster(LEO, 2, 0.0000001)"),
    ]:
        assert repr(cluster) == text
    c = ConfusableCluster(OrbitRegime.HEO, 4, 0.5)
    assert (c.regime, c.members, c.mean_anomaly_offset) == (OrbitRegime.HEO, 4, 0.5)
    s = SparsePopulation(OrbitRegime.MEO, 0, 7)
    assert (s.regime, s.count, s.appearances) == (OrbitRegime.MEO, 0, 7)
    with pytest.raises(AttributeError):
        s.count = 3


def test_constraints_default_and_copy_semantics():
    config = make_config()
    first, second = config.constraints, config.constraints
    assert first is not second
    assert first.minimum_earth_angle == 1.7453292519943295 and math.isinf(first.maximum_range)
    assert first.maximum_target_angle == math.pi and first.minimum_sun_angle == 0.0
    first.maximum_range = 5.0
    assert math.isinf(config.constraints.maximum_range) and math.isinf(second.maximum_range)
    mine = SensorConstraints()
    mine.maximum_range = 9.0
    config.constraints = mine
    mine.maximum_range = 1.0
    assert config.constraints.maximum_range == 9.0
    with pytest.raises(AttributeError):
        del config.constraints
    with pytest.raises(TypeError, match="constraints"):
        config.constraints = 3


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda: SyntheticCorpusConfig("LEO", START, TimeSpan(0, 0), TimeSpan(0, 0), 1), "population"),
        (lambda: SyntheticCorpusConfig([3], START, TimeSpan(0, 0), TimeSpan(0, 0), 1), "population"),
        (lambda: SyntheticCorpusConfig([], 3.0, TimeSpan(0, 0), TimeSpan(0, 0), 1), "start"),
        (lambda: make_config().with_clusters("x"), "clusters"),
        (lambda: make_config().with_sparse([RegimePopulation(OrbitRegime.LEO, 1)]), "sparse"),
        (lambda: RegimePopulation("LEO", 1), "regime"),
    ],
)
def test_argument_errors_name_the_argument(call, name):
    with pytest.raises(TypeError, match=name):
        call()


def test_counts_outside_64_bits_fail_in_the_integer_conversion():
    for call in (
        lambda: SyntheticCorpusConfig([], START, TimeSpan(0, 0), TimeSpan(0, 0), -1),
        lambda: SparsePopulation(OrbitRegime.LEO, 1, 2**64),
        lambda: make_config().with_duplicate_every(-1),
    ):
        with pytest.raises(OverflowError):
            call()


# ---- generation ---------------------------------------------------------------------------------


def delivery_key(seed, days, nanoseconds, sensor_id, object_id):
    state = fnv1a(seed.to_bytes(8, "little"), 0xC760A8C3659BE0E0)
    words = [days & MASK, nanoseconds, fnv1a(sensor_id.encode()), fnv1a(object_id.encode())]
    return fnv1a(b"".join(w.to_bytes(8, "little") for w in words), state)


def test_ids_order_and_delivery_keys(cases):
    base = cases["base"]
    n = len(base["ids"])
    assert n > 50
    assert base["ids"] == [f"obs-{k:09d}" for k in range(n)]
    assert base["unlabeled"] == [None] * n and base["labels"] == base["objects"]
    # Epoch, then sensor id in byte order, then the delivery key from the seed hash (seed 7).
    keys = [
        (d, ns, s.encode(), delivery_key(7, d, ns, s, o))
        for (d, ns), s, o in zip(base["epochs"], base["sensors"], base["objects"])
    ]
    assert keys == sorted(keys)
    # The keys really shuffle: within (epoch, sensor) the objects are not in id order everywhere.
    groups = {}
    for (d, ns, s, _), o in zip(keys, base["objects"]):
        groups.setdefault((d, ns, s), []).append(o)
    assert any(v != sorted(v) for v in groups.values())
    # The same inputs give the same corpus; another seed keeps what is seen when, and changes
    # the noise and the order within an epoch and sensor.
    assert cases["again"] == base
    other = cases["reseeded"]
    seen = sorted(zip(map(tuple, base["epochs"]), base["sensors"], base["objects"]))
    assert sorted(zip(map(tuple, other["epochs"]), other["sensors"], other["objects"])) == seen
    assert other["objects"] != base["objects"] and other["elements"] != base["elements"]


def test_known_fnv_vectors():
    assert fnv1a(b"") == 0xCBF29CE484222325 and fnv1a(b"a") == 0xAF63DC4C8601EC8C


def test_duplicate_periods(cases):
    base, every1, every3 = cases["base"], cases["every1"], cases["every3"]
    n = len(base["ids"])
    assert len(every1["ids"]) == 2 * n and every1["ids"] == [f"obs-{k:09d}" for k in range(2 * n)]
    assert every1["elements"][0::2] == base["elements"] and every1["elements"][1::2] == base["elements"]
    assert every1["objects"][0::2] == every1["objects"][1::2] == base["objects"]
    # Period 3: the records 0, 3, 6, ... are doubled.
    expected = []
    for k, e in enumerate(base["elements"]):
        expected += [e, e] if k % 3 == 0 else [e]
    assert every3["elements"] == expected
    assert sum(c for _, c in every1["observation_counts"]) == 2 * n


def test_repeated_population_entries_simulate_each_object_twice(cases):
    repeated = cases["repeated"]
    assert repeated["object_counts"] == [["LEO", 2]]
    by_object = {}
    for o, e, s, t in zip(repeated["objects"], repeated["elements"], repeated["sensors"], repeated["epochs"]):
        by_object.setdefault((o, s, tuple(t)), []).append(e)
    assert by_object and all(len(v) == 2 and v[0] == v[1] for v in by_object.values())


def test_sparse_objects_appear_only_at_their_first_epochs(cases):
    sparse = cases["sparse"]
    start = min(tuple(t) for t in sparse["epochs"])
    seen = {(o, tuple(t)) for o, t in zip(sparse["objects"], sparse["epochs"]) if "SPARSE" in o}
    assert all(o.startswith("LEO-SPARSE0-") for o, _ in seen)  # appearances 0 gives nothing
    minute = 60 * 10**9
    assert all(t[0] == start[0] and t[1] - start[1] in (0, minute) for _, t in seen)
    assert dict(sparse["object_counts"]) == {"GEO": 2, "LEO": 18}
    assert [k for k, _ in sparse["object_counts"]] == ["GEO", "LEO"]
    regular = [x for x, o in zip(sparse["elements"], sparse["objects"]) if "SPARSE" not in o]
    assert regular == cases["base"]["elements"]


def test_empty_grid_and_empty_network(cases):
    for name, objects in [("no_grid", [["LEO", 3]]), ("no_stations", [["GEO", 2], ["LEO", 6]])]:
        c = cases[name]
        assert c["ids"] == [] and c["observation_counts"] == [] and c["object_counts"] == objects


def test_clusters_add_their_members(cases):
    clustered = cases["clustered"]
    assert dict(clustered["object_counts"]) == {"GEO": 2, "LEO": 9}
    assert any(o.startswith("LEO-CLUSTER0-") for o in clustered["objects"])


def test_a_sensor_the_simulator_refuses_fails_only_once_it_sees(cases):
    assert "declares fdoa_noise" in cases["fdoa"]
    assert cases["fdoa_unseen"] == 0


def test_count_dictionaries_are_in_name_order_without_zeros(cases):
    base = cases["base"]
    assert [k for k, _ in base["object_counts"]] == ["GEO", "LEO"]
    assert sum(c for _, c in base["observation_counts"]) == len(base["ids"])
    counted = {}
    for o in base["objects"]:
        counted[o.split("-")[0]] = counted.get(o.split("-")[0], 0) + 1
    assert dict(base["observation_counts"]) == counted


def test_same_corpus_at_one_and_eight_threads():
    assert child("c.thread_digest(1)") == child("c.thread_digest(8)")


def test_visibility_against_independent_site_geometry():
    """Sites in TEME from astropy's ITRS->TEME chain and the Earth angle from numpy decide which
    (object, epoch, sensor) a corpus holds; triples within 0.01 degrees of the limit are left out
    (the retarded line of sight the observation reports is within 0.002 degrees of the geometric one)."""
    from astropy import units as u
    from astropy.coordinates import TEME, EarthLocation
    from astropy.time import Time
    from astropy.utils import iers

    iers.conf.auto_download = False
    iers.conf.auto_max_age = None
    out = child("c.visibility_rows()")
    limit = math.degrees(out["limit"])
    assert limit == pytest.approx(100.0, abs=1e-12)
    rows = out["rows"]
    above, near = set(), set()
    for k, (lat, lon) in enumerate(out["sites"]):
        mine = [r for r in rows if r[3] == f"v{k}"]
        t = Time([r[1] + r[2] / 86400e9 for r in mine], format="mjd", scale="utc")
        location = EarthLocation.from_geodetic(lon * u.deg, lat * u.deg, 200 * u.m)
        site = location.get_itrs(obstime=t).transform_to(TEME(obstime=t)).cartesian.xyz.to_value(u.km).T
        ra, dec, rng = (np.array([r[j] for r in mine]) for j in (4, 5, 6))
        los = rng[:, None] * np.column_stack([np.cos(dec) * np.cos(ra), np.cos(dec) * np.sin(ra), np.sin(dec)])
        cosine = np.einsum("ij,ij->i", los, -site) / (np.linalg.norm(los, axis=1) * np.linalg.norm(site, axis=1))
        angle = np.degrees(np.arccos(np.clip(cosine, -1.0, 1.0)))
        for r, a in zip(mine, angle, strict=True):
            if abs(a - limit) < 0.01:
                near.add(tuple(r[:4]))
            elif a > limit:
                above.add(tuple(r[:4]))
    held = {tuple(r) for r in out["seen"]}
    # Under the default limit the corpus holds exactly the triples above it, give or take the few
    # too close to call; the lowered corpus holds all of them and many more below the limit.
    lowered = {tuple(r[:4]) for r in rows}
    assert len(lowered) == len(rows) and held <= lowered
    assert len(above) > 1000 and len(lowered - above - near) > 1000
    assert above <= held and held - above <= near


# ---- noise --------------------------------------------------------------------------------------


@pytest.mark.parametrize("seed", [3, 1234, 2**63 + 5])
def test_noise_follows_its_distributions(seed):
    rows = np.array(child(f"c.noise_pairs({seed})"))
    n = len(rows)
    assert n > 10000
    low, high = stats.chi2.ppf([0.0005, 0.9995], n - 1) / (n - 1)
    for column in rows.T:
        assert stats.kstest(column, "norm").pvalue > 1e-3
        assert low < np.var(column, ddof=1) < high
        assert abs(column.mean()) < 3.3 / math.sqrt(n)
        assert abs(np.corrcoef(column[:-1], column[1:])[0, 1]) < 4 / math.sqrt(n)
    correlations = np.corrcoef(rows.T)
    assert np.all(np.abs(correlations[np.triu_indices(6, 1)]) < 4 / math.sqrt(n))


def test_one_sensor_id_on_two_stations_draws_the_same_noise():
    pairs = child("c.shared_sensor_draws()")
    assert len(pairs) > 20 and all(a == b for a, b in pairs)


# ---- queries ------------------------------------------------------------------------------------


def test_queries_on_a_real_corpus():
    out = run_python(
        f"""
import sys; sys.path.insert(0, {TESTS!r})
import support.corpus_checks as c
from norvane.bodies import SyntheticCorpus
corpus = SyntheticCorpus.generate(c.config([("LEO", 4)], minutes=60), c.stations([["s"]]))
obs = corpus.observations
assert obs, "nothing seen"
first = obs[0]
labeled = corpus.labeled_observations[0]
assert corpus.get_truth_object(first.id) == labeled.observed_satellite_id
from norvane.enums import OrbitRegime
assert corpus.get_regime(labeled.observed_satellite_id) == OrbitRegime.LEO
assert corpus.get_truth_object("obs-999999999") is None and corpus.get_regime("leo-0000") is None
for bad in (lambda: corpus.get_truth_object(3), lambda: corpus.get_regime(None)):
    try:
        bad()
        raise AssertionError("accepted")
    except TypeError:
        pass
assert corpus.observations[0] is not corpus.observations[0]
print("ok")
""",
        env=ENV,
    ).stdout
    assert out.strip().endswith("ok")


@pytest.mark.parametrize("days", [366.0 + 1.0 / 86400.0, 400.0, 1e9])
def test_a_window_longer_than_a_year_is_refused_before_any_object_flies(days):
    # Every object is integrated across the whole window: 400 days ran for seconds and then
    # failed at the end of the Earth-orientation table, or ran on for longer windows.
    config = SyntheticCorpusConfig(
        [RegimePopulation(OrbitRegime.LEO, 3)], START, TimeSpan.from_days(days), TimeSpan.from_days(1.0), 1
    )
    began = time.perf_counter()
    with pytest.raises(ValueError, match=r"^duration must be at most 366 days; got ([0-9.e+]+) days$") as refused:
        SyntheticCorpus.generate(config, [])
    assert time.perf_counter() - began < 1.0
    assert float(str(refused.value).split()[-2]) == pytest.approx(days, rel=1e-12)


def test_a_year_long_window_and_a_negative_one_are_served():
    year = SyntheticCorpusConfig(
        [RegimePopulation(OrbitRegime.LEO, 0)], START, TimeSpan.from_days(366.0), TimeSpan.from_days(1.0), 1
    )
    assert SyntheticCorpus.generate(year, []).observations == []
    # A negative duration is an empty grid, as before, whatever its length.
    backwards = SyntheticCorpusConfig(
        [RegimePopulation(OrbitRegime.LEO, 1)], START, TimeSpan.from_days(-400.0), TimeSpan.from_days(1.0), 1
    )
    corpus = SyntheticCorpus.generate(backwards, [])
    assert corpus.observations == [] and corpus.object_count_by_regime == {"LEO": 1}
