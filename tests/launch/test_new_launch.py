"""A new launch into a suspected orbit: the launch time against the sidereal-time estimate of the
site's plane crossing (pyerfa), the injection node, the continuous arc from liftoff,
repeatability and the alignment next to a zero node (full force, in a child interpreter with Sun
and Moon tables); the refusals before any flight and the configuration in process."""

import math
import time

import pytest

from norvane import _norvane as nv
from support import launch as L
from support import launch_truth as T

ev = nv.events
MODE = nv.enums.BurnExecutionMode


@pytest.mark.parametrize(
    "check",
    [
        "check_new_launch",
        "check_new_launch_node_next_to_zero",
        "check_new_launch_arcs_stay_above_the_ground",
        "check_new_launches_rise_from_sea_level",
    ],
)
def test_new_launches(check, tmp_path):
    T.run_truth(check, tmp_path)


def window(seconds=86400.0):
    return ev.LaunchWindow(L.epoch(), L.epoch() + nv.time.TimeSpan.from_seconds(seconds))


def suspected(inclination=T.NEW_LAUNCH_INCLINATION):
    return nv.elements.KeplerianElements(6778.0, 0.0, inclination, 1.0, 0.0, 0.0)


def launch(site=None, elements=None, span=86400.0):
    return ev.new_launch_into_suspected_orbit(
        site or T.new_launch_site(), T.new_launch_vehicle(), elements or suspected(), window(span), ev.NewLaunchConfig()
    )


@pytest.mark.parametrize(
    "inclination, text",
    [
        (0.4, "target inclination 0.4 rad is below the site latitude 0.79587013890941"),
        (math.pi - 0.4, "is above the retrograde ceiling for site latitude 0.79587013890941"),
    ],
)
def test_unreachable_planes(inclination, text):
    with pytest.raises(ValueError) as raised:
        launch(elements=suspected(inclination))
    assert str(raised.value).startswith("the guided ascent onto the suspected orbit failed: ")
    assert text in str(raised.value)


def test_refusals_before_the_solve():
    # Both headings outside the corridor: the azimuth text, not the window's.
    with pytest.raises(ValueError) as raised:
        launch(site=T.new_launch_site((2.5, 3.0)))
    assert "needed to reach the target inclination is outside the site corridor [2.5, 3] rad" in str(raised.value)
    # A zero-length window is sampled at offset 0 only.
    with pytest.raises(
        ValueError, match="^the launch window contains no epoch that aligns the site with the suspected"
    ):
        launch(span=0.0)


def test_a_nominal_ascent_into_the_ground_is_named():
    """The small vehicle's fixed nominal ascent from the 45.6 degree site falls back to the ground.
    Before, the scan only said that no epoch aligned the site with the plane; now it says why."""
    with pytest.raises(ValueError) as raised:
        ev.new_launch_into_suspected_orbit(
            T.new_launch_site(), L.two_stage_vehicle(), suspected(), window(2 * 86400.0), ev.NewLaunchConfig()
        )
    text = str(raised.value)
    assert text.startswith(
        "the launch window contains no epoch that aligns the site with the suspected orbit plane: the nominal "
        "ascent (kick 0.4 rad at 2000 m, burn to depletion) failed at 577 of 577 sampled epochs: ascent goes below "
        "the Earth's surface "
    ), text


@pytest.mark.parametrize(
    "span, config, message",
    [
        (
            1000 * 365.25 * 86400.0,
            ev.NewLaunchConfig(),
            "window of 31557600000 s is longer than the longest launch window, 31622400 s (366 days)",
        ),
        (
            86400.0,
            ev.NewLaunchConfig().with_settled_tail(nv.time.TimeSpan.from_seconds(1e9)),
            "settled_tail 1000000000 s is beyond the longest tail, 2592000 s (30 days)",
        ),
    ],
)
def test_spans_are_bounded_before_the_scan(span, config, message):
    """Before, a window of a thousand years built 1.1 GB of sample times before its first ascent,
    and a settled tail of 1e9 s was flown until the integrator gave up."""
    began = time.perf_counter()
    with pytest.raises(ValueError) as raised:
        ev.new_launch_into_suspected_orbit(
            T.new_launch_site(), L.two_stage_vehicle(), suspected(), window(span), config
        )
    assert str(raised.value) == message
    assert time.perf_counter() - began < 5.0


def test_config_surface():
    c = ev.NewLaunchConfig()
    assert c.burn_mode == MODE.Finite
    assert c.with_parking_altitude(-10.0).burn_mode == MODE.Finite
    assert c.with_dispersion(None).with_priority(nv.enums.PerformancePriority.Speed) is not c
    with pytest.raises(TypeError):
        c.with_dispersion()
    with pytest.raises(TypeError):
        ev.NewLaunchScenario()


INTERRUPT = """
import math, sys
sys.path.insert(0, {tests!r})
from support import launch as L, launch_truth as T
from support.interrupts import interrupted
from norvane import _norvane as nv
ev = nv.events
# The small vehicle flies the fixed nominal ascent into the ground: every sample of fifty days
# is flown and none has a value (about two and a half seconds unstopped).
elements = nv.elements.KeplerianElements(6778.0, 0.0, T.NEW_LAUNCH_INCLINATION, 1.0, 0.0, 0.0)
window = ev.LaunchWindow(L.epoch(), L.epoch() + nv.time.TimeSpan.from_seconds(50 * 86400.0))
call = lambda: ev.new_launch_into_suspected_orbit(T.new_launch_site(), L.two_stage_vehicle(), elements, window)
print(interrupted(call, 0.1))
"""


def test_ctrl_c_stops_a_long_launch_time_scan():
    from support.interrupts import interrupt_child
    from support.paths import TESTS

    latency = float(interrupt_child(INTERRUPT.format(tests=TESTS)).stdout.strip().splitlines()[-1])
    assert latency < 2.0
