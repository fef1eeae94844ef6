"""The extended theory behind `SGP4`: its integration cache (lookup, windowed growth, retained
rows, direction reset), direct integration, the state queries, copies that share tables until
one writes, and the error texts of the integration."""

import json
import math
import time

import pytest

from norvane.elements import TLE
from norvane.enums import TimeSystem
from norvane.propagation import SGP4
from norvane.time import ModifiedJulianDate, TimeSpan
from support.paths import TESTS
from support.processes import run_python
from support.xp_cache_cases import lines

R_KM = 6378.1363
KE = 0.07436685995417885
MU = KE**2 * R_KM**3 / 3600.0  # km^3/s^2 of the theory's own constants


@pytest.fixture(scope="module")
def t(testing_module):
    return testing_module


def xp(ephemeris_type=4, **kw):
    return SGP4(TLE(*lines(ephemeris_type, **kw)))


def held(t, ephemeris_type=4, **kw):
    """A propagator held by the test module, which can show its tables."""
    return t.xp_new(*lines(ephemeris_type, **kw))


def at(t, p, minutes):
    err, r, v = t.xp_state_at_minutes(p, minutes)
    assert err == ""
    return r, v


QUERIES = [0.0, 5.0, 97.0, 1000.0, 9000.0, 50000.0, -0.5, -300.0, -20000.0]


@pytest.mark.parametrize("ephemeris_type", [1, 4, 5, 7, 9])
def test_extended_types_propagate_through_sgp4(ephemeris_type):
    tle = TLE(*lines(ephemeris_type))
    p = SGP4(tle)
    a = (MU / (15.5 * 2 * math.pi / 86400) ** 2) ** (1 / 3)
    for minutes in (0.0, 600.0, -6000.0, 43200.0):
        target = tle.epoch + TimeSpan.from_minutes(minutes)
        s = p.get_state_at_epoch(target)
        assert s.epoch == target
        r = math.dist(s.position, (0, 0, 0))
        v = math.dist(s.velocity, (0, 0, 0))
        # The specific energy of the osculating state stays at the mean orbit's within the J2
        # short-period and drag-free secular terms; a unit or frame slip is far outside this.
        assert v * v / 2 - MU / r == pytest.approx(-MU / (2 * a), rel=3e-3)
        assert 6300 < r < 7300


def test_drag_lowers_and_pressure_perturbs_the_orbit(t):
    plain, dragged, pushed = held(t), held(t, bstar="50000-1"), held(t, agom="20000+0")
    week = 7 * 1440.0
    r_plain = math.dist(at(t, plain, week)[0], (0, 0, 0))
    # A mean radius over a revolution around the week shows the decay without the short periods.
    mean = lambda p: sum(math.dist(at(t, p, week + k)[0], (0, 0, 0)) for k in range(0, 93, 3)) / 31
    assert mean(dragged) < mean(plain) - 1
    r_pushed, _ = at(t, pushed, week)
    assert 1e-3 < math.dist(r_pushed, at(t, plain, week)[0]) < 500 and 6300 < r_plain < 7300
    # The cache and direct integration agree with the terms on as well.
    direct = held(t, bstar="50000-1", agom="20000+0")
    cached = held(t, bstar="50000-1", agom="20000+0")
    t.xp_set_retained_rows(direct, -1)
    for minutes in (500.0, -3000.0, week):
        assert math.dist(at(t, cached, minutes)[0], at(t, direct, minutes)[0]) < 1e-3


def test_state_is_close_to_the_classic_theory_near_the_epoch():
    # Both theories model the same orbit; their mean elements differ in definition, which at
    # this altitude stays within tens of kilometres over a few revolutions.
    tle0, tle4 = TLE(*lines(0)), TLE(*lines(4))
    classic, extended = SGP4(tle0), SGP4(tle4)
    for minutes in (0.0, 45.0, 300.0):
        e = tle0.epoch + TimeSpan.from_minutes(minutes)
        assert math.dist(classic.get_state_at_epoch(e).position, extended.get_state_at_epoch(e).position) < 60


def test_target_in_another_time_system_keeps_its_stamp():
    tle = TLE(*lines(4))
    p = SGP4(tle)
    utc = tle.epoch + TimeSpan.from_minutes(600)
    tai = utc.to_system(TimeSystem.TAI)
    a, b = p.get_state_at_epoch(utc), p.get_state_at_epoch(tai)
    assert b.epoch == tai and b.epoch.time_system == TimeSystem.TAI
    assert math.dist(a.position, b.position) < 1e-9


def test_unconvertible_target_names_the_extended_theory_error():
    with pytest.raises(RuntimeError, match="^failed to convert the target epoch to UTC$"):
        xp().get_state_at_epoch(ModifiedJulianDate(90000, 0, TimeSystem.UT1))


def test_cache_agrees_with_direct_integration(t):
    cached, direct = held(t), held(t)
    t.xp_set_retained_rows(direct, -1)
    for minutes in QUERIES:
        rc, vc = at(t, cached, minutes)
        rd, vd = at(t, direct, minutes)
        assert math.dist(rc, rd) < 1e-3 and math.dist(vc, vd) < 1e-6, minutes
    # Direct integration keeps every row; the cache only the retained window.
    assert t.xp_tables(direct)[0][0] > 16 and t.xp_tables(cached)[0][0] == 16


def test_answers_do_not_depend_on_query_order(t):
    fresh = {m: at(t, held(t), m) for m in QUERIES}
    p = held(t)
    for m in QUERIES[::-1] + QUERIES:
        r, v = at(t, p, m)
        assert math.dist(r, fresh[m][0]) < 1e-6 and math.dist(v, fresh[m][1]) < 1e-9, m


def test_forward_and_backward_windows(t):
    p = held(t)
    (fk, f1, fl), (bk, b1, bl), fa, ba, retained = t.xp_tables(p)
    assert (fk, f1, fl, bk, b1, bl, fa, ba, retained) == (1, 0.0, 0.0, 1, 0.0, 0.0, 1, 1, 16)
    at(t, p, 60000.0)
    (fk, f1, fl), (bk, _, _), fa, ba, _ = t.xp_tables(p)
    # The retained window holds the 16 outermost rows, one auxiliary row for each main row,
    # and the backward direction is untouched.
    assert fk == 16 and fa == 16 and bk == 1 and ba == 1
    assert 0 < f1 < 60000 <= fl
    step = (fl - f1) / 15
    assert step == pytest.approx(4 * math.pi / (15.5 * 2 * math.pi / 1440), rel=1e-2)
    # A query at the last row's time is answered from the table without integrating.
    at(t, p, fl)
    assert t.xp_tables(p)[0] == (fk, f1, fl)
    # A query inside the dropped part resets the direction and integrates again from the seed.
    r, v = at(t, p, 100.0)
    (fk, f1, fl), *_ = t.xp_tables(p)
    assert f1 == 0.0 and 100 <= fl < 1000
    r0, v0 = at(t, held(t), 100.0)
    assert math.dist(r, r0) < 1e-6
    at(t, p, -5000.0)
    (fk2, _, _), (bk, b1, bl), *_ = t.xp_tables(p)
    assert fk2 == fk and bk == 16 and b1 < 0 and bl <= -5000


def test_negative_zero_is_a_forward_query(t):
    p = held(t)
    r, v = at(t, p, -0.0)
    assert (r, v) == at(t, held(t), 0.0)
    assert t.xp_tables(p)[1] == (1, 0.0, 0.0)


def test_direct_integration_inside_stored_rows_does_not_integrate(t):
    p = held(t)
    t.xp_set_retained_rows(p, -1)
    err, r_far, _ = t.xp_mode2(p, 5000.0)
    assert err == ""
    rows = t.xp_tables(p)[0]
    err, r_in, v_in = t.xp_mode2(p, 2500.0)
    assert err == "" and t.xp_tables(p)[0] == rows
    assert math.dist(r_in, at(t, held(t), 2500.0)[0]) < 1e-6


def test_long_period_set_steps_95_minutes(t):
    p = held(t, mean_motion="1.20000000", eccentricity="0001000", inclination="10.0000")
    t.xp_set_retained_rows(p, -1)
    r, v = at(t, p, 950.0)
    (k, first, last), *_ = t.xp_tables(p)
    assert (k, first, last) == (11, 0.0, pytest.approx(950.0, abs=1e-9))
    a = (MU / (1.2 * 2 * math.pi / 86400) ** 2) ** (1 / 3)
    assert math.dist(r, (0, 0, 0)) == pytest.approx(a, rel=2e-3)


def test_copies_share_tables_until_one_writes(t):
    original = held(t)
    at(t, original, 3000.0)
    before = t.xp_tables(original)
    copy = t.xp_clone(original)
    at(t, copy, 90000.0)
    at(t, copy, -9000.0)
    assert t.xp_tables(original) == before
    assert t.xp_tables(copy) != before
    r, _ = at(t, original, 2000.0)
    assert math.dist(r, at(t, held(t), 2000.0)[0]) < 1e-6


def test_queries_grow_the_tables_that_extend_xp_cache_drives(t):
    p = held(t)
    at(t, p, 30 * 1440.0)
    (fk, _, fl), (bk, _, _), *_ = t.xp_tables(p)
    assert fl >= 30 * 1440 and bk == 1
    at(t, p, -7000.0)
    assert t.xp_tables(p)[1][2] <= -7000
    # A later query inside the grown span is a lookup: the tables do not change.
    tables = t.xp_tables(p)
    at(t, p, 29 * 1440.0)
    assert t.xp_tables(p) == tables


def test_extend_xp_cache():
    p, fresh = xp(), xp()
    epoch = p.tle.epoch
    assert p.extend_xp_cache(TimeSpan.from_days(30)) is None
    assert p.extend_xp_cache(TimeSpan.from_minutes(-7000)) is None
    # Errors are discarded, and the object stays usable; answers never depend on the cache.
    assert p.extend_xp_cache(TimeSpan.from_days(10**12)) is None
    for days in (29, 0.25, -4):
        target = epoch + TimeSpan.from_days(days)
        assert math.dist(p.get_state_at_epoch(target).position, fresh.get_state_at_epoch(target).position) < 1e-6
    # The classic theory has nothing to extend.
    assert SGP4(TLE(*lines(0))).extend_xp_cache(TimeSpan.from_days(3)) is None


def test_integration_error_texts(t):
    budget = t.xp_budget_bytes()
    rows = max(budget // 1312, 1)
    assert t.xp_integration_error_text(200, 123456.7) == (
        f"integration cache hit the {budget}-byte memory budget (~{rows} rows) reaching 123457 min from epoch; "
        "the epoch gap is too large for the budget. Use a fresher elset, or raise NORVANE_XP_CACHE_BUDGET_BYTES / "
        "configs.toml `xp_cache_budget_bytes`"
    )
    assert t.xp_integration_error_text(201, 1.0) == (
        "integration produced a non-finite step (degenerate mean motion); orbit may be decayed"
    )
    assert t.xp_integration_error_text(0, 1.0) == "integration did not produce a Mode 2 state"
    for code in (4, 6, 7, 9, 96, 97):
        assert t.xp_integration_error_text(code, 1.0) == f"integration failed with error code {code}"


SMALL_BUDGET_CHILD = """
    import json, sys
    sys.path.insert(0, {tests!r})
    from norvane.elements import TLE
    from norvane.propagation import SGP4
    from norvane.time import TimeSpan
    from support.xp_cache_cases import lines

    p = SGP4(TLE(*lines(4)))
    out = {{"epoch": list(p.get_state_at_epoch(p.tle.epoch).position)}}
    for minutes in (1.0, 1440.0, -1440.0):
        try:
            p.get_state_at_epoch(p.tle.epoch + TimeSpan.from_minutes(minutes))
            out[str(minutes)] = None
        except RuntimeError as error:
            out[str(minutes)] = str(error)
    print(json.dumps(out))
"""


@pytest.mark.parametrize("source", ["environment", "configuration"])
@pytest.mark.parametrize("budget, written", [(1000, " +1000 "), (1312, "1312")])
def test_a_budget_set_by_hand_is_used_as_given(tmp_path, source, budget, written):
    """A budget below one row set (1,312 bytes) leaves a row cap of one: the seed answers the
    epoch itself and every integration beyond it stops with the row-cap text naming that budget
    (a floor once raised such budgets to a megabyte, and every integration succeeded)."""
    if source == "environment":
        env = {"NORVANE_XP_CACHE_BUDGET_BYTES": written}
    else:
        config = tmp_path / "configs.toml"
        config.write_text(f"xp_cache_budget_bytes = {budget}\n")
        env = {"NORVANE_CONFIGS": str(config)}
    out = json.loads(run_python(SMALL_BUDGET_CHILD.format(tests=TESTS), env=env).stdout)
    assert 6300 < math.dist(out.pop("epoch"), (0, 0, 0)) < 7300
    for minutes, text in out.items():
        assert text == (
            f"integration cache hit the {budget}-byte memory budget (~1 rows) reaching {float(minutes):.0f} min from "
            "epoch; the epoch gap is too large for the budget. Use a fresher elset, or raise "
            "NORVANE_XP_CACHE_BUDGET_BYTES / configs.toml `xp_cache_budget_bytes`"
        ), minutes


def test_targets_beyond_the_sample_bound_are_refused_at_once(t):
    budget = t.xp_budget_bytes()
    rows = max(budget // 1312, 1)
    direct = held(t)
    t.xp_set_retained_rows(direct, -1)
    start = time.monotonic()
    # Direct integration would need far more rows than the cap allows.
    err, _, _ = t.xp_mode2(direct, -1e13)
    assert err == (
        f"integration cache hit the {budget}-byte memory budget (~{rows} rows) reaching -10000000000000 min from "
        "epoch; the epoch gap is too large for the budget. Use a fresher elset, or raise "
        "NORVANE_XP_CACHE_BUDGET_BYTES / configs.toml `xp_cache_budget_bytes`"
    )
    # The cache's windows would need more than their cap.
    cached = held(t)
    err, _, _ = t.xp_state_at_minutes(cached, 1e16)
    assert err == "windowed cache advance exceeded the iteration cap"
    assert time.monotonic() - start < 10  # integrating that far would never end
    # Nothing was integrated or grown, and the propagators stay usable.
    assert t.xp_tables(direct)[1] == (1, 0.0, 0.0) and t.xp_tables(cached)[0] == (1, 0.0, 0.0)
    assert math.dist(at(t, cached, 10.0)[0], at(t, direct, 10.0)[0]) < 1e-6
    p = xp()
    with pytest.raises(RuntimeError, match="^windowed cache advance exceeded the iteration cap$"):
        p.get_state_at_epoch(p.tle.epoch + TimeSpan.from_days(1e13))


def test_state_query_emits_the_predictor_trace_records():
    """At the trace level the exact-time evaluation logs its mean elements and Sun and Moon data,
    then the lunar-solar and radiation-pressure corrections it applies, in fixed notation."""
    import re

    from support.processes import run_python

    out = (
        run_python(f"""
        import logging, sys
        sys.path.insert(0, {TESTS!r})
        import _norvane_testing as t
        from support.xp_cache_cases import lines
        records = []
        class Keep(logging.Handler):
            def emit(self, record): records.append((record.name, record.getMessage()))
        logging.getLogger().addHandler(Keep()); logging.getLogger().setLevel(1)
        p = t.xp_new(*lines(4, agom="10000-1"))
        t.xp_state_at_minutes(p, 250.0)
        quiet = len([r for r in records if r[0] == "norvane.propagation.xp.predictor"])
        t.set_level(5)
        records.clear()
        t.xp_state_at_minutes(p, 500.0)
        print(repr((quiet, [m for name, m in records if name == "norvane.propagation.xp.predictor"])))
    """)
        .stdout.strip()
        .splitlines()[-1]
    )
    quiet, messages = eval(out)
    assert quiet == 0
    number = r"-?\d+\.\d{15}"
    prels, ls, rp = messages[-3:]
    m = re.fullmatch(
        rf"xp_mode2_prels target_t=({number}) n=({number}) phase=({number}) kep=\[(.*)\] "
        rf"eqnx=\[(.*)\] ls=\[(.*)\]",
        prels,
    )
    assert m, prels
    assert float(m[1]) == 500.0 and 0.0 <= float(m[3]) < 2 * math.pi
    kep, eqnx, sun_moon = ([float(x) for x in m[i].split(",")] for i in (4, 5, 6))
    assert all(re.fullmatch(number, x) for i in (4, 5, 6) for x in m[i].split(","))
    assert (len(kep), len(eqnx), len(sun_moon)) == (6, 6, 14)
    assert float(m[2]) == eqnx[0] and kep[1] == pytest.approx(math.hypot(eqnx[3], eqnx[4]), abs=2e-15)
    for record, name in ((ls, "ls"), (rp, "rp")):
        m = re.fullmatch(rf"xp_mode2_{name} target_t=500\.0{{15}} {name}=\[(.*)\]", record)
        assert m, record
        values = m[1].split(",")
        assert len(values) == 6 and all(re.fullmatch(number, x) for x in values)
