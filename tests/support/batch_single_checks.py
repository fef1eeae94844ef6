"""Batch arcs against each satellite's own propagation, run by test_batch_equals_single.py in a
fresh interpreter per pool size (the pool is sized once per process). Each check prints a digest
of every arc it compared, so the caller can show that 1, 2 and 8 threads give the same bits."""

import hashlib
import math
import struct

from norvane.bodies import Constellation, Satellite
from norvane.elements import TLE, CartesianState, CartesianVector
from norvane.enums import DevicePreference, PerformancePriority, ReferenceFrame, TimeSystem
from norvane.propagation import BatchIntegrator
from norvane.time import ModifiedJulianDate, TimeSpan
from support.xp_batch_cases import EPOCH, lines

CPU, Auto = DevicePreference.CPU, DevicePreference.Auto
# Classic element sets near and far from the Earth (a 12-hour and a geosynchronous orbit among
# them), and the extended-theory sets the XP batch takes.
SGP4_SETS = {
    "leo": lines(0),
    "polar": lines(0, mean_motion="14.20000000", inclination="98.1000"),
    "half-day": lines(0, mean_motion="02.00610000", inclination="63.4000"),
    "geo": lines(0, mean_motion="01.00270000", inclination="00.0500"),
    "slow": lines(0, mean_motion="00.80000000", inclination="28.5000"),
}
XP_SETS = {
    "xp": lines(4),
    "xp-polar": lines(4, mean_motion="14.20000000", inclination="98.1000"),
    "xp-geo": lines(4, mean_motion="01.00270000", inclination="00.0500"),
    "kozai": lines(1),
}
WINDOW_START = ModifiedJulianDate(EPOCH[0] - 1, EPOCH[1], TimeSystem.UTC)
WINDOW_END = ModifiedJulianDate(EPOCH[0] + 1, EPOCH[1] + 1_800_000_000_000, TimeSystem.UTC)
WINDOW_STEP = TimeSpan.from_minutes(47.0)  # does not divide the window: the last interval is shorter


def rows_of(ephemeris):
    """(days, ns, x, y, z, vx, vy, vz) per cached state."""
    p, v = ephemeris.positions, ephemeris.velocities
    return [
        (e.days, e.nanoseconds, *p[3 * i : 3 * i + 3], *v[3 * i : 3 * i + 3]) for i, e in enumerate(ephemeris.epochs)
    ]


def assert_same_arc(batch, single, what, position_km=0.0, velocity_km_s=0.0):
    assert len(batch) == len(single) > 1, (what, len(batch), len(single))
    for a, b in zip(batch, single):
        assert a[:2] == b[:2], (what, a[:2], b[:2])
        assert max(abs(x - y) for x, y in zip(a[2:5], b[2:5])) <= position_km, (what, a, b)
        assert max(abs(x - y) for x, y in zip(a[5:], b[5:])) <= velocity_km_s, (what, a, b)


def digest(arcs):
    """One hash over every number of every arc, in key order."""
    h = hashlib.sha256()
    for key in sorted(arcs):
        h.update(key.encode())
        for row in arcs[key]:
            h.update(struct.pack(f"{len(row)}d", *map(float, row)))
    return h.hexdigest()


def sgp4_members():
    return {key: Satellite.from_tle(TLE(*pair)).with_id(key) for key, pair in SGP4_SETS.items()}


def own_arc(member, frame=ReferenceFrame.TEME):
    own = member.clear_ephemeris_cache()
    own.cache_ephemeris(WINDOW_START, WINDOW_END, WINDOW_STEP, reference_frame=frame)
    return rows_of(own.ephemeris)


def check_sgp4():
    """The constellation's batch caching and its report arcs against each member's own cache.
    The batch kernels differ from the single step only in their vector sine, cosine and
    arctangent, so agreement is at the picometre, not bit for bit."""
    members = sgp4_members()
    single = {key: own_arc(member) for key, member in members.items()}
    arcs = {}
    for device in (CPU, Auto):
        constellation = Constellation()
        for key, member in members.items():
            constellation[key] = member
        constellation.cache_ephemeris(WINDOW_START, WINDOW_END, WINDOW_STEP, device=device)
        for key in members:
            got = rows_of(constellation[key].ephemeris)
            assert_same_arc(got, single[key], (key, device), 1e-9, 1e-12)
            if device == CPU:
                arcs[key] = got
            else:  # Auto without a usable device is the CPU path
                assert got == arcs[key], key
    fresh = Constellation()
    for key, member in members.items():
        fresh[key] = member
    for key, arc in fresh.get_ephemeris(WINDOW_START, WINDOW_END, WINDOW_STEP).items():
        assert rows_of(arc) == arcs[key], key
    print(digest(arcs))


def check_xp(testing_module):
    """The XP batch (through the test-only entry, the package has no face for it yet) against
    each satellite's own cache, on the CPU and under Auto, with the pool's own thread count."""
    ids, sets = list(XP_SETS), list(XP_SETS.values())
    arcs = {}
    for device in ("cpu", "auto"):
        for schedule in ("per_satellite", "epoch_parallel"):
            results = testing_module.xp_batch_propagate(
                ids,
                sets,
                WINDOW_START.days,
                WINDOW_START.nanoseconds,
                WINDOW_END.days,
                WINDOW_END.nanoseconds,
                0,
                round(WINDOW_STEP.in_seconds() * 1e9),
                "TEME",
                device,
                schedule,
                0,
            )
            for (key, kind, text, rows), pair in zip(results, sets):
                assert kind == -1, text
                got = [(int(r[0]), int(r[1]), *r[2:]) for r in rows]
                if key not in arcs:
                    assert_same_arc(got, own_arc(Satellite.from_tle(TLE(*pair)).with_id(key)), key)
                    arcs[key] = got
                assert got == arcs[key], (key, device, schedule)
    print(digest(arcs))


EPOCH_2019 = ModifiedJulianDate(58700, 0, TimeSystem.UTC)


def vector_member(sat_id, radius, inclination, **fields):
    speed = math.sqrt(398600.4415 / radius)
    state = CartesianState(
        EPOCH_2019,
        ReferenceFrame.TEME,
        CartesianVector(radius, 0.0, 0.0),
        CartesianVector(0.0, speed * math.cos(inclination), speed * math.sin(inclination)),
    )
    member = Satellite().with_id(sat_id).with_cartesian_state(state)
    for name, value in fields.items():
        setattr(member, name, value)
    return member


def check_integrated():
    """BatchIntegrator with the preset a new satellite integrates with (Balanced, drag on)
    against each satellite's own state queries walked over the same samples: the same integrator
    calls from the same states, so the same bits."""
    members = [
        vector_member("low", 6798.137, 0.9),
        vector_member("high", 7500.0, 1.7, drag_area=30.0, mass=500.0),
        vector_member("dense", 6700.0, 0.3, drag_coefficient=2.6, srp_area=4.0),
    ]
    start, end, step = EPOCH_2019, EPOCH_2019 + TimeSpan.from_seconds(3000.0), TimeSpan.from_seconds(700.0)
    samples = [start] + [start + TimeSpan.from_seconds(s) for s in (700.0, 1400.0, 2100.0, 2800.0, 3000.0)]
    arcs = {}
    for frame in (ReferenceFrame.TEME, ReferenceFrame.ITRF):
        batch = BatchIntegrator(PerformancePriority.Balanced)
        for member in members:
            batch.add_satellite(member)
        found = batch.propagate_ephemeris(start, end, step, frame, CPU)
        for member in members:
            got = rows_of(found[member.id])
            own = member.with_id(member.id)  # a copy: its integrator starts without history
            single = []
            for epoch in samples:
                s = own.get_state_at_epoch(epoch, frame)
                single.append((s.epoch.days, s.epoch.nanoseconds, *s.position, *s.velocity))
            if frame == ReferenceFrame.TEME:
                assert got == single, member.id
            else:  # the batch rotates by one shared transform per epoch, the satellite converts each state
                assert_same_arc(got, single, member.id, 1e-9, 1e-12)
            arcs[f"{member.id}-{frame}"] = got
        auto = batch.propagate_ephemeris(start, end, step, frame, Auto)
        for member in members:
            assert rows_of(auto[member.id]) == arcs[f"{member.id}-{frame}"], member.id
    print(digest(arcs))
