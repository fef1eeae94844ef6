"""Collection association on the device (lavapipe here, accepted through the software opt-in):
the scoring kernel against its grading written in numpy, whole batches against the CPU path, the
candidate buffer's doubling, the one-to-one assignment's tie rules, and the conditions that keep a
batch on the CPU or refuse it (device failures, a device without 64-bit shader floats, the Auto
work threshold, observers without a velocity), each of the last in a fresh process."""

import json
import logging
import math
import textwrap

import numpy as np
import pytest

from support.association_gpu_cases import (
    C_KM_S,
    DEC,
    DEC_RATE,
    DIRECTION,
    FDOA,
    HIGH,
    LOW,
    MEDIUM,
    NAN,
    OBSERVER_VELOCITY,
    RA,
    RA_RATE,
    RANGE,
    RANGE_RATE,
    SECONDARY_VELOCITY,
    SIGNAL,
    SITE,
    SITE_VELOCITY,
    TDOA,
    THRESHOLDS,
    TX_FREQ,
    kernel_grade,
    mixed_batch,
    straight_arc,
    unit,
)
from support.gpu import ALLOW_SOFTWARE, gpu, in_fresh_process, wgpu_libraries  # noqa: F401 (fixture)
from support.interrupts import interrupt_child
from support.paths import TESTS
from support.processes import run_python

UNAVAILABLE = "GPU association unavailable for the current adapter"
GPU_TARGET = "norvane.gpu.association"
CONSTELLATION_TARGET = "norvane.bodies.constellation"


def messages(caplog, target, level):
    return [r.getMessage() for r in caplog.records if r.name == target and r.levelno == level]


# --- the kernel against numpy ---------------------------------------------------------------------

MASKS = [
    RA | DEC | DIRECTION,  # angles only
    RA | DEC | DIRECTION | RA_RATE | DEC_RATE,
    RA,  # one angle without a direction: graded on a zero distance
    RANGE,
    RA | DEC | DIRECTION | RANGE | RANGE_RATE,
    RANGE_RATE,
    RA_RATE,
    DEC_RATE,
    SIGNAL | RANGE | RANGE_RATE | SECONDARY_VELOCITY,  # bistatic range and range rate
    SIGNAL | RANGE_RATE,  # bistatic range rate without the second leg's velocity: not graded
    SIGNAL | TDOA | SECONDARY_VELOCITY,
    SIGNAL | FDOA | TX_FREQ | SECONDARY_VELOCITY | RA | DEC | DIRECTION,
    SIGNAL | FDOA | SECONDARY_VELOCITY,  # FDOA without its carrier: not graded
    SIGNAL,  # nothing measured: no candidate
]


def packed_fixture(seed):
    """Two collections, two epochs, 24 satellites and 3 observations per mask, measured off a
    random satellite with errors drawn over many decades, so that every pair lands in some class.
    A fifth of the observations lack an observer velocity and a tenth of the states are invalid."""
    rng = np.random.default_rng(seed)
    n_sats, n_epochs = 24, 2
    sensors = [SITE, SITE + np.array([300.0, -200.0, 100.0])]
    boresights = [unit(SITE + rng.normal(size=3) * 1000.0) for _ in sensors]
    collection_data = []
    for sensor, bore in zip(sensors, boresights):
        collection_data += [*sensor, *bore, math.cos(math.radians(8.0))]
    states = np.zeros((n_epochs, n_sats, 6))
    for e in range(n_epochs):
        for s in range(n_sats):
            c = s % 2
            direction = boresights[c] + rng.normal(size=3) * 0.06
            p = sensors[c] + rng.uniform(800.0, 30000.0) * unit(direction)
            v = unit(np.cross(p, rng.normal(size=3))) * rng.uniform(3.0, 7.5)
            states[e, s] = [*p, *v]
    valid = (rng.uniform(size=(n_epochs, n_sats)) > 0.1).astype(int)
    second, second_v = SITE + np.array([900.0, 700.0, -400.0]), np.array([0.2, -0.3, 0.0])
    meta, data = [], []
    for i, mask in enumerate(m for m in MASKS for _ in range(3)):
        c, e = i % 2, (i // 2) % n_epochs
        if rng.uniform() > 0.2:
            mask |= OBSERVER_VELOCITY
        observer, observer_v = sensors[c], SITE_VELOCITY
        truth = states[e, rng.integers(n_sats)]
        p, v = truth[:3], truth[3:]
        rel, relv = p - observer, v - observer_v
        rng_km = np.linalg.norm(rel)
        d2 = p - second
        range2 = np.linalg.norm(d2)
        rr2 = d2 @ (v - second_v) / range2
        x, y, z = rel
        xy2 = x * x + y * y
        xy = math.sqrt(xy2)
        exact = {
            15: math.atan2(y, x),
            16: math.asin(z / rng_km),
            17: rng_km + (range2 if mask & SIGNAL else 0.0),
            18: rel @ relv / rng_km + (rr2 if mask & SIGNAL else 0.0),
            19: (x * relv[1] - y * relv[0]) / xy2,
            20: (xy * relv[2] - z * (x * relv[0] + y * relv[1]) / xy) / (rng_km * rng_km),
            21: (range2 - rng_km) / C_KM_S,
            22: 2.2e9 / C_KM_S * (rr2 - rel @ relv / rng_km),
        }
        scale = {15: 1e-3, 16: 1e-3, 17: 50.0, 18: 1e-3, 19: 1e-7, 20: 1e-7, 21: 1e-4, 22: 5.0}
        record = [0.0] * 24
        record[0:3], record[3:6] = observer, observer_v
        record[6:9], record[9:12] = second, second_v
        record[23] = 2.2e9
        for slot, value in exact.items():
            record[slot] = value + scale[slot] * 10 ** rng.uniform(-3.0, 1.5) * rng.choice([-1.0, 1.0])
        if mask & DIRECTION:
            ra, dec = record[15], record[16]
            record[12:15] = [math.cos(dec) * math.cos(ra), math.cos(dec) * math.sin(ra), math.sin(dec)]
        meta.append((c, i, mask, e))
        data += record
    return meta, data, collection_data, states.reshape(-1).tolist(), valid.reshape(-1).tolist(), n_sats


def test_the_kernel_proposes_the_pairs_numpy_grades(gpu):  # noqa: F811
    meta, data, collections, states, valid, n_sats = packed_fixture(11)
    candidates, failure = gpu.assoc_kernel(meta, data, collections, states, valid, THRESHOLDS, n_sats)
    assert failure == ""
    expected = {}
    for o, m in enumerate(meta):
        for s in range(n_sats):
            k = m[3] * n_sats + s
            verdict = kernel_grade(
                m,
                data[24 * o : 24 * o + 24],
                collections[7 * m[0] : 7 * m[0] + 7],
                states[6 * k : 6 * k + 6],
                valid[k],
                THRESHOLDS,
            )
            if verdict is not None:
                expected[(o, s)] = verdict
    found = {(o, s): (code, score) for o, s, code, score in candidates}
    assert len(found) == len(candidates)  # one candidate per pair
    assert found.keys() == expected.keys()
    for pair, (code, score) in found.items():
        assert code == expected[pair][0], pair
        # Scores are observed-minus-predicted differences: cancellation lifts the rounding of the
        # two sides' operation orders to about 1e-12 of the score; a wrong term is far larger.
        assert score == pytest.approx(expected[pair][1], rel=1e-9, abs=1e-300), pair
    # The fixture reaches every class and leaves many pairs out.
    assert {code for code, _ in found.values()} == {HIGH, MEDIUM, LOW}
    assert 20 < len(found) < len(meta) * n_sats // 2
    # Pairs whose observer has no velocity or whose state is invalid never come back.
    assert all(meta[o][2] & OBSERVER_VELOCITY and valid[meta[o][3] * n_sats + s] for o, s in found)


def one_pair(record_slots, mask, sat, collection=None):
    """Kernel inputs of one observation from SITE (with velocity) against one satellite state."""
    record = [0.0] * 24
    record[0:3], record[3:6] = SITE, SITE_VELOCITY
    for slot, value in record_slots.items():
        record[slot] = value
    bore = collection if collection is not None else unit(np.asarray(sat[:3]) - SITE)
    collection_record = [*SITE, *bore, math.cos(math.radians(1.0))]
    return [(0, 0, mask | OBSERVER_VELOCITY, 0)], record, collection_record, list(sat), [1], THRESHOLDS, 1


@pytest.mark.parametrize(
    "observed, code",
    [(5.0, HIGH), (5.0 + 1e-9, MEDIUM), (50.0, MEDIUM), (500.0, LOW), (500.0 + 1e-9, None)],
)
def test_a_residual_on_a_cutoff_grades_into_that_class(gpu, observed, code):  # noqa: F811
    # A satellite exactly 5,000 km off along (3, 4, 0)/5: its range is exact in binary.
    sat = [*(SITE + np.array([3000.0, 4000.0, 0.0])), 1.0, 0.0, 0.0]
    candidates, failure = gpu.assoc_kernel(*one_pair({17: 5000.0 + observed}, RANGE, sat))
    assert failure == ""
    assert [c[2] for c in candidates] == ([] if code is None else [code])


def test_tdoa_with_both_sensors_on_one_line_of_sight_has_no_cross_distance(gpu):  # noqa: F811
    """Satellite, site and second sensor on one line, the sensors on the same side: the unit
    vectors coincide, the hyperboloid's gradient vanishes and the distance is 0 (High), whatever
    the TDOA residual."""
    # Along +x, so that both differences and both unit vectors are exact.
    along = np.array([1.0, 0.0, 0.0])
    second = SITE - 500.0 * along
    sat = [*(SITE + 2000.0 * along), 1.0, 2.0, 3.0]
    slots = {6: second[0], 7: second[1], 8: second[2], 21: 1.0}  # one second off: 300,000 km
    candidates, failure = gpu.assoc_kernel(*one_pair(slots, SIGNAL | TDOA, sat))
    assert failure == "" and [(c[2], c[3]) for c in candidates] == [(HIGH, 0.0)]


def test_outside_the_cone_and_without_velocities_nothing_is_proposed(gpu):  # noqa: F811
    sat = [*(SITE + np.array([3000.0, 4000.0, 0.0])), 1.0, 0.0, 0.0]
    args = one_pair({17: 5000.0}, RANGE, sat)
    assert len(gpu.assoc_kernel(*args)[0]) == 1
    # A boresight two degrees off the satellite.
    off = unit(np.array([3.0, 4.0, 0.0])) + np.array([0.0, 0.0, math.radians(2.0)])
    assert gpu.assoc_kernel(*one_pair({17: 5000.0}, RANGE, sat, collection=unit(off)))[0] == []
    # A boresight or a state that is not a number fails the gate (a range-only pair would grade).
    assert gpu.assoc_kernel(*one_pair({17: 5000.0}, RANGE, sat, collection=[NAN, 0.0, 1.0]))[0] == []
    # A rate that is not a number rejects (its root stays NaN).
    assert gpu.assoc_kernel(*one_pair({19: NAN}, RA_RATE, sat))[0] == []
    meta, record, collection, state, _, _, n = args
    assert gpu.assoc_kernel(meta, record, collection, state, [0], THRESHOLDS, n)[0] == []  # invalid state
    no_velocity = [(0, 0, RANGE, 0)]
    assert gpu.assoc_kernel(no_velocity, record, collection, state, [1], THRESHOLDS, n)[0] == []


# --- whole batches ----------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def batch():
    return mixed_batch()


def associated(lines):
    return [line.split(" ")[0] for line in lines if ">" in line]


def same_reports(a, b):
    """Reports equal up to the order of their associations (each path retains pairs in the order of
    its own rank score)."""
    return [sorted(lines) for lines in a] == [sorted(lines) for lines in b]


def test_reports_equal_the_cpu_path_on_a_mixed_batch(gpu, batch, caplog):  # noqa: F811
    ids, knots, obs_ids, values = batch
    cpu = gpu.assoc_reports("cpu", ids, knots, obs_ids, values)
    with caplog.at_level(logging.INFO):
        device = gpu.assoc_reports("gpu", ids, knots, obs_ids, values)
    assert same_reports(device, cpu)
    # Every observation goes to the member flying through it, High.
    for names, lines in zip(obs_ids, device):
        assert sorted(associated(lines)) == [f"{n}>{n.replace('-o', '-')}:High" for n in names]
        assert not any(line.startswith(("orphan", "moving")) for line in lines)
    (prepared,) = messages(caplog, GPU_TARGET, logging.INFO)
    assert prepared.startswith(
        f"Prepared GPU association input for 8 observations, {len(ids)} satellites, 3 epochs in "
    )
    (done,) = [m for m in messages(caplog, CONSTELLATION_TARGET, logging.INFO) if "on GPU" in m]
    assert done.startswith(
        f"Generated 4 cached association reports from 4 collections and {len(ids)} satellites on GPU"
    )


def test_a_small_candidate_buffer_doubles_until_every_candidate_fits(gpu, batch, caplog):  # noqa: F811
    ids, knots, obs_ids, values = batch
    whole = gpu.assoc_reports("gpu", ids, knots, obs_ids, values)
    gpu.assoc_initial_max_results(1)
    try:
        with caplog.at_level(logging.WARNING):
            doubled = gpu.assoc_reports("gpu", ids, knots, obs_ids, values)
    finally:
        gpu.assoc_initial_max_results(0)
    assert doubled == whole
    warnings = messages(caplog, GPU_TARGET, logging.WARNING)
    # At least the eight own pairs: 1 -> 2 -> 4 -> 8, and more while the other pairs do not fit.
    assert warnings[:3] == [
        f"GPU association candidate buffer overflow, retrying with max_results={n}" for n in (2, 4, 8)
    ]
    assert len(warnings) < 10


RANGE_ONLY = RANGE


def range_only(epoch_s, observed_range, observer_velocity=True):
    velocity = list(SITE_VELOCITY) if observer_velocity else [NAN] * 3
    return [epoch_s, *SITE, *velocity, NAN, NAN, observed_range, *[NAN] * 3, *[NAN] * 9]


def parked(offset):
    """A member passing SITE + offset (km) at 0 s, climbing at 1 km/s (its range from the site is
    stationary there)."""
    return straight_arc(SITE + np.asarray(offset, dtype=float), [0.0, 0.0, 1.0])


def test_assignment_ties_and_tiers(gpu):  # noqa: F811
    """Range-only observations (no angles: the cone is a degree around +x from the site).
    Two members at one range tie on the score: the first in byte-wise id order wins, whatever the
    insertion order. One member good for two observations goes to the better tier, not the first
    observation; a Medium association names its member as moving."""
    tie = gpu.assoc_reports(
        "gpu",
        ["b", "a"],
        [parked([7000.0, 3.0, 0.0]), parked([7000.0, -3.0, 0.0])],
        [["o"]],
        [[range_only(0.0, math.hypot(7000.0, 3.0) + 1.0)]],
    )
    assert associated(tie[0]) == ["o>a:High"]
    # o0 sees member m 20 km off its range (Medium), o1 1 km off (High); n is Medium for o0.
    tiers = gpu.assoc_reports(
        "gpu",
        ["m", "n"],
        [parked([7000.0, 0.0, 0.0]), parked([7040.0, 0.0, 0.0])],
        [["o0", "o1"]],
        [[range_only(0.0, 7020.0), range_only(0.0, 7001.0)]],
    )
    assert associated(tiers[0]) == ["o1>m:High", "o0>n:Medium"]
    assert tiers[0][-1] == "moving n"
    # Without n, o0 is left an orphan.
    alone = gpu.assoc_reports(
        "gpu", ["m"], [parked([7000.0, 0.0, 0.0])], [["o0", "o1"]], [[range_only(0.0, 7020.0), range_only(0.0, 7001.0)]]
    )
    assert associated(alone[0]) == ["o1>m:High"] and "orphan o0" in alone[0]


def test_a_member_without_a_state_fails_with_the_first_epoch_that_lacks_one(gpu):  # noqa: F811
    """The device path on its own (the entry's cache check would refuse first): collections at 90 s
    and then 30 s number their epochs in that order; member a's arc ends at 60 s, b's starts at
    45 s. Whichever epoch's lookup fails first in time, the error names a at the 90 s epoch."""
    ids = ["b", "a"]
    knots = [
        straight_arc(SITE + [7000.0, 0.0, 0.0], [0.0, 0.0, 1.0], 45.0, 240.0),
        straight_arc(SITE + [7100.0, 0.0, 0.0], [0.0, 0.0, 1.0], -120.0, 60.0),
    ]
    obs_ids = [["late"], ["early"]]
    values = [[range_only(90.0, 7000.0)], [range_only(30.0, 7000.0)]]
    texts = set()
    for _ in range(5):
        with pytest.raises(ValueError) as raised:
            gpu.assoc_reports("gpu-direct", ids, knots, obs_ids, values)
        texts.add(str(raised.value))
    (text,) = texts
    assert text.startswith("satellite a has no cached state at ") and "00:01:30" in text


def test_no_members_and_no_collections(gpu, batch):  # noqa: F811
    ids, knots, obs_ids, values = batch
    assert gpu.assoc_reports("gpu", ids, knots, [], []) == []
    bare = gpu.assoc_reports("gpu", [], [], obs_ids, values)
    assert bare == gpu.assoc_reports("cpu", [], [], obs_ids, values)
    assert [[line for line in lines if not line.startswith("orphan")] for lines in bare] == [[]] * 4


def without_observer_velocity(v):
    """The observation's observer without a velocity and its range rate (which needs one) dropped."""
    return v[:4] + [NAN] * 3 + v[7:10] + [NAN] + v[11:]


def test_an_observer_without_velocity_is_an_orphan_on_the_device(gpu, batch):  # noqa: F811
    """The kernel needs the observer's velocity; the CPU's residual (the observed-minus-expected
    relative state) needs it too, so both leave the observation an orphan."""
    ids, knots, obs_ids, values = batch
    still = [without_observer_velocity(values[1][0]), values[1][1]]  # radar: angles and range remain
    device = gpu.assoc_reports("gpu", ids, knots, [obs_ids[1]], [still])
    assert associated(device[0]) == ["radar-o1>radar-1:High"] and "orphan radar-o0" in device[0]
    assert same_reports(device, gpu.assoc_reports("cpu", ids, knots, [obs_ids[1]], [still]))


@pytest.mark.parametrize(
    "failure, text",
    [("mapping", "the GPU read-back failed"), ("deadline", "the GPU did not finish before the read-back deadline")],
)
def test_a_failing_device_fails_an_explicit_request_with_its_text(gpu, batch, failure, text):  # noqa: F811
    ids, knots, obs_ids, values = batch
    if failure == "mapping":
        gpu.gpu_fail_next_mapping()
    else:
        gpu.gpu_set_read_back_deadline_ms(0)
    try:
        with pytest.raises(ValueError, match=f"^{text}"):
            gpu.assoc_reports("gpu", ids, knots, obs_ids, values)
    finally:
        gpu.gpu_set_read_back_deadline_ms(30 * 60 * 1000)
    # The device serves the next batch.
    assert same_reports(
        gpu.assoc_reports("gpu", ids, knots, obs_ids, values), gpu.assoc_reports("cpu", ids, knots, obs_ids, values)
    )


# --- Auto and the device's absence, in fresh processes ----------------------------------------------


def run_fresh(body, tmp_path, threshold=None):
    env = dict(ALLOW_SOFTWARE)
    if threshold is not None:
        config = tmp_path / "configs.toml"
        config.write_text(f"[gpu]\nsgp4_work_items = 1\nxp_work_items = 1\nintegrator_work_items = {threshold}\n")
        env["NORVANE_CONFIGS"] = str(config)
    prelude = f"""
    import json, logging, sys
    sys.path.insert(0, {TESTS!r})
    records = []
    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record.getMessage())
    logging.getLogger("norvane").addHandler(Keep())
    logging.getLogger("norvane").setLevel(logging.DEBUG)
    t.set_level(4)
    from support.association_gpu_cases import mixed_batch
    ids, knots, obs_ids, values = mixed_batch()
    def reports(device, values=values):
        try:
            return [sorted(lines) for lines in t.assoc_reports(device, ids, knots, obs_ids, values)]
        except ValueError as e:
            return "ValueError: " + str(e)
    def on_device():
        found = any(m.startswith("Prepared GPU association input") for m in records)
        records.clear()
        return found
    """
    return json.loads(in_fresh_process(textwrap.dedent(prelude) + textwrap.dedent(body), env).splitlines()[-1])


def test_auto_takes_the_device_from_the_configured_work_size_and_falls_back(tmp_path):
    body = """
    out = {"cpu": reports("cpu")}
    out["auto"] = [reports("auto"), on_device()]
    t.gpu_fail_next_mapping()
    mapped = reports("auto")
    fell_back = [m for m in records if "fell back" in m]
    out["mapping"] = [mapped, on_device(), fell_back]
    t.gpu_set_read_back_deadline_ms(0)
    out["deadline"] = [reports("auto"), on_device()]
    t.gpu_set_read_back_deadline_ms(1800000)
    # One observer without a velocity keeps the whole batch on the CPU under Auto.
    still = [list(v) for v in values]
    still[1][0] = still[1][0][:4] + [float("nan")] * 3 + still[1][0][7:10] + [float("nan")] + still[1][0][11:]
    # (and its range rate, which needs the observer's velocity on either path)
    out["still"] = [reports("cpu", still), reports("auto", still), on_device(), reports("gpu", still)]
    print(json.dumps(out))
    """
    out = run_fresh(body, tmp_path, threshold=1)
    cpu = out["cpu"]
    assert out["auto"] == [cpu, True]
    assert out["mapping"][:2] == [cpu, True]
    assert out["mapping"][2] == ["GPU association fell back to CPU because the GPU read-back failed"]
    assert out["deadline"] == [cpu, True]
    still_cpu, still_auto, ran, still_gpu = out["still"]
    assert still_auto == still_cpu and not ran
    assert still_gpu == still_cpu
    assert [line.split(">")[0] for line in still_gpu[1] if ">" in line] == ["radar-o1"]


def test_auto_below_the_threshold_stays_on_the_cpu(tmp_path):
    """Without a configured threshold (4,000 x ceil(sqrt(threads))) 8 observations x 48 members stay
    on the CPU; with a threshold one above the work too, and at the work the device runs."""
    body = """
    out = [reports("auto"), on_device(), reports("cpu")]
    print(json.dumps(out))
    """
    auto, ran, cpu = run_fresh(body, tmp_path)
    assert auto == cpu and not ran
    for threshold, expected in ((8 * 48 + 1, False), (8 * 48, True)):
        assert run_fresh("reports('auto')\nprint(json.dumps(on_device()))", tmp_path, threshold) is expected


def test_a_device_without_64_bit_floats_refuses_gpu_and_auto_runs_on_the_cpu(tmp_path):
    body = """
    t.gpu_hide_shader_f64()
    print(json.dumps([t.assoc_gpu_available(), reports("gpu"), reports("auto"), on_device(), reports("cpu")]))
    """
    available, device, auto, ran, cpu = run_fresh(body, tmp_path, threshold=1)
    assert not available
    assert device == "ValueError: " + UNAVAILABLE
    assert auto == cpu and not ran


def test_the_python_constellation_takes_the_device_when_asked(tmp_path):
    """The shipped module's `get_association_reports` with DevicePreference.GPU, in a process whose
    only adapter is the software one, on optical frames whose members sit inside and beyond the
    cutoffs around the targets (tests/support/collection_scenario.py): the same reports as on the
    CPU, and the device's log line."""
    body = f"""
    import json, logging, sys
    sys.path.insert(0, {TESTS!r})
    records = []
    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record.getMessage())
    logging.getLogger("norvane").addHandler(Keep())
    logging.getLogger("norvane").setLevel(logging.INFO)
    from norvane.bodies import Constellation, Satellite
    from norvane.elements import CartesianState, CartesianVector, Ephemeris
    from norvane.enums import DevicePreference, ReferenceFrame
    from norvane.time import TimeSpan
    from support.collection_scenario import EPOCH, scenario
    collections, members = scenario(4, 6, 90, seed=3)
    cached = Constellation()
    for key in members:
        s = members[key].cartesian_state
        p, v = s.position, s.velocity
        knots = [CartesianState(EPOCH + TimeSpan.from_seconds(t), ReferenceFrame.TEME,
                                CartesianVector(p.x + v.x * t, p.y + v.y * t, p.z + v.z * t), v)
                 for t in (-120.0, -60.0, 0.0, 60.0, 120.0)]
        cached[key] = Satellite().with_ephemeris(Ephemeris.from_teme_states(key, knots))
    out = []
    for device in (DevicePreference.CPU, DevicePreference.GPU):
        reports = cached.get_association_reports(collections, device)
        out.append([sorted([f"{{a.observation_id}} {{a.satellite_id}} {{a.confidence.get_value()}}" for a in r.associations]
                           + ["orphan " + o.id for o in r.orphan_observations]
                           + ["moving " + m for m in sorted(r.moving_satellite_ids)]) for r in reports])
    out.append([m for m in records if "on GPU" in m])
    print(json.dumps(out))
    """
    env = {**ALLOW_SOFTWARE, "NORVANE_WGPU_LIBRARY": wgpu_libraries()[0]}
    cpu, device, logged = json.loads(run_python(textwrap.dedent(body), env=env).stdout.splitlines()[-1])
    assert device == cpu
    assert sum(len([line for line in r if not line.startswith(("orphan", "moving"))]) for r in cpu) > 8
    assert len(logged) == 1 and logged[0].startswith("Generated 4 cached association reports from 4 collections")


def test_ctrl_c_stops_an_association_waiting_for_the_device():
    """200 frames of 10 observations against 40,000 members (8e7 pairs) keep lavapipe busy for
    about five seconds; SIGINT half a second in raises KeyboardInterrupt within two seconds, without
    the CPU path taking over. A dispatch already on the device cannot be abandoned, so the bound
    is one dispatch on a loaded machine, not the wait's 5 ms poll."""
    body = """
    from norvane.bodies import Constellation, Satellite
    from norvane.elements import CartesianState, CartesianVector, Ephemeris
    from norvane.enums import DevicePreference, ReferenceFrame
    from norvane.time import TimeSpan
    from support.collection_scenario import EPOCH, scenario
    from support.interrupts import interrupted
    collections, members = scenario(200, 10, 40000, seed=3)
    cached = Constellation()
    for key in members:
        s = members[key].cartesian_state
        p, v = s.position, s.velocity
        knots = [CartesianState(EPOCH + TimeSpan.from_seconds(t), ReferenceFrame.TEME,
                                CartesianVector(p.x + v.x * t, p.y + v.y * t, p.z + v.z * t), v) for t in (-60.0, 60.0)]
        cached[key] = Satellite().with_ephemeris(Ephemeris.from_teme_states(key, knots))
    latency = interrupted(lambda: cached.get_association_reports(collections, DevicePreference.GPU), 0.5)
    print("finished" if latency is None else latency)
    """
    env = {**ALLOW_SOFTWARE, "NORVANE_WGPU_LIBRARY": wgpu_libraries()[0]}
    result = interrupt_child(body, env=env)
    assert float(result.stdout.strip()) < 2.0
