"""Rosters and windows of the batch-integrator tests, and a runner through the test-only module."""

import math

DAY = 57760  # 2017-01-07, inside the fixture's orientation and space-weather tables
MINUTE_NS = 60_000_000_000
HOUR_NS = 60 * MINUTE_NS
ONE_DAY = [DAY, 0, DAY + 1, 0, MINUTE_NS]
TWO_HOURS = [DAY, 0, DAY, 2 * HOUR_NS, MINUTE_NS]
SHORT = [DAY, 0, DAY, 4 * MINUTE_NS, MINUTE_NS]  # eight steps of 30 s
BACKWARD = [DAY, 2 * HOUR_NS, DAY, 0, MINUTE_NS]

# Circular LEO at 400 km (51.6 degrees) and at 700 km (98 degrees): [days, ns, km, km/s].
LOW = [DAY, 0, 6778.137, 0.0, 0.0, 0.0, 4.76400, 6.00930]
SSO = [DAY, 0, 7078.137, 0.0, 0.0, 0.0, -1.04440, 7.43130]
LATE_ENTRY = [DAY, MINUTE_NS, *LOW[2:]]
# Drag area 10 m^2, Cd 2.2, no radiation area, 500 kg: a strong drag signal at 400 km.
DRAGGY = [10.0, 2.2, 0.0, 1.3, 500.0]


def run(
    t,
    states,
    device,
    *,
    props=(),
    drag=False,
    window=ONE_DAY,
    gravity="",
    system="UTC",
    priority="Balanced",
    frame="TEME",
):
    """Per satellite (id, error text or "", [days, ns, x, y, z, vx, vy, vz] per state); the Sun and Moon
    from the analytic series (the fixture holds no tables for them)."""
    ids = [f"s{k}" for k in range(len(states))]
    return t.batch_integrator_run(
        ids,
        [list(s) for s in states],
        [list(p) for p in props],
        priority,
        drag,
        gravity,
        True,
        system,
        list(window),
        frame,
        device,
    )


def largest_gap(cpu, dev):
    """Largest position difference (km) over the states, after checking ids and epochs agree."""
    gap = 0.0
    for c, d in zip(cpu, dev, strict=True):
        assert c[0] == d[0]
        assert c[1] == d[1] == "", (c[1], d[1])
        assert [r[:2] for r in c[2]] == [r[:2] for r in d[2]]
        gap = max(gap, max(math.dist(a[2:5], b[2:5]) for a, b in zip(c[2], d[2])))
    return gap
