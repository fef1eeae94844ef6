"""norvane.frames against pyerfa (same routines, same Earth-orientation values) and astropy."""

import math
import os
import sys
from pathlib import Path

import erfa
import numpy as np
import pytest

import norvane
from norvane import frames

DATA = Path(__file__).parent.parent / "data"

ModifiedJulianDate = norvane.time.ModifiedJulianDate
TimeSystem = norvane.enums.TimeSystem
PerformancePriority = norvane.enums.PerformancePriority
ReferenceFrame = norvane.enums.ReferenceFrame

DAS2R = 4.848136811095359e-6
MJD0 = 2400000.5
UTC_DAY = 57750  # 2016-12-21, inside the fixture tables; TAI-UTC 36 s
LEAP_SECONDS = 36.0

PRIORITIES = [PerformancePriority.Precision, PerformancePriority.Balanced, PerformancePriority.Speed]


def finals_row(mjd):
    """The Bulletin A values of one day of the fixture finals 2000A file, in radians and seconds."""
    for line in (DATA / "eop" / "finals.2000").read_text().splitlines():
        if len(line) > 125 and int(float(line[7:15])) == mjd:
            return {
                "xp": float(line[18:27]) * DAS2R,
                "yp": float(line[37:46]) * DAS2R,
                "dut1": float(line[58:68]),
                "dx": float(line[97:106]) * 1e-3 * DAS2R,
                "dy": float(line[116:125]) * 1e-3 * DAS2R,
            }
    raise LookupError(mjd)


def utc_epoch(day=UTC_DAY, seconds=0.0):
    return ModifiedJulianDate(day, int(round(seconds * 1e9)), TimeSystem.UTC)


def tt_mjd(day=UTC_DAY, seconds=0.0):
    return day + (seconds + LEAP_SECONDS + 32.184) / 86400.0


def ut1_mjd(day=UTC_DAY):
    return day + finals_row(day)["dut1"] / 86400.0


def xy_series(tt, precise):
    if precise:
        return erfa.xy06(MJD0, tt)
    gamb, phib, psib, epsa = erfa.pfw06(MJD0, tt)
    dpsi, deps = erfa.nut00b(MJD0, tt)
    j = -2.7774e-6 * (tt - 51544.5) / 36525.0
    return erfa.fw2xy(gamb, phib, psib + dpsi + dpsi * (0.4697e-6 + j), epsa + deps + deps * j)


def erfa_gcrs_to_itrs(tt, ut1, xp, yp, dx, dy, precise):
    x, y = xy_series(tt, precise)
    rc2i = erfa.c2ixys(x + dx, y + dy, erfa.s06(MJD0, tt, x, y))
    return erfa.c2tcio(rc2i, erfa.era00(MJD0, ut1), erfa.pom00(xp, yp, erfa.sp00(MJD0, tt)))


def as_array(matrix):
    return np.array(matrix, dtype=float)


# ---- module surface -------------------------------------------------------------------------

FUNCTIONS = [
    "get_x_rotation_matrix",
    "get_y_rotation_matrix",
    "get_z_rotation_matrix",
    "get_pef_to_itrf_matrix",
    "get_teme_to_pef_matrix",
    "get_teme_to_itrf_matrix",
    "get_j2000_to_teme_matrix",
    "get_gcrs_to_j2000_bias_matrix",
    "get_j2000_to_gcrs_bias_matrix",
    "get_1976_precession_matrix",
    "get_2006_precession_matrix",
    "get_2006_precession_angles",
    "get_2006_mean_obliquity",
    "fw2m",
    "get_1980_nutation_matrix",
    "get_nutation",
    "get_era",
    "fw2xy",
    "get_cio_locator_s06",
    "get_tio_locator_sp00",
    "c2ixys",
    "get_polar_motion_matrix",
    "get_xy_06",
    "get_gcrs_to_itrs_matrix",
    "get_gcrs_to_itrs_matrix_with_model",
    "get_itrs_to_gcrs_matrix",
    "get_itrs_to_gcrs_matrix_with_model",
    "ric_rotation_from_inertial",
    "ric_rotation_from_inertial_6",
    "ric_rotation_to_inertial_6",
]
CLASSES = ["GCRS", "J2000", "ITRF", "TEME", "PEF", "TEMEFrameTransform", "ITRFToTEMERotation"]


def test_module_lists_its_37_names_in_order():
    assert list(frames.__all__) == CLASSES + FUNCTIONS
    assert frames.get_era.__module__ == "frames"
    for name in CLASSES:
        assert getattr(frames, name).__module__ == "norvane.frames"


@pytest.mark.parametrize("name", ["GCRS", "J2000", "ITRF", "TEME", "PEF"])
def test_frame_classes_have_no_instances(name):
    with pytest.raises(TypeError, match=f"cannot create 'norvane.frames.{name}' instances"):
        getattr(frames, name)()


# ---- series and angles against pyerfa --------------------------------------------------------

TT_DAYS = [(51544, 43200.0), (57750, 3600.5), (60310, 0.0), (45000, 64800.0)]


@pytest.mark.parametrize("day,seconds", TT_DAYS)
def test_angles_match_pyerfa(day, seconds):
    epoch = ModifiedJulianDate(day, int(seconds * 1e9), TimeSystem.TT)
    tt = day + seconds / 86400.0
    x, y = frames.get_xy_06(epoch)
    ex, ey = erfa.xy06(MJD0, tt)
    assert x == pytest.approx(ex, abs=1e-15) and y == pytest.approx(ey, abs=1e-15)
    assert frames.get_cio_locator_s06(epoch, ex, ey) == pytest.approx(erfa.s06(MJD0, tt, ex, ey), abs=1e-15)
    assert frames.get_tio_locator_sp00(epoch) == pytest.approx(erfa.sp00(MJD0, tt), abs=1e-15)
    assert frames.get_2006_mean_obliquity(epoch) == pytest.approx(erfa.obl06(MJD0, tt), abs=1e-15)
    assert frames.get_2006_precession_angles(epoch) == pytest.approx(erfa.pfw06(MJD0, tt), abs=1e-15)
    assert frames.get_nutation(epoch, PerformancePriority.Precision) == pytest.approx(erfa.nut06a(MJD0, tt), abs=1e-15)
    assert frames.get_nutation(epoch, PerformancePriority.Balanced) == frames.get_nutation(
        epoch, PerformancePriority.Speed
    )


def test_era_uses_ut1_from_the_finals_2000a_table():
    era = frames.get_era(utc_epoch())
    assert era == pytest.approx(erfa.era00(MJD0, ut1_mjd()), abs=1e-15)
    ut1_epoch = ModifiedJulianDate(UTC_DAY, 21600 * 10**9, TimeSystem.UT1)
    assert frames.get_era(ut1_epoch) == pytest.approx(erfa.era00(MJD0, UTC_DAY + 0.25), abs=1e-15)


@pytest.mark.parametrize("angles", [(1e-6, 0.409, 0.3, 0.4091), (-2.1e-7, 0.40905, -1.2e-3, 0.40904)])
def test_fukushima_williams_and_cio_matrices_match_pyerfa(angles):
    assert np.abs(as_array(frames.fw2m(*angles)) - erfa.fw2m(*angles)).max() < 1e-15
    x, y = frames.fw2xy(*angles)
    assert (x, y) == tuple(frames.fw2m(*angles)[2][:2])
    assert (x, y) == pytest.approx(erfa.fw2xy(*angles), abs=1e-15)
    assert np.abs(as_array(frames.c2ixys(x, y, 3e-8)) - erfa.c2ixys(x, y, 3e-8)).max() < 1e-15
    assert (
        np.abs(as_array(frames.get_polar_motion_matrix(1e-6, 2e-6, -5e-11)) - erfa.pom00(1e-6, 2e-6, -5e-11)).max()
        < 1e-15
    )


def test_2006_precession_matrix_is_fw2m_of_the_angles():
    epoch = ModifiedJulianDate(60000, 0, TimeSystem.TT)
    assert frames.get_2006_precession_matrix(epoch) == frames.fw2m(*frames.get_2006_precession_angles(epoch))


# ---- GCRS-to-ITRS matrices --------------------------------------------------------------------

EOP_ARGS = [(1.0e-6, 1.6e-6, 1.2e-10, -3.1e-10), (-2.3e-7, 2.1e-6, 0.0, 0.0)]


@pytest.mark.parametrize("xp,yp,dx,dy", EOP_ARGS)
@pytest.mark.parametrize("priority", PRIORITIES)
def test_gcrs_to_itrs_matrix_matches_pyerfa(xp, yp, dx, dy, priority):
    epoch = utc_epoch()
    tt, ut1 = tt_mjd(), ut1_mjd()
    precise = priority == PerformancePriority.Precision
    ours = as_array(frames.get_gcrs_to_itrs_matrix_with_model(epoch, xp, yp, dx, dy, priority))
    assert np.abs(ours - erfa_gcrs_to_itrs(tt, ut1, xp, yp, dx, dy, precise)).max() < 1e-14
    transposed = as_array(frames.get_itrs_to_gcrs_matrix_with_model(epoch, xp, yp, dx, dy, priority))
    assert (transposed == ours.T).all()
    # The rigorous IAU 2006/2000A and IAU 2000B routines differ from the series by their model
    # differences only: about 1 µas for the X, Y series, a few mas for IAU 2000 precession.
    if dx == 0.0 and dy == 0.0:
        if precise:
            assert np.abs(ours - erfa.c2t06a(MJD0, tt, MJD0, ut1, xp, yp)).max() < 2e-11
        else:
            assert np.abs(ours - erfa.c2t00b(MJD0, tt, MJD0, ut1, xp, yp)).max() < 2e-9


def test_gcrs_to_itrs_matrix_model_codes():
    e = utc_epoch()
    speed = frames.get_gcrs_to_itrs_matrix_with_model(e, 1e-6, 2e-6, 0.0, 0.0, PerformancePriority.Speed)
    assert frames.get_gcrs_to_itrs_matrix(e, 1e-6, 2e-6, 0.0, 0.0) == speed
    assert frames.get_gcrs_to_itrs_matrix_with_model(e, 1e-6, 2e-6, 0.0, 0.0, PerformancePriority.Balanced) == speed
    assert frames.get_gcrs_to_itrs_matrix_with_model(e, 1e-6, 2e-6, 0.0, 0.0, PerformancePriority.Precision) != speed
    assert as_array(frames.get_itrs_to_gcrs_matrix(e, 1e-6, 2e-6, 0.0, 0.0)).tolist() == as_array(speed).T.tolist()


@pytest.mark.parametrize("priority", PRIORITIES)
def test_class_matrix_uses_the_table_values(priority):
    row = finals_row(UTC_DAY)
    expected = erfa_gcrs_to_itrs(
        tt_mjd(), ut1_mjd(), row["xp"], row["yp"], row["dx"], row["dy"], priority == PerformancePriority.Precision
    )
    matrix = as_array(frames.GCRS.gcrs_to_itrs_matrix(utc_epoch(), priority))
    assert np.abs(matrix - expected).max() < 1e-14
    assert np.abs(matrix @ matrix.T - np.eye(3)).max() < 1e-15
    position = (7000.0, -1200.0, 300.0)
    converted, velocity = frames.GCRS.to_itrf(utc_epoch(), position, None, priority)
    assert velocity is None
    assert converted == pytest.approx(tuple(matrix @ position), abs=1e-9)


def test_bias_matrices():
    bias = as_array(frames.get_gcrs_to_j2000_bias_matrix())
    assert (as_array(frames.get_j2000_to_gcrs_bias_matrix()) == bias.T).all()
    assert np.abs(bias @ bias.T - np.eye(3)).max() < 1e-15
    # pyerfa's IAU 2000 frame bias matrix
    rb, _, _ = erfa.bp00(MJD0, 51544.5)
    assert np.abs(bias - rb).max() < 1e-15


# ---- state conversions ------------------------------------------------------------------------

LEO = ((6678.137, -1234.5, 2345.25), (-1.2, 7.1, 0.9))


def test_gcrs_itrf_round_trip_and_velocity_rule():
    epoch = utc_epoch(seconds=37815.25)
    for priority in PRIORITIES:
        p, v = frames.GCRS.to_itrf(epoch, *LEO, priority)
        p2, v2 = frames.GCRS.from_itrf(epoch, p, v, priority)
        assert p2 == pytest.approx(LEO[0], abs=1e-9) and v2 == pytest.approx(LEO[1], abs=1e-12)
    # Balanced and Speed are one model; Precision adds the exact rotation rate.
    assert frames.GCRS.to_itrf(epoch, *LEO, PerformancePriority.Balanced) == frames.GCRS.to_itrf(
        epoch, *LEO, PerformancePriority.Speed
    )


def test_gcrs_itrf_against_astropy_to_a_centimetre():
    pytest.importorskip("astropy")
    from astropy import units as u
    from astropy.coordinates import GCRS as AGCRS
    from astropy.coordinates import ITRS, CartesianDifferential, CartesianRepresentation
    from astropy.time import Time
    from astropy.utils import iers

    iers.conf.auto_download = False
    iers.conf.auto_max_age = None
    t = Time(UTC_DAY + 37815.25 / 86400.0, format="mjd", scale="utc")
    rep = CartesianRepresentation(*LEO[0], unit=u.km).with_differentials(
        CartesianDifferential(*LEO[1], unit=u.km / u.s)
    )
    itrs = AGCRS(rep, obstime=t).transform_to(ITRS(obstime=t))
    expected_p = itrs.cartesian.xyz.to_value(u.km)
    expected_v = itrs.velocity.d_xyz.to_value(u.km / u.s)
    p, v = frames.GCRS.to_itrf(utc_epoch(seconds=37815.25), *LEO, PerformancePriority.Precision)
    # astropy leaves out dX, dY, interpolates UT1 linearly and differentiates the rotation
    # numerically: centimetre level at LEO radius, a fraction of a mm/s in velocity.
    assert np.abs(np.array(p) - expected_p).max() < 0.03e-3
    assert np.abs(np.array(v) - expected_v).max() < 1e-6


def test_earth_fixed_frames_hold_their_day_to_the_last_nanosecond_before_a_leap_second():
    # 2016-12-31 ends with a leap second; UT1-UTC of its last nanoseconds is the next day's row
    # minus one second. One floating MJD would take the next day's value: 457 m at LEO radius.
    ns_per_day = 86_400_000_000_000
    early, late = (ModifiedJulianDate(57753, ns_per_day - b, TimeSystem.UTC) for b in (1000, 2))
    for to_itrf in (frames.TEME.to_itrf, lambda e, p, v: frames.GCRS.to_itrf(e, p, v, PerformancePriority.Precision)):
        p_early, _ = to_itrf(early, *LEO)
        p_late, _ = to_itrf(late, *LEO)
        # One microsecond of the Earth's turn moves the point by about half a millimetre.
        assert np.abs(np.array(p_late) - np.array(p_early)).max() < 1e-6

    row = finals_row(57754)
    seconds = 86400.0 - 2e-9
    tt = (57753 - 0.0, (seconds + 36.0 + 32.184) / 86400.0)
    ut1 = (57753 - 0.0, (seconds + row["dut1"] - 1.0) / 86400.0)
    x, y = xy_series(tt[0] + tt[1], True)
    rc2i = erfa.c2ixys(x + row["dx"], y + row["dy"], erfa.s06(MJD0 + tt[0], tt[1], x, y))
    matrix = erfa.c2tcio(
        rc2i, erfa.era00(MJD0 + ut1[0], ut1[1]), erfa.pom00(row["xp"], row["yp"], erfa.sp00(MJD0 + tt[0], tt[1]))
    )
    p, _ = frames.GCRS.to_itrf(late, *LEO, PerformancePriority.Precision)
    assert np.abs(np.array(p) - as_array(matrix) @ np.array(LEO[0])).max() < 2e-6


def test_the_earth_turns_through_an_inserted_leap_second():
    """Inside 2016-12-31T23:59:60 UTC the Earth-fixed frames took the next day's UT1 - UTC: an
    Earth-fixed point stood still for the second and jumped back at midnight. Every path that
    rotates by UT1, single and batch, now moves a point 7,000 km from the axis by its 0.51 km a
    second through the second before, inside and after the leap second, and the rotation angle
    inside it is the sidereal angle of astropy's UT1."""
    from norvane.elements import CartesianState as state
    from norvane.elements import CartesianVector as vector
    from support.leap_second_ut1 import INSTANTS_NS, MIDNIGHT, astropy_ut1

    fixed = (7000.0, 0.0, 300.0)
    precision = PerformancePriority.Precision
    itrf = ReferenceFrame.ITRF
    to_inertial = {
        "GCRS.from_itrf": lambda e: frames.GCRS.from_itrf(e, fixed, None, precision)[0],
        "GCRS.from_itrf_batch": lambda e: frames.GCRS.from_itrf_batch(e, [fixed], None, precision)[0][0],
        "J2000.from_itrf": lambda e: frames.J2000.from_itrf(e, fixed, None, precision)[0],
        "TEME.from_itrf": lambda e: frames.TEME.from_itrf(e, fixed, None)[0],
        "TEME.from_itrf_batch": lambda e: frames.TEME.from_itrf_batch(e, [fixed], None)[0][0],
        "TEME.from_pef": lambda e: frames.TEME.from_pef(e, fixed, None)[0],
        "TEME.from_pef_batch": lambda e: frames.TEME.from_pef_batch(e, [fixed], None)[0][0],
        "ITRFToTEMERotation": lambda e: frames.ITRFToTEMERotation(e).apply(fixed),
        "TEMEFrameTransform ITRF": lambda e: np.linalg.solve(
            np.array(
                [frames.TEMEFrameTransform(e, itrf).apply(tuple(axis), (0.0, 0.0, 0.0))[0] for axis in np.eye(3)]
            ).T,
            fixed,
        ),
        "CartesianState to TEME": lambda e: tuple(
            state(e, itrf, vector(*fixed), None).to_reference_frame(ReferenceFrame.TEME, precision).position
        ),
        "CartesianState to GCRS": lambda e: tuple(
            state(e, itrf, vector(*fixed), None).to_reference_frame(ReferenceFrame.GCRS, precision).position
        ),
        # A point fixed in TEME turns the other way in PEF.
        "CartesianState TEME to PEF": lambda e: tuple(
            state(e, ReferenceFrame.TEME, vector(*fixed), None)
            .to_reference_frame(ReferenceFrame.PEF, precision)
            .position
        ),
    }
    epochs = [ModifiedJulianDate(MIDNIGHT, n, TimeSystem.TAI) for n in INSTANTS_NS]
    speed = 7.2921158e-5 * 7000.0  # km/s
    for name, convert in to_inertial.items():
        points = [np.array(convert(e), dtype=float) for e in epochs]
        for k in range(1, len(points)):
            step = (INSTANTS_NS[k] - INSTANTS_NS[k - 1]) * 1e-9
            moved = np.linalg.norm(points[k] - points[k - 1])
            assert moved == pytest.approx(speed * step, rel=2e-3, abs=2e-6), (name, INSTANTS_NS[k])
    # The TEME-PEF angle inside the leap second is GMST (1982) of astropy's UT1 of the instant.
    for n in (36_250_000_000, 36_750_000_000):
        days, fraction = astropy_ut1(n)
        x, y, _ = frames.TEME.from_pef(ModifiedJulianDate(MIDNIGHT, n, TimeSystem.TAI), (1.0, 0.0, 0.0), None)[0]
        assert math.atan2(y, x) % (2 * math.pi) == pytest.approx(erfa.gmst82(MJD0 + days, fraction), abs=2e-10)


def test_frame_bias_methods_need_no_data_and_agree():
    p, v = frames.GCRS.to_j2000(*LEO)
    assert (p, v) == frames.J2000.from_gcrs(*LEO)
    assert frames.GCRS.from_j2000(p, v) == frames.J2000.to_gcrs(p, v)
    back = frames.GCRS.from_j2000(p, v)
    assert back[0] == pytest.approx(LEO[0], abs=1e-12) and back[1] == pytest.approx(LEO[1], abs=1e-15)
    assert frames.GCRS.to_j2000(LEO[0], None)[1] is None


def test_j2000_itrf_composes_the_bias():
    epoch = utc_epoch(seconds=100.0)
    via_gcrs = frames.GCRS.to_itrf(epoch, *frames.J2000.to_gcrs(*LEO), PerformancePriority.Balanced)
    assert frames.J2000.to_itrf(epoch, *LEO, PerformancePriority.Balanced) == via_gcrs
    p, v = frames.J2000.from_itrf(epoch, *via_gcrs, PerformancePriority.Balanced)
    assert p == pytest.approx(LEO[0], abs=1e-9) and v == pytest.approx(LEO[1], abs=1e-12)


def test_conversion_errors_carry_the_chain_text():
    outside = ModifiedJulianDate(50000, 0, TimeSystem.UTC)
    with pytest.raises(ValueError, match=r"^IERS Finals 2000A EOP lookup failed at MJD UTC 50000: "):
        frames.GCRS.to_itrf(outside, *LEO, PerformancePriority.Speed)
    with pytest.raises(ValueError, match=r"^IERS Finals 2000A EOP lookup failed at MJD UTC 50000: "):
        frames.GCRS.gcrs_to_itrs_matrix(outside, PerformancePriority.Precision)
    assert frames.GCRS.to_j2000(*LEO)  # the bias still works at any epoch


def test_argument_errors_name_the_argument():
    e = utc_epoch()
    with pytest.raises(TypeError, match="argument 'position'"):
        frames.GCRS.to_itrf(e, [1.0, 2.0, 3.0], None, PerformancePriority.Speed)
    with pytest.raises(TypeError, match=r"argument 'position': expected tuple of length 3, but got tuple of length 2"):
        frames.GCRS.to_itrf(e, (1.0, 2.0), None, PerformancePriority.Speed)
    with pytest.raises(TypeError, match="argument 'position'"):
        frames.GCRS.to_itrf(e, [1.0], None, 3)  # the earlier bad argument is named
    with pytest.raises(TypeError, match="argument 'priority'"):
        frames.GCRS.to_itrf(e, (1, 2, 3), None, 3)
    with pytest.raises(TypeError):
        frames.GCRS.to_itrf(e, (1.0, 2.0, 3.0))
    assert frames.GCRS.to_itrf(e, (7000, 0, 0), velocity=None, priority=PerformancePriority.Speed)[1] is None
    with pytest.raises(TypeError, match="argument 'x'"):
        frames.c2ixys([0.0], 0.0, 0.0)


# ---- batches -----------------------------------------------------------------------------------


def vectors(n, scale, seed):
    rng = np.random.default_rng(seed)
    return [tuple(float(c) for c in row) for row in rng.normal(scale=scale, size=(n, 3))]


BATCH_CONVERSIONS = [
    (frames.GCRS.to_itrf_batch, frames.GCRS.to_itrf_batch_flat, frames.GCRS.to_itrf),
    (frames.GCRS.from_itrf_batch, frames.GCRS.from_itrf_batch_flat, frames.GCRS.from_itrf),
    (frames.J2000.to_itrf_batch, frames.J2000.to_itrf_batch_flat, frames.J2000.to_itrf),
    (frames.J2000.from_itrf_batch, frames.J2000.from_itrf_batch_flat, frames.J2000.from_itrf),
]


@pytest.mark.parametrize("batch,flat,single", BATCH_CONVERSIONS)
@pytest.mark.parametrize("priority", [PerformancePriority.Precision, PerformancePriority.Speed])
def test_epoch_batches_equal_the_single_path(batch, flat, single, priority):
    epoch = utc_epoch(seconds=4321.0)
    positions, velocities = vectors(50, 7000.0, 1), vectors(50, 7.0, 2)
    out_p, out_v = batch(epoch, positions, velocities, priority)
    for k in (0, 17, 49):
        assert (out_p[k], out_v[k]) == single(epoch, positions[k], velocities[k], priority)
    flat_p = [c for t in positions for c in t]
    flat_v = [c for t in velocities for c in t]
    fp, fv = flat(epoch, flat_p, flat_v, priority)
    assert fp == [c for t in out_p for c in t] and fv == [c for t in out_v for c in t]
    # numpy arrays take the buffer fast path with identical results
    np_p, np_v = flat(epoch, np.array(flat_p), np.array(flat_v), priority)
    assert np_p == fp and np_v == fv
    # without velocities the second item is None
    only_p, none = batch(epoch, tuple(positions), None, priority)
    assert none is None and only_p[3] == single(epoch, positions[3], None, priority)[0]


TEME_BATCHES = [
    (frames.TEME.to_pef_batch, frames.TEME.to_pef_batch_flat, frames.TEME.to_pef, 0.0),
    (frames.TEME.from_pef_batch, frames.TEME.from_pef_batch_flat, frames.TEME.from_pef, 0.0),
    (frames.TEME.to_itrf_batch, frames.TEME.to_itrf_batch_flat, frames.TEME.to_itrf, 1e-9),
    (frames.TEME.from_itrf_batch, frames.TEME.from_itrf_batch_flat, frames.TEME.from_itrf, 1e-9),
]


@pytest.mark.parametrize("batch,flat,single,tolerance", TEME_BATCHES)
def test_teme_batches(batch, flat, single, tolerance):
    epoch = utc_epoch(seconds=999.0)
    positions, velocities = vectors(20, 7000.0, 3), vectors(20, 7.0, 4)
    out_p, out_v = batch(epoch, positions, velocities)
    for k in (0, 19):
        p, v = single(epoch, positions[k], velocities[k])
        assert out_p[k] == pytest.approx(p, abs=tolerance, rel=0) and out_v[k] == pytest.approx(v, abs=tolerance)
    fp, fv = flat(epoch, np.array(positions).ravel(), [c for t in velocities for c in t])
    assert fp == [c for t in out_p for c in t] and fv == [c for t in out_v for c in t]
    assert batch(epoch, [], None) == ([], None)
    assert batch(epoch, [], []) == ([], [])
    assert flat(epoch, [], None) == ([], None)


def test_batch_shape_errors_come_before_epoch_errors():
    outside = ModifiedJulianDate(50000, 0, TimeSystem.UTC)
    s = PerformancePriority.Speed
    with pytest.raises(ValueError, match=r"^velocities length \(1\) must match positions length \(2\)$"):
        frames.GCRS.to_itrf_batch(outside, [(1.0, 2.0, 3.0)] * 2, [(1.0, 2.0, 3.0)], s)
    with pytest.raises(ValueError, match=r"^velocities length \(1\) must match positions length \(2\)$"):
        frames.TEME.to_itrf_batch(outside, [(1.0, 2.0, 3.0)] * 2, [(1.0, 2.0, 3.0)])
    with pytest.raises(
        ValueError, match=r"^positions length \(7\) must be a multiple of 3 \(flattened \[x, y, z\] triples\)$"
    ):
        frames.GCRS.to_itrf_batch_flat(outside, [1.0] * 7, [1.0] * 4, s)
    with pytest.raises(ValueError, match=r"^velocities length \(4\) must be a multiple of 3"):
        frames.J2000.to_itrf_batch_flat(outside, [1.0] * 6, [1.0] * 4, s)
    with pytest.raises(ValueError, match=r"^velocities triple count \(1\) must match positions triple count \(2\)$"):
        frames.TEME.to_pef_batch_flat(outside, [1.0] * 6, [1.0] * 3)
    with pytest.raises(ValueError, match=r"^IERS Finals 2000A EOP lookup failed"):
        frames.GCRS.to_itrf_batch(outside, [], None, s)
    with pytest.raises(ValueError):
        frames.TEME.to_itrf_batch(outside, [], None)


def test_batch_argument_errors():
    e = utc_epoch()
    s = PerformancePriority.Speed
    with pytest.raises(TypeError, match="argument 'positions'"):
        frames.GCRS.to_itrf_batch(e, "abc", None, s)
    with pytest.raises(TypeError, match="argument 'positions'"):
        frames.GCRS.to_itrf_batch_flat(e, "abc", None, s)
    with pytest.raises(TypeError, match="argument 'positions'"):
        frames.GCRS.to_itrf_batch(e, [[1.0, 2.0, 3.0]], None, s)
    with pytest.raises(TypeError, match="argument 'velocities'"):
        frames.GCRS.to_itrf_batch_flat(e, [1.0, 2.0, 3.0], [1.0, "x", 3.0], s)


# ---- per-epoch transforms ----------------------------------------------------------------------


def test_teme_frame_transform_matches_the_class_conversions():
    epoch = utc_epoch(seconds=43000.0)
    p, v = LEO
    assert frames.TEMEFrameTransform(epoch, ReferenceFrame.TEME).apply(p, v) == (p, v)
    itrf = frames.TEMEFrameTransform(epoch, ReferenceFrame.ITRF)
    ip, iv = itrf.apply(p, v)
    sp, sv = frames.TEME.to_itrf(epoch, p, v)
    assert ip == pytest.approx(sp, abs=1e-9) and iv == pytest.approx(sv, abs=1e-12)
    assert itrf.apply_position(p) == ip
    gcrs = frames.TEMEFrameTransform(epoch, ReferenceFrame.GCRS)
    gp, gv = gcrs.apply(p, v)
    ep, ev = frames.GCRS.from_teme(epoch, p, v, PerformancePriority.Speed)
    assert gp == pytest.approx(ep, abs=1e-9) and gv == pytest.approx(ev, abs=1e-12)
    pef = frames.TEMEFrameTransform(epoch, ReferenceFrame.PEF)
    assert pef.apply(p, v)[0] == pytest.approx(frames.TEME.to_pef(epoch, p, v)[0], abs=1e-9)
    j2000 = frames.TEMEFrameTransform(epoch, ReferenceFrame.J2000)
    assert j2000.apply(p, v)[0] == pytest.approx(frames.J2000.from_teme(epoch, p, v)[0], abs=1e-9)


def test_teme_frame_transform_batches():
    transform = frames.TEMEFrameTransform(utc_epoch(seconds=5.0), ReferenceFrame.GCRS)
    positions, velocities = vectors(30, 7000.0, 5), vectors(30, 7.0, 6)
    out_p, out_v = transform.apply_batch(positions, velocities)
    assert (out_p[7], out_v[7]) == transform.apply(positions[7], velocities[7])
    fp, fv = transform.apply_batch_flat(np.array(positions).ravel(), np.array(velocities).ravel())
    assert fp == [c for t in out_p for c in t] and fv == [c for t in out_v for c in t]
    assert transform.apply_batch([], []) == ([], [])
    assert transform.apply_batch_flat([], []) == ([], [])
    with pytest.raises(ValueError, match=r"^velocities length \(29\) must match positions length \(30\)$"):
        transform.apply_batch(positions, velocities[1:])
    with pytest.raises(ValueError, match=r"^positions length \(7\) must be a multiple of 3"):
        transform.apply_batch_flat([0.0] * 7, [0.0] * 2)


def test_teme_frame_transform_errors():
    with pytest.raises(ValueError, match="^TEMEFrameTransform does not support target frame RIC$"):
        frames.TEMEFrameTransform(utc_epoch(), ReferenceFrame.RIC)
    with pytest.raises(ValueError, match="^TEMEFrameTransform missing EOP data: "):
        frames.TEMEFrameTransform(ModifiedJulianDate(50000, 0, TimeSystem.UTC), ReferenceFrame.ITRF)
    with pytest.raises(ValueError, match=r"^IERS Finals 1980 EOP lookup failed at MJD UTC 50000: "):
        frames.ITRFToTEMERotation(ModifiedJulianDate(50000, 0, TimeSystem.UTC))


def test_itrf_to_teme_rotation_is_the_scalar_conversion():
    epoch = utc_epoch(seconds=777.0)
    rotation = frames.ITRFToTEMERotation(epoch)
    p, v = LEO
    assert rotation.apply_with_velocity(p, v) == frames.TEME.from_itrf(epoch, p, v)
    assert rotation.apply(p) == frames.TEME.from_itrf(epoch, p, v)[0]
    out_p, out_v = rotation.apply_batch([p], [v])
    assert (out_p[0], out_v[0]) == rotation.apply_with_velocity(p, v)


# ---- RIC functions -----------------------------------------------------------------------------


def test_ric_functions():
    CartesianState = norvane.elements.CartesianState
    CartesianVector = norvane.elements.CartesianVector
    state = CartesianState(
        utc_epoch(), ReferenceFrame.J2000, CartesianVector(7000.0, 0.0, 0.0), CartesianVector(0.0, 7.5, 0.0)
    )
    r = as_array(frames.ric_rotation_from_inertial(state))
    assert np.abs(r - np.eye(3)).max() < 1e-15
    six = as_array(frames.ric_rotation_from_inertial_6(state))
    assert (six[:3, :3] == r).all() and (six[3:, 3:] == r).all() and (six[:3, 3:] == 0).all()
    assert (as_array(frames.ric_rotation_to_inertial_6(state)) == six.T).all()
    no_velocity = CartesianState(utc_epoch(), ReferenceFrame.J2000, CartesianVector(7000.0, 0.0, 0.0), None)
    with pytest.raises(ValueError, match="reference state must carry a velocity to define RIC axes"):
        frames.ric_rotation_from_inertial_6(no_velocity)


def test_classical_methods_agree_and_round_trip():
    e = utc_epoch(seconds=10.0)
    assert frames.PEF.to_teme(e, *LEO) == frames.TEME.from_pef(e, *LEO)
    assert frames.PEF.from_teme(e, *LEO) == frames.TEME.to_pef(e, *LEO)
    for there, back in [
        (frames.ITRF.to_pef, frames.ITRF.from_pef),
        (frames.TEME.to_itrf, frames.TEME.from_itrf),
        (frames.J2000.to_teme, frames.J2000.from_teme),
        (frames.TEME.to_pef, frames.TEME.from_pef),
    ]:
        p, v = back(e, *there(e, *LEO))
        assert p == pytest.approx(LEO[0], abs=1e-9) and v == pytest.approx(LEO[1], abs=1e-12)
    p, v = frames.GCRS.from_teme(
        e, *frames.GCRS.to_teme(e, *LEO, PerformancePriority.Precision), PerformancePriority.Precision
    )
    assert p == pytest.approx(LEO[0], abs=1e-9) and v == pytest.approx(LEO[1], abs=1e-12)


@pytest.mark.parametrize("system", ["UTC", "TAI", "TT", "UT1", "TDB", "GPS"])
def test_epochs_in_every_time_system(system):
    epoch = ModifiedJulianDate(UTC_DAY, 3600 * 10**9, getattr(TimeSystem, system))
    assert frames.GCRS.to_itrf(epoch, LEO[0], None, PerformancePriority.Speed)[1] is None
    assert 0.0 <= frames.get_era(epoch) < 2 * math.pi
    assert len(frames.TEME.to_itrf(epoch, *LEO)) == 2


def test_state_conversion_entry_point():
    CartesianState = norvane.elements.CartesianState
    CartesianVector = norvane.elements.CartesianVector
    epoch = utc_epoch(seconds=37815.25)
    state = CartesianState(epoch, ReferenceFrame.GCRS, CartesianVector(*LEO[0]), CartesianVector(*LEO[1]))
    itrf = state.to_reference_frame(ReferenceFrame.ITRF, PerformancePriority.Precision)
    p, v = frames.GCRS.to_itrf(epoch, *LEO, PerformancePriority.Precision)
    assert (itrf.position.x, itrf.position.y, itrf.position.z) == p
    assert (itrf.velocity.x, itrf.velocity.y, itrf.velocity.z) == v
    with pytest.raises(ValueError, match="^Unsupported reference frame transformation from GCRS to PEF$"):
        state.to_reference_frame(ReferenceFrame.PEF, PerformancePriority.Speed)


def test_flat_inputs_read_any_sequence_alike():
    epoch = utc_epoch(seconds=50.0)
    s = PerformancePriority.Speed
    grid = np.arange(36, dtype=float).reshape(12, 3) * 1000.0 + 6000.0
    reference = frames.GCRS.to_itrf_batch_flat(epoch, grid.ravel().tolist(), None, s)
    for positions in (
        grid.ravel(),
        tuple(grid.ravel()),
        grid.ravel().astype(np.float32).astype(float),
        np.ascontiguousarray(grid.T).T.ravel(),
        np.repeat(grid.ravel(), 2)[::2],
        memoryview(grid.ravel()),
        grid.ravel().astype(">f8"),
        np.frombuffer(b"\0" + grid.ravel().tobytes(), dtype=float, offset=1),
    ):  # misaligned
        assert frames.GCRS.to_itrf_batch_flat(epoch, positions, None, s) == reference
    ints = frames.GCRS.to_itrf_batch_flat(epoch, np.arange(6, dtype=np.int64) + 7000, None, s)
    assert ints == frames.GCRS.to_itrf_batch_flat(epoch, [7000.0, 7001.0, 7002.0, 7003.0, 7004.0, 7005.0], None, s)
    # An (N, 3) array is refused by the shape check, naming the parameter, whatever its layout or
    # element type; a 1-D array is still read as the flat list it is.
    for array, shape in (
        (grid, "(12, 3)"),
        (np.asfortranarray(grid), "(12, 3)"),
        (grid.astype(np.int32), "(12, 3)"),
        (grid.reshape(2, 6, 3), "(2, 6, 3)"),
        (np.array(7000.0), "()"),
    ):
        with pytest.raises(ValueError) as error:
            frames.GCRS.to_itrf_batch_flat(epoch, grid.ravel(), array, s)
        assert (
            str(error.value)
            == f"velocities must be one-dimensional (flattened [x, y, z] triples); got an array of shape {shape}"
        )
    with pytest.raises(ValueError, match=r"^positions must be one-dimensional .* shape \(12, 3\)$"):
        frames.TEMEFrameTransform(epoch, ReferenceFrame.ITRF).apply_batch_flat(grid, grid)
    with pytest.raises(ValueError, match=r"^positions must be one-dimensional .* shape \(12, 3\)$"):
        frames.TEME.to_pef_batch_flat(epoch, grid, None)


def test_classical_matrix_functions():
    epoch = utc_epoch(seconds=1234.0)
    teme_to_itrf = as_array(frames.get_teme_to_itrf_matrix(epoch, 1e-6, 2e-6))
    product = as_array(frames.get_pef_to_itrf_matrix(1e-6, 2e-6)) @ as_array(frames.get_teme_to_pef_matrix(epoch))
    assert np.abs(teme_to_itrf - product).max() < 1e-15
    tt = tt_mjd(seconds=1234.0)
    assert np.abs(as_array(frames.get_1976_precession_matrix(epoch)) - erfa.pmat76(MJD0, tt)).max() < 1e-14
    # With zero corrections the nutation matrix is pyerfa's IAU 1980 nutation matrix.
    assert np.abs(as_array(frames.get_1980_nutation_matrix(epoch, 0.0, 0.0)) - erfa.nutm80(MJD0, tt)).max() < 1e-14
    m = as_array(frames.get_j2000_to_teme_matrix(epoch, 1e-7, -2e-7))
    assert np.abs(m @ m.T - np.eye(3)).max() < 1e-15
    assert frames.get_z_rotation_matrix(0.5) == tuple(tuple(r) for r in erfa.rz(0.5, np.eye(3)))
    assert np.abs(as_array(frames.get_x_rotation_matrix(0.3)) - erfa.rx(0.3, np.eye(3))).max() < 1e-16
    assert np.abs(as_array(frames.get_y_rotation_matrix(0.3)) - erfa.ry(0.3, np.eye(3))).max() < 1e-16


@pytest.mark.parametrize("delta_epsilon,delta_psi", [(3e-8, -5e-8), (-2e-7, 1e-7)])
def test_j2000_to_teme_corrections_enter_in_their_own_places(delta_epsilon, delta_psi):
    # Distinct corrections catch a swap of the two arguments: Δψ shifts the longitude, Δε the obliquity,
    # and the equation of the equinoxes uses the series Δψ alone.
    epoch = utc_epoch(seconds=321.0)
    tt = tt_mjd(seconds=321.0)
    dpsi, deps = erfa.nut80(MJD0, tt)
    eps0 = erfa.obl80(MJD0, tt)
    nutation = erfa.numat(eps0, dpsi + delta_psi, deps + delta_epsilon)
    got = as_array(frames.get_1980_nutation_matrix(epoch, delta_epsilon, delta_psi))
    assert np.abs(got - nutation).max() < 1e-15
    expected = erfa.rz(erfa.eqeq94(MJD0, tt), np.eye(3)) @ nutation @ erfa.pmat76(MJD0, tt)
    got = as_array(frames.get_j2000_to_teme_matrix(epoch, delta_epsilon, delta_psi))
    assert np.abs(got - expected).max() < 1e-15


NO_DATA_SCRIPT = """
    import norvane
    from norvane import frames
    E = norvane.enums
    epoch = norvane.time.ModifiedJulianDate(57750, 0, E.TimeSystem.UTC)
    p, v = (7000.0, 100.0, 200.0), (1.0, 7.0, 0.5)

    def outcome(call):
        try:
            call()
            return "ok"
        except ValueError as error:
            return "ValueError: " + str(error)

    for target in ("RIC", "PEF", "ITRF", "J2000", "GCRS"):
        frame = getattr(E.ReferenceFrame, target)
        print(target, outcome(lambda: frames.TEMEFrameTransform(epoch, frame)))
    print("TEME.to_itrf", outcome(lambda: frames.TEME.to_itrf(epoch, p, v)))
    print("TEME.to_itrf_batch", outcome(lambda: frames.TEME.to_itrf_batch(epoch, [], None)))
    print("GCRS.to_itrf", outcome(lambda: frames.GCRS.to_itrf(epoch, p, v, E.PerformancePriority.Speed)))
    print("GCRS.from_teme", outcome(lambda: frames.GCRS.from_teme(epoch, p, v, E.PerformancePriority.Speed)))
    print("GCRS.to_j2000", outcome(lambda: frames.GCRS.to_j2000(p, v)))
    tai = norvane.time.ModifiedJulianDate(57750, 0, E.TimeSystem.TAI)
    print("ITRF.to_pef(TAI)", outcome(lambda: frames.ITRF.to_pef(tai, p, v)))
"""


def run_without(tmp_path, keep):
    from support.processes import run_python

    for name in keep:
        (tmp_path / name).write_bytes((DATA / "eop" / name).read_bytes())
    out = run_python(NO_DATA_SCRIPT, env={"NORVANE_ASSET_DIRECTORY": str(tmp_path)}).stdout
    return dict(line.split(" ", 1) for line in out.splitlines())


def test_what_each_transform_target_needs_without_finals_1980(tmp_path):
    got = run_without(tmp_path, ["finals.2000", "tai-utc.dat"])
    missing = "Data file finals.1980 is not available at "
    assert got["RIC"] == "ValueError: TEMEFrameTransform does not support target frame RIC"
    assert got["PEF"] == "ok"  # the UT1 conversion reads the finals 2000A table only
    for target in ("ITRF", "J2000", "GCRS"):
        # A table failure is reported by its display text.
        assert got[target].startswith("ValueError: TEMEFrameTransform missing EOP data: " + missing), target
    assert got["TEME.to_itrf"].startswith("ValueError: " + missing)
    assert got["TEME.to_itrf_batch"].startswith("ValueError: " + missing)  # even for an empty batch
    assert got["GCRS.to_itrf"] == "ok"
    assert got["GCRS.from_teme"].startswith("ValueError: " + missing)  # the finals 1980 text without prefix
    assert got["GCRS.to_j2000"] == "ok"


def test_transform_targets_without_any_data(tmp_path):
    got = run_without(tmp_path, [])
    assert got["RIC"] == "ValueError: TEMEFrameTransform does not support target frame RIC"
    # A failed epoch conversion is reported by the error's debug form.
    assert got["PEF"].startswith(
        'ValueError: TEMEFrameTransform missing EOP data: DataFileUnavailable { filename: "finals.2000"'
    )
    assert got["J2000"].startswith(
        'ValueError: TEMEFrameTransform missing EOP data: DataFileUnavailable { filename: "tai-utc.dat"'
    )
    assert got["GCRS.to_itrf"].startswith("ValueError: IERS Finals 2000A EOP lookup failed at MJD UTC 57750: ")
    assert got["GCRS.to_j2000"] == "ok"
    # The UTC conversion is checked before the (also missing) finals 2000A table.
    assert got["ITRF.to_pef(TAI)"].startswith("ValueError: UTC conversion failed: Data file tai-utc.dat ")


# ---- sequences whose length lies -----------------------------------------------------------------


class LyingLength(list):
    """Holds its items but claims, through __len__, far more than any memory could hold."""

    def __len__(self):
        return sys.maxsize


def test_batch_methods_read_sequences_whose_length_lies():
    epoch, s = utc_epoch(seconds=30.0), PerformancePriority.Speed
    positions, velocities = vectors(4, 7000.0, 11), vectors(4, 7.0, 12)
    flat_p, flat_v = [c for t in positions for c in t], [c for t in velocities for c in t]
    transform = frames.TEMEFrameTransform(epoch, ReferenceFrame.GCRS)
    calls = [
        (lambda p, v: frames.TEME.to_pef_batch(epoch, p, v), False),
        (lambda p, v: frames.TEME.from_itrf_batch_flat(epoch, p, v), True),
        (lambda p, v: frames.GCRS.to_itrf_batch(epoch, p, v, s), False),
        (lambda p, v: frames.J2000.from_itrf_batch_flat(epoch, p, v, s), True),
        (transform.apply_batch, False),
        (frames.ITRFToTEMERotation(epoch).apply_batch_flat, True),
    ]
    for call, flat in calls:
        p, v = (flat_p, flat_v) if flat else (positions, velocities)
        assert call(LyingLength(p), LyingLength(v)) == call(p, v)
        assert call(LyingLength(), LyingLength()) == ([], [])


ENDLESS_CHILD = """
    import itertools, resource, sys
    from norvane import frames, time, enums
    epoch = time.ModifiedJulianDate(57750, 0, enums.TimeSystem.UTC)

    class Endless:
        # Claims the largest length and never stops yielding items.
        def __init__(self, item): self.item = item
        def __len__(self): return sys.maxsize
        def __getitem__(self, index): return self.item
        def __iter__(self): return itertools.repeat(self.item)

    with open("/proc/self/statm") as statm:
        used = int(statm.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (used + 96 * 2**20, resource.RLIM_INFINITY))
    for call in (lambda: frames.TEME.to_pef_batch_flat(epoch, Endless(1.0), None),
                 lambda: frames.TEME.to_pef_batch(epoch, Endless((1.0, 2.0, 3.0)), None)):
        try:
            call()
        except BaseException as error:
            print(type(error).__name__)
"""


# The sanitizer's operator new reports an exhausted address space and aborts instead of
# throwing std::bad_alloc, whatever its options say, so the MemoryError cannot be seen there.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="allocation failure aborts under ASan")
def test_an_input_too_large_for_memory_is_memory_error():
    from support.processes import run_python

    assert run_python(ENDLESS_CHILD).stdout.split() == ["MemoryError", "MemoryError"]
