"""The PPT3 propagator class: closeness to SGP4 on near-earth verification sets, type-3 element
sets, its epoch-list query, the independence of each query from earlier ones, and its errors.
The theory itself is checked natively against a first-order Brouwer theory (tests/cpp)."""

import math

import pytest

from norvane.elements import TLE
from norvane.enums import TimeSystem
from norvane.propagation import PPT3, SGP4
from norvane.time import ModifiedJulianDate, TimeSpan
from support.sgp4_cases import (
    DECAYS,
    DEEP_RESONANT,
    EXPECTED_FAILURES,
    NEAR,
    SETS,
    put,
    state_tuple,
    with_checksum,
    with_type,
)


def type3(line1, line2, **columns):
    """The set as ephemeris type 3, with line-2 fields replaced by (column, text) pairs."""
    for column, text in columns.values():
        line2 = put(line2, column, text)
    return TLE(with_type(line1, 3), with_checksum(line2))


def near_earth_sets():
    """The verification sets with periods below 225 minutes that SGP4 propagates without error."""
    return [(l1, l2) for l1, l2, _ in SETS if 1440 / float(l2[52:63]) < 225 and int(l1[2:7]) not in EXPECTED_FAILURES]


@pytest.mark.parametrize("line1,line2", near_earth_sets(), ids=lambda v: v[2:7].strip() if v[0] == "1" else "")
def test_near_earth_sets_stay_within_the_difference_of_the_two_theories(line1, line2):
    """Both theories read the same numbers as their own mean elements: SGP4 un-Kozais the mean
    motion and drags with B*, PPT3 takes the mean motion as the mean anomaly's rate, drags with
    the first mean-motion derivative and adds Sun and Moon. Observed: at most 4.2 km apart at the
    epoch (a J2-order difference of the mean semi-major axis) and 9.4 km over the first day (set
    29238, whose strong drag the two models follow differently). A fault in either theory's
    periodic terms or rates shows as tens of km or a growing drift."""
    tle = TLE(line1, line2)
    sgp4, ppt3 = SGP4(tle), PPT3(tle)
    for minutes in range(0, 1441, 30):
        epoch = tle.epoch + TimeSpan.from_minutes(minutes)
        a, b = sgp4.get_state_at_epoch(epoch), ppt3.get_state_at_epoch(epoch)
        bound = 5.0 if minutes == 0 else 12.0
        assert math.dist(tuple(a.position), tuple(b.position)) < bound, minutes
        assert math.dist(tuple(a.velocity), tuple(b.velocity)) < bound * 1.5e-3, minutes


def test_type_3_sets_run_with_ppt3_and_any_type_is_accepted():
    tle = TLE(with_type(NEAR[0], 3), NEAR[1])
    with pytest.raises(ValueError, match="^TLE ephemeris type 3 is not supported by internal SGP4"):
        SGP4(tle)
    propagator = PPT3(tle)
    state = propagator.get_state_at_epoch(tle.epoch)
    assert state.epoch == tle.epoch and state.acceleration is None
    assert str(state.reference_frame) == str(SGP4(TLE(*NEAR)).get_state_at_epoch(tle.epoch).reference_frame)
    # The element set's own state goes through PPT3 too.
    assert state_tuple(tle.cartesian_state) == state_tuple(state)
    # A type-0 set is propagated by the same theory: the same numbers give the same states.
    later = tle.epoch + TimeSpan.from_minutes(500)
    assert state_tuple(PPT3(TLE(*NEAR)).get_state_at_epoch(later)) == state_tuple(propagator.get_state_at_epoch(later))
    copy = propagator.tle
    assert copy.id == tle.id and copy.line1 == tle.line1 and copy.line2 == tle.line2


@pytest.mark.parametrize("lines", [NEAR, DEEP_RESONANT], ids=["near", "half-day-resonant"])
def test_each_query_is_independent_of_earlier_ones(lines):
    """A resonant set integrates from its epoch; every single query starts with a fresh cache,
    so the same epoch gives bit-identical states whatever was asked before, and the epoch list
    equals the single queries."""
    tle = TLE(with_type(lines[0], 3), lines[1])
    propagator = PPT3(tle)
    epochs = [tle.epoch + TimeSpan.from_minutes(m) for m in (-3000.0, -720.0, 0.0, 719.9, 720.0, 5000.0, 20000.0)]
    fresh = [state_tuple(PPT3(tle).get_state_at_epoch(e)) for e in epochs]
    # Backwards, forwards, and repeated on one object.
    assert [state_tuple(propagator.get_state_at_epoch(e)) for e in reversed(epochs)] == fresh[::-1]
    assert [state_tuple(propagator.get_state_at_epoch(e)) for e in epochs] == fresh
    ephemeris = propagator.get_states_at_epochs(epochs)
    assert [state_tuple(s) for s in ephemeris.get_states()] == fresh
    assert ephemeris.satellite_id == tle.id
    assert ephemeris.norad_id == int(lines[0][2:7])


def test_half_day_resonant_set_follows_sdp4():
    """Both theories integrate the half-day resonance of this Molniya-type set, with their own
    constants, windows and Sun and Moon models. Observed: 15 km apart at the epoch, 85 km after
    ten days, the gap growing along the track. With the resonance's change of mean motion
    reversed the gap after ten days is 122 km."""
    tle = TLE(with_type(DEEP_RESONANT[0], 3), DEEP_RESONANT[1])
    later = tle.epoch + TimeSpan.from_days(10)
    sdp4 = SGP4(TLE(*DEEP_RESONANT)).get_state_at_epoch(later)
    ppt3 = PPT3(tle).get_state_at_epoch(later)
    assert math.dist(tuple(sdp4.position), tuple(ppt3.position)) < 100


def test_target_epoch_keeps_its_time_system():
    tle = TLE(with_type(NEAR[0], 3), NEAR[1])
    propagator = PPT3(tle)
    utc = tle.epoch + TimeSpan.from_minutes(90)
    tai = utc.to_system(TimeSystem.TAI)
    state = propagator.get_state_at_epoch(tai)
    assert state.epoch == tai and state.epoch.time_system == TimeSystem.TAI
    assert state_tuple(state) == state_tuple(propagator.get_state_at_epoch(utc))


def test_epoch_list_errors():
    tle = TLE(with_type(NEAR[0], 3), NEAR[1])
    propagator = PPT3(tle)
    with pytest.raises(ValueError, match="^get_states_at_epochs requires at least one epoch$"):
        propagator.get_states_at_epochs([])
    with pytest.raises(ValueError, match="^get_states_at_epochs requires strictly increasing epochs$"):
        propagator.get_states_at_epochs([tle.epoch, tle.epoch])
    # Compared as stored: a TAI epoch numerically after a UTC one passes, though it is earlier.
    utc = tle.epoch + TimeSpan.from_seconds(10)
    tai = ModifiedJulianDate(utc.days, utc.nanoseconds + 1_000_000_000, TimeSystem.TAI)
    assert len(propagator.get_states_at_epochs([utc, tai]).get_states()) == 2
    with pytest.raises(TypeError, match="epochs"):
        propagator.get_states_at_epochs("not epochs")
    with pytest.raises(TypeError, match="target_epoch"):
        propagator.get_state_at_epoch(1.0)
    with pytest.raises(TypeError, match="tle"):
        PPT3("not a tle")


def test_construction_errors_are_value_errors_and_propagation_errors_runtime_errors():
    # An eccentricity just below one on an equatorial orbit recovers no semi-major axis.
    with pytest.raises(ValueError, match=r"^recovered a non-positive semi-major axis$"):
        PPT3(type3(*NEAR, e=(27, "9999999"), i=(9, "  0.0000")))
    # Inclination zero makes a lunisolar and a long-period coefficient infinite.
    equatorial = type3(*NEAR, i=(9, "  0.0000"))
    with pytest.raises(RuntimeError, match=r"^produced a non-finite state$"):
        PPT3(equatorial).get_state_at_epoch(equatorial.epoch)
    # Strong drag on a nearly circular orbit brings it under the surface within a year and drives
    # the eccentricity below zero years ahead.
    decaying = TLE(
        with_checksum(put(with_type(NEAR[0], 3), 34, " .01000000")), with_checksum(put(NEAR[1], 27, "0001000"))
    )
    propagator = PPT3(decaying)
    assert propagator.get_state_at_epoch(decaying.epoch + TimeSpan.from_minutes(2e5)) is not None
    with pytest.raises(RuntimeError, match=r"^produced a decayed state with radius below one Earth radius$"):
        propagator.get_state_at_epoch(decaying.epoch + TimeSpan.from_minutes(1e6))
    with pytest.raises(RuntimeError, match=r"^eccentricity outside \[0,1\)$"):
        propagator.get_state_at_epoch(decaying.epoch + TimeSpan.from_minutes(3e6))
    with pytest.raises(RuntimeError, match=r"^eccentricity outside \[0,1\)$"):
        propagator.get_states_at_epochs([decaying.epoch, decaying.epoch + TimeSpan.from_minutes(3e6)])
    # UT1 far outside the Earth-orientation tables has no UTC equivalent.
    with pytest.raises(RuntimeError, match="^failed to convert the target epoch to UTC$"):
        propagator.get_state_at_epoch(ModifiedJulianDate(90000, 0, TimeSystem.UT1))


DECAYED = "produced a decayed state with radius below one Earth radius"


def test_a_radius_below_one_earth_radius_is_a_decay_as_in_sgp4():
    """Set 28872 re-enters about 55 minutes after its epoch. PPT3 drags it differently, and its
    perigee dips below the surface from about 60 minutes on: each such state is a decay, with
    SGP4's kind and text, never a state under the ground."""
    line1, line2 = next((l1, l2) for l1, l2, _ in SETS if int(l1[2:7]) == DECAYS)
    tle = TLE(line1, line2)
    ppt3 = PPT3(tle)
    at = tle.epoch + TimeSpan.from_minutes(60)
    with pytest.raises(RuntimeError) as sgp4_error:
        SGP4(tle).get_state_at_epoch(at)
    with pytest.raises(RuntimeError, match=f"^{DECAYED}$"):
        ppt3.get_state_at_epoch(at)
    assert str(sgp4_error.value) == DECAYED
    with pytest.raises(RuntimeError, match=f"^{DECAYED}$"):
        ppt3.get_states_at_epochs([tle.epoch, at])
    decayed = 0
    for minutes in range(0, 241, 5):
        try:
            state = ppt3.get_state_at_epoch(tle.epoch + TimeSpan.from_minutes(minutes))
        except RuntimeError as error:
            assert str(error) == DECAYED
            decayed += 1
        else:
            assert math.dist((0.0, 0.0, 0.0), tuple(state.position)) >= 6378.135
    assert decayed >= 4
    # A perigee inside the Earth from the start: the set's own state at its epoch is a decay.
    low = type3(*NEAR, e=(27, "3000000"))
    with pytest.raises(RuntimeError, match=f"^{DECAYED}$"):
        PPT3(low).get_state_at_epoch(low.epoch)
    with pytest.raises(ValueError, match=f"^{DECAYED}$"):
        low.cartesian_state
