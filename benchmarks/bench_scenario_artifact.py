"""Scenario-artifact JSON: `to_json` and `from_json` of an artifact of 100 truth objects with
1,000 states each (about 25 MB of text), beside `json` (and `orjson` when it is installed)
parsing the same text, in MB/s of document text.

Run on demand:  .venv/bin/python benchmarks/bench_scenario_artifact.py [--objects 100] [--states 1000]
"""

import argparse
import json
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from norvane.bodies import Satellite  # noqa: E402
from norvane.elements import TLE, ScenarioArtifact, TruthObject  # noqa: E402
from norvane.time import TimeSpan  # noqa: E402
from support.satellite_window_cases import BASE, element_set  # noqa: E402


def best_of(call, repeats=3):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objects", type=int, default=100)
    parser.add_argument("--states", type=int, default=1000)
    args = parser.parse_args()

    satellite = Satellite.from_tle(TLE(*element_set()))
    satellite.cache_ephemeris(BASE, BASE + TimeSpan.from_minutes(args.states - 1), TimeSpan.from_minutes(1))
    truths = []
    for i in range(args.objects):
        satellite.id = f"truth-{i}"
        truths.append(TruthObject.from_satellite(satellite))
    artifact = ScenarioArtifact(truths)
    text = artifact.to_json()
    megabytes = len(text.encode()) / 1e6
    print(f"document: {args.objects} truth objects x {args.states} states, {megabytes:.1f} MB")

    rows = [
        ("ScenarioArtifact.to_json", best_of(artifact.to_json)),
        ("ScenarioArtifact.from_json", best_of(lambda: ScenarioArtifact.from_json(text))),
        ("json.loads", best_of(lambda: json.loads(text))),
    ]
    try:
        import orjson

        rows.append(("orjson.loads", best_of(lambda: orjson.loads(text))))
    except ImportError:
        print("orjson is not installed: its row is left out")
    for name, seconds in rows:
        print(f"{name:28s} {seconds * 1e3:9.1f} ms  {megabytes / seconds:8.1f} MB/s")


if __name__ == "__main__":
    main()
