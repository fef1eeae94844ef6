"""The Python Ephemeris: construction and TEME conversion, the push path and the grid, lookups at
and beyond the ends, the column getters, copy-on-write sharing, stitching and argument errors.
The lookup arithmetic itself is tested natively and against scipy with the math functions."""

import copy
import math

import pytest

from norvane.elements import CartesianState, CartesianVector, Ephemeris
from norvane.enums import PerformancePriority, ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan

T0 = ModifiedJulianDate(57750, 0, TimeSystem.UTC)  # inside the fixture tables
STITCH_MESSAGE = "Cannot stitch ephemerides: arcs are empty or do not overlap in time"


def at(seconds):
    return T0 + TimeSpan.from_seconds(seconds)


def state(t, frame=ReferenceFrame.TEME, velocity=True):
    w = 1e-3
    position = CartesianVector(7000 * math.cos(w * t), 7000 * math.sin(w * t), 1.0)
    v = CartesianVector(-7 * math.sin(w * t), 7 * math.cos(w * t), 0.0) if velocity else None
    return CartesianState(at(t), frame, position, v)


def arc(name, times, **kw):
    return Ephemeris.from_teme_states(name, [state(t) for t in times], **kw)


def same(a, b):
    return (
        a.epoch == b.epoch
        and a.position.x == b.position.x
        and a.position.y == b.position.y
        and a.position.z == b.position.z
        and a.reference_frame == b.reference_frame
    )


def test_constructor_holds_one_teme_knot():
    s = state(0.0)
    e = Ephemeris("sat", s)
    assert (e.satellite_id, e.norad_id, e.number_of_states) == ("sat", 99999, 1)
    r = math.sqrt(7000.0**2 + 1.0)
    assert e.radius_bounds() == pytest.approx((r, r), rel=1e-15)
    assert Ephemeris("sat", s, norad_id=25544).norad_id == 25544
    assert Ephemeris("sat", s, None).norad_id == 99999


@pytest.mark.parametrize("method", ["constructor", "add_state"])
def test_states_are_converted_to_teme_unless_the_conversion_fails(method):
    j2000 = state(0.0, ReferenceFrame.J2000)
    ric = state(60.0, ReferenceFrame.RIC)  # relative: no conversion accepts it
    expected = j2000.to_reference_frame(ReferenceFrame.TEME, PerformancePriority.Speed)
    if method == "constructor":
        stored = [Ephemeris("a", j2000).get_states()[0], Ephemeris("b", ric).get_states()[0]]
        assert same(stored[1], ric)
    else:
        e = Ephemeris("a", state(-60.0))
        e.add_state(j2000)
        stored = e.get_states()[1:]
    assert stored[0].reference_frame == ReferenceFrame.TEME
    assert same(stored[0], expected)
    # The push path stores states as given.
    pushed = Ephemeris("c", state(-60.0))
    pushed.push_teme_state(j2000)
    assert pushed.get_states()[1].reference_frame == ReferenceFrame.J2000


def test_push_path_and_lookups():
    e = Ephemeris("sat", state(0.0), 7)
    for t in (60.0, 120.0, 180.0):
        e.push_teme_state(state(t))
    before = e.get_state_at_epoch(at(100.0))
    e.finalize_uniform_grid()
    after = e.get_state_at_epoch(at(100.0))
    assert same(before, after) and after.epoch == at(100.0)
    assert after.position.x == pytest.approx(7000 * math.cos(0.1), abs=1e-3)
    last = e.get_state_at_epoch(at(180.0 + 3600.0))
    assert same(last, e.get_states()[-1]) and last.epoch == at(180.0)
    assert same(e.get_state_at_epoch(at(-5.0)), e.get_states()[0])
    assert e.get_epoch_range() == (at(0.0), at(180.0))
    assert e.covers_epoch(at(180.0)) and not e.covers_epoch(at(180.001))
    assert e.covers_range(at(150.0), at(20.0))
    assert not e.covers_range(at(-1.0), at(20.0))


def test_add_state_orders_and_replaces():
    e = arc("sat", [0.0, 60.0, 120.0])
    e.add_state(state(90.0))
    e.add_state(state(30.0))
    replacement = CartesianState(at(60.0), ReferenceFrame.TEME, CartesianVector(1.0, 2.0, 3.0), None)
    e.add_state(replacement)
    assert [round((x - T0).in_seconds()) for x in e.epochs] == [0, 30, 60, 90, 120]
    assert same(e.get_states()[2], replacement)
    # The replaced knot's radius stays inside the bounds.
    assert e.radius_bounds()[1] > 7000.0


def test_column_getters():
    states = [
        CartesianState(
            ModifiedJulianDate(10, 43_200_000_000_000, TimeSystem.TT),
            ReferenceFrame.TEME,
            CartesianVector(1.0, 2.0, 3.0),
            CartesianVector(4.0, 5.0, 6.0),
        ),
        state(0.0),
        state(60.0, velocity=False),
        state(120.0),
    ]
    e = Ephemeris.from_teme_states("sat", states)
    assert e.number_of_states == 4
    assert e.epochs == [s.epoch for s in states]
    assert e.epochs_days[0] == 10.5
    assert e.epochs_days[1] == 57750.0
    assert e.positions[:3] == [1.0, 2.0, 3.0]
    assert len(e.positions) == 12
    v = e.velocities
    assert v[:3] == [4.0, 5.0, 6.0]
    assert v[3:6] == [states[1].velocity.x, states[1].velocity.y, states[1].velocity.z]
    assert all(math.isnan(x) for x in v[6:9])


def test_copies_share_until_changed():
    first = arc("sat", [0.0, 60.0])
    shallow = copy.copy(first)
    shallow.add_state(state(120.0))
    assert (first.number_of_states, shallow.number_of_states) == (2, 3)
    deep = copy.deepcopy(first)
    first.push_teme_state(state(120.0))
    first.finalize_uniform_grid()
    assert (first.number_of_states, deep.number_of_states) == (3, 2)
    assert first != deep and first == first  # identity


def test_stitch():
    early = arc("early", [0.0, 60.0, 120.0, 180.0], norad_id=1)
    late = arc("late", [120.0, 150.0, 180.0, 240.0], norad_id=2)
    for a, b in ((early, late), (late, early)):
        joined = a.stitch(b)
        assert (joined.satellite_id, joined.norad_id) == ("early", 1)
        # Same arc: distance 0 everywhere, the overlap start is the crossover.
        assert [round((x - T0).in_seconds()) for x in joined.epochs] == [0, 60, 120, 150, 180, 240]
    apart = arc("apart", [300.0, 360.0])
    with pytest.raises(ValueError, match="^" + STITCH_MESSAGE + "$"):
        early.stitch(apart)


@pytest.mark.parametrize(
    "call, error, text",
    [
        (
            lambda: Ephemeris.from_teme_states("x", []),
            ValueError,
            "^cannot build an ephemeris from an empty state list$",
        ),
        (lambda: Ephemeris("x", 5), TypeError, "argument 'state'"),
        (lambda: Ephemeris("x", state(0.0), norad_id=2**31), OverflowError, "out of range integral type conversion"),
        (lambda: Ephemeris.from_teme_states("x", "abc"), TypeError, "argument 'states'"),
        (lambda: arc("x", [0.0]).stitch(None), TypeError, "argument 'other'"),
        (lambda: arc("x", [0.0]).get_state_at_epoch(1.0), TypeError, "argument 'epoch'"),
    ],
)
def test_argument_errors(call, error, text):
    with pytest.raises(error, match=text):
        call()


def test_add_state_refuses_a_state_it_cannot_bring_into_the_frame_of_the_knots():
    # Stored as supplied, a RIC state was interpolated with the TEME knots as if it were TEME.
    e = arc("sat", [0.0, 120.0])
    with pytest.raises(ValueError) as raised:
        e.add_state(state(60.0, ReferenceFrame.RIC))
    assert str(raised.value) == (
        "cannot add a state in RIC to an ephemeris in TEME: Unsupported reference frame transformation from RIC to TEME"
    )
    assert e.number_of_states == 2
    # A table whose knots are RIC takes RIC states as they are, and refuses a TEME one.
    relative = Ephemeris("rel", state(0.0, ReferenceFrame.RIC))
    relative.add_state(state(60.0, ReferenceFrame.RIC))
    assert [s.reference_frame for s in relative.get_states()] == [ReferenceFrame.RIC] * 2
    with pytest.raises(ValueError, match="^cannot add a state in TEME to an ephemeris in RIC: "):
        relative.add_state(state(120.0))


def test_states_out_of_time_order_are_refused():
    # Lookups assume ascending knots: out of order they answered the wrong knot.
    states = [state(0.0), state(60.0), state(30.0)]
    with pytest.raises(ValueError) as raised:
        Ephemeris.from_teme_states("sat", states)
    assert str(raised.value) == (
        "cannot build an ephemeris from states out of time order: state 2 at "
        f"{states[2].epoch.to_iso()} precedes state 1 at {states[1].epoch.to_iso()}"
    )
    # Two states at one instant: interpolation near them followed neither (hundreds of km off).
    twice = [state(0.0), state(30.0), state(30.0), state(60.0)]
    with pytest.raises(ValueError) as raised:
        Ephemeris.from_teme_states("sat", twice)
    assert str(raised.value) == (
        "cannot build an ephemeris from states out of time order: state 2 at "
        f"{twice[2].epoch.to_iso()} repeats the epoch of state 1"
    )


def in_system(s, system):
    return CartesianState(s.epoch.to_system(system), s.reference_frame, s.position, s.velocity)


# Knots pushed without an order check: (pushed states, index refused, repeats or precedes).
PUSHED_OUT_OF_ORDER = [
    ([state(0.0), state(60.0), state(60.0)], 2, "repeats"),
    ([state(0.0), state(60.0), state(30.0)], 2, "precedes"),
    # Compared as instants: the same instant tagged in TAI, and an earlier instant whose TAI
    # reading (37 s ahead of UTC) comes after the previous knot's UTC reading.
    ([state(0.0), state(60.0), in_system(state(60.0), TimeSystem.TAI)], 2, "repeats"),
    ([state(0.0), state(60.0), in_system(state(40.0), TimeSystem.TAI), state(120.0)], 2, "precedes"),
    ([in_system(state(0.0), TimeSystem.TT), state(-10.0)], 1, "precedes"),
]


@pytest.mark.parametrize("states,index,how", PUSHED_OUT_OF_ORDER)
def test_writers_refuse_knots_out_of_time_order(states, index, how, tmp_path):
    from norvane.schemas import NDMHeader

    e = Ephemeris("sat", states[0])
    for s in states[1:]:
        e.push_teme_state(s)
    header = NDMHeader("2.0", T0, "ORIG")
    detail = f"state {index} at {states[index].epoch.to_iso()} {how}"
    writers = {
        "to_oem": lambda: e.to_oem(ReferenceFrame.J2000, TimeSystem.UTC, header, "X"),
        "to_oem_file": lambda: e.to_oem_file(
            str(tmp_path / "a.oem"), ReferenceFrame.TEME, TimeSystem.UTC, header, "X", "kvn"
        ),
        "to_sp3_string": lambda: e.to_sp3_string("L01"),
        "to_sp3_bytes": lambda: e.to_sp3_bytes("L01"),
        "to_sp3_file": lambda: e.to_sp3_file(str(tmp_path / "a.sp3"), "L01"),
    }
    for name, write in writers.items():
        with pytest.raises(ValueError) as raised:
            write()
        text = str(raised.value)
        assert "out of time order: " + detail in text, name
    assert list(tmp_path.iterdir()) == []


def test_writers_take_ascending_instants_tagged_in_several_systems(tmp_path):
    from norvane.schemas import OEM, NDMHeader

    states = [state(0.0), in_system(state(60.0), TimeSystem.TAI), in_system(state(120.0), TimeSystem.GPS), state(180.0)]
    e = Ephemeris("sat", states[0])
    for s in states[1:]:
        e.push_teme_state(s)
    oem = e.to_oem(ReferenceFrame.TEME, TimeSystem.UTC, NDMHeader("2.0", T0, "ORIG"), "X")
    (back,) = OEM.from_kvn(oem.to_kvn()).to_ephemerides()
    assert [s.epoch for s in back.get_states()] == [at(t) for t in (0.0, 60.0, 120.0, 180.0)]
    assert e.to_sp3_string("L01").count("\n*  ") == 4


@pytest.mark.parametrize("step", [0.1, 1.0 / 3.0, 0.7, 60.0])
@pytest.mark.parametrize("build", ["from_teme_states", "push"])
def test_a_query_at_a_knot_returns_the_knot(step, build):
    # On a step not exact in binary the floating index of about a third of the knots fell just
    # below the knot, and the lookup interpolated at s close to 1 instead.
    times = [k * step for k in range(600)]
    if build == "from_teme_states":
        e = arc("sat", times)
    else:
        e = Ephemeris("sat", state(times[0]))
        for t in times[1:]:
            e.push_teme_state(state(t))
        e.finalize_uniform_grid()
    knots = e.get_states()
    missed = [
        k
        for k, knot in enumerate(knots)
        if not (
            same(e.get_state_at_epoch(knot.epoch), knot)
            and e.get_state_at_epoch(knot.epoch).velocity.x == knot.velocity.x
        )
    ]
    assert missed == []
