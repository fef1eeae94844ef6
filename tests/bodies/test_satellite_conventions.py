"""The conventions every Satellite member shares: the class shape, argument names by position and
keyword, the setters' argument names and refused deletion, copies out of the getters, the
element-set dictionary's type rules, and which borrow each member takes while another thread
holds the satellite inside a call that has released the interpreter lock
(support/satellite_borrow_checks.py)."""

import collections
import inspect
import os
import types
import weakref

import pytest

from norvane.bodies import ManeuverLimits, Satellite, Tank, Thruster
from norvane.elements import TLE, CartesianVector, Ephemeris
from norvane.enums import ReferenceFrame
from norvane.propagation import Maneuver
from norvane.time import TimeSpan
from support import sgp4_cases
from support.paths import DATA, TESTS
from support.processes import run_python
from support.satellite_cases import NEAR, element_set, leo_state
from support.satellite_window_cases import BASE
from support.satellite_window_cases import element_set as moved_lines


def test_class_shape():
    s = Satellite()
    with pytest.raises(TypeError):
        type("Derived", (Satellite,), {})
    with pytest.raises(TypeError):
        weakref.ref(s)
    with pytest.raises(AttributeError):
        s.extra = 1
    other = Satellite()
    assert s == s and s != other and hash(s) != hash(other)  # identity
    assert repr(s).startswith("<norvane.bodies.Satellite object at 0x")
    assert Satellite.__text_signature__ == "()"


# (property, a value of the right type, the setter's argument name)
SETTERS = [
    ("id", "x", "id"),
    ("name", "x", "name"),
    ("norad_id", 7, "norad_id"),
    ("tle", NEAR, "tle"),
    ("cartesian_state", leo_state(NEAR.epoch), "state"),
    ("ephemeris", Ephemeris("e", leo_state(NEAR.epoch)), "ephemeris"),
    ("dry_mass", 1.5, "mass"),
    ("mass", 1.5, "mass"),
    ("drag_area", 1.5, "area"),
    ("drag_coefficient", 1.5, "coefficient"),
    ("srp_area", 1.5, "area"),
    ("srp_coefficient", 1.5, "coefficient"),
]
READ_ONLY = [
    "keplerian_state",
    "geodetic_position",
    "ephemeris_positions",
    "ephemeris_velocities",
    "ephemeris_epochs",
    "wet_mass",
    "period",
    "apoapsis",
    "periapsis",
]


@pytest.mark.parametrize("prop, value, argument", SETTERS, ids=[s[0] for s in SETTERS])
def test_setters_name_their_argument_and_refuse_deletion(prop, value, argument):
    s = Satellite.from_tle(NEAR)
    setattr(s, prop, value)
    wrong = 1j  # converts to none of the setters' types
    with pytest.raises(TypeError, match=f"^argument '{argument}': "):
        setattr(s, prop, wrong)
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(s, prop)


@pytest.mark.parametrize("prop", READ_ONLY)
def test_read_only_properties_refuse_assignment_and_deletion(prop):
    s = Satellite.from_tle(NEAR)
    for change in (lambda: setattr(s, prop, 1.0), lambda: delattr(s, prop)):
        with pytest.raises(AttributeError, match=f"'{prop}' of 'norvane.bodies.Satellite' objects is not writable"):
            change()


# Inside the fixture Earth-orientation tables, which the plot sub-points need.
MOVED = TLE(*moved_lines())
START = BASE
END = BASE + TimeSpan.from_minutes(20)
STEP = TimeSpan.from_minutes(10)
# (method, keyword arguments of the right types, argument to spoil): each call is made by keyword,
# then with the one argument replaced by a value of the wrong type.
CALLS = [
    ("from_tle", {"tle": NEAR}, "tle"),
    ("from_velda_elset", {"payload": element_set()}, "payload"),
    (
        "from_tles",
        {
            "satellite_id": "s",
            "tles": [MOVED],
            "start": START,
            "end": END,
            "step": STEP,
            "reference_frame": ReferenceFrame.TEME,
        },
        "tles",
    ),
    ("with_id", {"id": "x"}, "id"),
    ("with_name", {"name": None}, "name"),
    ("with_tle", {"tle": NEAR}, "tle"),
    ("with_cartesian_state", {"cartesian_state": leo_state(START)}, "cartesian_state"),
    ("with_ephemeris", {"ephemeris": Ephemeris("e", leo_state(START))}, "ephemeris"),
    ("with_dry_mass", {"kg": 3.0}, "kg"),
    ("get_state_at_epoch", {"epoch": START, "reference_frame": ReferenceFrame.TEME}, "reference_frame"),
    ("cache_ephemeris", {"start": START, "end": END, "step": STEP, "reference_frame": None}, "step"),
    ("get_plot_data", {"start": START, "end": END, "step": STEP}, "end"),
    ("with_tank", {"tank": Tank("a", 1.0)}, "tank"),
    ("with_thruster", {"thruster": Thruster("m", 1.0, 200.0)}, "thruster"),
    ("with_maneuver_limits", {"maneuver_limits": ManeuverLimits.unlimited()}, "maneuver_limits"),
    ("add_tank", {"tank": Tank("a", 1.0)}, "tank"),
    ("add_thruster", {"thruster": Thruster("m", 1.0, 200.0)}, "thruster"),
    (
        "execute_maneuver",
        {"maneuver": Maneuver(START, CartesianVector(0.0, 1.0, 0.0), ReferenceFrame.RIC, 0.001), "thruster": None},
        "thruster",
    ),
    ("trial_flight", {"burns": [], "arrival_epoch": START, "target_frame": ReferenceFrame.TEME}, "burns"),
    (
        "separate",
        {"epoch": START, "child_delta_v": CartesianVector(0.0, 0.0, 0.001), "child_mass": 1.0, "child_id": "c"},
        "child_mass",
    ),
]


@pytest.mark.parametrize("method, kwargs, spoiled", CALLS, ids=[c[0] for c in CALLS])
def test_arguments_by_keyword_and_extraction_errors_name_them(method, kwargs, spoiled):
    target = getattr(Satellite.from_tle(MOVED), method)
    assert list(kwargs) == list(inspect.signature(target).parameters)
    target(**kwargs)
    with pytest.raises(TypeError, match=f"'{spoiled}'"):
        target(**(kwargs | {spoiled: 1j}))
    with pytest.raises(TypeError):
        target(**kwargs, unexpected=1)


def test_getters_return_new_copies():
    s = Satellite.from_tle(MOVED)
    s.cartesian_state = leo_state(START)
    for prop in ("tle", "cartesian_state", "keplerian_state", "ephemeris_positions"):
        s.cache_ephemeris(START, END, STEP)
        assert getattr(s, prop) is not getattr(s, prop), prop
    # Changing a returned element set leaves the satellite's own unchanged.
    copy = s.tle
    copy.id = "changed"
    assert s.tle.id == MOVED.id != "changed"
    positions = s.ephemeris_positions
    positions[0] = 0.0
    assert s.ephemeris_positions[0] != 0.0


class SubDict(dict):
    pass


def test_element_set_payload_must_be_a_dict_or_a_dict_subclass():
    assert Satellite.from_velda_elset(SubDict(element_set())).id == "sat-5"
    assert Satellite.from_velda_elset(collections.OrderedDict(element_set())).id == "sat-5"
    for payload in (types.MappingProxyType(element_set()), list(element_set().items()), None, "payload"):
        with pytest.raises(TypeError, match="payload"):
            Satellite.from_velda_elset(payload)


def test_members_take_their_borrows_while_another_thread_holds_the_satellite():
    """Every getter and copy builder borrows shared, every setter and state query exclusively,
    and each lock-releasing query holds the satellite exclusively while it works."""
    out = run_python(
        f"import sys; sys.path.insert(0, {TESTS!r})\nimport support.satellite_borrow_checks as c\n"
        f"from norvane.elements import TLE\nc.borrow_checks(TLE(*{sgp4_cases.NEAR!r}))\n",
        env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")},
    )
    assert out.stdout.strip().splitlines()[-1] == "ok"
