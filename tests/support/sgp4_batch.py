"""The batch SGP4 driver of the test-only module over the verification sets: grids of whole days
and nanoseconds, sets moved to one common epoch, and the sets the GPU kernels take."""

import math

from support.sgp4_verification import NS_PER_DAY, SETS


def step_ns(minutes):
    return round(minutes * 60e9)


def add_ns(days, ns, delta):
    total = ns + delta
    return days + total // NS_PER_DAY, total % NS_PER_DAY


def run(t, sets, start, end, step, device="CPU", frame="TEME", threads=0, ids=None):
    """sets: ElementSet-like objects; start, end: (days, ns); step: nanoseconds."""
    ids = ids or [str(i) for i in range(len(sets))]
    return t.sgp4_batch_propagate(
        ids,
        [s.days for s in sets],
        [s.ns for s in sets],
        [s.elements for s in sets],
        [s.ephemeris_type for s in sets],
        start[0],
        start[1],
        end[0],
        end[1],
        step // NS_PER_DAY,
        step % NS_PER_DAY,
        device,
        frame,
        threads,
    )


class Shifted:
    """A verification set with its epoch moved, so all sets share one grid."""

    def __init__(self, es, days, ns):
        self.satnum, self.elements, self.ephemeris_type = es.satnum, es.elements, es.ephemeris_type
        self.days, self.ns = days, ns

    def run(self, t, minutes):
        return t.sgp4_propagate(self.days, self.ns, self.elements, self.ephemeris_type, minutes)


# 33334 fails its initialisation: a batch is built from initialised records only.
COMMON_EPOCH = (60000, 12_345_678_901_234)
COMMON = [Shifted(es, *add_ns(*COMMON_EPOCH, i * 7_919_000_000_000)) for i, es in enumerate(SETS) if es.satnum != 33334]
COMMON_START = add_ns(*COMMON_EPOCH, -NS_PER_DAY)
COMMON_END = add_ns(*COMMON_EPOCH, 3 * NS_PER_DAY)
COMMON_STEP = step_ns(37.25)


def grid_of(start, end, step):
    epochs, x = [], start
    while x < end:
        epochs.append(x)
        x = add_ns(*x, step)
    return epochs + [end]


def near_earth_sets(t):
    sets = []
    for es in SETS:
        init, _, fields = es.run(t, [0.0])
        if not init[0] and not fields["method_deep"]:
            sets.append(es)
    return sets


def deep_space_sets(t, resonant):
    sets = []
    for es in SETS:
        init, _, fields = es.run(t, [0.0])
        if not init[0] and fields["method_deep"] and bool(fields["irez"]) == resonant:
            sets.append(es)
    return sets


class RetrogradeSet:
    """A non-resonant deep-space element set at a chosen inclination, epoch MJD 60000."""

    def __init__(self, inclination_deg, rev_per_day, ecco):
        self.days, self.ns = 60000, 0
        self.inclination_deg, self.rev_per_day = inclination_deg, rev_per_day
        self.elements = [math.radians(inclination_deg), 1.0, ecco, 2.0, 0.5, rev_per_day, 0.0]
        self.ephemeris_type = 0


RETROGRADE = [
    RetrogradeSet(i, n, e)
    for i in (0.0, 179.9, 179.965, 179.99, 179.999, 180.0)
    for n, e in ((0.54, 0.1), (3.0, 0.1), (1.5, 0.4))
]
