"""Orbit plot snapshots and their column-wise series: values stored as given, columns in the
order of appending, copies on every read, and the argument errors."""

from types import SimpleNamespace

import pytest

from norvane.elements import GeodeticPosition, OrbitPlotData, OrbitPlotState
from norvane.enums import TimeSystem
from norvane.time import ModifiedJulianDate

COLUMNS = (
    "latitudes",
    "longitudes",
    "altitudes",
    "semi_major_axes",
    "eccentricities",
    "inclinations",
    "ascending_nodes",
    "radii",
    "apogee_radii",
    "perigee_radii",
)
FIELDS = (
    "latitude",
    "longitude",
    "altitude",
    "semi_major_axis",
    "eccentricity",
    "inclination",
    "ascending_node",
    "radius",
    "apogee_radius",
    "perigee_radius",
)


def site(latitude, longitude, altitude, name=None):
    position = GeodeticPosition(latitude, longitude, altitude)
    position.name = name
    return position


def snapshot(days=60000, ns=0, system=TimeSystem.UTC, base=1.0):
    values = [base + i / 8 for i in range(10)]
    return OrbitPlotState(
        ModifiedJulianDate(days, ns, system), site(*values[:3], name="ignored"), tuple(values[3:7]), tuple(values[7:])
    )


def test_state_stores_values_as_given():
    state = OrbitPlotState(
        ModifiedJulianDate(60000, 5, TimeSystem.TAI),
        site(0.1, -0.2, 400.0),
        (7000.0, -1.0, 10.0, 7.0),
        (6900.0, float("nan"), -3.0),
    )
    assert [getattr(state, f) for f in FIELDS[:7]] == [0.1, -0.2, 400.0, 7000.0, -1.0, 10.0, 7.0]
    assert state.radius == 6900.0 and state.apogee_radius != state.apogee_radius and state.perigee_radius == -3.0
    epoch = state.epoch
    assert (epoch.days, epoch.nanoseconds, epoch.time_system) == (60000, 5, TimeSystem.TAI)
    assert state.epoch is not epoch
    with pytest.raises(AttributeError):
        state.radius = 1.0


def test_data_columns_follow_the_order_of_appending():
    data = OrbitPlotData("sat-1")
    assert data.satellite_id == "sat-1" and all(getattr(data, c) == [] for c in ("epochs",) + COLUMNS)
    later, earlier = snapshot(60001, base=1.0), snapshot(60000, 0, TimeSystem.TAI, base=2.0)
    for state in (later, earlier, earlier):
        assert data.add_state(state) is None
    assert data.epochs == [
        "2023-02-26T00:00:00.000000000Z",
        "2023-02-25T00:00:00.000000000 TAI",
        "2023-02-25T00:00:00.000000000 TAI",
    ]
    for column, field in zip(COLUMNS, FIELDS):
        assert getattr(data, column) == [getattr(s, field) for s in (later, earlier, earlier)], column


def test_returned_lists_are_copies():
    data = OrbitPlotData("sat-1")
    data.add_state(snapshot())
    radii = data.radii
    radii.append(1.0)
    radii[0] = -1.0
    assert data.radii == [snapshot().radius]
    epochs = data.epochs
    epochs.clear()
    assert len(data.epochs) == 1


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda: OrbitPlotData(1), "satellite_id"),
        (lambda: OrbitPlotData("s").add_state("state"), "plot_state"),
        (lambda: OrbitPlotState(60000.0, site(0, 0, 0), (1, 0, 0, 0), (1, 1, 1)), "epoch"),
        (
            lambda: OrbitPlotState(ModifiedJulianDate(1, 0, TimeSystem.UTC), (0, 0, 0), (1, 0, 0, 0), (1, 1, 1)),
            "geodetic",
        ),
        # Only a geodetic position serves, not any object with the three attributes.
        (
            lambda: OrbitPlotState(
                ModifiedJulianDate(1, 0, TimeSystem.UTC),
                SimpleNamespace(latitude=0.0, longitude=0.0, altitude=0.0),
                (1, 0, 0, 0),
                (1, 1, 1),
            ),
            "geodetic",
        ),
        (
            lambda: OrbitPlotState(ModifiedJulianDate(1, 0, TimeSystem.UTC), site(0, 0, 0), (1, 0, 0), (1, 1, 1)),
            "orbital",
        ),
        (
            lambda: OrbitPlotState(ModifiedJulianDate(1, 0, TimeSystem.UTC), site(0, 0, 0), [1, 0, 0, 0], (1, 1, 1)),
            "orbital",
        ),
        (
            lambda: OrbitPlotState(ModifiedJulianDate(1, 0, TimeSystem.UTC), site(0, 0, 0), (1, 0, 0, 0), (1, 1, 1, 1)),
            "radii",
        ),
        (
            lambda: OrbitPlotState(ModifiedJulianDate(1, 0, TimeSystem.UTC), site(0, 0, 0), (1, 0, 0, 0), (1, "a", 1)),
            "radii",
        ),
    ],
)
def test_argument_errors_name_the_argument(call, argument):
    with pytest.raises(TypeError, match=f"^argument '{argument}': "):
        call()
