"""AdvancedStateBundle: the read-only four-view snapshot. Nothing in the package produces bundles
yet, so the test-only module assembles them from given parts."""

import math

import pytest

from norvane.elements import TLE, AdvancedStateBundle, CartesianState
from norvane.enums import KeplerianType, ReferenceFrame
from support import sgp4_cases

KOZAI = TLE(*sgp4_cases.NEAR, name="kozai")
BROUWER = TLE(sgp4_cases.with_type(sgp4_cases.NEAR[0], 4), sgp4_cases.NEAR[1])
PROPERTIES = [
    "epoch",
    "reference_frame",
    "cartesian_state",
    "osculating_keplerian",
    "mean_kozai_gp",
    "mean_brouwer_xp",
    "drag_coefficient",
    "srp_coefficient",
]


def tle_contents(tle):
    return (tle.id, tle.name, tle.line1, tle.line2, tle.keplerian_type, tle.b_term, tle.agom, tle.epoch.to_iso())


def state_contents(state):
    p, v = state.position, state.velocity
    return (state.epoch.to_iso(), state.reference_frame, (p.x, p.y, p.z), (v.x, v.y, v.z))


@pytest.fixture(scope="module")
def parts():
    """A J2000 state (so the bundle's frame is not the element sets' TEME) and osculating elements."""
    teme = KOZAI.cartesian_state
    state = CartesianState(teme.epoch, ReferenceFrame.J2000, teme.position, teme.velocity)
    return state, TLE(sgp4_cases.OSCULATING_LINE1, sgp4_cases.NEAR[1]).keplerian_state


@pytest.fixture
def bundle(testing_module, parts):
    state, elements = parts
    # A coefficient that stores a drag term in 1/Earth radii and one not exact in decimal: the
    # bundle repeats both bit for bit, uninterpreted.
    return testing_module.advanced_state_bundle(state, elements, KOZAI, BROUWER, 2.8098e-05, 1.0 / 3.0)


def test_members_are_the_given_parts_with_the_states_epoch_and_frame(bundle, parts):
    state, elements = parts
    assert type(bundle) is AdvancedStateBundle
    assert bundle.epoch == state.epoch and bundle.reference_frame == ReferenceFrame.J2000
    assert state_contents(bundle.cartesian_state) == state_contents(state)
    got = bundle.osculating_keplerian
    assert (got.epoch, got.mu, got.keplerian_type) == (elements.epoch, elements.mu, elements.keplerian_type)
    assert got.keplerian_elements.semi_major_axis == elements.keplerian_elements.semi_major_axis
    assert tle_contents(bundle.mean_kozai_gp) == tle_contents(KOZAI)
    assert tle_contents(bundle.mean_brouwer_xp) == tle_contents(BROUWER)
    assert bundle.mean_brouwer_xp.keplerian_type == KeplerianType.MeanBrouwerXP
    assert (bundle.drag_coefficient, bundle.srp_coefficient) == (2.8098e-05, 1.0 / 3.0)


@pytest.mark.parametrize(
    "drag, srp", [(2.2, 1.2), (0.0, -0.0), (1e-300, 5e-324), (math.inf, -math.inf), (2.8098e-05, 0.1 + 0.2)]
)
def test_coefficients_pass_through_exactly(testing_module, parts, drag, srp):
    got = testing_module.advanced_state_bundle(*parts, KOZAI, BROUWER, drag, srp)
    assert (got.drag_coefficient, got.srp_coefficient) == (drag, srp)
    assert math.copysign(1.0, got.srp_coefficient) == math.copysign(1.0, srp)
    nan = testing_module.advanced_state_bundle(*parts, KOZAI, BROUWER, math.nan, 1.0)
    assert math.isnan(nan.drag_coefficient)


def test_every_read_is_a_new_copy(bundle):
    for name in PROPERTIES[:6]:
        assert getattr(bundle, name) is not getattr(bundle, name) or name == "reference_frame", name
    first, second = bundle.mean_kozai_gp, bundle.mean_kozai_gp
    assert first is not second and tle_contents(first) == tle_contents(second)
    # Changing a returned element set leaves the bundle's own unchanged.
    first.id = "changed"
    assert bundle.mean_kozai_gp.id == KOZAI.id and second.id == KOZAI.id
    xp = bundle.mean_brouwer_xp
    xp.id = "changed too"
    assert bundle.mean_brouwer_xp.id == BROUWER.id


def test_parts_are_copied_in(testing_module, parts):
    source = TLE(*sgp4_cases.NEAR)
    made = testing_module.advanced_state_bundle(*parts, source, BROUWER, 1.0, 1.0)
    before = made.mean_kozai_gp.id
    source.id = "renamed after"
    assert made.mean_kozai_gp.id == before != "renamed after"


def test_read_only_without_constructor_comparison_or_representation(bundle, testing_module, parts):
    with pytest.raises(TypeError, match="^cannot create 'norvane.elements.AdvancedStateBundle' instances$"):
        AdvancedStateBundle()
    for name in PROPERTIES:
        with pytest.raises(AttributeError):
            setattr(bundle, name, getattr(bundle, name))
        with pytest.raises(AttributeError):
            delattr(bundle, name)
    twin = testing_module.advanced_state_bundle(*parts, KOZAI, BROUWER, 2.8098e-05, 1.0 / 3.0)
    assert bundle != twin and bundle == bundle  # identity comparison
    assert repr(bundle).startswith("<norvane.elements.AdvancedStateBundle object at 0x")
    assert hash(bundle) != hash(twin) or bundle is twin
    with pytest.raises(AttributeError):
        bundle.extra = 1  # no per-instance dictionary


def test_the_hook_refuses_foreign_parts(testing_module, parts):
    state, elements = parts
    with pytest.raises(TypeError, match="mean_kozai_gp"):
        testing_module.advanced_state_bundle(state, elements, "not a TLE", BROUWER, 1.0, 1.0)
    with pytest.raises(TypeError, match="cartesian_state"):
        testing_module.advanced_state_bundle(elements, elements, KOZAI, BROUWER, 1.0, 1.0)
