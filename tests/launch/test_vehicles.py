"""Launch stages, vehicles and sites: the rocket-equation figures against math.log in the same
order, the corridor test against math.fmod, and the construction checks in their order."""

import math

import pytest

from norvane import _norvane as nv
from support.launch import stage

G0 = 0.00980665
b = nv.bodies


def test_stage_figures_are_the_rocket_equation_bit_for_bit():
    s = stage(1000.0, 9000.0, 1e5, 300.0)
    assert s.wet_mass == 10000.0
    assert s.delta_v == 300.0 * G0 * math.log(10000.0 / 1000.0) == 6.774193830663018
    empty = b.LaunchStage(500.0, [], b.Thruster("e", 1e4, 300.0))
    assert math.copysign(1.0, empty.propellant_mass) == -1.0
    assert (empty.wet_mass, empty.delta_v) == (500.0, 0.0)
    assert repr(s) == "LaunchStage(dry_mass=1000, propellant_mass=9000, delta_v=6.774193830663018)"


def test_two_stage_vehicle_stacks_the_upper_stage_and_payload_as_inert_mass():
    v = b.LaunchVehicle([stage(1000.0, 9000.0, 1e5, 300.0), stage(100.0, 900.0, 1e4, 350.0)], 50.0)
    top = 350.0 * G0 * math.log(((50.0 + -0.0) + (100.0 + 900.0)) / ((50.0 + -0.0) + 100.0))
    bottom = 300.0 * G0 * math.log(((50.0 + 1000.0) + 10000.0) / ((50.0 + 1000.0) + 1000.0))
    assert v.stage_delta_v(1) == top == 6.679000917131651
    assert v.stage_delta_v(0) == bottom == 4.9560572246679815
    assert v.total_delta_v == (-0.0 + bottom) + top
    assert v.stage_delta_v(2) == 0.0 and v.stage_delta_v(2**63) == 0.0
    with pytest.raises(OverflowError):
        v.stage_delta_v(-1)
    assert (v.dry_mass, v.wet_mass, v.payload_mass) == (1100.0, 11000.0, 50.0)
    assert repr(v) == f"LaunchVehicle(stages=2, payload_mass=50, total_delta_v={v.total_delta_v!r})"


def test_records_are_copies_of_the_callers_objects():
    tank = b.Tank("t", 10.0)
    s = b.LaunchStage(1.0, [tank], b.Thruster("e", 1.0, 1.0))
    assert s.tanks[0] is not tank and s.tanks[0].mass == 10.0
    assert s.tanks[0] is not s.tanks[0]
    v = b.LaunchVehicle([s], 0.0)
    assert v.stages[0] is not s and v.stages[0].dry_mass == 1.0
    pad = nv.elements.GeodeticPosition(0.1, 0.2, 0.0)
    site = b.LaunchSite(pad, 0.0, 1.0)
    assert site.position is not pad and site.position.latitude == 0.1


NAN, INF = math.nan, math.inf
T = b.Thruster


# Tanks and thrusters refuse negative masses and bad specific impulses themselves, so the stage's
# own tank and impulse checks are reached only natively (tests/cpp/launch).
@pytest.mark.parametrize(
    "args, message",
    [
        ((0.0, [b.Tank("a", 1.0)], T("e", -1.0, 1.0)), "stage dry mass 0 kg is not finite and strictly positive"),
        ((NAN, [], T("e", 1.0, 1.0)), "stage dry mass NaN kg is not finite and strictly positive"),
        ((-INF, [], T("e", 1.0, 1.0)), "stage dry mass -inf kg is not finite and strictly positive"),
        ((1.0, [b.Tank("a", 1.0)], T("e", NAN, 300.0)), "thruster thrust NaN N is not finite and strictly positive"),
        ((1.0, [], T("e", -0.0, 300.0)), "thruster thrust -0 N is not finite and strictly positive"),
    ],
)
def test_stage_checks_report_the_first_bad_value(args, message):
    with pytest.raises(ValueError) as raised:
        b.LaunchStage(*args)
    assert str(raised.value) == message


def test_stage_accepts_a_negative_zero_tank_and_refuses_wrong_types():
    assert b.LaunchStage(1.0, [b.Tank("a", -0.0)], T("e", 1.0, 1.0)).propellant_mass == 0.0
    with pytest.raises(TypeError, match="tanks"):
        b.LaunchStage(1.0, "tanks", T("e", 1.0, 1.0))
    with pytest.raises(TypeError, match="dry_mass"):
        b.LaunchStage("1", [], T("e", 1.0, 1.0))


@pytest.mark.parametrize(
    "stages, payload, message",
    [
        ([], NAN, "launch vehicle must have at least one stage"),
        ([stage(1.0, 1.0, 1.0, 1.0)], -1e-9, "payload mass -0.000000001 kg is not finite and non-negative"),
        ([stage(1.0, 1.0, 1.0, 1.0)], INF, "payload mass inf kg is not finite and non-negative"),
    ],
)
def test_vehicle_checks(stages, payload, message):
    with pytest.raises(ValueError) as raised:
        b.LaunchVehicle(stages, payload)
    assert str(raised.value) == message


def _contains(lo, hi, azimuth):
    """The corridor test written out with math.fmod (truncated remainder)."""
    if not math.isfinite(azimuth):
        return False
    r = math.fmod(azimuth, 2 * math.pi)
    if r < 0:
        r += 2 * math.pi
    return lo <= r <= hi if lo <= hi else (r >= lo or r <= hi)


AZIMUTHS = [6.0, 0.0, 0.5, 5.5, 3.0, -0.2, 2 * math.pi + 0.1, 1.0, -7.0, 1e17, -0.0, NAN, INF, -INF, 0.9999999999]


@pytest.mark.parametrize("corridor", [(5.5, 0.5), (1.0, 1.0), (0.5, 2.0), (0.0, 6.283185307179585)])
def test_corridor_containment_matches_fmod(corridor):
    site = b.LaunchSite(nv.elements.GeodeticPosition(0.0, 0.0, 0.0), *corridor)
    got = [site.contains_azimuth(a) for a in AZIMUTHS]
    assert got == [_contains(*corridor, a) for a in AZIMUTHS]
    if corridor == (5.5, 0.5):
        assert got[:7] == [True, True, True, True, False, True, True]


@pytest.mark.parametrize(
    "corridor, message",
    [
        ((2 * math.pi, 1.0), "launch-site corridor min azimuth 6.283185307179586 is outside the domain [0, 2π)"),
        ((-0.1, NAN), "launch-site corridor min azimuth -0.1 is outside the domain [0, 2π)"),
        ((0.0, NAN), "launch-site corridor max azimuth NaN is outside the domain [0, 2π)"),
    ],
)
def test_site_corridor_domain(corridor, message):
    with pytest.raises(ValueError) as raised:
        b.LaunchSite(nv.elements.GeodeticPosition(0.0, 0.0, 0.0), *corridor)
    assert str(raised.value) == message
    site = b.LaunchSite(nv.elements.GeodeticPosition(0.0, 0.0, 0.0), 6.283185307179585, 0.25)
    assert repr(site) == "LaunchSite(corridor_min=6.283185307179585, corridor_max=0.25)"


SITE_BAND = "km is outside [-0.2, 50] km above the WGS-84 ellipsoid"


@pytest.mark.parametrize(
    "latitude, longitude, height, message",
    [
        (NAN, 0.0, 0.0, "launch-site latitude NaN rad is outside [-π/2, π/2] or not finite"),
        (100.0, 0.0, 0.0, "launch-site latitude 100 rad is outside [-π/2, π/2] or not finite"),
        (-1.5707963267948968, 0.0, 0.0, "launch-site latitude -1.5707963267948968 rad is outside"),
        (0.5, NAN, 0.0, "launch-site longitude NaN rad is not finite"),
        (0.5, -INF, 0.0, "launch-site longitude -inf rad is not finite"),
        (0.5, 0.1, NAN, f"launch-site height NaN {SITE_BAND}"),
        (0.5, 0.1, INF, f"launch-site height inf {SITE_BAND}"),
        (0.5, 0.1, -7000.0, f"launch-site height -7000 {SITE_BAND}"),
        (0.5, 0.1, -0.21, f"launch-site height -0.21 {SITE_BAND}"),
        (0.5, 0.1, 50.5, f"launch-site height 50.5 {SITE_BAND}"),
    ],
)
def test_a_site_off_the_earth_is_refused(latitude, longitude, height, message):
    """Before, each of these made a site, and the screen from it returned an empty report (nothing
    at risk) or flagged targets from a meaningless pad."""
    with pytest.raises(ValueError) as raised:
        b.LaunchSite(nv.elements.GeodeticPosition(latitude, longitude, height), 0.5, 2.0)
    assert str(raised.value).startswith(message)


@pytest.mark.parametrize(
    "latitude, longitude, height",
    # The poles, a longitude past a turn, a sea-level pad where the geoid lies below the ellipsoid,
    # the band's ends.
    [(math.pi / 2, 0.0, 0.0), (-math.pi / 2, 7.0, 0.0), (0.4974, -1.4068, -0.03), (0.1, 0.2, -0.2), (0.1, 0.2, 50.0)],
)
def test_sites_on_the_earth_are_kept(latitude, longitude, height):
    site = b.LaunchSite(nv.elements.GeodeticPosition(latitude, longitude, height), 0.5, 2.0)
    assert site.position.altitude == height and site.position.latitude == latitude
