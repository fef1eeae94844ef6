"""Launch intercept records: the most-threatened-first order and the columns."""

import math
import struct

import pytest

from norvane import _norvane as nv

ev = nv.events
M = nv.enums.LaunchInterceptMode
EPOCH = nv.time.ModifiedJulianDate(57754, 0, nv.enums.TimeSystem.UTC)


def rec(target, dv, t, mode=M.DirectAscent):
    return ev.LaunchIntercept(target, mode, dv, t, EPOCH, 7.5 - dv)


def report():
    return ev.LaunchInterceptReport(EPOCH, 3600.0, 7.5, 1.0)


def test_most_threatened_first():
    given = [rec("bravo", 0.5, 300.0), rec("alpha", 0.5, 300.0), rec("zulu", 0.4, 900.0), rec("charlie", 0.5, 200.0)]
    assert report().with_intercepts(given).target_ids == ["zulu", "charlie", "alpha", "bravo"]
    assert report().with_intercepts([rec("ab", 1.0, 1.0), rec("a", 1.0, 1.0)]).target_ids == ["a", "ab"]
    # Bytewise: "Z" (0x5a) before "a", "é" (0xc3 0xa9) after "z".
    assert report().with_intercepts([rec("é", 1.0, 1.0), rec("z", 1.0, 1.0), rec("Z", 1.0, 1.0)]).target_ids == [
        "Z",
        "z",
        "é",
    ]
    negative_nan = struct.unpack("d", struct.pack("Q", 0xFFF8000000000000))[0]
    odd = [
        rec("n", math.nan, 1.0),
        rec("p", 0.0, 1.0),
        rec("m", -0.0, 1.0),
        rec("i", -math.inf, 1.0),
        rec("q", negative_nan, 1.0),
    ]
    assert report().with_intercepts(odd).target_ids == ["q", "i", "m", "p", "n"]
    same = [rec("x", 1.0, 1.0, M.CoOrbital), rec("x", 1.0, 1.0, M.DirectAscent)]
    assert report().with_intercepts(same).modes == [M.CoOrbital, M.DirectAscent]


def test_hand_built_report_and_columns():
    r = report()
    assert (len(r), r.is_empty(), r.target_ids, r.pcs) == (0, True, [], [])
    three = r.with_intercepts([rec("a", 1.0, 1.0), rec("b", 2.0, 2.0), rec("c", 3.0, 3.0)])
    assert len(r) == 0 and len(three) == 3
    assert all(math.isnan(v) for v in three.intercept_velocities) and len(three.intercept_velocities) == 9
    assert three.pcs == [None, None, None]
    assert three.min_delta_vs == [1.0, 2.0, 3.0] and three.delta_v_slacks == [6.5, 5.5, 4.5]
    assert three.times_to_intercept == [1.0, 2.0, 3.0]
    assert [e.days for e in three.intercept_epochs] == [57754] * 3
    assert repr(three) == "LaunchInterceptReport(intercepts=3, budget=7.5)"
    assert three.with_intercepts([rec("z", 0.1, 1.0)]).target_ids == ["z"]
    assert three.intercepts[0] is not three.intercepts[0]


def test_record_copies():
    r = rec("alpha", 0.25, 10.0, M.CoOrbital)
    assert r.intercept_velocity is None and r.pc is None
    with_v = r.with_intercept_velocity(nv.elements.CartesianVector(1.0, 2.0, 3.0))
    assert r.intercept_velocity is None and with_v.intercept_velocity.x == 1.0
    assert repr(with_v) == "LaunchIntercept(target_id='alpha', mode='CoOrbital', min_delta_v=0.25)"
    with pytest.raises(TypeError, match="intercept_velocity"):
        r.with_intercept_velocity(None)
    assert report().with_intercepts([with_v]).intercept_velocities == [1.0, 2.0, 3.0]
