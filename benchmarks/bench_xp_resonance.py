"""SGP4-XP propagation of resonant element sets, one per resonance band, over 2,000 epochs a
week apart in 7-minute steps: the tesseral resonance terms are evaluated at every integrator
stage, with the trace records off (their level test is all they may cost).

    .venv/bin/python -m pytest benchmarks/bench_xp_resonance.py --benchmark-only
"""

import pytest

from norvane.elements import TLE
from norvane.propagation import SGP4
from norvane.time import TimeSpan

# (mean motion rev/day, eccentricity, inclination deg): one, one and a half, two and three
# revolutions a day.
BANDS = {
    "type 1": (1.0027, 0.0002, 0.05),
    "type 4": (1.5, 0.001, 10.0),
    "type 2": (2.00561, 0.004, 55.0),
    "type 3": (3.0, 0.001, 20.0),
}


def xp_lines(n_rev_day, e, i_deg):
    def checksum(line):
        return str(sum(int(c) if c.isdigit() else c == "-" for c in line[:68]) % 10)

    l1 = "1 25544U 98067A   24001.50000000  .00000000  00000-0  00000-0 4  999"
    l2 = f"2 25544 {i_deg:8.4f} 208.9163 {round(e * 1e7):07d}  69.9862  25.2906 {n_rev_day:11.8f} 1000"
    return l1 + checksum(l1), l2 + checksum(l2)


@pytest.mark.parametrize("band", list(BANDS))
def test_xp_resonant_propagation(benchmark, band):
    tle = TLE(*xp_lines(*BANDS[band]))
    epochs = [tle.epoch + TimeSpan.from_minutes(7.0 * k) for k in range(2000)]
    propagator = SGP4(tle)
    benchmark.pedantic(lambda: [propagator.get_state_at_epoch(e) for e in epochs], rounds=5, iterations=1)
