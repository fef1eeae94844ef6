"""Site grids and the land raster of norvane.elements: meshes against numpy, the builders' refusals,
the land test against the global-land-mask package and the points every 0.25-degree land raster
must get right."""

import math

import numpy as np
import pytest
from global_land_mask import globe

from norvane.elements import GeodeticGrid, is_land

DEG = 0.017453292519943295
BUDGET_TEXT = "exceeds the limit of 2000000 sites"


def nearest_count(quotient):
    """The axis count rule: nearest integer with halves away from zero, never negative."""
    if math.isnan(quotient):
        return 0
    return max(int(math.floor(abs(quotient) + 0.5)) * (1 if quotient >= 0 else -1), 0)


def reference_axis(a, b, step):
    n = nearest_count((b - a) / step)
    return np.append(a + np.arange(n) * step, b)


def radians_of(sites):
    return np.array([[s.latitude for s in sites], [s.longitude for s in sites]])


def expected_mesh(latitudes, longitudes):
    lat, lon = np.meshgrid(latitudes, longitudes, indexing="ij")
    return np.array([lat.ravel() * DEG, lon.ravel() * DEG])


@pytest.mark.parametrize(
    "bounds, step, lat_axis, lon_axis",
    [
        ((-10, 10, -10, 10), 5, [-10, -5, 0, 5, 10], [-10, -5, 0, 5, 10]),
        ((0, 10, 0, 10), 3, [0, 3, 6, 10], [0, 3, 6, 10]),
        ((0, 10, 0, 10), 4, [0, 4, 8, 10], [0, 4, 8, 10]),  # nearest(2.5) = 3
        ((5, 5, 0, 0), 1, [5], [0]),
        ((0, 1, -30, 30), 5, [1], [-30, -25, -20, -15, -10, -5, 0, 5, 10, 15, 20, 25, 30]),
        ((-80, 80, 170, 200), 0.7, None, None),  # not wrapped, not a whole number of steps
        ((12.3, 48.9, -7.1, 31.4), 0.25, None, None),
    ],
)
def test_regular_is_the_row_major_mesh_of_the_inclusive_axes(bounds, step, lat_axis, lon_axis):
    lat_min, lat_max, lon_min, lon_max = bounds
    latitudes = reference_axis(lat_min, lat_max, step)
    longitudes = reference_axis(lon_min, lon_max, step)
    if lat_axis is not None:
        assert latitudes.tolist() == lat_axis and longitudes.tolist() == lon_axis
    sites = GeodeticGrid.regular(*bounds, step)
    np.testing.assert_array_equal(radians_of(sites), expected_mesh(latitudes, longitudes))
    assert all(s.altitude == 0.0 and s.id == "" and s.name is None for s in sites)


def test_regular_orders_sites_south_to_north_then_west_to_east():
    sites = GeodeticGrid.regular(-10, 10, -10, 10, 5)
    degrees = [(round(s.latitude / DEG, 9), round(s.longitude / DEG, 9)) for s in sites]
    assert len(sites) == 25
    assert degrees[0] == (-10, -10) and degrees[1] == (-10, -5) and degrees[5] == (-5, -10)


@pytest.mark.parametrize("step", [90, 7, 400, 0.25, 1.1])
def test_global_grid_against_numpy(step):
    latitudes = reference_axis(-90.0, 90.0, step)
    count = max(nearest_count(360.0 / step), 1)
    longitudes = -180.0 + np.arange(count) * step
    sites = GeodeticGrid.global_grid(step)
    np.testing.assert_array_equal(radians_of(sites), expected_mesh(latitudes, longitudes))
    assert not np.any(np.isclose(longitudes, 180.0))


def test_global_grid_shapes_of_the_telling_steps():
    assert [(s.latitude / DEG, s.longitude / DEG) for s in GeodeticGrid.global_grid(400)] == [(90.0, -180.0)]
    ninety = GeodeticGrid.global_grid(90)
    assert len(ninety) == 12
    assert sorted({round(s.latitude / DEG) for s in ninety}) == [-90, 0, 90]
    assert sorted({round(s.longitude / DEG) for s in ninety}) == [-180, -90, 0, 90]
    assert len(GeodeticGrid.global_grid(0.25)) == 721 * 1440


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: GeodeticGrid.regular(10, 5, 0, 1, 1), "latitude_max (5) must be >= latitude_min (10)"),
        (lambda: GeodeticGrid.regular(0, 1, 3.5, -2.25, 1), "longitude_max (-2.25) must be >= longitude_min (3.5)"),
        # the step is checked before any bound
        (lambda: GeodeticGrid.regular(10, 5, 3, 2, 0), "step must be finite and positive, got 0"),
        (lambda: GeodeticGrid.regular(0, 1, 0, 1, -1), "step must be finite and positive, got -1"),
        (lambda: GeodeticGrid.global_grid(math.nan), "step must be finite and positive, got NaN"),
        (lambda: GeodeticGrid.global_land(math.inf), "step must be finite and positive, got inf"),
        (lambda: GeodeticGrid.regular_land(0, 1, 0, 1, -math.inf), "step must be finite and positive, got -inf"),
        (
            lambda: GeodeticGrid.regular(0, 1, 0, 1, -(0.1 + 0.2)),
            "step must be finite and positive, got -0.30000000000000004",
        ),
        (lambda: GeodeticGrid.global_grid(-1e21), "step must be finite and positive, got -1000000000000000000000"),
        # infinite bounds would give an endless axis
        (lambda: GeodeticGrid.regular(-math.inf, 0, 0, 1, 1), "latitude_min must be finite, got -inf"),
        (lambda: GeodeticGrid.regular(0, 1, 0, math.inf, 1), "longitude_max must be finite, got inf"),
        (lambda: GeodeticGrid.regular_land(-math.inf, math.inf, 0, 1, 1), "latitude_min must be finite, got -inf"),
        # a NaN bound would quietly collapse its axis onto the other bound
        (lambda: GeodeticGrid.regular(math.nan, 10, 0, 10, 1), "latitude_min must be finite, got NaN"),
        (lambda: GeodeticGrid.regular(0, math.nan, 0, 10, 1), "latitude_max must be finite, got NaN"),
        (lambda: GeodeticGrid.regular(0, 10, math.nan, 10, 1), "longitude_min must be finite, got NaN"),
        (lambda: GeodeticGrid.regular_land(0, 10, 0, math.nan, 1), "longitude_max must be finite, got NaN"),
    ],
)
def test_builder_refusals(call, message):
    with pytest.raises(ValueError) as raised:
        call()
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "call",
    [
        lambda: GeodeticGrid.regular(0, 1, 0, 1, 5e-324),  # a subnormal step passes the step check
        lambda: GeodeticGrid.regular(-1e308, 1e308, 0, 0, 1.0),  # the span overflows to inf
        lambda: GeodeticGrid.regular(-90, 90, -180, 180, 0.1),
        lambda: GeodeticGrid.regular_land(-90, 90, -180, 180, 1e-9),
        lambda: GeodeticGrid.global_grid(1e-300),
        lambda: GeodeticGrid.global_land(0.1),
    ],
)
def test_meshes_beyond_the_site_budget_are_refused_before_allocating(call):
    with pytest.raises(ValueError, match=BUDGET_TEXT):
        call()


def test_a_mesh_at_the_budget_is_built():
    # 1001 x 1998 sites just fit.
    assert len(GeodeticGrid.regular(0, 1000, 0, 1997, 1.0)) == 1001 * 1998


def test_arguments_are_floats_named_on_failure():
    with pytest.raises(TypeError, match="step"):
        GeodeticGrid.global_grid("1")
    with pytest.raises(TypeError, match="longitude"):
        is_land(0.0, None)
    with pytest.raises(TypeError, match="cannot create 'norvane.elements.GeodeticGrid' instances"):
        GeodeticGrid()


TELLING_POINTS = [((48.85, 2.35), True), ((23, 10), True), ((38.5, -98), True), ((-25, 134), True)]
TELLING_POINTS += [((30, -40), False), ((0, -150), False)]


@pytest.mark.parametrize("point, land", TELLING_POINTS)
def test_telling_points_in_degrees_and_radians(point, land):
    latitude, longitude = point
    assert GeodeticGrid.is_land(latitude, longitude) is land
    assert is_land(latitude * DEG, longitude * DEG) is land


def test_raster_rows_columns_and_wrapping():
    centres = -180 + (np.arange(1440) + 0.5) / 4
    assert all(GeodeticGrid.is_land(-89.875, lon) for lon in centres)  # Antarctica in row 0
    assert not any(GeodeticGrid.is_land(89.875, lon) for lon in centres)
    for latitude in np.arange(-89.5, 90, 3.0):
        assert GeodeticGrid.is_land(latitude, 180) == GeodeticGrid.is_land(latitude, -180)
        assert GeodeticGrid.is_land(latitude, 540) == GeodeticGrid.is_land(latitude, 180)
        assert GeodeticGrid.is_land(latitude, -345.1) == GeodeticGrid.is_land(latitude, 14.9)
        assert is_land(latitude * DEG, 5 * math.pi) == is_land(latitude * DEG, -math.pi)
    for longitude in centres[::37]:
        assert GeodeticGrid.is_land(95, longitude) == GeodeticGrid.is_land(90, longitude)
        assert GeodeticGrid.is_land(90, longitude) == GeodeticGrid.is_land(89.9, longitude)  # row 719
        assert GeodeticGrid.is_land(-90, longitude) and GeodeticGrid.is_land(-1e300, longitude)  # row 0
    assert is_land(0.0, 1e300) in (True, False)  # any finite angle maps to a cell


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_non_finite_angles_raise_value_error(bad):
    for call, name in [
        (lambda: is_land(bad, 0.0), "latitude"),
        (lambda: is_land(0.0, bad), "longitude"),
        (lambda: GeodeticGrid.is_land(bad, 0.0), "latitude"),
        (lambda: GeodeticGrid.is_land(0.0, bad), "longitude"),
    ]:
        with pytest.raises(ValueError, match=f"^{name} must be finite, got"):
            call()


def test_raster_agrees_with_global_land_mask_at_cell_centres():
    latitudes = -90 + (np.arange(720) + 0.5) / 4
    longitudes = -180 + (np.arange(1440) + 0.5) / 4
    lat, lon = np.meshgrid(latitudes, longitudes, indexing="ij")
    reference = globe.is_land(lat, lon)
    ours = np.array([[GeodeticGrid.is_land(a, b) for b in longitudes] for a in latitudes])
    assert (ours == reference).mean() >= 0.97
    assert 0.325 < ours.mean() < 0.34


def test_land_variants_are_the_land_sites_of_their_mesh_in_order():
    mesh = GeodeticGrid.regular(-40, 60, -20, 50, 0.5)
    land = GeodeticGrid.regular_land(-40, 60, -20, 50, 0.5)
    expected = [s for s in mesh if is_land(s.latitude, s.longitude)]
    assert 0 < len(land) < len(mesh)
    np.testing.assert_array_equal(radians_of(land), radians_of(expected))
    whole = GeodeticGrid.global_grid(1.0)
    np.testing.assert_array_equal(
        radians_of(GeodeticGrid.global_land(1.0)),
        radians_of([s for s in whole if is_land(s.latitude, s.longitude)]),
    )
