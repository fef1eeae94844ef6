"""The classic SGP4/SDP4 step against python-sgp4 (AFSPC operation mode) and the published
verification states, through the test-only native entry points."""

import math
import os
import random

import pytest
from sgp4.earth_gravity import wgs72
from sgp4.io import twoline2rv

from support.sgp4_verification import EXPECTED_FAILURES, REV_PER_DAY_PER_RAD_PER_MIN, SETS, SGP4_DATA


@pytest.fixture(scope="module")
def t(testing_module):
    return testing_module


def reference_states():
    """tcppver.out as a list of (satellite number, [(minutes, six values), ...]) in file order."""
    blocks = []
    with open(os.path.join(SGP4_DATA, "tcppver.out")) as f:
        for line in f:
            fields = line.split()
            if len(fields) == 2 and fields[1] == "xx":
                blocks.append((int(fields[0]), []))
            elif fields:
                blocks[-1][1].append((float(fields[0]), [float(v) for v in fields[1:7]]))
    return blocks


def close(a, b, position_tol, velocity_tol):
    return (
        max(abs(x - y) for x, y in zip(a[:3], b[:3])) <= position_tol
        and max(abs(x - y) for x, y in zip(a[3:], b[3:])) <= velocity_tol
    )


@pytest.mark.parametrize("index", range(len(SETS)), ids=[f"{s.satnum}-{i}" for i, s in enumerate(SETS)])
def test_verification_set_matches_python_sgp4_in_afspc_mode(t, index):
    """Every offset of the set's grid within 1e-5 km and 1e-8 km/s, up to the first failure,
    which must be the one the set is known for, with the oracle's error code."""
    es = SETS[index]
    init, results, _ = es.run(t, es.grid)
    if init[0]:
        failure = (0.0, init[0], init[1], es.oracle.error)
    else:
        failure = None
        for minutes, (kind, message, code, state) in zip(es.grid, results):
            error, r, v = es.oracle.sgp4_tsince(minutes)
            if kind or error:
                assert code == error, (minutes, kind, message, error)
                failure = (minutes, kind, message, code)
                break
            assert close(state, list(r) + list(v), 1e-5, 1e-8), (minutes, state, r, v)
    expected = EXPECTED_FAILURES.get(es.satnum)
    if expected is not None and expected[0] <= es.grid[-1]:
        assert failure == expected
    else:
        assert failure is None


def test_expected_failures_cover_the_seven_sets(t):
    failed = set()
    for es in SETS:
        init, results, _ = es.run(t, es.grid)
        if init[0] or any(r[0] for r in results):
            failed.add(es.satnum)
    assert failed == set(EXPECTED_FAILURES)


def test_verification_states_match_published_output(t):
    blocks = reference_states()
    assert [b[0] for b in blocks] == [s.satnum for s in SETS]
    compared = 0
    for es, (satnum, rows) in zip(SETS, blocks):
        if satnum == 23599:  # written in the other operation mode
            continue
        minutes = [row[0] for row in rows]
        assert minutes == pytest.approx(es.grid[: len(minutes)], abs=1e-6)
        init, results, _ = es.run(t, minutes)
        for (m, expected), (kind, message, _, state) in zip(rows, results):
            assert kind == "", (satnum, m, message)
            assert close(state, expected, 1e-5, 1e-8), (satnum, m, state, expected)
            compared += 1
    assert compared > 500


def find(satnum):
    return next(s for s in SETS if s.satnum == satnum)


def test_epoch_state_is_the_initialisation_check_and_records_its_choices(t):
    near, deep_half_day, deep_day = find(5), find(9880), find(14128)
    init, (at_epoch,), rec = near.run(t, [0.0])
    assert init[0] == "" and at_epoch[0] == ""
    error, r, v = near.oracle.sgp4_tsince(0.0)
    assert close(at_epoch[3], list(r) + list(v), 1e-9, 1e-12)
    assert (rec["method_deep"], rec["irez"], rec["init_done"]) == (0, 0, 1)
    assert rec["no_unkozai"] == pytest.approx(twoline2rv(*near.lines, wgs72, "a").no_unkozai, rel=1e-15)
    for es, irez in ((deep_half_day, 2), (deep_day, 1)):
        _, _, rec = es.run(t, [0.0])
        assert (rec["method_deep"], rec["irez"], rec["isimp"]) == (1, irez, 1)
        # Both oracles hold the epoch as a Julian date (about 1e-10 day, 7e-10 rad of rounding);
        # the epoch here is the line's to the nanosecond.
        assert rec["gsto"] == pytest.approx(twoline2rv(*es.lines, wgs72, "a").gsto, abs=3e-9)
        assert rec["gsto"] == pytest.approx(es.oracle.gsto, abs=3e-9)


def test_type_2_takes_the_mean_motion_as_brouwer(t):
    es = find(5)
    _, _, rec0 = es.run(t, [0.0], ephemeris_type=0)
    _, _, rec2 = es.run(t, [0.0], ephemeris_type=2)
    assert rec2["no_unkozai"] == es.elements[5] / REV_PER_DAY_PER_RAD_PER_MIN
    assert rec0["no_unkozai"] < rec2["no_unkozai"]


@pytest.mark.parametrize("ephemeris_type", [1, 3, 4, 6])
def test_other_types_are_refused(t, ephemeris_type):
    init, results, _ = find(5).run(t, [0.0], ephemeris_type=ephemeris_type)
    assert init[:2] == (
        "UnsupportedTLEEphemerisType",
        f"TLE ephemeris type {ephemeris_type} is not supported by internal SGP4, which requires type 0 or 2",
    )
    assert results == []


@pytest.mark.parametrize("satnum", [9880, 14128])
def test_resonance_integrator_depends_only_on_the_offset(t, satnum):
    es = find(satnum)
    _, (direct,), _ = es.run(t, [2000.0])
    _, (_, stepped), _ = es.run(t, [1000.0, 2000.0])
    assert stepped == direct
    _, (_, back), rec = es.run(t, [2000.0, -500.0])
    _, (fresh,), _ = es.run(t, [-500.0])
    assert back == fresh
    assert (rec["atime"], rec["xni"]) == (0.0, rec["no_unkozai"])
    _, results, rec = es.run(t, [-3000.0])
    assert rec["atime"] == -2880.0
    # Offsets that stay at one integrator point, move on, restart and change sign: each state
    # equals that of a fresh record, whatever the record kept from the calls before.
    offsets = [2000.0, 2100.0, 1500.0, 2900.0, 2000.0, -800.0, -700.0, 0.0, 700.0]
    _, chained, _ = es.run(t, offsets)
    assert chained == [es.run(t, [m])[1][0] for m in offsets]


def test_mean_angles_are_reduced_into_one_turn_for_negative_offsets(t):
    for satnum in (5, 4632, 9880):
        es = find(satnum)
        for minutes in (-5184.0, -1.0, -0.0, 1e-9, 3e5):
            _, (result,), rec = es.run(t, [minutes])
            assert result[0] == "", (satnum, minutes, result)
            for name in ("nodem", "argpm", "mm"):
                assert 0.0 <= rec[name] < 2 * math.pi, (satnum, minutes, name, rec[name])


@pytest.mark.parametrize("ecco, accepted", [(-0.0005, True), (-0.0011, False), (0.0, True)])
def test_small_and_negative_mean_eccentricity(t, ecco, accepted):
    es = find(6251)
    elements = list(es.elements)
    elements[2] = ecco
    init, results, rec = es.run(t, [0.0, 60.0], elements=elements)
    if accepted:
        assert init[0] == "" and [r[0] for r in results] == ["", ""]
        assert rec["em"] >= 1e-6
    else:
        assert init[:2] == ("InvalidSGP4State", "produced an invalid eccentricity")


def test_kepler_solution(t):
    for u in (0.0, 1.0, 3.0, 6.2):
        assert t.sgp4_solve_kepler(u, 0.0, 0.0) == (u, math.sin(u), math.cos(u))
    for u, axnl, aynl in ((0.3, 0.7, 0.1), (5.9, -0.2, 0.65), (2.0, 0.01, -0.001)):
        e, s, c = t.sgp4_solve_kepler(u, axnl, aynl)
        assert e - axnl * math.sin(e) + aynl * math.cos(e) == pytest.approx(u, abs=1e-11)
        assert (s, c) == pytest.approx((math.sin(e), math.cos(e)), abs=1e-12)


def test_random_element_values_end_in_a_state_or_a_known_error(t):
    """Any element values, however wild, give a finite state or one of the step's errors: never
    a crash, a hang or a non-finite state."""
    rng = random.Random(20240613)
    known = {
        ("InvalidSGP4State", "encountered an invalid mean motion that is less than or equal to zero"),
        ("InvalidSGP4State", "produced an invalid eccentricity"),
        ("InvalidSGP4State", "produced a perturbed eccentricity outside the valid range"),
        ("InvalidSGP4State", "produced a negative semilatus rectum"),
        ("InvalidSGP4State", "produced a non-finite state"),
        ("SatelliteDecayed", "produced a decayed state with radius below one Earth radius"),
    }
    es = find(9880)
    specials = [0.0, -0.0, 1e-300, -1e300, 1e300, float("nan"), float("inf"), -float("inf")]
    for _ in range(3000):
        elements = [
            rng.uniform(-4, 7),
            rng.uniform(-7, 7),
            rng.uniform(-0.01, 1.2),
            rng.uniform(-7, 7),
            rng.uniform(-7, 7),
            rng.choice([rng.uniform(-1, 20), rng.uniform(0.9, 1.1), rng.uniform(1.9, 2.1)]),
            rng.uniform(-0.1, 0.1),
        ]
        if rng.random() < 0.2:
            elements[rng.randrange(7)] = rng.choice(specials)
        minutes = [rng.uniform(-1e5, 1e5) for _ in range(3)] + [rng.choice(specials)]
        init, results, _ = t.sgp4_propagate(es.days, es.ns, elements, rng.choice([0, 2]), minutes)
        for kind, message, _, state in results if not init[0] else [init]:
            if kind:
                assert (kind, message) in known, (elements, minutes, kind, message)
            else:
                assert all(map(math.isfinite, state)), (elements, minutes, state)
