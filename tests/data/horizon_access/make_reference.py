"""Writes reference.json: the element sets and the windows the horizon access reports found for
them when the scan still looked each sample state up per site (before the per-epoch tables
shared by all sites). Run from the repository root, with the test tree's fixture tables:

    NORVANE_ASSET_DIRECTORY=tests/data/eop PYTHONPATH=tests:benchmarks .venv/bin/python tests/data/horizon_access/make_reference.py

The element sets are the first 20 of benchmarks/bench_sgp4_batch.py's population with their
epochs moved to the day before the scanned one (2017-01-01), and one whose drag ends it during
the day (tests/events/test_horizon_access.py's DECAYING)."""

import json

import bench_sgp4_batch

from support.horizon_reference import REFERENCE, reports
from support.sgp4_cases import with_checksum

DECAYING = (
    with_checksum("1 99001U 17001A   17001.50000000  .00000000  00000-0  20000-1 0  9990"),
    with_checksum("2 99001  51.6000  20.0000 0005000  69.9862  25.2906 16.10000000    10"),
)


def lines():
    moved = [(with_checksum(l1[:18] + "17001.00000000" + l1[32:]), l2) for l1, l2 in bench_sgp4_batch.population(20)]
    return moved + [DECAYING]


if __name__ == "__main__":
    chosen = lines()
    with open(REFERENCE, "w") as f:
        json.dump({"lines": chosen, "windows": reports(chosen)}, f, separators=(",", ":"))
        f.write("\n")
