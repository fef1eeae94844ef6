"""The scheduler on seeded hand-made instances (windows given, no orbits) against independent
transcriptions: the greedy optimizer with its exact hard-band search, and the annealing chains'
seed and SplitMix64 draws."""

import random
import struct

import pytest

from support.hard_band import Instance, greedy_schedule, native_columns
from support.simulated_noise import MASK, Stream

GAMMA = 0x9E3779B97F4A7C15


def random_instance(rng, hard, soft):
    sensors = [(f"s{j}", rng.choice([-1.0, 0.0, 2.0, 5.0])) for j in range(rng.randint(1, 9))]
    ids = [sid for sid, _ in sensors]
    requests, windows = [], []
    for k in range(hard + soft):
        target = f"t{rng.randrange(hard + soft)}" if rng.random() < 0.15 else f"t{k}"
        seconds = rng.choice([-1.0, 4.0, 10.0, 15.0, 25.0])
        allowed = None
        if rng.random() < 0.2:
            allowed = rng.sample(ids + ["elsewhere"], rng.randint(0, 2))
        priority = rng.choice([0, 1]) if k < hard else rng.randint(2, 3)
        requests.append((target, priority, seconds, float(rng.randint(1, 3)), allowed))
    for sid in ids:
        for target in sorted({r[0] for r in requests}):
            if rng.random() < 0.6:
                spans = []
                for _ in range(rng.randint(0, 2)):
                    start = rng.randrange(0, 100)
                    spans.append((float(start), float(start + rng.randint(8, 40))))
                windows.append((sid, target, sorted(spans)))
    rng.shuffle(requests)
    return sensors, windows, requests


def table_order_greedy(inst):
    """Hard tasks in table order, each at its earliest slot: what the search must improve on."""
    from support.hard_band import best_placement, reserve

    timelines = [[] for _ in inst.sensors]
    placed = 0
    hard = sorted(
        (t for t, r in enumerate(inst.requests) if r[1] <= inst.cutoff), key=lambda t: (inst.requests[t][1], t)
    )
    for t in hard:
        found = best_placement(inst, t, timelines)
        if isinstance(found, tuple):
            start, j, end = found
            reserve(timelines[j], start, end, inst.sensors[j][1])
            placed += 1
    return placed


def test_greedy_and_its_hard_band_search_equal_a_transcription(testing_module):
    rng = random.Random(51)
    improved = 0
    for _ in range(400):
        sensors, windows, requests = random_instance(rng, rng.randint(1, 6), rng.randint(0, 3))
        inst = Instance(sensors, windows, requests)
        expected = greedy_schedule(inst)
        got = testing_module.scheduling_greedy_on_windows(*native_columns(sensors, windows, requests))
        assert (list(got[0]), list(got[1])) == expected, (sensors, windows, requests)
        hard_placed = sum(1 for look in expected[0] for r in requests if r[0] == look[1] and r[1] <= 1)
        improved += table_order_greedy(inst) < hard_placed
    # The instances are tight enough that branching on urgency places hard tasks that an
    # earliest-fit pass in table order strands.
    assert improved >= 10


def mix(z):
    return Stream((z - GAMMA) & MASK).next()


def fold(s, x):
    return mix((s + GAMMA + x) & MASK)


def bits(value):
    return struct.unpack("<Q", struct.pack("<d", value))[0]


def chain_seed(sensor_ids, soft, cutoff, passes, heuristic):
    s = 0x243F6A8885A308D3

    def fold_text(s, text):
        data = text.encode()
        s = fold(s, len(data))
        for byte in data:
            s = fold(s, byte)
        return s

    for sid in sensor_ids:
        s = fold_text(s, sid)
    for target, priority, seconds, weight, _ in soft:
        s = fold_text(s, target)
        s = fold(s, priority)
        s = fold(s, bits(weight))
        key = mix((GAMMA + 1) & MASK) if seconds < 0 else mix((mix((GAMMA + 2 + bits(seconds)) & MASK) + GAMMA) & MASK)
        s = fold(s, key)
        s = fold(s, MASK)  # no occurrence index
    for x in (cutoff, passes, heuristic, 1):
        s = fold(s, x)
    return s


@pytest.mark.parametrize("n, chain_index", [(2, 0), (5, 3), (11, 1), (30, 6)])
def test_chain_seed_and_draws_equal_the_splitmix_transcription(testing_module, n, chain_index):
    rng = random.Random(n)
    sensors = [(f"sensor-{j}", rng.choice([-1.0, 3.0])) for j in range(3)]
    # Distinct weights keep the soft order free of ties; one hard request stays out of the seed.
    weights = rng.sample([0.5 + 0.25 * k for k in range(4 * n)], n)
    requests = [(f"t{k}", rng.randint(2, 4), rng.choice([-1.0, 12.5, 30.0]), weights[k], None) for k in range(n)] + [
        ("hard", 1, -1.0, 9.0, None)
    ]
    windows = [
        (sid, r[0], [(float(a), float(a + rng.randint(15, 60)))])
        for sid, _ in sensors
        for r in requests
        for a in [rng.randrange(0, 10 + 3 * n)]
    ]
    seed, draws = testing_module.scheduling_chain_draws(*native_columns(sensors, windows, requests), 1, chain_index)
    soft = sorted(requests[:n], key=lambda r: (-r[3], r[1], r[0]))
    assert seed == chain_seed([sid for sid, _ in sensors], soft, 1, 2, 0)
    assert len(draws) == min(max(24 * n, 256), 2048)
    stream = Stream(seed ^ chain_index)
    drew_u = 0
    for i, j, u in draws:
        a, b = stream.next() % n, stream.next() % n
        assert (i, j) == (a, (a + 1) % n if b == a else b)
        if u is not None:
            assert u == (stream.next() >> 11) * 2.0**-53
            drew_u += 1
    # Rejection draws happen on every instance with contention, so the third draw is checked too.
    assert n == 2 or drew_u > 0
