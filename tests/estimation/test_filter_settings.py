"""The filters' tuning records: sigma-point parameters, gate escalation and process noise."""

import math

import numpy as np
import pytest

from norvane.elements import CartesianState, CartesianVector
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.estimation import InnovationGateEscalation, ProcessNoise, SigmaPointParameters
from norvane.time import ModifiedJulianDate, TimeSpan

EPOCH = ModifiedJulianDate(57750, 0, TimeSystem.UTC)


def white_noise_block(q, dt):
    """The discrete covariance of white acceleration noise on one axis, position then velocity."""
    return q * np.array([[dt**3 / 3.0, dt**2 / 2.0], [dt**2 / 2.0, dt]])


def test_sigma_point_parameters_take_defaults_and_store_any_value():
    p = SigmaPointParameters()
    assert (p.alpha, p.beta, p.kappa) == (0.001, 2.0, 0.0)
    p = SigmaPointParameters(kappa=-3.0)
    assert (p.alpha, p.beta, p.kappa) == (0.001, 2.0, -3.0)
    assert math.isnan(SigmaPointParameters(float("nan")).alpha)


def test_escalation_stores_out_of_domain_values_and_refuses_negative_counts():
    e = InnovationGateEscalation(window=0, trigger_fraction=2.0, inflation_factor=0.5, maximum_rungs=0)
    assert (e.window, e.trigger_fraction, e.inflation_factor, e.maximum_rungs) == (0, 2.0, 0.5, 0)
    # The unsigned conversion of the binding layer refuses a negative count.
    with pytest.raises(OverflowError):
        InnovationGateEscalation(window=-1)
    assert InnovationGateEscalation.MIN_USEFUL_WINDOW == 4
    assert repr(InnovationGateEscalation()) == (
        "InnovationGateEscalation(window=40, trigger_fraction=0.8, inflation_factor=16, maximum_rungs=4)"
    )


@pytest.mark.parametrize("n, window", [(0, 4), (19, 4), (20, 5), (100, 25), (159, 39), (160, 40), (10**6, 40)])
def test_short_arc_window_is_a_quarter_of_the_arc_within_4_and_40(n, window):
    e = InnovationGateEscalation.for_short_arc(n)
    assert (e.window, e.trigger_fraction, e.inflation_factor, e.maximum_rungs) == (window, 0.8, 16.0, 4)
    if n == 100:
        assert (
            repr(e) == "InnovationGateEscalation(window=25, trigger_fraction=0.8, inflation_factor=16, maximum_rungs=4)"
        )


@pytest.mark.parametrize(
    "model, dimension, extras",
    [
        (ProcessNoise.default_cartesian(), 6, []),
        (ProcessNoise.default_cartesian_with_drag(), 7, [1e-8]),
        (ProcessNoise.default_cartesian_with_drag_srp(), 8, [1e-8, 1e-8]),
    ],
)
@pytest.mark.parametrize("dt", [60.0, -60.0, 10.0, 0.0])
def test_cartesian_presets_are_white_acceleration_noise_per_axis(model, dimension, extras, dt):
    q = np.array(model.get_discrete_q(dt))
    assert model.dimension == dimension and q.shape == (dimension, dimension)
    expected = np.zeros((dimension, dimension))
    for axis in range(3):
        expected[np.ix_([axis, axis + 3], [axis, axis + 3])] = white_noise_block(1e-15, abs(dt))
    for k, density in enumerate(extras):
        expected[6 + k, 6 + k] = density * abs(dt)
    np.testing.assert_allclose(q, expected, rtol=1e-15, atol=0.0)


def test_cartesian_layout_with_other_axis_counts():
    two_axes = np.array(ProcessNoise.cartesian([1.0, 2.0], []).get_discrete_q(3.0))
    expected = np.zeros((4, 4))
    expected[np.ix_([0, 2], [0, 2])] = white_noise_block(1.0, 3.0)
    expected[np.ix_([1, 3], [1, 3])] = white_noise_block(2.0, 3.0)
    np.testing.assert_allclose(two_axes, expected, rtol=1e-15)
    assert ProcessNoise.cartesian([], [2.0]).get_discrete_q(-4.0) == [[8.0]]
    assert ProcessNoise([]).dimension == 0 and ProcessNoise([]).get_discrete_q(5.0) == []


def test_diagonal_presets_scale_their_densities_by_the_step():
    densities = [3.2e-9, 4.2e-17, 4.2e-17, 3.2e-18, 3.2e-18, 7e-17]
    for model, extra in [
        (ProcessNoise.default_equinoctial(), []),
        (ProcessNoise.default_equinoctial_with_drag(), [1e-8]),
        (ProcessNoise.default_equinoctial_with_drag_srp(), [1e-8, 1e-8]),
    ]:
        np.testing.assert_array_equal(
            np.array(model.get_discrete_q(-30.0)), np.diag(np.array(densities + extra) * 30.0)
        )


def test_unmodeled_acceleration_density_ignores_signs():
    model = ProcessNoise.from_unmodeled_acceleration(-1e-9, TimeSpan.from_seconds(-3600.0))
    q = np.array(model.get_discrete_q(1.0))
    assert model.dimension == 6
    np.testing.assert_allclose(np.diag(q)[3:], [3.6e-15] * 3, rtol=1e-12)


def leo_state(frame=ReferenceFrame.TEME):
    return CartesianState(EPOCH, frame, CartesianVector(7000.0, 0.0, 100.0), CartesianVector(0.0, 6.5, 3.8))


def test_equinoctial_image_pairs_the_channels_and_appends_extras():
    model = ProcessNoise.equinoctial_from_acceleration_psd(1e-12, leo_state(), [1e-8, 1e-8])
    q = np.diag(model.get_discrete_q(1.0))
    assert model.dimension == 8 and list(q[6:]) == [1e-8, 1e-8]
    assert q[1] == q[2] and q[3] == q[4] and np.all(q[:6] > 0.0)
    # The density scales the image linearly.
    q2 = np.diag(ProcessNoise.equinoctial_from_acceleration_psd(2e-12, leo_state()).get_discrete_q(1.0))
    np.testing.assert_allclose(q2, 2.0 * q[:6], rtol=1e-9)


def test_equinoctial_image_of_zero_and_refusals():
    for zero in (0.0, -0.0):
        assert (
            np.diag(ProcessNoise.equinoctial_from_acceleration_psd(zero, leo_state()).get_discrete_q(1.0)).tolist()
            == [0.0] * 6
        )
    for bad, text in [(-1e-15, "-0.000000000000001"), (float("nan"), "NaN"), (float("inf"), "inf")]:
        with pytest.raises(ValueError, match=f"must be finite and non-negative, got {text}$"):
            ProcessNoise.equinoctial_from_acceleration_psd(bad, leo_state())
    with pytest.raises(ValueError, match="^acceleration PSD has no equinoctial image at this orbit: "):
        ProcessNoise.equinoctial_from_acceleration_psd(1e-12, leo_state(ReferenceFrame.ITRF))
