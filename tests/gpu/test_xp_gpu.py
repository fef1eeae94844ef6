"""Batch SGP4-XP on the fused GPU kernel (lavapipe here, accepted through the software opt-in; its
Vulkan device offers 64-bit shader floats) against the CPU batch: the integration, the resonance
terms of every type, drag, radiation pressure and the periodic corrections, per-satellite error
codes, the chunked dispatch, and whole-call failures of the device that leave the process alive.

The kernel is compiled once per process (tens of seconds on lavapipe), so the tests share this
module's process; the hooks they use act on the next dispatch only or are undone."""

import math

import pytest

from support.gpu import ALLOW_SOFTWARE, gpu, in_fresh_process  # noqa: F401 (fixture)
from support.paths import TESTS
from support.xp_batch_cases import EPOCH
from support.xp_cache_cases import lines

HOUR_NS = 3_600_000_000_000
# One day before the element epoch to seven days after it, every two hours: both phases of the
# kernel, and the epoch itself (emitted from the seed without a step).
START = (EPOCH[0] - 1, EPOCH[1])
END = (EPOCH[0] + 7, EPOCH[1])
STEP = (0, 2 * HOUR_NS)
EPOCHS = 97

# Measured on lavapipe: every set within 2e-9 km and 2e-12 km/s of the CPU batch over the eight
# days (the kernel's own f64 series agree with the C library to a few ulps). The target is 10 m;
# 10 cm still fails a kernel that leaves out one resonance type (about 0.35 km after seven days).
POSITION_TOL_KM = 1e-4
VELOCITY_TOL_KM_S = 1e-7

SETS = {
    "leo": lines(4),
    "leo drag": lines(4, mean_motion="14.20000000", bstar="12345-3"),
    "leo radiation pressure": lines(4, agom="20000+0"),
    "heo resonance 2": lines(4, mean_motion="02.00600000", inclination="63.4000", eccentricity="7000000"),
    "geo resonance 1": lines(4, mean_motion="01.00270000", inclination="00.0500"),
    "geo radiation pressure": lines(4, mean_motion="01.00270000", inclination="05.0000", agom="10000-1"),
    "resonance 3": lines(4, mean_motion="03.00800000"),
    "resonance 4": lines(4, mean_motion="01.50400000"),
}


def run(t, sets, ids=None, device="gpu", start=START, end=END, step=STEP):
    ids = ids or [str(i) for i in range(len(sets))]
    return t.xp_batch_propagate(ids, [list(s) for s in sets], *start, *end, *step, "TEME", device, "auto", 0)


@pytest.fixture(scope="module")
def xp_gpu(gpu):
    if not gpu.gpu_status()[4]:
        pytest.skip("the adapter offers no 64-bit shader floats")
    return gpu


def test_fused_kernel_matches_the_cpu_batch_over_a_week(xp_gpu):
    """All sets in one dispatch (sorted by force branches on the device, results in entry order)."""
    names = list(SETS)
    cpu = run(xp_gpu, SETS.values(), names, device="cpu")
    dev = run(xp_gpu, SETS.values(), names)
    for name, c, d in zip(names, cpu, dev):
        assert c[0] == d[0] == name
        assert c[1] == d[1] == -1, (name, c[2], d[2])
        assert len(d[3]) == EPOCHS
        dp = max(math.dist(a[2:5], b[2:5]) for a, b in zip(c[3], d[3]))
        dv = max(math.dist(a[5:8], b[5:8]) for a, b in zip(c[3], d[3]))
        assert [a[:2] for a in c[3]] == [b[:2] for b in d[3]]
        assert dp < POSITION_TOL_KM and dv < VELOCITY_TOL_KM_S, (name, dp, dv)


@pytest.mark.parametrize(
    "count, start, end, epochs",
    [
        (1, EPOCH, EPOCH, 1),  # one workgroup, one state: the seed itself
        (65, (EPOCH[0], EPOCH[1] - 2 * HOUR_NS), (EPOCH[0], EPOCH[1] + 2 * HOUR_NS), 3),  # two workgroups
    ],
    ids=["one satellite one epoch", "65 satellites"],
)
def test_dispatch_geometry_keeps_every_satellite_in_its_slot(xp_gpu, count, start, end, epochs):
    sets = [lines(4, mean_motion=f"{14.0 + k / 40:011.8f}", inclination=f"{20.0 + k:.4f}") for k in range(count)]
    cpu = run(xp_gpu, sets, device="cpu", start=start, end=end)
    dev = run(xp_gpu, sets, start=start, end=end)
    for c, d in zip(cpu, dev):
        assert d[1] == -1 and len(d[3]) == epochs, d[:3]
        assert max(math.dist(a[2:5], b[2:5]) for a, b in zip(c[3], d[3])) < POSITION_TOL_KM, c[0]


def test_per_satellite_errors_leave_the_others_alone(xp_gpu):
    """A decaying set fails with the kernel's code (eccentricity above 1 in the derivatives), a classic
    set with its preparation error; the set between them is propagated."""
    decaying = lines(4, mean_motion="16.40000000", bstar="99999+0")
    classic = lines(0)
    out = run(xp_gpu, [decaying, SETS["leo"], classic], ["decaying", "good", "classic"])
    assert out[0][:3] == ("decaying", 12, "GPU XP fused propagation returned error code 2")
    assert out[1][1] == -1 and len(out[1][3]) == EPOCHS
    assert out[2][:3] == ("classic", 12, "satellite classic is not initialized for XP")
    cpu = run(xp_gpu, [decaying], device="cpu")
    assert cpu[0][1] == 12  # the CPU batch fails the decaying set too


def test_chunked_dispatch_gives_the_same_states(xp_gpu):
    """A per-buffer limit of two satellites' lunar-solar rows splits the batch into several dispatches
    with the same results; a limit below one satellite is a setting the device does not support."""
    sets = list(SETS.values())
    whole = run(xp_gpu, sets)
    per_satellite_bytes = EPOCHS * 14 * 8
    try:
        xp_gpu.gpu_xp_fused_chunk_bytes(2 * per_satellite_bytes)
        assert run(xp_gpu, sets) == whole
        xp_gpu.gpu_xp_fused_chunk_bytes(per_satellite_bytes - 8)
        out = run(xp_gpu, sets)
    finally:
        xp_gpu.gpu_xp_fused_chunk_bytes(0)
    assert {r[2] for r in out} == {
        "GPU propagation does not support one satellite's XP buffers exceed the device's limits"
    }


def test_an_integration_the_device_cuts_short_fails_instead_of_leaving_empty_states(xp_gpu):
    """Software adapters cap the loop iterations of one invocation (lavapipe: 65,535); a geosynchronous
    set integrated over 90 days passes that cap there. Its epochs must then not come back as zeros with
    success: the satellite either matches the CPU or fails with the code of a cut integration."""
    geo = SETS["geo resonance 1"]
    start, end, step = (EPOCH[0] + 89, EPOCH[1]), (EPOCH[0] + 90, EPOCH[1]), (1, 0)
    [dev] = run(xp_gpu, [geo], start=start, end=end, step=step)
    if dev[1] != -1:
        assert dev[2] == "GPU XP fused propagation returned error code 204"
        return
    [cpu] = run(xp_gpu, [geo], device="cpu", start=start, end=end, step=step)
    assert max(math.dist(a[2:5], b[2:5]) for a, b in zip(cpu[3], dev[3])) < POSITION_TOL_KM


@pytest.mark.parametrize(
    "fault, text",
    [
        ("gpu_xp_fused_break_next_binding", "the device refused the GPU work"),
        ("gpu_fail_next_mapping", "the GPU read-back failed"),
    ],
    ids=["device error", "failed mapping"],
)
def test_a_device_failure_fails_every_satellite_and_the_process_goes_on(xp_gpu, fault, text):
    sets = [SETS["leo"], SETS["geo resonance 1"], lines(0)]
    getattr(xp_gpu, fault)()
    out = run(xp_gpu, sets)
    assert {r[1] for r in out} == {12}
    assert all(r[2].startswith("GPU XP fused dispatch failed: " + text) for r in out), out
    # The next call runs normally.
    again = run(xp_gpu, sets)
    assert [r[1] for r in again] == [-1, -1, 12]


def test_a_device_that_misses_the_deadline_fails_the_call(xp_gpu):
    try:
        xp_gpu.gpu_set_read_back_deadline_ms(0)
        out = run(xp_gpu, [SETS["leo"]])
    finally:
        xp_gpu.gpu_set_read_back_deadline_ms(30 * 60 * 1000)
    assert out[0][1] == 12
    assert "did not finish before the read-back deadline" in out[0][2]
    assert run(xp_gpu, [SETS["leo"]])[0][1] == -1


def test_without_a_gpu_only_the_preparation_errors_stay_their_own():
    """No device: a batch with a valid set fails every satellite with GpuUnavailable; a batch whose
    sets all fail preparation keeps their errors (no device is asked for)."""
    body = f"""
    import sys
    sys.path.insert(0, {TESTS!r})
    from support.xp_cache_cases import lines
    from support.xp_batch_cases import EPOCH
    args = (EPOCH[0], EPOCH[1], EPOCH[0] + 1, EPOCH[1], 0, 3_600_000_000_000, "TEME", "gpu", "auto", 0)
    mixed = t.xp_batch_propagate(["a", "b"], [list(lines(4)), list(lines(0))], *args)
    print(sorted({{r[2] for r in mixed}}))
    classic = t.xp_batch_propagate(["c"], [list(lines(0))], *args)
    print(classic[0][2])
    """
    out = in_fresh_process(body, env={**ALLOW_SOFTWARE, "NORVANE_WGPU_LIBRARY": "/nonexistent/libwgpu_native.so"})
    assert out.splitlines() == ["['No GPU is available for propagation']", "satellite c is not initialized for XP"]
