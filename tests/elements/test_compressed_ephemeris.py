"""CompressedEphemeris: segment layout, lookups against the sampled motion and the source knots,
coverage ends, and the compression errors in their order."""

import math
import random

import numpy as np
import pytest

from norvane.elements import CartesianState, CartesianVector, CompressedEphemeris, Ephemeris
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan

T0 = ModifiedJulianDate(57750, 0, TimeSystem.UTC)
W = 1.1e-3  # rad/s: a low orbit's angular rate


def motion(t):
    """An inclined circular orbit: position (km) and velocity (km/s) at t seconds."""
    c, s = math.cos(W * t), math.sin(W * t)
    r = 7000.0
    return (r * c, r * s * 0.8, r * s * 0.6), (-r * W * s, r * W * c * 0.8, r * W * c * 0.6)


def knot(t, velocity=True, epoch=None):
    p, v = motion(t)
    return CartesianState(
        epoch or T0 + TimeSpan.from_seconds(t),
        ReferenceFrame.TEME,
        CartesianVector(*p),
        CartesianVector(*v) if velocity else None,
    )


def source(times, **kw):
    return Ephemeris.from_teme_states("sat", [knot(t, **kw) for t in times])


def vec(state):
    return [state.position.x, state.position.y, state.position.z, state.velocity.x, state.velocity.y, state.velocity.z]


def test_segments_cover_the_arc():
    c = CompressedEphemeris.compress(source(range(0, 3601, 60)), TimeSpan.from_seconds(1000.0), 6)
    assert (c.segment_count, c.degree, c.reference_frame) == (4, 6, ReferenceFrame.TEME)
    assert c.segment_span.in_seconds() == 1000.0
    start, end = c.epoch_range
    assert start == T0 and end == T0 + TimeSpan.from_seconds(3600.0)

    whole = CompressedEphemeris.compress(source(range(0, 3601, 60)), TimeSpan.from_seconds(1e5), 6)
    assert whole.segment_count == 1 and whole.epoch_range[1] == end


def test_lookups_follow_the_source_within_the_fit():
    times = list(range(0, 7201, 60))
    eph = source(times)
    c = CompressedEphemeris.compress(eph, TimeSpan.from_seconds(1200.0), 12)
    # At the knots the series reproduce the source; between them the sampled motion itself, to
    # the fit's accuracy (degree 12 over a fifth of an orbit: far below a millimetre).
    for t in times:
        got = c.get_state_at_epoch(T0 + TimeSpan.from_seconds(t))
        want = eph.get_state_at_epoch(T0 + TimeSpan.from_seconds(t))
        assert vec(got) == pytest.approx(vec(want), abs=1e-8)
    rng = random.Random(7)
    for t in [rng.uniform(0, 7200) for _ in range(200)] + [1200.0, 2400.0, 7200.0]:
        epoch = T0 + TimeSpan.from_seconds(t)
        p, v = motion((epoch - T0).in_seconds())
        assert vec(c.get_state_at_epoch(epoch)) == pytest.approx(list(p) + list(v), abs=1e-8)
    # The Hermite lookup of the same knots is the looser of the two.
    mid = T0 + TimeSpan.from_seconds(3630.0)
    assert np.allclose(vec(c.get_state_at_epoch(mid))[:3], vec(eph.get_state_at_epoch(mid))[:3], atol=1e-3)


def test_coverage_ends_and_the_returned_state():
    c = CompressedEphemeris.compress(source(range(0, 601, 30)), TimeSpan.from_seconds(300.0), 5)
    ms = TimeSpan.from_seconds(1e-3)
    end = T0 + TimeSpan.from_seconds(600.0)
    assert c.get_state_at_epoch(T0) is not None and c.get_state_at_epoch(end) is not None
    assert c.get_state_at_epoch(T0 - ms) is None and c.get_state_at_epoch(end + ms) is None
    tai = (T0 + TimeSpan.from_seconds(100.0)).to_system(TimeSystem.TAI)
    s = c.get_state_at_epoch(tai)
    assert s.epoch == tai and s.acceleration is None and s.reference_frame == ReferenceFrame.TEME
    assert vec(s) == vec(c.get_state_at_epoch(T0 + TimeSpan.from_seconds(100.0)))
    p, _ = motion(100.0)
    assert [s.position.x, s.position.y, s.position.z] == pytest.approx(p, abs=1e-5)


def pushed(times):
    """A table holding knots at `times` as given (the constructors refuse repeated epochs)."""
    table = Ephemeris("s", knot(times[0]))
    for t in times[1:]:
        table.push_teme_state(knot(t))
    table.finalize_uniform_grid()
    return table


def test_equal_epochs_are_accepted():
    c = CompressedEphemeris.compress(pushed([0, 60, 60, 120, 180, 240]), TimeSpan.from_seconds(600.0), 3)
    assert c.segment_count == 1


def test_errors_in_their_order():
    def fails(eph, span, degree):
        with pytest.raises(ValueError) as raised:
            CompressedEphemeris.compress(eph, TimeSpan.from_seconds(span), degree)
        return str(raised.value)

    one = Ephemeris("s", knot(0.0))
    assert fails(one, -1.0, 2) == "compression needs at least 2 source knots to span a time interval but got 1"
    good = source(range(0, 601, 60))
    assert fails(good, 0.0, 2) == "segment span must be strictly positive but got 0 s"
    assert fails(good, -60.0, 2) == "segment span must be strictly positive but got -60 s"
    assert fails(good, -0.5, 2) == "segment span must be strictly positive but got -0.5 s"

    # The push path stores knots as given (from_teme_states refuses them out of order).
    shuffled = Ephemeris("s", knot(0))
    for t in (60, 30, 90):
        shuffled.push_teme_state(knot(t))
    assert fails(shuffled, 0.0, 1).startswith("segment span")  # the span is checked first
    assert fails(shuffled, 60.0, 1) == (
        "source knot 2 is out of chronological order; compression requires non-decreasing knot epochs"
    )

    no_velocity = [knot(t, velocity=(t != 700)) for t in range(0, 1201, 50)]
    eph = Ephemeris.from_teme_states("s", no_velocity)
    # Segments 0 and 1 ([0, 300], [300, 600]) fit; segment 2 holds the knot at 700 s (index 14).
    assert fails(eph, 300.0, 2) == (
        "source knot 14 has no velocity; all six Cartesian components are required for compression"
    )

    # The last segment [1000, 1020] holds two knots, too few for degree 3.
    short = source(list(range(0, 1001, 50)) + [1020])
    assert fails(short, 500.0, 3) == (
        "segment 2 could not be fitted: Chebyshev fit of degree 3 needs at least 4 samples but only 2 were supplied"
    )


def test_zero_length_arc():
    same = pushed([0.0, 0.0])
    c = CompressedEphemeris.compress(same, TimeSpan.from_seconds(60.0), 0)
    assert c.segment_count == 1
    with pytest.raises(ValueError, match="rank-deficient"):
        CompressedEphemeris.compress(same, TimeSpan.from_seconds(60.0), 1)


def test_argument_errors():
    with pytest.raises(TypeError):
        CompressedEphemeris.compress("not an ephemeris", TimeSpan.from_seconds(60.0), 2)
    with pytest.raises((OverflowError, ValueError)):
        CompressedEphemeris.compress(source([0, 60]), TimeSpan.from_seconds(60.0), -1)
    with pytest.raises(TypeError):
        CompressedEphemeris()
