"""The Python `Satellite`, `Constellation` and `GroundStation` grow with every subsystem built on
them. Each subsystem binds its free functions in its own binding file (an `add_*` function taking
the class builder), and one manifest per class under src/bindings/manifests lists them all, so
the bodies bindings never include a higher subsystem's bindings."""

import os
import re

from support.paths import ROOT

BINDINGS = os.path.join(ROOT, "src", "bindings")
MANIFESTS = {
    "Satellite": "satellite.cpp",
    "Constellation": "constellation.cpp",
    "GroundStation": "ground_station.cpp",
    "SensorNetwork": "sensor_network.cpp",
}
# The subsystems above the bodies (and their binding folders, where they have one).
HIGHER = ("events", "estimation", "tracking", "targeting", "launch", "rpo", "scheduling", "ingestion", "synthetic")
ADDER = re.compile(r"^Class<(\w+)>& (add_\w+)\(Class<\1>& ?\w*\);", re.M)


def binding_files(extensions):
    for directory, _, names in os.walk(BINDINGS):
        for name in sorted(names):
            if name.endswith(extensions):
                path = os.path.join(directory, name)
                with open(path, encoding="utf-8") as handle:
                    yield os.path.relpath(path, BINDINGS), handle.read()


def member_adders():
    found = []
    for _, text in binding_files(".hpp"):
        found += [(cls, name) for cls, name in ADDER.findall(text) if cls in MANIFESTS]
    return found


def test_every_member_adder_is_called_from_its_manifest_only():
    adders = member_adders()
    assert {cls for cls, _ in adders} == set(MANIFESTS)
    sources = dict(binding_files(".cpp"))
    misplaced = []
    for cls, name in adders:
        for path, text in sources.items():
            calls = [m for m in re.finditer(rf"\b{name}\(", text) if text[max(m.start() - 2, 0) : m.start()] != "& "]
            expected = 1 if path == os.path.join("manifests", MANIFESTS[cls]) else 0
            if len(calls) != expected:
                misplaced.append(f"{path}: {name} called {len(calls)} times")
    assert misplaced == []


def test_bodies_bindings_include_no_higher_subsystem():
    include = re.compile(r'^#include "bindings/(\w+)/', re.M)
    offenders = [
        f"{path}: bindings/{folder}"
        for path, text in binding_files((".cpp", ".hpp"))
        if path.startswith("bodies" + os.sep)
        for folder in include.findall(text)
        if folder in HIGHER
    ]
    assert offenders == []
