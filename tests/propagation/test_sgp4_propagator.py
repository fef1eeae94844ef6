"""The SGP4 propagator class over the verification element sets, read by our own TLE reader,
against python-sgp4 in AFSPC operation mode; its failures, its epoch-list query and
TLE.cartesian_state."""

import math
import threading

import pytest

from norvane.elements import TLE, Ephemeris
from norvane.enums import TimeSystem
from norvane.propagation import SGP4
from norvane.time import ModifiedJulianDate, TimeSpan
from support.sgp4_cases import (
    DECAYED,
    DECAYS,
    DEEP_RESONANT,
    EXPECTED_FAILURES,
    NEAR,
    OSCULATING_LINE1,
    SETS,
    oracle,
    state_tuple,
    with_type,
)


def line1_of_type(ephemeris_type):
    return OSCULATING_LINE1 if ephemeris_type == 6 else with_type(NEAR[0], ephemeris_type)


def assert_close(ours, theirs, context):
    assert max(abs(a - b) for a, b in zip(ours[:3], theirs[:3])) <= 1e-5, (context, ours, theirs)
    assert max(abs(a - b) for a, b in zip(ours[3:], theirs[3:])) <= 1e-8, (context, ours, theirs)


@pytest.mark.parametrize("index", range(len(SETS)), ids=[f"{s[0][2:7].strip()}-{i}" for i, s in enumerate(SETS)])
def test_verification_set_through_the_class_matches_python_sgp4(index):
    """Single queries over the set's grid, counted from the epoch our reader holds, then the
    same grid as one epoch list; a set known to fail fails first where and how it should."""
    line1, line2, grid = SETS[index]
    satnum = int(line1[2:7])
    tle = TLE(line1, line2)
    sat = oracle(line1, line2)
    expected = EXPECTED_FAILURES.get(satnum)
    if expected is not None and expected[0] == 0.0:
        with pytest.raises(expected[1]) as raised:
            SGP4(tle)
        assert str(raised.value) == expected[2]
        return
    propagator = SGP4(tle)
    epochs = [tle.epoch + TimeSpan.from_minutes(m) for m in grid]
    failure = None
    states = {}
    for minutes, epoch in zip(grid, epochs):
        error, r, v = sat.sgp4_tsince(minutes)
        try:
            state = propagator.get_state_at_epoch(epoch)
        except (ValueError, RuntimeError) as e:
            assert error != 0, (minutes, e)
            failure = (minutes, type(e), str(e))
            break
        assert error == 0, (minutes, error)
        assert state.epoch == epoch and state.acceleration is None
        assert_close(state_tuple(state), tuple(r) + tuple(v), minutes)
        states[minutes] = state_tuple(state)
    # The driver's grid starts at the epoch even when it then runs backwards: as a list, in order.
    ordered = sorted(set(grid))
    ordered_epochs = [tle.epoch + TimeSpan.from_minutes(m) for m in ordered]
    if expected is not None and expected[0] <= grid[-1]:
        assert failure == expected
        with pytest.raises(expected[1], match=expected[2]):
            propagator.get_states_at_epochs(ordered_epochs)
    else:
        assert failure is None
        ephemeris = propagator.get_states_at_epochs(ordered_epochs)
        assert [state_tuple(s) for s in ephemeris.get_states()] == [states[m] for m in ordered]


def test_the_failures_are_the_seven_known_sets():
    failed = set()
    for line1, line2, grid in SETS:
        try:
            tle = TLE(line1, line2)
            SGP4(tle).get_states_at_epochs([tle.epoch + TimeSpan.from_minutes(m) for m in sorted(set(grid))])
        except (ValueError, RuntimeError):
            failed.add(int(line1[2:7]))
    assert failed == set(EXPECTED_FAILURES)


def test_a_decayed_satellite_is_a_runtime_error_and_its_epoch_state_a_value_error():
    line1, line2, _ = next(s for s in SETS if int(s[0][2:7]) == DECAYS)
    tle = TLE(line1, line2)
    propagator = SGP4(tle)
    with pytest.raises(RuntimeError) as raised:
        propagator.get_state_at_epoch(tle.epoch + TimeSpan.from_minutes(60.0))
    assert str(raised.value) == DECAYED
    # The failure leaves the propagator usable.
    assert propagator.get_state_at_epoch(tle.epoch) is not None
    # UT1 far outside the Earth-orientation tables has no UTC equivalent.
    with pytest.raises(RuntimeError, match="^failed to convert the target epoch to UTC$"):
        propagator.get_state_at_epoch(ModifiedJulianDate(90000, 0, TimeSystem.UT1))
    # Set 33334 fails its check at the epoch: the TLE's own state is a ValueError.
    line1, line2, _ = next(s for s in SETS if int(s[0][2:7]) == 33334)
    with pytest.raises(ValueError, match="^produced a perturbed eccentricity outside the valid range$"):
        TLE(line1, line2).cartesian_state


@pytest.mark.parametrize(
    "ephemeris_type, message",
    [
        (3, "TLE ephemeris type 3 is not supported by internal SGP4, which requires type 0 or 2"),
        (6, "ephemeris type 6 (osculating) is not propagated by SGP4; use the numerical integrator"),
    ],
)
def test_types_the_classic_theory_does_not_take_are_refused(ephemeris_type, message):
    tle = TLE(line1_of_type(ephemeris_type), NEAR[1])
    assert tle.ephemeris_type == ephemeris_type
    with pytest.raises(ValueError) as raised:
        SGP4(tle)
    assert str(raised.value) == message


def test_type_2_runs_on_the_mean_motion_as_brouwer():
    kozai = SGP4(TLE(*NEAR)).get_state_at_epoch(TLE(*NEAR).epoch)
    tle = TLE(with_type(NEAR[0], 2), NEAR[1])
    brouwer = SGP4(tle).get_state_at_epoch(tle.epoch)
    # At 34 degrees the un-Kozai correction lowers the mean motion; taken as Brouwer's unchanged
    # it stays higher, so the orbit and the radius at the epoch come out smaller.
    assert math.dist(kozai.position, (0, 0, 0)) > math.dist(brouwer.position, (0, 0, 0))


def test_epoch_list_checks_order_and_labels_the_ephemeris():
    tle = TLE(*DEEP_RESONANT)
    tle.id = "resonant"
    propagator = SGP4(tle)
    with pytest.raises(ValueError, match="^get_states_at_epochs requires at least one epoch$"):
        propagator.get_states_at_epochs([])
    with pytest.raises(ValueError, match="^get_states_at_epochs requires strictly increasing epochs$"):
        propagator.get_states_at_epochs([tle.epoch, tle.epoch])
    with pytest.raises(TypeError, match="epochs"):
        propagator.get_states_at_epochs("not a list")
    # A TAI epoch stored as a larger number than the UTC one before it passes, though it is
    # the earlier instant; each state keeps its epoch's own time system.
    utc = ModifiedJulianDate(tle.epoch.days, 0, TimeSystem.UTC)
    tai = ModifiedJulianDate(tle.epoch.days, 1_000_000_000, TimeSystem.TAI)
    ephemeris = propagator.get_states_at_epochs([utc, tai])
    assert isinstance(ephemeris, Ephemeris)
    assert (ephemeris.satellite_id, ephemeris.norad_id) == ("resonant", 9880)
    assert ephemeris.epochs == [utc, tai]
    singles = [propagator.get_state_at_epoch(e) for e in (utc, tai)]
    assert [state_tuple(s) for s in ephemeris.get_states()] == [state_tuple(s) for s in singles]
    same_instant = propagator.get_state_at_epoch(tai.to_system(TimeSystem.UTC))
    assert state_tuple(same_instant) == state_tuple(singles[1])
    assert singles[1].epoch.time_system == tai.time_system


def test_queries_depend_only_on_the_epoch_whatever_came_before():
    """The record caches the last step and the resonance point: reversing, jumping and
    repeating the queries must give the same states bit for bit."""
    for lines in (NEAR, DEEP_RESONANT):
        tle = TLE(*lines)
        minutes = [3000.0, -1500.0, 10.0, 3000.0, 20000.0, -20000.0, 0.0]
        epochs = [tle.epoch + TimeSpan.from_minutes(m) for m in minutes]
        shared = SGP4(tle)
        walked = [state_tuple(shared.get_state_at_epoch(e)) for e in epochs]
        fresh = [state_tuple(SGP4(tle).get_state_at_epoch(e)) for e in epochs]
        assert walked == fresh


def test_the_propagator_keeps_its_own_copy_of_the_element_set():
    tle = TLE(*NEAR, "VANGUARD 1")
    propagator = SGP4(tle)
    original = tle.id
    tle.id = "changed"
    copy = propagator.tle
    assert (copy.id, copy.name, copy.line1, copy.line2) == (original, "VANGUARD 1", tle.line1, tle.line2)
    assert propagator.get_states_at_epochs([tle.epoch]).satellite_id == original
    assert propagator.extend_xp_cache(TimeSpan.from_days(3.0)) is None
    with pytest.raises(TypeError, match="tle"):
        SGP4("not a tle")
    with pytest.raises(TypeError, match="target_epoch"):
        propagator.get_state_at_epoch(1.0)
    with pytest.raises(TypeError, match="offset"):
        propagator.extend_xp_cache(1.0)


def test_tle_cartesian_state_by_theory():
    tle = TLE(*DEEP_RESONANT)
    state = tle.cartesian_state
    assert state.epoch == tle.epoch and state.reference_frame == SGP4(tle).get_state_at_epoch(tle.epoch).reference_frame
    assert state_tuple(state) == state_tuple(SGP4(tle).get_state_at_epoch(tle.epoch))
    sat = oracle(*DEEP_RESONANT)
    _, r, v = sat.sgp4_tsince(0.0)
    assert_close(state_tuple(state), tuple(r) + tuple(v), "epoch")
    # An osculating set is converted directly: its radius lies between periapsis and apoapsis.
    osculating = TLE(OSCULATING_LINE1, NEAR[1])
    radius = math.dist(osculating.cartesian_state.position, (0, 0, 0))
    assert osculating.periapsis <= radius <= osculating.apoapsis


def test_a_second_thread_cannot_borrow_a_propagator_in_use():
    """The epoch list runs without the interpreter lock; a concurrent call on the same object
    is refused, and on another object runs."""
    tle = TLE(*DEEP_RESONANT)
    busy = SGP4(tle)
    epochs = [tle.epoch + TimeSpan.from_minutes(m) for m in range(0, 400_000, 2)]
    errors = []

    def sweep():
        busy.get_states_at_epochs(epochs)

    worker = threading.Thread(target=sweep)
    worker.start()
    try:
        while worker.is_alive():
            try:
                busy.get_state_at_epoch(tle.epoch)
            except RuntimeError as e:
                errors.append(str(e))
                break
        SGP4(tle).get_state_at_epoch(tle.epoch)
    finally:
        worker.join()
    assert errors == ["Already borrowed"]
