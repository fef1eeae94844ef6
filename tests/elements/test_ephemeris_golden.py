"""Ephemerides read back exactly as the recorded build read them: batch arcs of the verification
element sets over seeded random grids, stitched pairs of overlapping arcs and tables off any
grid, hashed bit for bit (lookups at, between and beyond the knots, radius bounds, epoch ranges,
the stored columns). A change to how knots are stored must leave every digest as it is; the
fixture is rewritten only for a deliberate change of results (`python -m support.ephemeris_golden`
from tests/)."""

import pytest

from support.ephemeris_golden import digests, processor, read_fixture


def test_ephemeris_results_match_the_recorded_digests():
    recorded_on, recorded = read_fixture()
    if recorded_on != processor():
        pytest.skip(f"digests recorded on {recorded_on}, this is {processor()}: record them here first")
    now = digests()
    assert sorted(now) == sorted(recorded)
    changed = sorted(name for name in recorded if now[name] != recorded[name])
    assert not changed, f"{len(changed)} cases changed, first: {changed[:5]}"
