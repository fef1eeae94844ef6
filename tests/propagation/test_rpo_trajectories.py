"""Closed-form relative trajectories against the Hill matrix exponential (impulses included,
backwards too), their builders' refusals, and the propagated view against a numpy RIC rotation of
two SGP4 arcs made ephemerides."""

import numpy as np
import pytest
from sgp4.api import Satrec

from norvane.elements import CartesianState, Ephemeris
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.propagation import ClosedFormTrajectory, PropagatedTrajectory
from norvane.time import ModifiedJulianDate
from support.rpo import MODEL, PERIOD, T0, N, at, closed_form, ric_axes, ric_state, vec, xyz
from support.sgp4_cases import ISS

R0 = [0.3, -1.2, 0.4]
V0 = [0.0004, 0.0011, -0.0002]
BURNS = [(2500.0, [0.0003, -0.0002, 0.0001]), (900.0, [-0.0001, 0.0005, 0.0002])]


def polygonal(burns, end=PERIOD, initial=None):
    return ClosedFormTrajectory.polygonal(
        MODEL,
        initial or ric_state(T0, R0, V0),
        [at(t) for t, _ in burns],
        [vec(dv) for _, dv in burns],
        at(end),
    )


def state_array(state):
    return np.concatenate([xyz(state.position), xyz(state.velocity)])


def assert_state_close(got, want):
    """1e-12 relative to the size of the position and of the velocity (a component may cancel)."""
    for part in (slice(0, 3), slice(3, 6)):
        np.testing.assert_allclose(got[part], want[part], rtol=0, atol=1e-12 * np.linalg.norm(want[part]))


def test_closed_form_matches_the_hill_exponential_with_impulses_and_backwards():
    trajectory = polygonal(BURNS)  # given out of order on purpose
    assert trajectory.segment_count == 3
    assert [(e - T0).in_seconds() for e in trajectory.burn_epochs] == [900.0, 2500.0]
    bounds = [0.0, 900.0, 2500.0, PERIOD]
    for segment in range(3):
        for t in np.linspace(bounds[segment], bounds[segment + 1], 7):
            got = state_array(trajectory.get_relative_state(segment, at(t)))
            want = closed_form(N, R0, V0, t, sorted(BURNS)[:segment])
            assert_state_close(got, want)
    # Segment 0 read before its start runs the closed form backwards.
    back = state_array(trajectory.get_relative_state(0, at(-1800.0)))
    from support.relative_motion import phi

    want = phi(N, -1800.0) @ np.concatenate([R0, np.asarray(V0) - np.cross([0, 0, N], R0)])
    want = np.concatenate([want[:3], want[3:] + np.cross([0, 0, N], want[:3])])
    assert_state_close(back, want)


def test_a_burn_epoch_reads_pre_burn_on_one_segment_and_post_burn_on_the_next():
    trajectory = polygonal(BURNS)
    before = trajectory.get_relative_state(0, at(900.0))
    after = trajectory.get_relative_state(1, at(900.0))
    assert xyz(before.position).tolist() == xyz(after.position).tolist()
    np.testing.assert_allclose(xyz(after.velocity) - xyz(before.velocity), BURNS[1][1], rtol=0, atol=1e-18)
    assert state_array(after).tolist() == state_array(trajectory.get_segment_state(1)).tolist()


def test_coincident_start_and_end_burns_are_merged_folded_in_or_dropped():
    half = [0.0001, 0.0002, -0.0003]
    merged = polygonal([(1200.0, half), (1200.0, half)])
    single = polygonal([(1200.0, [2 * c for c in half])])
    assert merged.segment_count == single.segment_count == 2
    assert (
        state_array(merged.get_relative_state(1, at(3000.0))).tolist()
        == state_array(single.get_relative_state(1, at(3000.0))).tolist()
    )
    at_start = polygonal([(0.0, half)])
    assert at_start.segment_count == 1
    np.testing.assert_allclose(xyz(at_start.get_segment_state(0).velocity), np.add(V0, half), atol=1e-18)
    at_end = polygonal([(PERIOD, half)])
    assert at_end.segment_count == 1 and at_end.burn_epochs == []
    coast = ClosedFormTrajectory.coast(MODEL, ric_state(T0, R0, V0), at(PERIOD))
    assert (
        state_array(at_end.get_relative_state(0, at(PERIOD))).tolist()
        == state_array(coast.get_relative_state(0, at(PERIOD))).tolist()
    )
    assert (coast.segment_count, coast.burn_epochs, coast.start_epoch, coast.end_epoch) == (1, [], T0, at(PERIOD))
    assert repr(merged) == "ClosedFormTrajectory(segments=2, burns=1)"


@pytest.mark.parametrize(
    ("build", "text"),
    [
        (lambda: ClosedFormTrajectory.coast(MODEL, ric_state(T0, R0, V0), T0), "span is 0.000000e0 s"),
        (
            lambda: ClosedFormTrajectory.coast(
                MODEL, CartesianState(T0, ReferenceFrame.TEME, vec(R0), vec(V0)), at(60.0)
            ),
            "targeting requires a chief-relative state tagged RIC, got TEME",
        ),
        (
            lambda: ClosedFormTrajectory.coast(MODEL, CartesianState(T0, ReferenceFrame.RIC, vec(R0), None), at(60.0)),
            "the relative-dynamics layer requires a state carrying a velocity",
        ),
        (
            lambda: polygonal([(PERIOD + 1.0, [0, 0, 0]), (100.0, [0, 0, 0])]),
            "burn 1 falls 1.000000e0 s outside the transfer span [initial, arrival]",
        ),
        (
            lambda: ClosedFormTrajectory.polygonal(MODEL, ric_state(T0, R0, V0), [at(1), at(2)], [vec(R0)], at(9)),
            "burn_epochs has 2 entries and delta_vs has 1; a burn with no impulse (or an impulse with no epoch) is "
            "ill-formed",
        ),
    ],
)
def test_builders_refuse_unusable_inputs(build, text):
    with pytest.raises(ValueError, match=None) as raised:
        build()
    assert text in str(raised.value)


def test_segment_reads_beyond_the_last_segment_and_bad_arguments_are_refused():
    trajectory = polygonal(BURNS)
    for read in (lambda: trajectory.get_relative_state(3, T0), lambda: trajectory.get_segment_state(3)):
        with pytest.raises(ValueError, match="^coast segment 3 does not exist$"):
            read()
    with pytest.raises(TypeError):
        ClosedFormTrajectory()
    assert trajectory.model == MODEL


def test_an_epoch_subtraction_the_tables_cannot_make_is_a_value_error():
    # Far outside the leap-second table: UTC and TAI cannot be related there.
    early = ModifiedJulianDate(10, 0, TimeSystem.UTC)
    with pytest.raises(ValueError, match="^ModifiedJulianDate subtraction across time systems"):
        ClosedFormTrajectory.coast(MODEL, ric_state(early, R0, V0), ModifiedJulianDate(11, 0, TimeSystem.TAI))


def sgp4_arc(lines, start_jd, count, step):
    satellite = Satrec.twoline2rv(*lines)
    states = []
    for k in range(count):
        seconds = k * step
        error, r, v = satellite.sgp4(start_jd, seconds / 86400.0)
        assert error == 0
        states.append(CartesianState(at(seconds, START), ReferenceFrame.TEME, vec(r), vec(v)))
    return states


START = ModifiedJulianDate(57753, 43_200_000_000_000, TimeSystem.UTC)
START_JD = 57753.5 + 2400000.5
CHASER_LINES = (
    ISS[0],
    "2 25544  51.6426 247.4627 0006703 130.5360 325.0788 15.72125391563537",
)


def test_propagated_view_matches_a_numpy_ric_rotation_at_the_knots():
    chief_states = sgp4_arc(ISS, START_JD, 31, 60.0)
    chaser_states = sgp4_arc(CHASER_LINES, START_JD, 31, 60.0)
    chief = Ephemeris.from_teme_states("chief", chief_states)
    chaser = Ephemeris.from_teme_states("chaser", chaser_states)
    end = at(1800.0, START)
    trajectory = PropagatedTrajectory(
        chief, chaser, START, end, [end, at(600.0, START), at(600.0, START), at(-1, START)]
    )
    assert trajectory.segment_count == 2 and trajectory.burn_epochs == [at(600.0, START)]
    for c, d in zip(chief_states, chaser_states, strict=True):
        rc, vc, rd, vd = xyz(c.position), xyz(c.velocity), xyz(d.position), xyz(d.velocity)
        axes = ric_axes(rc, vc)
        for segment in (0, 1):
            got = trajectory.get_relative_state(segment, c.epoch)
            np.testing.assert_allclose(xyz(got.position), axes @ (rd - rc), rtol=0, atol=1e-9)
            np.testing.assert_allclose(xyz(got.velocity), axes @ (vd - vc), rtol=0, atol=1e-12)
    with pytest.raises(ValueError, match="^neither arc covers this epoch$"):
        trajectory.get_relative_state(0, at(1860.0, START))
    with pytest.raises(ValueError, match="span is"):
        PropagatedTrajectory(chief, chaser, START, START)
    assert repr(trajectory) == "PropagatedTrajectory(segments=2, burns=1)"
