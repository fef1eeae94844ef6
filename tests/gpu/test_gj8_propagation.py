"""The batch Gauss-Jackson 8 kernel and its propagation pass on the software adapter (lavapipe, with
64-bit shader floats): a day of two-body motion against Kepler's solution, single force evaluations
(the history of a run without PEC steps holds the force at the initial state) against independent
formulas, the chunking with its history hand-over, the drag variants, and whole-call failures.

Each kernel variant is compiled once per process (about a minute on lavapipe the first time), so
the tests share this module's process; the hooks they use act on the next call only or are undone."""

import math
import re

import numpy as np
import pytest

from support.gpu import gpu  # noqa: F401 (fixture)
from support.gravity_reference import acceleration, read_normalised

MU, R_EQ = 398600.4415, 6378.1363
MU_SUN, MU_MOON = 132712440018.0, 4902.800066
SRP, AU, OMEGA = 4.56e-6, 149597870.7, 7.292115e-5
SHADOW_EARTH, SHADOW_SUN = 6378.1363, 695700.0
CONSTANTS = [MU, R_EQ, MU_SUN, MU_MOON, SRP, AU, OMEGA, SHADOW_EARTH, SHADOW_SUN]
STARTUP_EPOCHS = 41
GRAVITY, DRAG, SRP_FLAG, SHADOW, SUN, MOON, TIDES, NRLMSISE = 1, 2, 4, 8, 16, 32, 64, 128
PROPS = [2.2, 0.01, 1.3, 0.02]  # Cd, drag A/m, Cr, radiation A/m

# An inclined, slightly eccentric LEO (7043 km from the centre, semi-major axis 7115 km).
LEO = [4000.0, 5600.0, 1500.0, 1.26157, -2.744948, 6.930576]


def identity_records(count):
    """Epoch records with the identity rotation and no Sun, Moon or space weather."""
    record = [0.0] * 48
    record[0] = record[8] = record[16] = 1.0
    return record * count


@pytest.fixture(scope="module")
def run(gpu):  # noqa: F811 (fixture)
    if not gpu.gpu_status()[4]:
        pytest.skip("the adapter offers no 64-bit shader floats")

    def propagate(
        states,
        n_steps,
        h=60.0,
        flags=GRAVITY,
        degree=0,
        records=None,
        density_mode=0,
        table=(),
        props=None,
        constants=CONSTANTS,
        fused=False,
        expect="",
    ):
        n_sats = len(states) // 6
        records = identity_records(STARTUP_EPOCHS + n_steps) if records is None else records
        rows, kind, message, history = gpu.gpu_gj8_propagate(
            list(states),
            list(props or PROPS * n_sats),
            list(records),
            n_steps,
            h,
            flags,
            degree,
            list(constants),
            density_mode,
            list(table),
            fused,
        )
        assert kind == expect, message
        if expect:
            return message
        return np.asarray(rows).reshape(n_sats, n_steps + 9, 6), np.asarray(history).reshape(n_sats, 9, 9)

    return propagate


def kepler(state, dt, mu=MU):
    """Two-body position and velocity `dt` seconds after `state` (elliptic orbits), by Kepler's
    equation in the change of eccentric anomaly and the f and g functions."""
    r0, v0 = np.asarray(state[:3]), np.asarray(state[3:])
    r = np.linalg.norm(r0)
    a = 1 / (2 / r - v0 @ v0 / mu)
    n = math.sqrt(mu / a**3)
    e_cos, e_sin = 1 - r / a, (r0 @ v0) / math.sqrt(mu * a)
    de = n * dt
    for _ in range(30):
        residual = de - e_cos * math.sin(de) + e_sin * (1 - math.cos(de)) - n * dt
        de -= residual / (1 - e_cos * math.cos(de) + e_sin * math.sin(de))
    f = 1 - a / r * (1 - math.cos(de))
    g = dt - (de - math.sin(de)) / n
    position = f * r0 + g * v0
    rn = np.linalg.norm(position)
    f_dot = -math.sqrt(mu * a) / (rn * r) * math.sin(de)
    g_dot = 1 - a / rn * (1 - math.cos(de))
    return np.concatenate([position, f_dot * r0 + g_dot * v0])


def test_a_day_of_two_body_motion_follows_keplers_solution(run):
    # 2880 half-minute nodes: nine start-up rows, then 2871 PEC steps in several chunks.
    rows, history = run(LEO, 2871, h=30.0)
    want = np.array([kepler(LEO, 30.0 * k) for k in range(2880)])
    position_error = np.linalg.norm(rows[0, :, :3] - want[:, :3], axis=1)
    velocity_error = np.linalg.norm(rows[0, :, 3:] - want[:, 3:], axis=1)
    # Measured: start-up rows within 7e-8 km, the day within 2.6e-6 km and 2.7e-9 km/s (at a 60 s
    # step 0.14 m). An error in the eighth digit of one corrector weight drifts by kilometres
    # within the day.
    assert position_error[:9].max() < 2e-7
    assert position_error.max() < 1e-5
    assert velocity_error.max() < 1e-8
    # The history ends at the last row, oldest first, with the point-mass acceleration.
    np.testing.assert_array_equal(history[0, :, :6], rows[0, -9:, :])
    r = history[0, :, :3]
    np.testing.assert_allclose(history[0, :, 6:], -MU * r / np.linalg.norm(r, axis=1)[:, None] ** 3, rtol=1e-13)


@pytest.mark.parametrize(
    "n_steps, first, rest, plan",
    [
        (0, 500, 500, [(0, 0)]),
        (500, 500, 500, [(0, 500)]),
        (501, 500, 500, [(0, 500), (500, 1)]),
        (1431, 500, 500, [(0, 500), (500, 500), (1000, 431)]),
        # A loop-capped device: the first chunk may hold the start-up alone.
        (10, 0, 4, [(0, 0), (0, 4), (4, 4), (8, 2)]),
    ],
)
def test_chunk_plan(gpu, n_steps, first, rest, plan):  # noqa: F811 (fixture)
    assert gpu.gpu_gj8_chunk_plan(n_steps, first, rest) == plan


def test_chunk_boundaries_give_the_rows_of_one_long_run(run, gpu):  # noqa: F811 (fixture)
    states = LEO + [7200.0, -300.0, 100.0, 0.3, 7.3, 1.2]
    try:
        gpu.gpu_gj8_set_chunk_steps(51, 51)
        whole, whole_history = run(states, 51)
        # Two chunks of 50 and 1 (the second reads history A, writes B), then eight chunks, whose
        # last one writes A again.
        for steps in (50, 7):
            gpu.gpu_gj8_set_chunk_steps(steps, steps)
            rows, history = run(states, 51)
            np.testing.assert_array_equal(rows, whole)
            np.testing.assert_array_equal(history, whole_history)
    finally:
        gpu.gpu_gj8_set_chunk_steps(0, 0)


def test_a_run_without_steps_holds_the_start_up_in_its_rows_and_history(run):
    rows, history = run(LEO, 0, h=30.0)
    assert rows.shape == (1, 9, 6)
    want = np.array([kepler(LEO, 30.0 * k) for k in range(9)])
    np.testing.assert_allclose(rows[0], want, rtol=0, atol=2e-7)
    np.testing.assert_array_equal(history[0, :, :6], rows[0])
    r = rows[0, :, :3]
    np.testing.assert_allclose(history[0, :, 6:], -MU * r / np.linalg.norm(r, axis=1)[:, None] ** 3, rtol=1e-13)


def test_sixty_five_satellites_fill_two_workgroups(run):
    # Each satellite its own orbit: a mixed-up index would hand one satellite another's rows.
    rng = np.random.default_rng(5)
    states = []
    for s in range(65):
        radius = 6800.0 + 20.0 * s
        direction = rng.normal(size=3)
        direction /= np.linalg.norm(direction)
        along = np.cross(direction, rng.normal(size=3))
        along /= np.linalg.norm(along)
        states += list(radius * direction) + list(math.sqrt(MU / radius) * along)
    rows, history = run(states, 20)
    assert rows.shape == (65, 29, 6)
    for s in (0, 63, 64):
        single, single_history = run(states[6 * s : 6 * s + 6], 20)
        np.testing.assert_array_equal(rows[s], single[0])
        np.testing.assert_array_equal(history[s], single_history[0])
    empty, _ = run([], 20)
    assert empty.size == 0


def force(run, state, **kwargs):
    """The acceleration the kernel evaluates at `state` (epoch 0)."""
    _, history = run(state, 0, **kwargs)
    return history[:, 0, 6:]


def drag_of(state, rho, cd=2.2, area_to_mass=0.01):
    """Drag with the identity rotation, at the 32-bit values the kernel receives."""
    cd, area_to_mass, omega = np.float32(cd), np.float32(area_to_mass), float(np.float32(OMEGA))
    r, v = np.asarray(state[:3]), np.asarray(state[3:])
    v_rel = v - np.array([-omega * r[1], omega * r[0], 0.0])
    return -0.5 * rho * float(cd) * float(area_to_mass) * 1000.0 * np.linalg.norm(v_rel) * v_rel


def test_table_drag_acts_only_with_both_drag_flags_and_a_density(run):
    low = [6700.0, 0.0, 0.0, 0.0, 7.7, 0.5]
    rho = 3e-12
    table = [rho] * STARTUP_EPOCHS
    r = np.asarray(low[:3])
    point_mass = -MU * r / np.linalg.norm(r) ** 3
    drag = drag_of(low, rho)
    assert np.linalg.norm(drag) > 1e-9  # well above the tolerance below
    for flags, density_mode, density, want in [
        (GRAVITY | DRAG | NRLMSISE, 1, table, point_mass + drag),
        (GRAVITY | DRAG | NRLMSISE, 2, table, point_mass + drag),  # the table already on the device
        (GRAVITY | DRAG, 1, table, point_mass),
        (GRAVITY | NRLMSISE, 1, table, point_mass),
        (GRAVITY | DRAG | NRLMSISE, 1, [0.0] * STARTUP_EPOCHS, point_mass),
        (GRAVITY | DRAG | NRLMSISE, 0, (), point_mass),  # no table: the placeholder's zero density
    ]:
        got = force(run, low, flags=flags, density_mode=density_mode, table=density)[0]
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-15, err_msg=f"flags {flags}, mode {density_mode}")
    # Co-rotating with the Earth: no relative wind, no drag (and nothing undefined).
    omega = float(np.float32(OMEGA))
    still = [6700.0, 0.0, 0.0, 0.0, omega * 6700.0, 0.0]
    got = force(run, still, flags=GRAVITY | DRAG | NRLMSISE, density_mode=1, table=table)
    np.testing.assert_array_equal(got, force(run, still))


def test_each_satellite_reads_its_own_row_of_the_density_table(run):
    low = [6700.0, 0.0, 0.0, 0.0, 7.7, 0.5]
    n = 30
    epochs = STARTUP_EPOCHS + n
    # Satellite 0 flies in vacuum, satellite 1 through a density that grows with the epoch.
    table = [0.0] * epochs + [1e-11 * (1 + e / epochs) for e in range(epochs)]
    flags = GRAVITY | DRAG | NRLMSISE
    rows, _ = run(low + low, n, flags=flags, density_mode=1, table=table)
    free, _ = run(low, n)
    np.testing.assert_array_equal(rows[0], free[0])
    # Drag takes energy: the dragged satellite ends lower and slower than the free one.
    assert np.linalg.norm(rows[1, -1, :3]) < np.linalg.norm(free[0, -1, :3]) - 1e-4
    # A table that does not match the satellites and epochs is refused before any work.
    message = run(low + low, n, flags=flags, density_mode=1, table=table[:-1], expect="not_taken")
    assert "density table" in message


@pytest.mark.parametrize(
    "radius, requested, effective",
    [(9999.0, 36, 36), (10000.0, 36, 30), (9999.0, 20, 20)],
)
def test_gravity_degree_is_capped_by_distance(run, radius, requested, effective):
    # A made-up equatorial radius of 9000 km makes degrees 31 to 36 large enough to tell apart.
    r_eq = 9000.0
    constants = [MU, r_eq] + CONSTANTS[2:]
    direction = np.array([0.48, -0.6, 0.64])
    point = radius * direction / np.linalg.norm(direction)
    state = list(point) + [0.0, 0.0, 0.0]
    got = force(run, state, degree=requested, constants=constants)[0]
    terms = read_normalised("EGM96_120.gfc", 36)
    want = np.asarray(acceleration(terms, effective, MU, r_eq, point))
    other = np.asarray(acceleration(terms, 30 if effective == 36 else 36, MU, r_eq, point))
    harmonic = want + MU * point / radius**3
    tolerance = 1e-9 * np.linalg.norm(harmonic)
    assert np.linalg.norm(want - other) > 100 * tolerance
    np.testing.assert_allclose(got, want, rtol=0, atol=tolerance)


def pair_values(record, start, count):
    return [record[start + 2 * i] + record[start + 2 * i + 1] for i in range(count)]


def tide_acceleration(p, bodies):
    """Gradient (central differences) of the degree-2 tide potential raised by `bodies`."""
    k = (0.30190, 0.29830, 0.3010299956639812)

    def legendre(sin_phi):
        cos_phi = math.sqrt(max(0.0, 1 - sin_phi**2))
        return (
            0.5 * math.sqrt(5) * (3 * sin_phi**2 - 1),
            math.sqrt(15) * sin_phi * cos_phi,
            0.5 * math.sqrt(15) * cos_phi**2,
        )

    coefficients = np.zeros((3, 2))
    for body, mu_body in bodies:
        rb = np.linalg.norm(body)
        legendre_b = legendre(body[2] / rb)
        lam = math.atan2(body[1], body[0])
        scale = (mu_body / MU) * (R_EQ / rb) ** 3
        for m in range(3):
            coefficients[m] += k[m] / 5 * scale * legendre_b[m] * np.array([math.cos(m * lam), math.sin(m * lam)])

    def potential(x):
        r = np.linalg.norm(x)
        lam = math.atan2(x[1], x[0])
        values = legendre(x[2] / r)
        return (
            (MU / r)
            * (R_EQ / r) ** 2
            * sum(
                values[m] * (coefficients[m][0] * math.cos(m * lam) + coefficients[m][1] * math.sin(m * lam))
                for m in range(3)
            )
        )

    step = 1e-2
    return np.array([(potential(p + step * e) - potential(p - step * e)) / (2 * step) for e in np.eye(3)])


def test_full_force_set_is_the_sum_of_its_terms(run, gpu):  # noqa: F811 (fixture)
    record = gpu.gpu_gj8_epoch_record(60676, 43_200_000_000_000, False, True, True, False, False)
    rotation = np.array(pair_values(record, 0, 9)).reshape(3, 3)
    sun, moon = np.array(pair_values(record, 18, 3)), np.array(pair_values(record, 24, 3))
    toward_sun = sun / np.linalg.norm(sun)
    side = np.cross(toward_sun, [0.0, 0.0, 1.0])
    side /= np.linalg.norm(side)
    # One satellite in sunlight (off to the side of the Earth), one in the umbra behind it.
    lit = 6900.0 * side + 500.0 * toward_sun
    dark = -6900.0 * toward_sun
    states = list(lit) + [0.0, 7.5, 0.0] + list(dark) + [0.0, 0.0, 7.5]
    flags = GRAVITY | SRP_FLAG | SHADOW | SUN | MOON | TIDES
    got = force(run, states, degree=36, records=record * STARTUP_EPOCHS, flags=flags)
    terms = read_normalised("EGM96_120.gfc", 36)
    for s, (r, lighting) in enumerate([(lit, 1.0), (dark, 0.0)]):
        r_fixed = rotation @ r
        want = rotation.T @ np.asarray(acceleration(terms, 36, MU, R_EQ, r_fixed))
        for body, mu_body in ((sun, MU_SUN), (moon, MU_MOON)):
            d = body - r
            want += mu_body * (d / np.linalg.norm(d) ** 3 - body / np.linalg.norm(body) ** 3)
        want += rotation.T @ tide_acceleration(r_fixed, [(rotation @ sun, MU_SUN), (rotation @ moon, MU_MOON)])
        away = r - sun
        distance = np.linalg.norm(away)
        area_to_mass, cr = float(np.float32(PROPS[3])), float(np.float32(PROPS[2]))
        want += lighting * SRP * cr * area_to_mass * 1e-3 * (AU / distance) ** 2 * away / distance
        # Third bodies about 1e-9, tides 1e-10, radiation pressure 1e-10 km/s^2: each is far
        # above the tolerance, so a missing or doubled term fails.
        np.testing.assert_allclose(got[s], want, rtol=0, atol=2e-13, err_msg=f"satellite {s}")


def test_kernel_texts_are_the_library_force_model_drag_piece_and_kernel(gpu):  # noqa: F811 (fixture)
    table = dict(gpu.gpu_shader_table())
    for split in (False, True):
        no_drag, with_table = gpu.gpu_gj8_sources(split)
        head = gpu.gpu_ds_library(split) + "\n" + table["force_model.wgsl"] + "\n"
        for text in (no_drag, with_table):
            assert text.startswith(head)
            assert text.endswith("\n" + table["gj8.wgsl"].replace("GJ8_WG_SIZE", "64"))
            assert "GJ8_WG_SIZE" not in text and "@workgroup_size(64)" in text
        assert "gj8_density_table[" in with_table and "gj8_density_table[" not in no_drag.replace(
            table["gj8.wgsl"].replace("GJ8_WG_SIZE", "64"), ""
        )


def test_the_in_kernel_density_variant_drags_only_with_both_flags(run, gpu):  # noqa: F811 (fixture)
    if not gpu.gpu_gj8_fused_available():
        message = run(LEO, 5, flags=GRAVITY | DRAG | NRLMSISE, fused=True, expect="not_taken")
        assert "density variant" in message
        return
    low = [6700.0, 0.0, 0.0, 0.0, 7.7, 0.5]
    n = 60
    # Real records: rotation, Sun, Moon and the space weather of each minute of the run.
    records = []
    for e in range(STARTUP_EPOCHS + n):
        records += gpu.gpu_gj8_epoch_record(60676, e * 60_000_000_000, False, True, True, False, True)
    free, _ = run(low, n, records=records)
    no_model, _ = run(low, n, records=records, flags=GRAVITY | DRAG, fused=True)
    np.testing.assert_array_equal(no_model, free)
    dragged, _ = run(low, n, records=records, flags=GRAVITY | DRAG | NRLMSISE, fused=True)
    # About 320 km up: drag takes energy, by far less than a kilometre in an hour.
    energy = [
        np.dot(rows[0, -1, 3:], rows[0, -1, 3:]) / 2 - MU / np.linalg.norm(rows[0, -1, :3]) for rows in (free, dragged)
    ]
    assert -1e-3 < energy[1] - energy[0] < -1e-9


def test_in_kernel_density_drag_matches_the_published_model(run, gpu):  # noqa: F811 (fixture)
    if not gpu.gpu_gj8_fused_available():
        pytest.skip("the in-kernel atmosphere is not part of this build")
    pymsis = pytest.importorskip("pymsis")
    record = gpu.gpu_gj8_epoch_record(60676, 43_200_000_000_000, False, True, True, False, True)
    rotation = np.array(pair_values(record, 0, 9)).reshape(3, 3)
    doy, seconds, f107a, f107 = record[31:35]
    aps = record[35:42]
    # Three heights and latitudes; the kernel's drag is the total with drag less the total without.
    states = []
    for height, z_share in ((250.0, 0.1), (400.0, 0.6), (700.0, -0.4)):
        r = (R_EQ + height) * np.array([math.sqrt(1 - z_share**2) * 0.8, math.sqrt(1 - z_share**2) * 0.6, z_share])
        states += list(r) + [-5.0, 6.0, 1.0]
    records = record * STARTUP_EPOCHS
    with_drag = force(run, states, records=records, flags=GRAVITY | DRAG | NRLMSISE, fused=True)
    without = force(run, states, records=records, flags=GRAVITY)
    omega = float(np.float32(OMEGA))
    flattening = 1 / 298.257223563
    e2 = flattening * (2 - flattening)
    date = np.datetime64("2025-01-01T00:00") + np.timedelta64(int(doy) - 1, "D") + np.timedelta64(int(seconds), "s")
    for s in range(3):
        r, v = np.asarray(states[6 * s : 6 * s + 3]), np.asarray(states[6 * s + 3 : 6 * s + 6])
        r_fixed, v_fixed = rotation @ r, rotation @ v
        distance = np.linalg.norm(r_fixed)
        sin_lat = r_fixed[2] / distance
        height = distance - R_EQ * math.sqrt((1 - e2) / (1 - e2 * (1 - sin_lat**2)))
        # The kernel feeds the model the geocentric latitude; so does this reference.
        latitude = math.degrees(math.asin(sin_lat))
        longitude = math.degrees(math.atan2(r_fixed[1], r_fixed[0]))
        rho = pymsis.calculate(
            date, longitude, latitude, height, [f107], [f107a], [aps], version=0, geomagnetic_activity=-1
        ).reshape(-1)[pymsis.Variable.MASS_DENSITY]
        v_rel = v_fixed - np.array([-omega * r_fixed[1], omega * r_fixed[0], 0.0])
        cd, area_to_mass = float(np.float32(PROPS[0])), float(np.float32(PROPS[1]))
        want = rotation.T @ (-0.5 * rho * cd * area_to_mass * 1000.0 * np.linalg.norm(v_rel) * v_rel)
        # The model runs in 32 bits on the device: measured 1.2e-7 at 250 km, 1.4e-4 at 400 km.
        np.testing.assert_allclose(with_drag[s] - without[s], want, rtol=1e-3, atol=0, err_msg=f"height {height:.0f}")


@pytest.mark.parametrize("failure", ["mapping", "binding", "deadline"])
def test_a_device_failure_fails_the_call_and_the_next_call_works(run, gpu, failure):  # noqa: F811 (fixture)
    try:
        if failure == "mapping":
            gpu.gpu_fail_next_mapping()
        elif failure == "binding":
            gpu.gpu_gj8_break_next_binding()
        else:
            gpu.gpu_set_read_back_deadline_ms(0)
        message = run(LEO, 30, expect="device_error")
        assert message
    finally:
        gpu.gpu_set_read_back_deadline_ms(30 * 60 * 1000)
    rows, _ = run(LEO, 30)
    assert np.all(rows[0, -1, :3] != 0)


def test_a_run_the_device_cuts_short_fails(run, gpu):  # noqa: F811 (fixture)
    first, rest, capped = gpu.gpu_gj8_chunk_steps(36, GRAVITY, False)
    if not capped:
        pytest.skip("the adapter does not cap the loop iterations of an invocation")
    # lavapipe stops every loop of an invocation after 65,535 iterations in total; a degree-36
    # field costs about 860 per evaluation, so 500 steps in one dispatch run far past the cap.
    assert first < 30 and rest < 80
    try:
        gpu.gpu_gj8_set_chunk_steps(500, 500)
        message = run(LEO, 500, degree=36, expect="device_error")
        assert "before its last step" in message
        # The start-up chunk completes, the second is cut, the third completes on a history it
        # did not get: the run still fails.
        gpu.gpu_gj8_set_chunk_steps(first, 500)
        message = run(LEO, first + 520, degree=36, expect="device_error")
        assert "before its last step" in message
    finally:
        gpu.gpu_gj8_set_chunk_steps(0, 0)
    # The device's own plan keeps every dispatch inside the cap.
    rows, _ = run(LEO, 300, degree=36)
    assert np.all(np.linalg.norm(rows[0, :, :3], axis=1) > 6000)


def test_profiled_run_logs_each_phase(run, gpu, monkeypatch, caplog):  # noqa: F811 (fixture)
    run(LEO, 3)  # the pipeline exists already, so only the run's phases log
    monkeypatch.setenv("NORVANE_GPU_PROFILE", "1")
    gpu.set_level(4)  # native debug records; the bridge installs Info
    try:
        with caplog.at_level("DEBUG", logger="norvane"):
            run(LEO, 3)
    finally:
        gpu.set_level(3)
    lines = [r.getMessage() for r in caplog.records if r.getMessage().startswith("[gj8_gpu] ")]
    assert [line.split(" = ")[0].removeprefix("[gj8_gpu] ") for line in lines] == [
        "propagate.buffers_setup",
        "propagate.dispatch_all_chunks",
        "propagate.enqueue_total",
        "propagate.readback_poll_wait",
        "propagate.readback_decode",
    ]
    assert all(re.fullmatch(r"\[gj8_gpu\] [a-z_.]+ = \d+\.\d{3} s", line) for line in lines)
