"""NRLMSISE-00 on the GPU for batch Gauss-Jackson 8: the 64-bit model (software transcendentals)
against the host model and pymsis, the 32-bit model of the fused drag piece, the density-table pass
against its host counterpart, and the assembly of both kernels. On lavapipe through the software
opt-in (its Vulkan device offers 64-bit shader floats); skipped without a device."""

import csv
import datetime
import math
import os

import numpy as np
import pytest

from support.gpu import gpu  # noqa: F401 (fixture)
from support.paths import DATA

LOW = "// ─── Low-level helpers ───"
DRAG = "// ─── Drag acceleration via NRLMSISE density (f64 wrapper) ───"
R_EQ = 6378.137

# The device model reads the coefficients narrowed to 32 bits; against the host model over the same
# narrowed coefficients only the software exp, log, sin and cos differ (exp's series through r^10
# is good to 2.2e-13, the cosine's through r^12 to 4e-13, and the hydrostatic exponents reach about
# 50). Measured on lavapipe: at most 9.3e-13 relative over the grid below.
F64_TOL = 5e-12
# Against the host model with the published 64-bit coefficients the narrowing itself shows:
# measured at most 3.1e-6 relative.
NARROWING_TOL = 1e-5
# The fused piece evaluates the model in 32 bits with the built-in transcendentals: measured at most
# 4.1e-6 relative over the grid (6.8e-6 against the published coefficients).
F32_TOL = 2e-5
# The fused drag takes latitude and longitude from the device's 32-bit asin and atan2, whose error
# (beyond 32-bit rounding on lavapipe) moves the density more: measured at most 2.6e-5 relative.
DRAG_TOL = 1e-4


def record(doy, sec, alt, lat, lon, f107a, f107, ap):
    lst = (sec / 3600.0 + lon / 15.0) % 24.0
    return [doy, sec, alt, lat, lon, lst, f107a, f107, ap[0], *ap]


def model_grid():
    """Heights 0 to 1500 km (every branch of the model and random ones), all latitudes, day and
    night, low and high solar activity, quiet and stormy ap histories."""
    rng = np.random.default_rng(36)
    heights = [0.0, 5.0, 15.0, 32.5, 32.6, 50.0, 62.5, 70.0, 72.49, 72.5, 72.51, 90.0, 100.0, 110.0, 120.0]
    heights += [159.0, 161.0, 199.0, 201.0, 249.0, 251.0, 299.0, 301.0, 319.0, 321.0, 449.0, 451.0, 800.0, 1499.9]
    heights += list(rng.uniform(0.0, 1500.0, 120))
    activity = [
        (70.0, 68.0, [3.0, 2.0, 4.0, 3.0, 2.0, 3.0, 4.0]),
        (250.0, 280.0, [150.0, 300.0, 207.0, 154.0, 111.0, 120.0, 90.0]),
    ]
    rows = []
    for i, h in enumerate(heights):
        for j, (f107a, f107, ap) in enumerate(activity):
            lat = [-90.0, 90.0, 0.0][i % 3] if i < 6 else float(rng.uniform(-90.0, 90.0))
            lon = float(rng.uniform(-180.0, 180.0))
            # Noon and midnight at the point, then random local times.
            sec = ((12.0 if j == 0 else 0.0) - lon / 15.0) % 24.0 * 3600.0 if i % 2 else float(rng.uniform(0, 86400))
            rows.append(record(float(rng.integers(1, 367)), sec, h, lat, lon, f107a, f107, ap))
    return rows


def flat(rows):
    return [v for row in rows for v in row]


def relative(got, want):
    got, want = np.asarray(got), np.asarray(want)
    return np.abs(got / want - 1.0)


def device_values(result):
    values, failure = result
    assert failure == "", failure
    return values


def test_64_bit_model_matches_the_host_model_to_the_accuracy_of_its_transcendentals(gpu):
    rows = model_grid()
    got = device_values(gpu.gpu_nrlmsise_model(flat(rows), 0))
    narrowed = gpu.nrlmsise_model(flat(rows), True)
    published = gpu.nrlmsise_model(flat(rows), False)
    assert min(narrowed) > 0.0
    worst = relative(got, narrowed)
    assert worst.max() < F64_TOL, rows[int(worst.argmax())]
    assert relative(got, published).max() < NARROWING_TOL


def pymsis_rows():
    with open(os.path.join(DATA, "atmosphere", "nrlmsise00_pymsis_reference.csv"), encoding="utf-8") as f:
        lines = [line for line in f if not line.startswith("#")]
    for v in csv.reader(lines):
        doy, sec, alt, lat, lon, f107, f107a = (float(x) for x in v[:7])
        ap = [float(x) for x in v[7:14]]
        yield record(doy, sec, alt, lat, lon, f107a, f107, ap), float(v[14])


def test_64_bit_model_matches_the_pymsis_reference(gpu):
    # The rows pymsis evaluated (random dates, places, heights and space weather); pymsis computes in
    # single precision, so the host model's own check allows 1e-5 plus 3e-6 per e-folding below the
    # sea-level density; the narrowed coefficients take half as much again (measured: 1.19 times the
    # host's allowance at worst). Rows below the ground are left out: the device takes the density
    # at 0 km there.
    cases = [(r, w) for r, w in pymsis_rows() if r[2] >= 0.0]
    assert len(cases) > 1900
    got = device_values(gpu.gpu_nrlmsise_model(flat(r for r, _ in cases), 0))
    want = np.array([w for _, w in cases])
    tolerance = 1.5 * (1e-5 + 3e-6 * np.abs(np.log(want / 1.225)))
    assert np.all(relative(got, want) < tolerance)


@pytest.mark.parametrize("variant", ["f64", "f32"])
def test_altitude_below_the_ground_counts_as_zero_and_1500_km_gives_zero(gpu, variant):
    ap = [4.0] * 7
    rows = [record(172, 43200, h, 40.0, -75.0, 150.0, 150.0, ap) for h in (-5.0, 0.0, 1499.9, 1500.0, 2000.0)]
    if variant == "f64":
        at_minus_5, at_0, below_top, top, above = device_values(gpu.gpu_nrlmsise_model(flat(rows), 0))
    else:
        at_minus_5, at_0, below_top, top, above = device_values(gpu.gpu_nrlmsise_fused(0, flat(rows), 0))[::3]
    assert at_minus_5 == at_0 > 1.0
    assert 0.0 < below_top < 1e-13
    assert top == above == 0.0


def test_an_evaluation_stays_far_below_the_loop_cap_of_software_adapters(gpu):
    # Software adapters end every loop of an invocation once the invocation has run 65,535 loop
    # iterations in all (lavapipe), silently. Sixty-four evaluations in one invocation (below
    # 32.5 km every branch of the model runs) all complete: one evaluation costs under 1,024
    # iterations, so the density kernel's single evaluation cannot be cut. Measured on lavapipe:
    # about 350 iterations per 64-bit evaluation at 30 km and 270 at 400 km; 100 and under 65 in
    # 32 bits.
    rows = [record(172, 43200, h, 40.0, -75.0, 150.0, 150.0, [4.0] * 7) for h in (30.0, 400.0)]
    assert device_values(gpu.gpu_nrlmsise_model(flat(rows), 64)) == [64.0, 64.0]
    assert device_values(gpu.gpu_nrlmsise_fused(2, flat(rows), 64))[::3] == [64.0, 64.0]


def test_32_bit_model_of_the_fused_piece_stays_within_single_precision_error(gpu):
    rows = model_grid()
    got = device_values(gpu.gpu_nrlmsise_fused(0, flat(rows), 0))[::3]
    want = gpu.nrlmsise_model(flat(rows), True)
    worst = relative(got, want)
    assert worst.max() < F32_TOL, rows[int(worst.argmax())]


@pytest.mark.parametrize("mode", [1, 3], ids=["fused 32-bit", "64-bit wrapper"])
def test_drag_is_the_drag_formula_on_the_model_density(gpu, mode):
    # The fused piece's drag, and the 64-bit wrapper that ends the model text (no pipeline compiles
    # it; this keeps it valid).
    # Identity rotation: TEME is Earth-fixed here. A satellite at 400 km on a prograde and on a
    # retrograde pass, one above the model's top, and one at the centre of the Earth, which has no
    # latitude (no drag for the last two).
    omega = 7.292115e-5
    cases = [
        ([R_EQ + 400.0, 0.0, 0.0], [0.0, 7.67, 0.0]),
        ([0.0, 4800.0, 4800.0], [0.1, -5.3, 5.1]),
        ([R_EQ + 1600.0, 0.0, 0.0], [0.0, 7.0, 0.0]),
        ([0.0, 0.0, 0.0], [0.0, 7.0, 0.0]),
    ]
    epoch = [80.0, 36000.0, 160.0, 170.0, 12.0, 15.0, 9.0, 7.0, 6.0, 10.0, 11.0]
    cd, am = 2.2, 0.01
    records = [v for r, vel in cases for v in [*r, *vel, *epoch, cd, am, omega, R_EQ, 0.0]]
    accel = np.array(device_values(gpu.gpu_nrlmsise_fused(mode, records, 0))).reshape(-1, 3)
    assert list(accel[3]) == [0.0, 0.0, 0.0]
    for (r, v), a in zip(cases[:3], accel):
        r, v = np.array(r), np.array(v)
        v_rel = v - np.array([-omega * r[1], omega * r[0], 0.0])
        radius = np.linalg.norm(r)
        sin_phi = r[2] / radius
        height = radius - R_EQ * math.sqrt(0.9933056200098587 / (1.0 - 0.0066943799901413165 * (1 - sin_phi**2)))
        lat, lon = math.degrees(math.asin(sin_phi)), math.degrees(math.atan2(r[1], r[0]))
        [rho] = gpu.nrlmsise_model(record(80.0, 36000.0, height, lat, lon, 160.0, 170.0, epoch[4:]), True)
        if height >= 1500.0:
            assert list(a) == [0.0, 0.0, 0.0]
            continue
        want = -0.5 * rho * cd * am * 1000.0 * np.linalg.norm(v_rel) * v_rel
        assert np.linalg.norm(a - want) < DRAG_TOL * np.linalg.norm(want)


# ---- density table --------------------------------------------------------------------------

MJD0 = 60400.0  # 2024-04-09


def rotation(theta):
    c, s = math.cos(theta), math.sin(theta)
    return [c, s, 0.0, -s, c, 0.0, 0.0, 0.0, 1.0]


def pair(x):
    hi = float(np.float32(x))
    return [hi, float(np.float32(x - hi))]


def epoch_grid(count, indices=True, spin=True):
    """Per epoch: the rotation (none without spin), its UTC MJD, the ten indices, and the 48-float
    record."""
    epochs = []
    for e in range(count):
        mjd = MJD0 + 0.3 + e * 37.0 / 86400.0
        theta = 1.1 + 7.292115e-5 * e * 37.0 if spin else 0.0
        when = datetime.datetime(1858, 11, 17) + datetime.timedelta(days=mjd)
        doy, sec = when.timetuple().tm_yday, (mjd % 1.0) * 86400.0
        sw = [140.0 + e % 3, 150.0 + e % 5, 9.0, 9.0, 12.0, 15.0, 7.0, 6.0, 10.0, 11.0] if indices else None
        floats = [v for m in rotation(theta) for v in pair(m)] + [0.0] * 12 + [0.0, doy, sec]
        floats += sw[:2] + sw[3:] if sw else [150.0, 150.0] + [4.0] * 7
        floats += [0.0] * 6
        assert len(floats) == 48
        epochs.append((rotation(theta), mjd, sw, floats))
    return epochs


def run_tables(gpu, preview, samples_per_sat, epochs, r_eq=R_EQ):
    n_sats = len(preview) // (6 * samples_per_sat)
    device = device_values(
        gpu.gpu_density_table(n_sats, samples_per_sat, len(epochs), preview, [v for e in epochs for v in e[3]], r_eq)
    )
    host = device_values(
        gpu.density_table_cpu(
            samples_per_sat,
            preview,
            [v for e in epochs for v in e[0]],
            [e[1] for e in epochs],
            [v for e in epochs for v in e[2]] if epochs[0][2] else [],
            r_eq,
        )
    )
    return np.array(device).reshape(n_sats, -1), np.array(host).reshape(n_sats, -1)


def climbing_preview(n_sats, samples_per_sat):
    """Satellite s climbs 40 km per row from 150 + 300 (s mod 4) km along a tilted direction, so each
    start-up stage's fraction shows in its height (a wrong fraction moves it by kilometres)."""
    rows = []
    for s in range(n_sats):
        direction = np.array([math.cos(0.7 * s), math.sin(0.7 * s), 0.3 * (s - 1)])
        direction /= np.linalg.norm(direction)
        for k in range(samples_per_sat):
            rows += [*(direction * (R_EQ + 150.0 + 300.0 * (s % 4) + 40.0 * k)), 0.0, 0.0, 0.0]
    return rows


# A CPU table differs from the device's by the device's narrowed coefficients (their effect grows
# toward 1500 km) and its 32-bit latitude and longitude: measured at most 4.8e-5 relative on the
# climbing preview.
TABLE_TOL = 1e-4


@pytest.mark.parametrize("indices", [True, False], ids=["space weather", "defaults"])
def test_device_table_matches_the_host_table(gpu, indices):
    samples_per_sat = 13  # four integration steps
    epochs = epoch_grid(41 + 4, indices)
    preview = climbing_preview(4, samples_per_sat)
    device, host = run_tables(gpu, preview, samples_per_sat, epochs)
    assert device.shape == (4, 45)
    # The fourth satellite starts above 1050 km and climbs past 1500 km.
    assert host[3, -1] == device[3, -1] == 0.0
    assert np.array_equal(device == 0.0, host == 0.0)
    live = host > 0.0
    assert relative(device[live], host[live]).max() < TABLE_TOL


def test_table_zero_position_and_the_1500_km_limit(gpu):
    # On the x axis with no rotation, r_eq + h is exactly h above the ellipsoid (r_eq exact in 32
    # bits). Satellite 0 starts at the origin, then flies at 400 km; satellite 1 at exactly 1500 km;
    # satellite 2 just below.
    r_eq = 6378.0
    samples_per_sat = 10
    heights = [[None] + [400.0] * 9, [1500.0] * 10, [1499.5] * 10]
    preview = [
        v for sat in heights for h in sat for v in ([0.0] * 3 if h is None else [r_eq + h, 0.0, 0.0]) + [0.0] * 3
    ]
    epochs = epoch_grid(42, spin=False)
    # Epoch 20 carries a degenerate (zero) rotation: no Earth-fixed direction, no density.
    epochs[20][0][:] = [0.0] * 9
    epochs[20][3][0:18] = [0.0] * 18
    device, host = run_tables(gpu, preview, samples_per_sat, epochs, r_eq=r_eq)
    assert np.all(device[:, 20] == 0.0) and np.all(host[:, 20] == 0.0)
    device, host = np.delete(device, 20, axis=1), np.delete(host, 20, axis=1)
    # The stages toward row 1 have left the origin; they lie below the ground, where the device
    # takes the density at 0 km.
    assert device[0, 0] == host[0, 0] == 0.0
    assert np.all(device[0, 1:5] > 1.0)
    for table in (device, host):
        assert np.all(table[1] == 0.0)
        assert np.all(table[2] > 0.0)
    # Below the ground the two differ by design (the device raises negative heights to 0 km), so
    # the comparison starts at epoch 5, row 1.
    assert relative(device[0, 5:], host[0, 5:]).max() < TABLE_TOL
    assert relative(device[2], host[2]).max() < TABLE_TOL


@pytest.mark.parametrize(
    "samples_per_sat, preview_rows, epochs",
    [(13, 13, 44), (13, 12, 45), (8, 8, 40)],
    ids=["epochs short of the rows", "a partial satellite", "fewer than nine rows"],
)
def test_inconsistent_sizes_are_refused(gpu, samples_per_sat, preview_rows, epochs):
    preview = climbing_preview(1, preview_rows)
    grid = epoch_grid(epochs)
    _, failure = gpu.density_table_cpu(
        samples_per_sat, preview, [v for e in grid for v in e[0]], [e[1] for e in grid], [], R_EQ
    )
    assert failure.endswith(
        "the density epochs do not match the preview rows"
        if preview_rows == samples_per_sat >= 9
        else "the preview does not hold whole satellites of at least nine rows"
    )
    values, failure = gpu.gpu_density_table(1, samples_per_sat, epochs, preview, [v for e in grid for v in e[3]], R_EQ)
    assert values == [] and failure in (
        "the density epochs do not match the preview rows",
        "the preview or epoch data hold fewer values than the table reads",
    )


def test_start_up_stage_positions(testing_module):
    # Row k of the single satellite is (10k + 1, 100k + 2, 1000k + 3); 13 rows, 45 epochs.
    rows = [[10.0 * k + 1, 100.0 * k + 2, 1000.0 * k + 3] for k in range(13)]
    preview = [v for row in rows for v in row + [0.0, 0.0, 0.0]]

    def between(i, c):
        return [a + (b - a) * c for a, b in zip(rows[i], rows[i + 1])]

    expected = {
        0: rows[0],
        1: between(0, 0.2),
        4: between(0, 0.8888888888888888),
        5: rows[1],
        6: between(1, 0.2),
        38: between(7, 0.8),
        40: rows[8],
        41: rows[9],
        44: rows[12],
    }
    for e, want in expected.items():
        assert testing_module.density_preview_position(preview, 13, 0, e) == want, e


def test_density_dispatch_folds_large_tables_into_two_dimensions(testing_module):
    # 65536 x 256 + 1 = 16777217 = 257 x 65281 entries: 65537 workgroups, 65535 wide.
    assert testing_module.gpu_density_dispatch(257, 65281) == (65535, 2, 65535 * 256)
    assert testing_module.gpu_density_dispatch(1, 256) == (1, 1, 256)
    assert testing_module.gpu_density_dispatch(1, 257) == (2, 1, 512)
    assert testing_module.gpu_density_dispatch(0, 41) == (1, 1, 256)
    assert testing_module.gpu_density_dispatch(65535 * 256, 1) == (65535, 1, 65535 * 256)


def test_folded_dispatch_fills_every_entry(gpu):
    # 20 satellites x 45 epochs = 900 entries: four workgroups, folded three wide into two rows, so
    # the last 132 entries come from the second row of workgroups.
    samples_per_sat = 13
    preview = climbing_preview(20, samples_per_sat)
    floats = [v for e in epoch_grid(45) for v in e[3]]
    whole = device_values(gpu.gpu_density_table(20, samples_per_sat, 45, preview, floats, R_EQ))
    try:
        gpu.gpu_density_fold_width(3)
        folded = device_values(gpu.gpu_density_table(20, samples_per_sat, 45, preview, floats, R_EQ))
    finally:
        gpu.gpu_density_fold_width(0)
    assert folded == whole and min(whole[768:800]) > 0.0
    # No satellites: one workgroup whose invocations all return, and an empty table (whose buffer
    # still holds one value: a 4-byte table was refused by the device).
    assert device_values(gpu.gpu_density_table(0, samples_per_sat, 45, [], floats, R_EQ)) == []


def test_profiled_density_pass_logs_its_phases(gpu, monkeypatch, caplog):
    monkeypatch.setenv("NORVANE_GPU_PROFILE", "1")
    preview = climbing_preview(1, 9)
    floats = [v for e in epoch_grid(41) for v in e[3]]
    gpu.set_level(4)  # native debug records; the bridge installs Info
    try:
        with caplog.at_level("DEBUG", logger="norvane"):
            device_values(gpu.gpu_density_table(1, 9, 41, preview, floats, R_EQ))
    finally:
        gpu.set_level(3)
    lines = [r.getMessage() for r in caplog.records if r.getMessage().startswith("[gj8_gpu] density_gpu.")]
    keys = [line.split(" = ")[0].removeprefix("[gj8_gpu] ") for line in lines]
    # The pipeline's two lines come first when this call built it (once per process).
    assert keys in (
        ["density_gpu.buffers_setup", "density_gpu.enqueue_total"],
        [
            "density_gpu.create_shader_module",
            "density_gpu.create_compute_pipeline",
            "density_gpu.buffers_setup",
            "density_gpu.enqueue_total",
        ],
    )
    assert all(line.endswith(" s") for line in lines)


@pytest.mark.parametrize(
    "fault, text",
    [("gpu_fail_next_mapping", "the GPU read-back failed"), ("deadline", "did not finish before the read-back")],
)
def test_a_device_failure_fails_the_density_pass_and_the_next_one_runs(gpu, fault, text):
    samples_per_sat = 9
    preview = climbing_preview(1, samples_per_sat)
    floats = [v for e in epoch_grid(41) for v in e[3]]

    def run():
        return gpu.gpu_density_table(1, samples_per_sat, 41, preview, floats, R_EQ)

    if fault == "deadline":
        try:
            gpu.gpu_set_read_back_deadline_ms(0)
            values, failure = run()
        finally:
            gpu.gpu_set_read_back_deadline_ms(30 * 60 * 1000)
    else:
        getattr(gpu, fault)()
        values, failure = run()
    assert values == [] and text in failure
    assert len(device_values(run())) == 41


# ---- assembly -------------------------------------------------------------------------------


def test_fused_piece_and_density_source_assembly(testing_module):
    model = dict(testing_module.gpu_shader_table())["nrlmsise.wgsl"]
    assert model.count(LOW) == model.count(DRAG) == 1 and model.index(LOW) < model.index(DRAG)
    piece, failure = testing_module.gpu_nrlmsise_fused_piece(None)
    assert failure == ""
    body = model[model.index(LOW) + len(LOW) : model.index(DRAG)]
    converted = testing_module.gpu_to_f32_helpers(body)
    assert "\n" + LOW + converted + "\n" in piece and "f64" not in converted
    assert piece.endswith("}\n") and "fn nrlm_drag_accel(" in piece.split(converted)[1]
    source, failure = testing_module.gpu_nrlmsise_density_source(None)
    assert failure == ""
    assert "\n" + model[: model.index(DRAG)] + "\n" in source
    assert DRAG not in source and "fn build_nrlmsise_density_table(" in source.split(LOW)[1]


@pytest.mark.parametrize(
    "text, fused_failure, density_failure",
    [
        ("no markers", "low-level", "drag"),
        (LOW + " model " + "no drag marker", "drag", "drag"),
        # The drag marker is looked for after the low-level one in the fused piece only.
        (DRAG + " model " + LOW, "drag", ""),
    ],
    ids=["none", "low-level only", "drag before low-level"],
)
def test_missing_markers_stop_the_assembly(testing_module, text, fused_failure, density_failure):
    _, failure = testing_module.gpu_nrlmsise_fused_piece(text)
    assert failure == f"nrlmsise shader missing {fused_failure} marker"
    _, failure = testing_module.gpu_nrlmsise_density_source(text)
    assert failure == (f"nrlmsise shader missing {density_failure} marker" if density_failure else "")
