"""AdvancedStateBundle: the read-only four-view snapshot, as Satellite.to_advanced_state_bundle
makes it."""

import math
import os

import numpy as np
import pytest

from norvane.bodies import Satellite
from norvane.elements import TLE, AdvancedStateBundle
from norvane.enums import KeplerianType, ReferenceFrame
from support import sgp4_cases
from support.equinoctial import EGM96_MU, coe_to_rv
from support.paths import DATA, TESTS
from support.processes import run_python

KOZAI = TLE(*sgp4_cases.NEAR, name="kozai")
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
def satellite():
    """An element-set satellite whose coefficients store a drag term in 1/Earth radii and a value
    not exact in decimal: the bundle repeats both bit for bit, uninterpreted. Its first bundle
    leaves the fit window cached, so later bundles refit quickly."""
    s = Satellite.from_tle(KOZAI)
    s.drag_coefficient, s.srp_coefficient = 2.8098e-05, 1.0 / 3.0
    return s


@pytest.fixture(scope="module")
def bundle(satellite):
    return satellite.to_advanced_state_bundle()


def test_members_are_the_satellites_views_at_its_state_epoch(bundle):
    assert type(bundle) is AdvancedStateBundle
    state = KOZAI.cartesian_state
    assert bundle.epoch == KOZAI.epoch and bundle.reference_frame == ReferenceFrame.TEME
    assert state_contents(bundle.cartesian_state) == state_contents(state)
    got = bundle.osculating_keplerian
    assert (got.epoch, got.mu, got.keplerian_type) == (KOZAI.epoch, EGM96_MU, KeplerianType.Osculating)
    k = got.keplerian_elements
    r, v = coe_to_rv(
        k.semi_major_axis, k.eccentricity, k.inclination, k.ascending_node, k.argument_of_periapsis, k.mean_anomaly
    )
    assert np.abs(r - np.array(tuple(state.position))).max() < 1e-8
    assert np.abs(v - np.array(tuple(state.velocity))).max() < 1e-11
    # The satellite's own Kozai set, and an extended-theory set fitted at the same epoch.
    assert tle_contents(bundle.mean_kozai_gp) == tle_contents(KOZAI)
    xp = bundle.mean_brouwer_xp
    assert (xp.keplerian_type, xp.ephemeris_type, xp.epoch, xp.satellite_number) == (
        KeplerianType.MeanBrouwerXP,
        4,
        KOZAI.epoch,
        5,
    )
    assert (bundle.drag_coefficient, bundle.srp_coefficient) == (2.8098e-05, 1.0 / 3.0)


@pytest.mark.parametrize("drag, srp", [(0.0, -0.0), (1e-300, 5e-324), (1e300, 1e300), (3.5, 0.1 + 0.2)])
def test_coefficients_pass_through_exactly(satellite, drag, srp):
    copy = satellite.with_id("coefficients")
    copy.drag_coefficient, copy.srp_coefficient = drag, srp
    got = copy.to_advanced_state_bundle()
    assert got.drag_coefficient == drag
    assert got.srp_coefficient == srp and math.copysign(1.0, got.srp_coefficient) == math.copysign(1.0, srp)
    # A coefficient no body has never reaches a satellite, so never a bundle.
    for bad in (math.inf, -math.inf, math.nan, -1.0):
        with pytest.raises(ValueError, match="^drag_coefficient must be finite and non-negative; got "):
            copy.drag_coefficient = bad
    assert copy.to_advanced_state_bundle().drag_coefficient == drag


def test_every_read_is_a_new_copy(bundle):
    for name in PROPERTIES[:6]:
        assert getattr(bundle, name) is not getattr(bundle, name) or name == "reference_frame", name
    first, second = bundle.mean_kozai_gp, bundle.mean_kozai_gp
    assert first is not second and tle_contents(first) == tle_contents(second)
    # Changing a returned element set leaves the bundle's own unchanged.
    first.id = "changed"
    assert bundle.mean_kozai_gp.id == KOZAI.id and second.id == KOZAI.id
    xp = bundle.mean_brouwer_xp
    before = xp.id
    xp.id = "changed too"
    assert bundle.mean_brouwer_xp.id == before


def test_the_bundle_is_a_snapshot(satellite, bundle):
    # Changing the satellite afterwards reaches neither the bundle nor its element sets.
    copy = satellite.with_id("snapshot")
    made = copy.to_advanced_state_bundle()
    before = tle_contents(made.mean_kozai_gp)
    copy.drag_coefficient = 9.0
    assert made.drag_coefficient == 2.8098e-05 and tle_contents(made.mean_kozai_gp) == before


def test_read_only_without_constructor_comparison_or_representation(bundle, satellite):
    with pytest.raises(TypeError, match="^cannot create 'norvane.elements.AdvancedStateBundle' instances$"):
        AdvancedStateBundle()
    for name in PROPERTIES:
        with pytest.raises(AttributeError):
            setattr(bundle, name, getattr(bundle, name))
        with pytest.raises(AttributeError):
            delattr(bundle, name)
    twin = satellite.to_advanced_state_bundle()
    assert bundle != twin and bundle == bundle  # identity comparison
    assert repr(bundle).startswith("<norvane.elements.AdvancedStateBundle object at 0x")
    assert hash(bundle) != hash(twin) or bundle is twin
    with pytest.raises(AttributeError):
        bundle.extra = 1  # no per-instance dictionary
    assert "Satellite.to_advanced_state_bundle" in AdvancedStateBundle.__doc__


def test_a_j2000_state_keeps_its_frame():
    # The state and its osculating elements stay in the satellite's frame while the element sets
    # are TEME; integrating the state reads the tabulated Sun and Moon.
    out = run_python(
        f"import sys; sys.path.insert(0, {TESTS!r})\nimport support.tle_fit_checks as c\nprint(c.check_j2000_bundle())\n",
        env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")},
    ).stdout
    assert "J2000 bundle" in out
