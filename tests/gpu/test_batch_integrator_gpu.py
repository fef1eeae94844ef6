"""BatchIntegrator on the GPU (lavapipe here, accepted through the software opt-in; its Vulkan device
offers 64-bit shader floats) against the CPU batch integrator with the same settings: the force
model without and with NRLMSISE-00 drag in each of its three modes, chunked rosters, per-satellite
errors, the fall-backs of the device path and a device failure that must leave the process alive.

The kernels are compiled once per process (slow on lavapipe), so the tests share this module's
process; the hooks they use act on the next read-back only."""

import json
import logging
import math
import os
import re

import pytest

from support.batch_integrator_cases import (
    BACKWARD,
    DAY,
    DRAGGY,
    LATE_ENTRY,
    LOW,
    SHORT,
    SSO,
    TWO_HOURS,
    largest_gap,
    run,
)
from support.gpu import ALLOW_SOFTWARE, gpu, in_fresh_process, wgpu_libraries  # noqa: F401 (fixture)
from support.interrupts import interrupt_child
from support.paths import DATA, TESTS

DEBUG = 4  # native level
PROFILE_LINE = re.compile(r"^\[norvane::gpu_profile\] (\S+): [0-9.]+s$")

# The targets: 10 m without drag, 100 m with NRLMSISE-00 drag in each mode, after one day.
GRAVITY_TOL_KM = 0.010
DRAG_TOL_KM = 0.100


@pytest.fixture(scope="module")
def gj8(gpu):
    if not gpu.gpu_status()[4]:
        pytest.skip("the adapter offers no 64-bit shader floats")
    return gpu


@pytest.fixture
def native_debug(gj8, caplog):
    gj8.set_level(DEBUG)
    with caplog.at_level(logging.DEBUG, logger="norvane"):
        yield caplog
    gj8.set_level(3)


def test_one_day_of_leo_without_drag_matches_the_cpu_within_10_m(gj8):
    """EGM96 36 x 36, Sun and Moon, solid tides: the kernel's force model and its fixed-step
    integration against the CPU's adaptive Gauss-Jackson 8, every minute of a day."""
    cpu = run(gj8, [LOW, SSO], "cpu")
    dev = run(gj8, [LOW, SSO], "gpu")
    assert len(dev[0][2]) == 1441
    gap = largest_gap(cpu, dev)
    print(f"largest position difference without drag: {gap * 1e3:.3f} m")
    assert gap < GRAVITY_TOL_KM


@pytest.mark.parametrize(
    "switches, passes",
    [
        (
            {"NORVANE_GPU_FUSED_NRLMSISE": "yes"},
            ["batch.nrlmsise.fused_pass", "batch.nrlmsise.density_table_gpu_pass1", "batch.nrlmsise.drag_pass1"],
        ),
        (
            {"NORVANE_GPU_NRLMSISE_DENSITY_DEVICE": "cpu", "NORVANE_GPU_NRLMSISE_TABLE_PASSES": "2"},
            [
                "batch.nrlmsise.no_drag_preview",
                "batch.nrlmsise.density_table_pass1",
                "batch.nrlmsise.drag_pass1",
                "batch.nrlmsise.density_table_pass2",
                "batch.nrlmsise.drag_pass2",
            ],
        ),
        (
            {"NORVANE_GPU_NRLMSISE_TABLE_PASSES": "2"},
            [
                "batch.nrlmsise.no_drag_preview",
                "batch.nrlmsise.density_table_gpu_pass1",
                "batch.nrlmsise.drag_pass1",
                "batch.nrlmsise.density_table_gpu_pass2",
                "batch.nrlmsise.drag_pass2",
            ],
        ),
    ],
    ids=["fused", "cpu table", "gpu table"],
)
def test_one_day_with_nrlmsise_drag_matches_the_cpu_within_100_m(gj8, native_debug, monkeypatch, switches, passes):
    """Each drag mode against the CPU's NRLMSISE-00 drag, every minute of a day (DIRECT rows:
    the output step is a whole number of steps); the profile lines show which passes ran: the
    fused flight is checked by a table pass along it, and further table passes follow only while
    a flight keeps apart from the path its densities were taken along."""
    for name, value in {**switches, "NORVANE_GPU_PROFILE": ""}.items():
        monkeypatch.setenv(name, value)
    props = [DRAGGY, DRAGGY]
    cpu = run(gj8, [LOW, SSO], "cpu", props=props, drag=True)
    native_debug.clear()
    dev = run(gj8, [LOW, SSO], "gpu", props=props, drag=True)
    profiled = (PROFILE_LINE.match(r.getMessage()) for r in native_debug.records)
    ran = [m.group(1) for m in profiled if m and ("pass" in m.group(1) or "preview" in m.group(1))]
    assert ran[: len(passes)] == passes
    assert all(re.fullmatch(r"batch\.nrlmsise\.(density_table_(gpu_)?pass|drag_pass)\d", p) for p in ran[len(passes) :])
    gap = largest_gap(cpu, dev)
    print(f"largest position difference with drag ({'/'.join(switches.values())}): {gap * 1e3:.3f} m")
    assert gap < DRAG_TOL_KM
    # The drag acted: without it the low satellite ends kilometres away.
    free = run(gj8, [LOW], "cpu", props=[DRAGGY])
    assert math.dist(free[0][2][-1][2:5], dev[0][2][-1][2:5]) > 5.0


def test_a_chunked_roster_gives_the_same_results_in_order(gj8, native_debug, monkeypatch):
    """Five satellites in chunks of two: the chunking line, the same states as one chunk, and the
    satellite without velocity failing alone in the middle chunk."""
    still = LOW[:5]
    states = [LOW, SSO, still, [DAY, 0, 6878.137, 0, 0, 0, 7.6127, 0.0], SSO]
    whole = run(gj8, states, "gpu", window=TWO_HOURS)
    monkeypatch.setenv("NORVANE_GPU_MAX_SATS_PER_CHUNK", "+2")
    native_debug.clear()
    chunked = run(gj8, states, "gpu", window=TWO_HOURS)
    assert chunked == whole
    assert [r[0] for r in chunked] == ["s0", "s1", "s2", "s3", "s4"]
    assert chunked[2][1] == "Propagation requires a velocity state"
    assert all(r[1] == "" and len(r[2]) == 121 for k, r in enumerate(chunked) if k != 2)
    lines = [r.getMessage() for r in native_debug.records]
    assert any(line.startswith("BatchIntegrator GPU: chunking 5 sats into groups of 2 (") for line in lines), lines
    cpu = run(gj8, states, "cpu", window=TWO_HOURS)
    assert cpu[2][1] == chunked[2][1]


DECLINED = "GPU propagation does not support this request: "


def test_window_within_the_startup_falls_back(gj8, native_debug):
    """Eight steps of 30 s or less: an explicit GPU request fails every satellite saying why (an
    adapter is present, so not "No GPU is available"), with the warning."""
    assert run(gj8, [LOW, SSO], "gpu", window=SHORT)[1][1] == (
        DECLINED + "the window of 240.000 s is no longer than the 8 start-up steps of 30.000 s"
    )
    warnings = [r.getMessage() for r in native_debug.records if r.levelno == logging.WARNING]
    assert warnings == [
        "BatchIntegrator GPU path: window <= 8 startup steps (240.000s vs h=30.000s); falling back to CPU"
    ]


@pytest.mark.parametrize(
    "states, window, why",
    [
        ([LOW], BACKWARD, "the window runs backward"),
        ([LOW, LATE_ENTRY], TWO_HOURS, "satellite 's1' does not start at the window's start"),
    ],
    ids=["backward window", "entry not at start"],
)
def test_what_the_grid_cannot_represent_is_declined_saying_why(gj8, states, window, why):
    """Before: "No GPU is available for propagation" with an adapter present."""
    assert all(r[1] == "" for r in run(gj8, states, "cpu", window=window))
    assert {r[1] for r in run(gj8, states, "gpu", window=window)} == {DECLINED + why}


@pytest.mark.parametrize("fault", ["gpu_fail_next_mapping", "gpu_gj8_break_next_binding", "deadline"])
def test_a_device_failure_fails_the_gpu_request_and_the_process_goes_on(gj8, fault):
    """A failed mapping of the read-back, a binding the device refuses in a propagation pass, or a
    device that misses the read-back deadline: the explicit GPU request fails every satellite (no
    empty success, no hang), the next call runs normally."""
    try:
        if fault == "deadline":
            gj8.gpu_set_read_back_deadline_ms(0)
        else:
            getattr(gj8, fault)()
        failed = run(gj8, [LOW, SSO], "gpu", window=TWO_HOURS)
    finally:
        gj8.gpu_set_read_back_deadline_ms(30 * 60 * 1000)
    texts = {r[1] for r in failed}
    assert len(texts) == 1 and texts.pop().startswith(("GPU batch integration failed: ", DECLINED)), failed
    cpu = run(gj8, [LOW, SSO], "cpu", window=TWO_HOURS)
    assert largest_gap(cpu, run(gj8, [LOW, SSO], "gpu", window=TWO_HOURS)) < GRAVITY_TOL_KM


def test_auto_takes_the_gpu_at_its_threshold_and_fails_over_to_the_cpu(tmp_path):
    """With a configured threshold of one work item Auto asks the GPU every time: a normal window runs
    there (close to the CPU, not equal to it); a window within the start-up, a backward window and a
    failed mapping all give exactly the CPU's results."""
    config = tmp_path / "configs.toml"
    config.write_text("[gpu]\nsgp4_work_items = 1\nxp_work_items = 1\nintegrator_work_items = 1\n")
    body = f"""
    import json, sys
    sys.path.insert(0, {TESTS!r})
    from support.batch_integrator_cases import BACKWARD, LOW, SHORT, SSO, TWO_HOURS, run
    out = {{}}
    for name, window in (("normal", TWO_HOURS), ("short", SHORT), ("backward", BACKWARD)):
        out[name] = [run(t, [LOW, SSO], "cpu", window=window), run(t, [LOW, SSO], "auto", window=window)]
    t.gpu_fail_next_mapping()
    out["mapping"] = [out["normal"][0], run(t, [LOW, SSO], "auto", window=TWO_HOURS)]
    print(json.dumps(out))
    """
    out = json.loads(in_fresh_process(body, env={**ALLOW_SOFTWARE, "NORVANE_CONFIGS": str(config)}))
    cpu, auto = out["normal"]
    assert auto != cpu
    assert largest_gap(cpu, auto) < GRAVITY_TOL_KM
    for name in ("short", "backward", "mapping"):
        assert out[name][1] == out[name][0], name


def test_other_time_systems_frames_and_models(gj8):
    """A window given in TT (the epoch records and density contexts are taken at the UTC instant),
    states in ITRF and GCRS (converted state by state from TEME on the host), and EGM2008 settings
    (its mu and radius with the device's EGM96 coefficients) stay with the CPU."""
    tt = run(gj8, [LOW], "cpu", window=TWO_HOURS, system="TT")
    assert largest_gap(tt, run(gj8, [LOW], "gpu", window=TWO_HOURS, system="TT")) < GRAVITY_TOL_KM
    for frame in ("ITRF", "GCRS"):
        cpu = run(gj8, [LOW], "cpu", window=TWO_HOURS, frame=frame)
        assert largest_gap(cpu, run(gj8, [LOW], "gpu", window=TWO_HOURS, frame=frame)) < GRAVITY_TOL_KM, frame
    # A target the states cannot reach fails every satellite on both paths alike.
    ric = run(gj8, [LOW], "gpu", window=TWO_HOURS, frame="RIC")
    assert ric[0][1].startswith("State conversion failed because")
    assert ric == run(gj8, [LOW], "cpu", window=TWO_HOURS, frame="RIC")
    egm2008 = run(gj8, [LOW, SSO], "cpu", gravity="EGM2008")
    assert largest_gap(egm2008, run(gj8, [LOW, SSO], "gpu", gravity="EGM2008")) < GRAVITY_TOL_KM


def test_ctrl_c_stops_the_gpu_run_between_chunks(gj8):
    """SIGINT during a GPU batch of the public class (400 satellites over a day in chunks of eight,
    some ten seconds uninterrupted) raises KeyboardInterrupt within a second."""
    body = """
    import math
    from support.interrupts import interrupted
    from norvane import propagation
    from norvane.bodies import Satellite
    from norvane.elements import CartesianState, CartesianVector
    from norvane.enums import DevicePreference, PerformancePriority, ReferenceFrame, TimeSystem
    from norvane.time import ModifiedJulianDate, TimeSpan

    EPOCH = ModifiedJulianDate(58700, 0, TimeSystem.UTC)
    MINUTE = TimeSpan.from_seconds(60.0)
    batch = propagation.BatchIntegrator(PerformancePriority.Balanced, False)
    for i in range(400):
        radius, inclination = 6800.0 + i, 0.5 + 0.001 * i
        speed = math.sqrt(398600.4415 / radius)
        s = Satellite()
        s.id = f"v{i}"
        s.cartesian_state = CartesianState(EPOCH, ReferenceFrame.TEME, CartesianVector(radius, 0.0, 0.0),
                                           CartesianVector(0.0, speed * math.cos(inclination),
                                                           speed * math.sin(inclination)))
        batch.add_satellite(s)

    def run(seconds):
        end = EPOCH + TimeSpan.from_seconds(seconds)
        return batch.propagate_ephemeris(EPOCH, end, MINUTE, ReferenceFrame.TEME, DevicePreference.GPU)

    assert len(run(1800.0)) == 400  # builds the kernel
    print(interrupted(lambda: run(86400.0), 1.0))
    assert len(run(1800.0)) == 400  # the device path works afterwards
    """
    env = {
        **ALLOW_SOFTWARE,
        "NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir"),
        "NORVANE_WGPU_LIBRARY": wgpu_libraries()[0],
        "NORVANE_GPU_MAX_SATS_PER_CHUNK": "8",
    }
    latency = interrupt_child(body, env=env).stdout.split()[-1]
    assert latency != "None" and float(latency) < 2.0


@pytest.mark.parametrize("device", ["GPU", "Auto"])
def test_ctrl_c_stops_one_long_device_run(gj8, device):
    """One satellite over 40 days is a single device run of some seconds on lavapipe, whose queue
    takes a new submission only once the running one is done: SIGINT must not wait for it (the
    read-back's submission did, for the whole run), nor hand the stopped call to the CPU path or
    report a failing device."""
    body = f"""
    import logging, math, sys
    from support.interrupts import interrupted
    logging.basicConfig(level=logging.WARNING, stream=sys.stdout, format="log %(message)s")
    from norvane import propagation
    from norvane.bodies import Satellite
    from norvane.elements import CartesianState, CartesianVector
    from norvane.enums import DevicePreference, PerformancePriority, ReferenceFrame, TimeSystem
    from norvane.time import ModifiedJulianDate, TimeSpan

    EPOCH = ModifiedJulianDate(58700, 0, TimeSystem.UTC)
    batch = propagation.BatchIntegrator(PerformancePriority.Balanced, False)
    s = Satellite()
    s.id = "long"
    speed = math.sqrt(398600.4415 / 6800.0)
    s.cartesian_state = CartesianState(EPOCH, ReferenceFrame.TEME, CartesianVector(6800.0, 0.0, 0.0),
                                       CartesianVector(0.0, speed * 0.8, speed * 0.6))
    batch.add_satellite(s)

    def run(seconds, device):
        end = EPOCH + TimeSpan.from_seconds(seconds)
        return batch.propagate_ephemeris(EPOCH, end, TimeSpan.from_seconds(60.0), ReferenceFrame.TEME, device)

    assert len(run(1800.0, DevicePreference.GPU)) == 1  # builds the kernel
    # Auto takes the device for 57,601 samples.
    print(interrupted(lambda: run(40 * 86400.0, DevicePreference.{device}), 1.0))
    """
    env = {
        **ALLOW_SOFTWARE,
        "NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir"),
        "NORVANE_WGPU_LIBRARY": wgpu_libraries()[0],
    }
    out = interrupt_child(body, env=env).stdout
    latency = out.split()[-1]
    assert latency != "None" and float(latency) < 2.0
    assert "GPU path failed" not in out


DECAYED = "produced a decayed state with a height below the WGS-84 ellipsoid"
NON_FINITE = "integrator produced a non-finite state at "


def test_members_that_decay_or_lose_their_numbers_fail_alone_on_the_device(gj8):
    """A NaN velocity, a start below the surface, a 1 mg satellite and a 130 km orbit that drag
    brings down, beside a sound orbit (before: 181 NaN states, or a state inside the Earth, as
    success). Each fails with the error the CPU path gives it; the sound member matches the CPU."""
    low_orbit = [DAY, 0, 6508.137, 0.0, 0.0, 0.0, math.sqrt(398600.4415 / 6508.137), 0.0]
    below = [DAY, 0, 100.0, 0.0, 0.0, 0.0, 7.5, 0.0]
    nan_velocity = [DAY, 0, 6778.137, 0.0, 0.0, math.nan, 4.764, 6.0093]
    sound = [1.0, 2.2, 0.0, 1.3, 500.0]
    roster = [LOW, low_orbit, below, nan_velocity, LOW]
    props = [sound] * 4 + [[1.0, 2.2, 1.0, 1.3, 1e-6]]
    window = [DAY, 0, DAY + 1, 0, 10 * 60_000_000_000]
    dev = run(gj8, roster, "gpu", props=props, drag=True, window=window)
    cpu = run(gj8, roster, "cpu", props=props, drag=True, window=window)
    assert [r[0] for r in dev] == ["s0", "s1", "s2", "s3", "s4"]
    assert dev[0][1] == "" and largest_gap(cpu[:1], dev[:1]) < DRAG_TOL_KM
    assert [r[1] for r in dev[1:3]] == [DECAYED, DECAYED] == [r[1] for r in cpu[1:3]]
    assert dev[3][1].startswith(NON_FINITE) and cpu[3][1].startswith(NON_FINITE)
    assert dev[4][1] == DECAYED or dev[4][1].startswith(NON_FINITE), dev[4][1]


def circular(altitude_km, inclination_deg=51.6):
    r = 6378.137 + altitude_km
    v = math.sqrt(398600.4415 / r)
    i = math.radians(inclination_deg)
    return [DAY, 0, r, 0.0, 0.0, 0.0, v * math.cos(i), v * math.sin(i)]


SIX_HOURS = [DAY, 0, DAY, 6 * 60 * 60_000_000_000, 60_000_000_000]


@pytest.mark.parametrize(
    "switches",
    [{}, {"NORVANE_GPU_FUSED_NRLMSISE": "1"}, {"NORVANE_GPU_NRLMSISE_DENSITY_DEVICE": "cpu"}],
    ids=["gpu table", "fused", "cpu table"],
)
def test_drag_that_brings_a_satellite_down_fails_it_as_on_the_cpu(gj8, monkeypatch, switches):
    """Circular orbits at 150, 170 and 190 km under NRLMSISE-00 drag for six hours: the CPU brings
    the two lower ones down; the device looked its densities up along a drag-free preview (which a
    decaying orbit leaves) and returned them at 53 and 133 km, or, fused, at 6.4e10 km. Each device
    result is now the CPU's: the same failures, and the surviving orbits close to the CPU's."""
    for name, value in switches.items():
        monkeypatch.setenv(name, value)
    roster = [circular(150.0), circular(170.0), circular(190.0), LOW]
    props = [DRAGGY] * 4
    cpu = run(gj8, roster, "cpu", props=props, drag=True, window=SIX_HOURS)
    dev = run(gj8, roster, "gpu", props=props, drag=True, window=SIX_HOURS)
    assert cpu[0][1] and cpu[1][1], "the fixture no longer decays on the CPU"
    assert [r[:2] for r in dev[:2]] == [r[:2] for r in cpu[:2]]
    assert largest_gap(cpu[3:], dev[3:]) < DRAG_TOL_KM
    # At 190 km the orbit sinks fast (before: it ended 6 km above the CPU's).
    assert largest_gap(cpu[2:3], dev[2:3]) < 0.3
