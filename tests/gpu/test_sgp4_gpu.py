"""Batch SGP4 on the GPU (lavapipe here, accepted through the software opt-in) against the CPU
path over the verification sets (near-earth and non-resonant deep-space) and over deep-space orbits
near 180 degrees inclination, the frame pass, the Auto threshold, the hand-over when the process
has no GPU and the log records of a group the device did not take."""

import logging
import math

import pytest

from support.gpu import ALLOW_SOFTWARE, gpu, in_fresh_process  # noqa: F401 (fixture)
from support.paths import TESTS
from support.sgp4_batch import RETROGRADE, Shifted, add_ns, deep_space_sets, near_earth_sets, run, step_ns
from support.sgp4_verification import NS_PER_DAY

# Double-single arithmetic carries about 48 bits; native single-precision sines on some adapters
# are worse than 1e-6 rad (metres at LEO distances), so the kernels sum their own series and refine
# the single-precision two-thirds power. Measured on lavapipe over one day: near-earth and
# deep-space within 0.5 m (a deep-space set of eccentricity near 1 at perigee; most within 1 cm)
# and 2e-7 km/s; the frame pass adds nothing measurable.
POSITION_TOL_KM = 1e-3
VELOCITY_TOL_KM_S = 1e-6


def worst_difference(cpu, dev):
    dp = dv = 0.0
    for a, b in zip(cpu, dev):
        assert a[:2] == b[:2]
        dp = max(dp, math.dist(a[2:5], b[2:5]))
        dv = max(dv, math.dist(a[5:8], b[5:8]))
    return dp, dv


def test_many_satellites_in_one_dispatch_keep_their_item_order(gpu):
    """All near-earth sets on one grid near their common epoch: item k = epoch x n + satellite
    must land on the right satellite and epoch."""
    sets = near_earth_sets(gpu)
    start = (sets[0].days, sets[0].ns)
    end = add_ns(*start, NS_PER_DAY // 8)
    cpu = run(gpu, sets, start, end, step_ns(7.0), device="CPU")
    dev = run(gpu, sets, start, end, step_ns(7.0), device="GPU")
    for c, d in zip(cpu, dev):
        assert c[0] == d[0]
        if c[1] or d[1]:
            continue
        dp, _ = worst_difference(c[3], d[3])
        # Offsets of years from the element epoch leave fewer bits for the fraction of a minute.
        assert dp < 1e-2, (c[0], dp)


@pytest.mark.parametrize(
    "group, batch_error",
    [
        (near_earth_sets, "encountered a GPU batch error"),
        (lambda t: deep_space_sets(t, resonant=False), "encountered a GPU deep-space batch error"),
    ],
    ids=["near-earth", "non-resonant deep-space"],
)
def test_verification_sets_over_a_day_match_the_cpu_path(gpu, group, batch_error):
    sets = group(gpu)
    assert len(sets) >= 8
    compared = 0
    for es in sets:
        start = (es.days, es.ns)
        end = add_ns(es.days, es.ns, NS_PER_DAY)
        [cpu] = run(gpu, [es], start, end, step_ns(20.0), device="CPU")
        [dev] = run(gpu, [es], start, end, step_ns(20.0), device="GPU")
        if cpu[1]:
            # A satellite below one Earth radius fails the same way on both paths; any other CPU
            # failure is the device's batch error.
            if cpu[1] == "SatelliteDecayed":
                assert dev[1:3] == cpu[1:3], (es.satnum, cpu[1:3], dev[1:3])
            else:
                assert dev[1:3] == ("InvalidSGP4State", batch_error), (es.satnum, cpu[1:3], dev[1:3])
            continue
        assert dev[1] == "", (es.satnum, dev[1:3])
        assert len(dev[3]) == len(cpu[3])
        dp, dv = worst_difference(cpu[3], dev[3])
        assert dp < POSITION_TOL_KM and dv < VELOCITY_TOL_KM_S, (es.satnum, dp, dv)
        compared += 1
    assert compared >= 5


@pytest.mark.parametrize("frame", ["ITRF", "GCRS", "J2000"])
def test_frame_pass_on_the_device_matches_the_cpu_rotation(gpu, frame):
    """Near-earth and non-resonant deep-space groups in one call, rotated on the device; the
    element epochs are moved inside the Earth-orientation fixture."""
    start = (57750, 0)
    sets = [Shifted(es, *start) for es in near_earth_sets(gpu)[:3] + deep_space_sets(gpu, resonant=False)[:3]]
    end = add_ns(*start, NS_PER_DAY // 4)
    cpu = run(gpu, sets, start, end, step_ns(15.0), device="CPU", frame=frame)
    dev = run(gpu, sets, start, end, step_ns(15.0), device="GPU", frame=frame)
    checked = 0
    for c, d in zip(cpu, dev):
        assert c[:3] == d[:3]
        if c[1]:
            continue
        dp, dv = worst_difference(c[3], d[3])
        assert dp < POSITION_TOL_KM and dv < VELOCITY_TOL_KM_S, (c[0], frame, dp, dv)
        checked += 1
    assert checked >= 4


def test_resonant_deep_space_satellites_run_on_the_cpu_under_either_preference(gpu):
    """Resonant sets never run on the device; under an explicit GPU request they used to fail
    ("SGP4 GPU did not handle this satellite subset"), now the CPU gives them their answers, in a
    batch of resonant sets alone too (the device takes none of it; every set failed there while the
    device was looked for only when some group was offered to it)."""
    resonant = deep_space_sets(gpu, resonant=True)[:2]
    near = near_earth_sets(gpu)[:2]
    start = (near[0].days, near[0].ns)
    end = add_ns(*start, NS_PER_DAY // 24)
    results = run(gpu, near + resonant, start, end, step_ns(10.0), device="GPU")
    auto = run(gpu, near + resonant, start, end, step_ns(10.0), device="Auto")
    cpu = run(gpu, near + resonant, start, end, step_ns(10.0), device="CPU")
    assert [r[1] for r in results[:2]] == ["", ""] and results[:2] != cpu[:2]  # on the device
    assert results[2:] == cpu[2:] and all(r[1] == "" for r in cpu[2:])
    assert auto == cpu  # a few items stay below the Auto threshold
    assert run(gpu, resonant, start, end, step_ns(10.0), device="GPU", ids=["2", "3"]) == cpu[2:]


def test_without_a_gpu_auto_runs_on_the_cpu_and_gpu_fails_per_satellite():
    body = f"""
    import sys
    sys.path.insert(0, {TESTS!r})
    from support.sgp4_verification import SETS
    from support.sgp4_batch import run, add_ns, step_ns, NS_PER_DAY
    sets = [es for es in SETS if not es.run(t, [0.0])[0][0]][:12]
    start = (sets[0].days, sets[0].ns)
    end = add_ns(*start, NS_PER_DAY // 24)
    assert run(t, sets, start, end, step_ns(10.0), device="Auto") == run(t, sets, start, end, step_ns(10.0))
    kinds = set()
    for es, r in zip(sets, run(t, sets, start, end, step_ns(10.0), device="GPU")):
        kinds.add(r[1:3])
        assert r[1] == ("GpuUnsupportedSetting" if es.run(t, [0.0])[2]["method_deep"] else "GpuUnavailable")
    print(sorted(kinds))
    """
    out = in_fresh_process(body, env={**ALLOW_SOFTWARE, "NORVANE_WGPU_LIBRARY": "/nonexistent/libwgpu_native.so"})
    assert "No GPU is available for propagation" in out
    assert "SGP4 GPU did not handle this satellite subset" in out


@pytest.mark.parametrize(
    "near, deep, epochs, on_device",
    [
        (2, 0, 5, True),  # 10 items, exactly the configured threshold: the test is "at least"
        (2, 0, 4, False),  # 8 items
        (2, 0, 10, True),  # far below the built-in threshold, above the configured one
        (0, 1, 10, True),  # the deep-space prefix is offered on its own
        (0, 1, 9, False),
    ],
)
def test_auto_offers_a_group_from_the_configured_work_size(gpu, tmp_path, near, deep, epochs, on_device):
    config = tmp_path / "configs.toml"
    config.write_text("[gpu]\nsgp4_work_items = 10\nxp_work_items = 10\n")
    body = f"""
    import sys
    sys.path.insert(0, {TESTS!r})
    from support.sgp4_batch import run, add_ns, step_ns, near_earth_sets, deep_space_sets
    sets = near_earth_sets(t)[:{near}] + deep_space_sets(t, resonant=False)[:{deep}]
    start = (sets[0].days, sets[0].ns)
    step = step_ns(10.0)
    end = add_ns(*start, step * ({epochs} - 1))
    auto, gpu, cpu = (run(t, sets, start, end, step, device=d) for d in ("Auto", "GPU", "CPU"))
    assert len(auto[0][3]) == {epochs} and gpu != cpu
    print("device" if auto == gpu else "cpu" if auto == cpu else "mixed")
    """
    out = in_fresh_process(body, env={**ALLOW_SOFTWARE, "NORVANE_CONFIGS": str(config)})
    assert out.strip().splitlines()[-1] == ("device" if on_device else "cpu")


# --- deep-space orbits near 180 degrees inclination ----------------------------------------

REV_PER_DAY_PER_RAD_PER_MIN = 229.1831180523293


def python_sgp4_states(es, minutes):
    from sgp4.api import WGS72, Satrec

    sat = Satrec()
    inclo, nodeo, ecco, argpo, mo, rev_per_day, bstar = es.elements
    sat.sgp4init(
        WGS72,
        "a",
        1,
        es.days + es.ns / NS_PER_DAY - 33281.0,
        bstar,
        0.0,
        0.0,
        ecco,
        argpo,
        inclo,
        mo,
        rev_per_day / REV_PER_DAY_PER_RAD_PER_MIN,
        nodeo,
    )
    assert sat.method == "d"
    out = []
    for m in minutes:
        error, r, v = sat.sgp4_tsince(m)
        assert error == 0
        out.append((*r, *v))
    return out


def test_deep_space_orbits_near_180_degrees_match_the_cpu_or_stay_off_the_device(gpu, tmp_path):
    """Within a milliradian of 180 degrees the deep-space periodics divide by sin i and 1 + cos i,
    and the state hangs on the last bits of double-precision rounding: the device hands such sets
    back and the CPU finishes them (under an explicit GPU request too); every other set
    agrees with the CPU path, which agrees with python-sgp4. In a fresh process, with a configured
    threshold low enough for Auto to offer the group."""
    config = tmp_path / "configs.toml"
    config.write_text("[gpu]\nsgp4_work_items = 10\nxp_work_items = 10\n")
    body = f"""
    import logging, sys
    sys.path.insert(0, {TESTS!r})
    from support.sgp4_batch import RETROGRADE, run, add_ns, step_ns
    from support.sgp4_verification import NS_PER_DAY
    records = []
    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record.getMessage())
    logger = logging.getLogger("norvane.propagation.sgp4_batch")
    logger.setLevel(logging.INFO)
    logger.addHandler(Keep())
    end = add_ns(60000, 0, 2 * NS_PER_DAY)
    results = []
    for device in ("CPU", "GPU", "Auto"):
        records.clear()
        results.append(run(t, RETROGRADE, (60000, 0), end, step_ns(20.0), device=device))
        results.append([m for m in records if "180 degrees" in m])
    print(repr(results))
    """
    cpu, _, dev, dev_log, auto, auto_log = eval(
        in_fresh_process(body, env={**ALLOW_SOFTWARE, "NORVANE_CONFIGS": str(config)}).strip().splitlines()[-1]
    )
    minutes = [20.0 * k for k in range(len(cpu[0][3]))]
    handed_back = []
    for es, c, d, a in zip(RETROGRADE, cpu, dev, auto):
        label = (es.inclination_deg, es.rev_per_day)
        assert c[1] == "" and len(c[3]) == len(minutes), label
        reference = python_sgp4_states(es, minutes)
        for state, want in zip(c[3], reference):
            assert math.dist(state[2:5], want[:3]) < 2e-3, label
        assert d[1] == "", (label, d[1:3])
        if d == c:
            assert a == c, label
            handed_back.append(label)
            continue
        for got in (d, a):
            dp, dv = worst_difference(c[3], got[3])
            assert dp < POSITION_TOL_KM and dv < VELOCITY_TOL_KM_S, (label, dp, dv)
    # The lunar-solar terms swing the inclination by about 0.1 degrees: the sets at and just
    # below 180 degrees pass within a milliradian of it, those at 0 degrees never do.
    assert {(180.0, 3.0), (179.999, 3.0)} <= set(handed_back)
    assert not any(i == 0.0 for i, _ in handed_back)
    n = len(handed_back)
    line = f"BatchSGP4 deep-space group: {n} satellites near 180 degrees inclination left to the CPU"
    assert dev_log == auto_log == [line]


LEFT_TO_CPU = "BatchSGP4 near-earth group: 2 satellites left to the CPU: no device rotation to RIC"


def test_log_says_a_group_not_taken_runs_on_the_cpu_under_gpu_and_auto(gpu, tmp_path, caplog):
    """A frame the device cannot rotate into: the group is not taken, and the CPU path gives its
    own answer (before: every satellite failed with "No GPU is available" under GPU)."""
    caplog.set_level(logging.INFO, logger="norvane")
    sets = near_earth_sets(gpu)[:2]
    start = (sets[0].days, sets[0].ns)
    end = add_ns(*start, NS_PER_DAY // 24)
    results = run(gpu, sets, start, end, step_ns(10.0), device="GPU", frame="RIC")
    assert results == run(gpu, sets, start, end, step_ns(10.0), device="CPU", frame="RIC")
    assert "GpuUnavailable" not in {r[1] for r in results}
    assert [(r.levelno, r.getMessage()) for r in caplog.records if "group" in r.getMessage()] == [
        (logging.INFO, LEFT_TO_CPU)
    ]
    config = tmp_path / "configs.toml"
    config.write_text("[gpu]\nsgp4_work_items = 10\nxp_work_items = 10\n")
    body = f"""
    import logging, sys
    sys.path.insert(0, {TESTS!r})
    logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="%(levelname)s %(message)s")
    from support.sgp4_batch import run, add_ns, step_ns, near_earth_sets
    from support.sgp4_verification import NS_PER_DAY
    sets = near_earth_sets(t)[:2]
    start = (sets[0].days, sets[0].ns)
    results = run(t, sets, start, add_ns(*start, NS_PER_DAY // 24), step_ns(10.0), device="Auto", frame="RIC")
    """
    out = in_fresh_process(body, env={**ALLOW_SOFTWARE, "NORVANE_CONFIGS": str(config)})
    group_lines = [line for line in out.splitlines() if "group" in line]
    assert group_lines == [f"INFO {LEFT_TO_CPU}"]


def test_auto_threshold_counts_the_cpus_the_process_may_use(gpu, tmp_path):
    """Without a configured threshold Auto compares with ceil(sqrt(P)) x 50 000 for the P CPUs
    in the affinity mask: pinned to one CPU, 2 satellites x 25 001 epochs reach it."""
    body = f"""
    import os, sys
    sys.path.insert(0, {TESTS!r})
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:1])
    from support.sgp4_batch import run, add_ns, step_ns, near_earth_sets
    sets = near_earth_sets(t)[:2]
    start = (sets[0].days, sets[0].ns)
    step = step_ns(0.5)
    end = add_ns(*start, step * 25_000)
    auto, gpu, cpu = (run(t, sets, start, end, step, device=d) for d in ("Auto", "GPU", "CPU"))
    assert len(auto[0][3]) == 25_001 and gpu != cpu
    print("device" if auto == gpu else "cpu" if auto == cpu else "mixed")
    """
    out = in_fresh_process(body, env={**ALLOW_SOFTWARE, "NORVANE_CONFIGS": str(tmp_path / "absent.toml")})
    assert out.strip().splitlines()[-1] == "device"
