"""The constellation: the mapping protocol against a Python dict, the cache window that
membership changes clear, members built from a TLE catalogue, and the states of a whole
population at one epoch against python-sgp4's SatrecArray."""

import logging
import math
import random
from functools import partial

import numpy as np
import pytest
from sgp4.api import WGS72, Satrec, SatrecArray

import norvane
from norvane.bodies import Constellation, Satellite
from norvane.catalogs import TLECatalog
from norvane.elements import TLE, CartesianState, CartesianVector, Ephemeris
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan
from support import sgp4_cases
from support.constellation_cases import (
    CACHE_END,
    CACHE_START,
    CACHE_STEP,
    NEAR,
    mixed_population,
    native_debug,  # noqa: F401 (fixture)
    satellite,
)

# Inside the fixture Earth-orientation tables.
FRAME_EPOCH = ModifiedJulianDate(57750, 0, TimeSystem.UTC)


def position(state):
    return tuple(state.position)


# ---- the mapping protocol ---------------------------------------------------------------------

# (operation, key): each is applied to a constellation and to a dict and must agree, errors
# included. Keys cover byte order ("10" before "9", digits before "A0001", a prefix first).
OPERATIONS = [
    ("set", "9"),
    ("set", "10"),
    ("set", "A0001"),
    ("set", "99999"),
    ("get", "10"),
    ("get", "missing"),
    ("contains", "9"),
    ("contains", "1"),
    ("del", "missing"),
    ("set", "1"),
    ("set", "10"),
    ("del", "9"),
    ("get", "9"),
    ("contains", "9"),
    ("set", "é"),
    ("set", "Z"),
    ("del", "10"),
    ("set", "9"),
    ("set", ""),
    ("get", ""),
    ("del", ""),
    ("del", "A0001"),
    ("del", "A0001"),
]


def apply(target, operation, key, value):
    try:
        if operation == "set":
            target[key] = value
            return None
        if operation == "get":
            return target[key].id if isinstance(target, Constellation) else target[key]
        if operation == "contains":
            return key in target
        del target[key]
        return None
    except KeyError as error:
        return ("KeyError", error.args)


def test_the_mapping_protocol_agrees_with_a_dict_step_by_step():
    constellation, reference = Constellation(), {}
    for step, (operation, key) in enumerate(OPERATIONS):
        value = f"sat-{step}"
        ours = apply(constellation, operation, key, satellite(value))
        theirs = apply(reference, operation, key, value)
        assert ours == theirs, (step, operation, key)
        expected_keys = sorted(reference, key=lambda k: k.encode())
        assert len(constellation) == constellation.count == len(reference)
        assert constellation.keys() == list(constellation) == expected_keys
        assert {k: constellation[k].id for k in constellation} == reference
        assert {k: constellation.get_satellite(k).id for k in constellation} == reference


def test_ordered_views_sort_by_bytes():
    constellation = Constellation()
    for key in ("9", "A0001", "10", "99999", "a", "1", "é", "B"):
        constellation.add_satellite(key, satellite(key))
    assert constellation.keys() == ["1", "10", "9", "99999", "A0001", "B", "a", "é"]


def test_iteration_runs_over_the_ids_taken_at_the_call():
    constellation = Constellation()
    for key in "cab":
        constellation[key] = satellite(key)
    seen = []
    for key in constellation:
        seen.append(key)
        constellation.remove_satellite("c")
        constellation["z"] = satellite("z")
    assert seen == ["a", "b", "c"] and constellation.keys() == ["a", "b", "z"]


def test_members_are_held_by_value():
    constellation = Constellation("copies")
    original = satellite("one")
    constellation["one"] = original
    original.name = "changed outside"
    read = constellation["one"]
    assert read.name != "changed outside"
    read.name = "changed copy"
    assert constellation["one"].name != "changed copy"
    constellation["one"] = read
    assert constellation["one"].name == "changed copy"
    removed = constellation.remove_satellite("one")
    assert removed.name == "changed copy" and "one" not in constellation
    assert constellation.remove_satellite("one") is None and constellation.get_satellite("one") is None


def test_a_member_key_need_not_be_its_satellite_id():
    constellation = Constellation()
    constellation["key"] = satellite("own id")
    assert constellation["key"].id == "own id" and constellation.keys() == ["key"]


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda c: 1 in c, "satellite_id"),
        (lambda c: c[1], "satellite_id"),
        (lambda c: c.__setitem__(1, satellite("x")), "satellite_id"),
        (lambda c: c.__setitem__("x", "not a satellite"), "satellite"),
        (lambda c: c.__delitem__(None), "satellite_id"),
        (lambda c: c.add_satellite("x", None), "satellite"),
        (lambda c: c.get_satellite(3.0), "satellite_id"),
        (lambda c: c.get_ephemeris_epochs(None), "satellite_id"),
        (lambda c: c.get_ephemeris_positions(b"a"), "satellite_id"),
        (lambda c: c.get_ephemeris_velocities(7), "satellite_id"),
        (lambda c: Constellation(5), "name"),
        (lambda c: setattr(c, "name", 5), "name"),
        (lambda c: Constellation.from_tle_catalog("catalog"), "catalog"),
        # Explicit None is refused where only omission gives the default.
        (
            lambda c: c.cache_ephemeris(FRAME_EPOCH, FRAME_EPOCH, TimeSpan.from_seconds(60), purge_on_fail=None),
            "^argument 'purge_on_fail': ",
        ),
        (
            lambda c: c.cache_ephemeris(FRAME_EPOCH, FRAME_EPOCH, TimeSpan.from_seconds(60), device=None),
            "^argument 'device': ",
        ),
    ],
)
def test_argument_errors_name_the_argument(call, name):
    with pytest.raises(TypeError, match=name):
        call(Constellation())


def test_name_reads_writes_and_refuses_deletion():
    constellation = Constellation(name="first")
    assert constellation.name == "first" and Constellation().name is None
    constellation.name = None
    assert constellation.name is None
    constellation.name = "second"
    assert constellation.name == "second"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del constellation.name


# ---- the cache window -------------------------------------------------------------------------


def window(constellation):
    return constellation.ephemeris_cache_start, constellation.ephemeris_cache_end


def declared(members=("a", "b")):
    constellation = Constellation()
    for key in members:
        constellation[key] = satellite(key)
    start, end = ModifiedJulianDate(60000, 0, TimeSystem.TAI), ModifiedJulianDate(60001, 5, TimeSystem.UTC)
    constellation.set_ephemeris_cache_range(start, end)
    return constellation, start, end


def test_a_new_constellation_has_no_window():
    assert window(Constellation()) == (None, None)


def test_declared_range_keeps_its_epochs_in_their_own_time_systems():
    constellation, start, end = declared()
    got_start, got_end = window(constellation)
    assert got_start == start and got_start.time_system == TimeSystem.TAI
    assert got_end == end and got_end.time_system == TimeSystem.UTC


@pytest.mark.parametrize(
    "change, clears",
    [
        (lambda c: c.add_satellite("a", satellite("a2")), True),
        (lambda c: c.__setitem__("new", satellite("n")), True),
        (lambda c: c.remove_satellite("a"), True),
        (lambda c: c.__delitem__("b"), True),
        (lambda c: c.remove_satellite("absent"), False),
        (lambda c: pytest.raises(KeyError, c.__delitem__, "absent"), False),
        (lambda c: c["a"], False),
        (lambda c: c.get_satellite("a"), False),
        (lambda c: c.clear_ephemeris_cache(), True),
    ],
)
def test_membership_changes_clear_the_window(change, clears):
    constellation, start, end = declared()
    change(constellation)
    assert window(constellation) == ((None, None) if clears else (start, end))


def test_replacing_a_member_leaves_the_others_cached_arcs():
    cache = Ephemeris.from_teme_states(
        "cached",
        [
            CartesianState(
                FRAME_EPOCH, ReferenceFrame.TEME, CartesianVector(7000.0, 0.0, 0.0), CartesianVector(0.0, 7.5, 0.0)
            )
        ],
    )
    constellation = Constellation()
    constellation["cached"] = satellite("cached").with_ephemeris(cache)
    constellation["other"] = satellite("other")
    constellation.set_ephemeris_cache_range(FRAME_EPOCH, FRAME_EPOCH)
    constellation["other"] = satellite("other again")
    assert window(constellation) == (None, None)
    assert constellation["cached"].ephemeris_epochs == [FRAME_EPOCH]
    constellation.clear_ephemeris_cache()
    assert constellation["cached"].ephemeris is None


def test_with_ephemeris_cache_range_declares_on_a_copy():
    constellation, start, end = declared()
    later = start + TimeSpan.from_minutes(5)
    copy = constellation.with_ephemeris_cache_range(later, end)
    assert window(copy) == (later, end) and window(constellation) == (start, end)
    assert copy.keys() == constellation.keys()
    del copy["a"]
    assert "a" in constellation


def test_set_ephemeris_cache_grid_stores_even_a_reversed_window():
    constellation = Constellation()
    start, end = ModifiedJulianDate(60001, 0, TimeSystem.UTC), ModifiedJulianDate(60000, 0, TimeSystem.UTC)
    constellation.set_ephemeris_cache_grid(start, end, TimeSpan.from_seconds(-60.0), ReferenceFrame.RIC)
    assert window(constellation) == (start, end)


# ---- from a TLE catalogue ---------------------------------------------------------------------


def checksummed(line):
    total = sum(int(c) if c.isdigit() else c == "-" for c in line[:68])
    return line[:68] + str(total % 10)


def test_from_tle_catalog_keys_and_names_members_by_the_catalogue_key(caplog):
    catalog = TLECatalog("fleet")
    named = TLE(*sgp4_cases.NEAR, "VANGUARD 1")
    catalog["first"] = named
    catalog.add_tle(NEAR)
    with caplog.at_level(logging.DEBUG, logger="norvane"):
        constellation = Constellation.from_tle_catalog(catalog)
    assert constellation.name == "fleet" and constellation.keys() == ["5", "first"]
    assert [constellation[k].id for k in constellation] == ["5", "first"]
    assert constellation["first"].name == "VANGUARD 1"
    assert position(constellation["first"].get_state_at_epoch(NEAR.epoch)) == position(NEAR_STATE())
    messages = [r.getMessage() for r in caplog.records if r.name.endswith("constellation")]
    assert messages == [
        "Building constellation from TLE catalog with 2 entries",
        "Constellation built with 2 satellites from TLE catalog",
    ]


def NEAR_STATE():
    return Satellite.from_tle(NEAR).get_state_at_epoch(NEAR.epoch)


# ---- states of every member at one epoch ------------------------------------------------------

EVAL_MJD = 60314  # 2024-01-05 00:00 UTC
GOOD_SETS = [(l1, l2) for l1, l2, _ in sgp4_cases.SETS if int(l1[2:7]) not in sgp4_cases.EXPECTED_FAILURES]


def population(count, seed=20240105):
    """Verification-set shapes under new catalogue numbers, with epochs within four days before
    the evaluation epoch and random mean anomalies and node longitudes. Epochs sit on whole
    1/32 days, which both sides hold exactly, so the comparison sees the propagation alone."""
    rng = random.Random(seed)
    lines = []
    for number in range(1, count + 1):
        line1, line2 = rng.choice(GOOD_SETS)
        field = f"{number:05d}"
        epoch = f"24{1 + rng.randrange(128) / 32:012.8f}"
        line1 = checksummed(line1[:2] + field + line1[7:18] + epoch + line1[32:])
        line2 = checksummed(
            line2[:2]
            + field
            + line2[7:17]
            + f"{rng.uniform(0, 360):8.4f}"
            + line2[25:43]
            + f"{rng.uniform(0, 360):8.4f}"
            + line2[51:]
        )
        lines.append((line1, line2))
    return lines


def oracle(line1, line2):
    """The AFSPC-mode record with the epoch split in two again: sgp4init folds it into one double,
    which is a fraction of a microsecond short of the element set's epoch."""
    parsed = Satrec.twoline2rv(line1, line2, WGS72)
    sat = sgp4_cases.oracle(line1, line2)
    sat.jdsatepoch, sat.jdsatepochF = parsed.jdsatepoch, parsed.jdsatepochF
    return sat


@pytest.fixture(scope="module")
def thousand():
    lines = population(1000)
    catalog = TLECatalog("population")
    for line1, line2 in lines:
        catalog.add_tle(TLE(line1, line2))
    return lines, Constellation.from_tle_catalog(catalog)


def test_states_of_a_thousand_members_match_satrec_array(thousand):
    lines, constellation = thousand
    satrecs = [oracle(*pair) for pair in lines]
    jd = np.full(1, 2400000.5 + EVAL_MJD)
    errors, r, v = SatrecArray(satrecs).sgp4(jd, np.zeros(1))
    states = constellation.get_states_at_epoch(ModifiedJulianDate(EVAL_MJD, 0, TimeSystem.UTC))
    expected_ids = {str(int(l1[2:7])) for (l1, _), e in zip(lines, errors[:, 0]) if e == 0}
    assert len(expected_ids) > 900 and set(states) == expected_ids
    for i, (line1, _) in enumerate(lines):
        key = str(int(line1[2:7]))
        if key not in states:
            continue
        state = states[key]
        assert state.reference_frame == ReferenceFrame.TEME
        assert max(abs(a - b) for a, b in zip(state.position, r[i, 0])) <= 1e-6, key
        assert max(abs(a - b) for a, b in zip(state.velocity, v[i, 0])) <= 1e-9, key


def test_columns_are_the_dict_in_id_order(thousand):
    _, constellation = thousand
    epoch = ModifiedJulianDate(EVAL_MJD, 0, TimeSystem.UTC)
    states = constellation.get_states_at_epoch(epoch)
    ids, rows = constellation.get_states_at_epoch_columns(epoch)
    assert ids == sorted(states, key=lambda k: k.encode()) and len(rows) == 6 * len(ids)
    for i, key in enumerate(ids):
        assert rows[6 * i : 6 * i + 6] == list(states[key].position) + list(states[key].velocity)


def small_population():
    """A TLE member, a member with a cached position-only state and a member without a source."""
    constellation = Constellation()
    constellation["tle"] = Satellite.from_tle(NEAR)
    cache = Ephemeris.from_teme_states(
        "no velocity",
        [
            CartesianState(
                FRAME_EPOCH + TimeSpan.from_minutes(minutes),
                ReferenceFrame.TEME,
                CartesianVector(7000.0, 10.0 * minutes, 0.0),
                None,
            )
            for minutes in (0, 1)
        ],
    )
    constellation["no velocity"] = Satellite().with_id("no velocity").with_ephemeris(cache)
    constellation["empty"] = Satellite().with_id("bare")
    return constellation


def records(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name.endswith("constellation")]


def test_teme_variant_skips_a_member_without_source_and_logs_it(caplog, native_debug):
    constellation = small_population()
    with caplog.at_level(logging.DEBUG, logger="norvane"):
        states = constellation.get_states_at_epoch(FRAME_EPOCH)
    assert sorted(states) == ["no velocity", "tle"]
    assert states["no velocity"].velocity is None
    assert records(caplog) == [
        ("INFO", f"Computing states for 3 satellites at epoch {FRAME_EPOCH}"),
        ("DEBUG", "Skipped satellite in states-at-epoch: Satellite bare has neither a TLE nor a Cartesian state"),
        ("WARNING", f"States-at-epoch complete: 2/3 satellites succeeded at {FRAME_EPOCH}, 1 skipped"),
    ]


def test_teme_target_keeps_the_states_and_logs_the_frame_lines(caplog):
    constellation = small_population()
    del constellation["empty"]
    with caplog.at_level(logging.DEBUG, logger="norvane"):
        framed = constellation.get_states_at_epoch(FRAME_EPOCH, ReferenceFrame.TEME)
    assert records(caplog) == [("INFO", "States-at-epoch (frame TEME): 2/2 satellites succeeded")]
    plain = constellation.get_states_at_epoch(FRAME_EPOCH)
    assert {k: (position(s), s.velocity and tuple(s.velocity)) for k, s in framed.items()} == {
        k: (position(s), s.velocity and tuple(s.velocity)) for k, s in plain.items()
    }


def test_a_rotated_state_needs_a_velocity_and_matches_the_single_satellite(caplog, native_debug):
    constellation = small_population()
    with caplog.at_level(logging.DEBUG, logger="norvane"):
        states = constellation.get_states_at_epoch(FRAME_EPOCH, ReferenceFrame.ITRF)
    assert list(states) == ["tle"]
    single = Satellite.from_tle(NEAR).get_state_at_epoch(FRAME_EPOCH, ReferenceFrame.ITRF)
    state = states["tle"]
    assert state.reference_frame == ReferenceFrame.ITRF and state.epoch == FRAME_EPOCH and state.acceleration is None
    assert max(abs(a - b) for a, b in zip(state.position, single.position)) <= 1e-6
    assert (
        "DEBUG",
        "Skipped satellite in states-at-epoch (frame ITRF): satellite no velocity TEME state has no "
        "velocity for frame ITRF",
    ) in records(caplog)
    assert records(caplog)[-1] == ("WARNING", "States-at-epoch (frame ITRF): 1/3 satellites succeeded, 2 skipped")


def test_ric_is_refused_before_any_member_is_propagated(caplog, native_debug):
    constellation = small_population()
    with caplog.at_level(logging.DEBUG, logger="norvane"):
        for method in (constellation.get_states_at_epoch, constellation.get_states_at_epoch_columns):
            with pytest.raises(ValueError, match="^TEMEFrameTransform does not support target frame RIC$"):
                method(FRAME_EPOCH, ReferenceFrame.RIC)
    assert records(caplog) == []


def test_an_empty_constellation_gives_no_states(caplog):
    with caplog.at_level(logging.DEBUG, logger="norvane"):
        assert Constellation().get_states_at_epoch(FRAME_EPOCH) == {}
    assert records(caplog)[-1] == ("INFO", f"States-at-epoch complete: 0/0 satellites succeeded at {FRAME_EPOCH}")
    assert Constellation().get_states_at_epoch_columns(FRAME_EPOCH) == ([], [])


def test_columns_sort_ids_by_bytes_and_leave_out_failing_members():
    constellation = Constellation()
    for key, (l1, l2) in zip(("b", "a", "ab"), population(3)):
        constellation[key] = Satellite.from_tle(TLE(l1, l2)).with_id(key)
    constellation["c"] = Satellite().with_id("c")  # no source: fails, and is left out of both forms
    epoch = ModifiedJulianDate(EVAL_MJD, 0, TimeSystem.UTC)
    ids, rows = constellation.get_states_at_epoch_columns(epoch)
    states = constellation.get_states_at_epoch(epoch)
    assert ids == ["a", "ab", "b"] and sorted(states) == ids and len(rows) == 18
    for i, key in enumerate(ids):
        assert rows[6 * i : 6 * i + 6] == list(states[key].position) + list(states[key].velocity)
    assert len({tuple(rows[6 * i : 6 * i + 3]) for i in range(3)}) == 3


# ---- one member's cached arc, read in place -----------------------------------------------------

ARC_READERS = ("get_ephemeris_epochs", "get_ephemeris_positions", "get_ephemeris_velocities")


def arcs(constellation, key):
    return [getattr(constellation, reader)(key) for reader in ARC_READERS]


def test_arc_readers_answer_none_for_an_unknown_id_and_an_uncached_member():
    constellation = Constellation()
    constellation["uncached"] = satellite("uncached")
    for key in ("unknown", "uncached", ""):
        assert arcs(constellation, key) == [None, None, None], key


def test_arc_readers_return_the_cached_arc_until_the_cache_is_cleared():
    constellation, _ = mixed_population()
    constellation.cache_ephemeris(CACHE_START, CACHE_END, CACHE_STEP)
    ephemeris = constellation["near"].ephemeris
    epochs, positions, velocities = arcs(constellation, "near")
    n = ephemeris.number_of_states
    assert (n, len(epochs), len(positions), len(velocities)) == (61, 61, 183, 183)
    assert epochs == ephemeris.epochs and all(e.time_system == TimeSystem.UTC for e in epochs)
    assert positions == ephemeris.positions and velocities == ephemeris.velocities
    assert arcs(constellation, "vec") == [None, None, None]  # its propagation failed: never cached
    constellation.clear_ephemeris_cache()
    for key in constellation:
        assert arcs(constellation, key) == [None, None, None], key


def test_a_velocity_less_arc_reads_as_nan_triples_in_its_own_time_system():
    states = [
        CartesianState(
            ModifiedJulianDate(57750, 60_000_000_000 * k, TimeSystem.TAI),
            ReferenceFrame.TEME,
            CartesianVector(7000.0, 10.0 * k, -1.0),
            None,
        )
        for k in (0, 1)
    ]
    constellation = small_population()
    constellation["tai"] = Satellite().with_ephemeris(Ephemeris.from_teme_states("tai", states))
    epochs, positions, velocities = arcs(constellation, "tai")
    assert epochs == [s.epoch for s in states] and all(e.time_system == TimeSystem.TAI for e in epochs)
    assert positions == [7000.0, 0.0, -1.0, 7000.0, 10.0, -1.0]
    assert len(velocities) == 6 and all(math.isnan(v) for v in velocities)


# ---- caching every member over one window -----------------------------------------------------


def flat(ephemeris):
    return np.array(ephemeris.positions)


@pytest.mark.parametrize("frame", [None, ReferenceFrame.J2000])
def test_cached_arcs_equal_each_members_own_window_propagation(frame):
    constellation, members = mixed_population()
    constellation.cache_ephemeris(CACHE_START, CACHE_END, CACHE_STEP, reference_frame=frame)
    # The vector stays without an arc of the window, so none is recorded.
    assert window(constellation) == (None, None)
    assert constellation["vec"].ephemeris is None
    for key in ("near", "renamed"):
        member = members[key]
        member.cache_ephemeris(CACHE_START, CACHE_END, CACHE_STEP, reference_frame=frame or ReferenceFrame.TEME)
        cached, own = flat(constellation[key].ephemeris), flat(member.ephemeris)
        assert cached.shape == own.shape and len(cached) > 0, key
        assert np.max(np.abs(cached - own)) <= 1e-9, key


def test_flipping_back_to_the_previous_frame_restores_without_propagating(caplog):
    constellation, _ = mixed_population()
    del constellation["vec"]
    constellation.cache_ephemeris(CACHE_START, CACHE_END, CACHE_STEP)
    teme = {key: flat(constellation[key].ephemeris) for key in ("near", "renamed")}
    constellation.cache_ephemeris(CACHE_START, CACHE_END, CACHE_STEP, reference_frame=ReferenceFrame.J2000)
    with caplog.at_level(logging.DEBUG, logger="norvane"):
        caplog.clear()
        constellation.cache_ephemeris(CACHE_START, CACHE_END, CACHE_STEP, reference_frame=ReferenceFrame.TEME)
    assert [r for r in caplog.records if "constellation" in r.name] == []
    for key in teme:
        assert np.array_equal(flat(constellation[key].ephemeris), teme[key]), key
    assert window(constellation) == (CACHE_START, CACHE_END)


@pytest.mark.parametrize("epochs, kept", [(2047, True), (2048, False)])
def test_the_flip_snapshot_is_capped_at_what_the_arcs_hold(caplog, native_debug, epochs, kept):
    """683 members x 2047 one-second epochs are 1,398,101 states of 48 bytes, 16 bytes under the
    64 MiB cap: the J2000 call keeps the TEME arcs and the flip back restores them without
    propagating. One more epoch puts the arcs 32,768 bytes over: the snapshot is dropped, logged
    with what the arcs hold, and the flip back propagates again."""
    members = 683
    constellation = Constellation()
    for i in range(members):
        constellation[f"m{i}"] = satellite(f"m{i}")
    second = TimeSpan.from_seconds(1.0)
    end = CACHE_START + TimeSpan.from_seconds(float(epochs - 1))
    constellation.cache_ephemeris(CACHE_START, end, second)
    teme = constellation["m0"].ephemeris
    assert len(teme.epochs) == epochs
    with caplog.at_level(logging.DEBUG, logger="norvane"):
        caplog.clear()
        constellation.cache_ephemeris(CACHE_START, end, second, reference_frame=ReferenceFrame.J2000)
        dropped = [m for _, m in records(caplog) if "frame-flip snapshot dropped" in m]
        caplog.clear()
        constellation.cache_ephemeris(CACHE_START, end, second)
        propagated = records(caplog)
    held = members * epochs * 48
    assert held - 67108864 == (-16 if kept else 32768)
    if kept:
        assert dropped == [] and propagated == []
        assert np.array_equal(flat(constellation["m0"].ephemeris), flat(teme))
    else:
        assert dropped == [
            f"constellation frame-flip snapshot dropped: {held} bytes over the 67108864-byte cap ({members} "
            "members); the reverse flip will re-propagate instead of restoring (#1067)"
        ]
        assert any("Dispatching 683 TLEs for SGP4 propagation" in m for _, m in propagated)


def test_caching_again_leaves_arcs_held_elsewhere_and_a_failing_members_old_arc_alone():
    """A second caching replaces the arcs only once the new ones are built. An arc a Python
    object or a member copy holds stays as it was, a member whose propagation fails over
    the new window keeps its old arc, and every new arc equals a fresh constellation's, bit for
    bit; with purge_on_fail the failing member goes and the others are as before."""
    decaying = next(s for s in sgp4_cases.SETS if int(s[0][2:7]) == 28872)  # decays ~55 min in
    sets = {"decays": decaying[:2]} | {f"g{i}": pair for i, pair in enumerate(GOOD_SETS[:40])}
    start = TLE(*decaying[:2]).epoch
    minute = TimeSpan.from_seconds(60.0)
    windows = [(start + TimeSpan.from_minutes(k0), start + TimeSpan.from_minutes(k0 + 30), minute) for k0 in (0, 30, 0)]

    def cached(window_, purge=False):
        constellation = Constellation()
        for key, pair in sets.items():
            constellation[key] = Satellite.from_tle(TLE(*pair)).with_id(key)
        if window_:
            constellation.cache_ephemeris(*window_, purge_on_fail=purge)
        return constellation

    def arcs(constellation):
        out = {}
        for key in constellation.keys():
            ephemeris = constellation[key].ephemeris
            if ephemeris is not None:
                out[key] = (flat(ephemeris), [(e.days, e.nanoseconds) for e in ephemeris.epochs])
        return out

    # Only sets that fly through both windows, besides the decaying one.
    steady = set(arcs(cached(windows[0]))) & set(arcs(cached(windows[1])))
    sets = {key: pair for key, pair in sets.items() if key in steady or key == "decays"}
    assert len(sets) > 20
    constellation = cached(windows[0])
    first = arcs(constellation)
    assert set(first) == set(sets)
    held_key, copied_key = sorted(steady)[:2]
    held = constellation[held_key].ephemeris
    copy = constellation[copied_key]
    constellation.cache_ephemeris(*windows[1])
    assert np.array_equal(flat(held), first[held_key][0])
    assert np.array_equal(flat(copy.ephemeris), first[copied_key][0])
    fresh = arcs(cached(windows[1]))
    assert "decays" not in fresh
    again = arcs(constellation)
    assert np.array_equal(again["decays"][0], first["decays"][0]) and again["decays"][1] == first["decays"][1]
    for key in fresh:
        assert np.array_equal(again[key][0], fresh[key][0]) and again[key][1] == fresh[key][1], key

    constellation.cache_ephemeris(*windows[2])
    assert {key: (p.tolist(), e) for key, (p, e) in arcs(constellation).items()} == {
        key: (p.tolist(), e) for key, (p, e) in first.items()
    }
    constellation.cache_ephemeris(*windows[1], purge_on_fail=True)
    assert "decays" not in constellation
    assert {key: (p.tolist(), e) for key, (p, e) in arcs(constellation).items()} == {
        key: (p.tolist(), e) for key, (p, e) in fresh.items()
    }


@pytest.mark.parametrize("device", ["CPU", "GPU"])
def test_members_left_uncached_are_kept_or_purged_on_request(device):
    for purge in (False, True):
        constellation, _ = mixed_population()
        constellation["none"] = Satellite().with_id("none")  # no source any propagator takes
        before = sorted(constellation.keys())
        cache = partial(
            constellation.cache_ephemeris,
            CACHE_START,
            CACHE_END,
            CACHE_STEP,
            purge_on_fail=purge,
            device=getattr(norvane.enums.DevicePreference, device),
        )
        if device == "GPU":
            # Without a usable GPU the explicit preference is refused before any member is touched
            # (before: the element sets were left uncached, and purged with the rest).
            with pytest.raises(RuntimeError, match="^No GPU is available for propagation$"):
                cache()
            assert sorted(constellation.keys()) == before
            assert constellation["near"].ephemeris is None
            continue
        cache()
        assert ("none" in constellation) is not purge and ("vec" in constellation) is not purge
        assert constellation["near"].ephemeris is not None


def test_an_empty_constellation_records_the_window():
    constellation = Constellation()
    constellation.cache_ephemeris(CACHE_START, CACHE_END, CACHE_STEP)
    assert window(constellation) == (CACHE_START, CACHE_END)


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"start": 1.0}, "start"),
        ({"end": "x"}, "end"),
        ({"step": 60.0}, "step"),
        ({"reference_frame": "TEME"}, "reference_frame"),
        ({"device": 1}, "device"),
    ],
)
def test_cache_ephemeris_argument_errors_name_the_argument(kwargs, name):
    args = {"start": CACHE_START, "end": CACHE_END, "step": CACHE_STEP} | kwargs
    with pytest.raises(TypeError, match=name):
        Constellation().cache_ephemeris(**args)


# ---- the extended-theory batch -----------------------------------------------------------------


def xp_tle(number, mean_motion, bstar):
    def checksum(line):
        return str(sum(int(c) if c.isdigit() else c == "-" for c in line[:68]) % 10)

    l1 = f"1 {number}U 98067A   24001.50000000  .00000000  00000-0  {bstar} 4  999"
    l2 = f"2 {number}  51.6400 208.9163 0006317  69.9862  25.2906 {mean_motion}10000"
    return TLE(l1 + checksum(l1), l2 + checksum(l2))


XP_START = ModifiedJulianDate(60310, 43_200_000_000_000, TimeSystem.UTC)
XP_END = XP_START + TimeSpan.from_days(60.0)
XP_STEP = TimeSpan.from_days(1.0)


@pytest.mark.parametrize("purge", [False, True])
def test_xp_failures_are_warned_by_key_and_kept_or_purged(caplog, purge):
    """The decaying set fails inside the window; it is keyed apart from its own id."""
    constellation = Constellation()
    constellation["ok"] = Satellite.from_tle(xp_tle("25544", "15.50000000", "00000-0")).with_id("ok")
    constellation["bad"] = Satellite.from_tle(xp_tle("25545", "16.40000000", "50000-0")).with_id("own-id")
    with caplog.at_level(logging.DEBUG, logger="norvane"):
        constellation.cache_ephemeris(XP_START, XP_END, XP_STEP, purge_on_fail=purge)
    logged = records(caplog)
    warnings = [m for level, m in logged if level == "WARNING"]
    # Kept, the failing member holds no arc of the window, which is then left unset.
    assert warnings[1:] == ([] if purge else ["1 of 2 satellites failed to propagate; the cache window is left unset"])
    prefix = "XP cache_ephemeris failed for bad; purging: " if purge else "XP cache_ephemeris failed for bad: "
    assert warnings[0].startswith(prefix + "Satellite bad XP propagation ") and " when propagated to " in warnings[0]
    assert ("bad" in constellation) is not purge
    if not purge:
        assert constellation["bad"].ephemeris is None
    own = Satellite.from_tle(xp_tle("25544", "15.50000000", "00000-0"))
    own.cache_ephemeris(XP_START, XP_END, XP_STEP)
    assert np.array_equal(flat(constellation["ok"].ephemeris), flat(own.ephemeris))
    info = [m for level, m in logged if level == "INFO"]
    assert info[1] == f"Dispatching 2 TLEs for XP propagation with {norvane.get_thread_count()} CPU cores"
    assert info[-2].startswith("Propagated 2 TLEs with XP in ") and info[-2].endswith("s"), info
    assert info[-1].startswith("Propagated 1 satellites from ")
    assert window(constellation) == ((XP_START, XP_END) if purge else (None, None))


def test_an_explicit_gpu_request_without_a_usable_gpu_is_refused_before_any_member(caplog):
    """The test process has no usable adapter (the software one is not accepted): the missing device
    is no member's failure, so no member is propagated, failed or purged for it (before: every XP
    member failed, and with the purge every one was removed)."""
    constellation = Constellation()
    for key in ("a", "b"):
        constellation[key] = Satellite.from_tle(xp_tle("25544", "15.50000000", "00000-0")).with_id(key)
    for purge in (False, True):
        with caplog.at_level(logging.DEBUG, logger="norvane"):
            with pytest.raises(RuntimeError, match="^No GPU is available for propagation$"):
                constellation.cache_ephemeris(
                    XP_START, XP_END, XP_STEP, purge, device=norvane.enums.DevicePreference.GPU
                )
        assert not [m for level, m in records(caplog) if "Dispatching" in m]
        assert sorted(constellation.keys()) == ["a", "b"]
        assert all(constellation[key].ephemeris is None for key in ("a", "b"))
        assert window(constellation) == (None, None)


def test_a_member_whose_element_set_cannot_start_reports_that_failure(caplog, native_debug):
    """Set 33334 fails SGP4's check at its own epoch, so its member has an element set but no
    propagator: every report names the start-up failure, not a missing source."""
    line1, line2, _ = next(s for s in sgp4_cases.SETS if int(s[0][2:7]) == 33334)
    broken = TLE(line1, line2)
    constellation = Constellation()
    constellation["broken"] = Satellite.from_tle(broken).with_id("broken")
    constellation["tle"] = Satellite.from_tle(NEAR)
    expected = (
        "Satellite broken could not initialise its SGP4 propagator: produced a perturbed eccentricity "
        "outside the valid range"
    )
    with pytest.raises(ValueError, match=f"^{expected}$"):
        constellation["broken"].get_state_at_epoch(broken.epoch)
    start = broken.epoch
    with caplog.at_level(logging.DEBUG, logger="norvane"):
        assert sorted(constellation.get_states_at_epoch(start)) == ["tle"]
        assert sorted(
            constellation.get_ephemeris(start, start + TimeSpan.from_minutes(10), TimeSpan.from_minutes(1))
        ) == ["tle"]
    logged = records(caplog)
    assert ("DEBUG", f"Skipped satellite in states-at-epoch: {expected}") in logged
    assert ("DEBUG", f"Skipped satellite in ephemeris generation: {expected}") in logged
    # A member with no source at all still says so.
    with pytest.raises(ValueError, match="^Satellite bare has neither a TLE nor a Cartesian state$"):
        Satellite().with_id("bare").get_state_at_epoch(start)


def test_a_reversed_window_is_refused_as_such():
    constellation = Constellation()
    constellation["a"] = satellite("a")
    with pytest.raises(ValueError, match=f"^start must not come after end; got start {CACHE_END.to_iso()} and end "):
        constellation.cache_ephemeris(CACHE_END, CACHE_START, CACHE_STEP, purge_on_fail=True)
    assert sorted(constellation.keys()) == ["a"] and constellation["a"].ephemeris is None


@pytest.mark.parametrize("seconds", [0.0, -60.0])
def test_a_step_that_does_not_advance_is_refused_before_anything_is_touched(seconds):
    constellation = Constellation()
    for key in ("a", "b"):
        constellation[key] = satellite(key)
    constellation.cache_ephemeris(CACHE_START, CACHE_END, CACHE_STEP)
    arcs = {key: flat(constellation[key].ephemeris) for key in ("a", "b")}
    with pytest.raises(ValueError, match=r"^Integrator step size \S+ is not valid$"):
        constellation.cache_ephemeris(CACHE_START, CACHE_END, TimeSpan.from_seconds(seconds), purge_on_fail=True)
    assert sorted(constellation.keys()) == ["a", "b"]
    assert window(constellation) == (CACHE_START, CACHE_END)
    for key, arc in arcs.items():
        assert np.array_equal(flat(constellation[key].ephemeris), arc)


@pytest.mark.parametrize("purge", [False, True])
def test_the_window_is_recorded_only_when_every_member_left_holds_its_arc(caplog, purge):
    """A member that fails and stays keeps no arc of this window, so no window is recorded (the
    screens then cache again instead of trusting it); purged, the rest all hold their arcs."""
    decaying = next(s for s in sgp4_cases.SETS if int(s[0][2:7]) == 28872)  # decays ~55 min in
    start = TLE(*decaying[:2]).epoch
    end = start + TimeSpan.from_minutes(120)
    constellation = Constellation()
    constellation["decays"] = Satellite.from_tle(TLE(*decaying[:2])).with_id("decays")
    constellation["steady"] = satellite("steady")
    with caplog.at_level(logging.DEBUG, logger="norvane"):
        constellation.cache_ephemeris(start, end, CACHE_STEP, purge_on_fail=purge)
    logged = records(caplog)
    assert constellation["steady"].ephemeris is not None
    assert logged[-1][1].startswith("Propagated 1 satellites from ")
    if purge:
        assert "decays" not in constellation and window(constellation) == (start, end)
    else:
        assert window(constellation) == (None, None)
        assert ("WARNING", "1 of 2 satellites failed to propagate; the cache window is left unset") in logged
