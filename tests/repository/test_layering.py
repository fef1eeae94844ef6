"""The folders under src/ form a strict order: a file includes only its own folder's level or the
levels below, and the folder-level include graph has no cycle, not even inside a level. From the
satellite's level up, two folders of one level do not include each other at all: each is a
subsystem built on what lies below it. Every top-level folder is one unit; a sub-folder only
groups files inside its unit. Only the Python layer includes Python headers."""

import os
import re

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SRC = os.path.join(ROOT, "src")

# Bottom up; units on one line share a level. Units listed before their folder exists are the
# subsystems still to come, placed now so that their first file lands at the right level.
LEVELS = [
    ["core", "log", "parallel", "json"],
    ["time", "eop", "data", "config", "enums"],
    ["frames"],
    ["elements", "math"],
    # Records and closed-form dynamics every subsystem above may hold: sensors and their gates,
    # the covariance record a satellite carries, two-body propagation and Lambert.
    ["gpu", "catalogs", "sensors", "covariance", "twobody"],
    ["forces", "schemas"],
    ["propagation", "access"],
    ["bodies"],
    ["events", "estimation"],
    ["tracking", "targeting"],
    ["launch", "rpo", "scheduling"],
    ["ingestion", "synthetic"],
    ["bindings"],
]
LEVEL_OF = {unit: level for level, units in enumerate(LEVELS) for unit in units}
# From here up, units of one level are independent subsystems.
INDEPENDENT_FROM = LEVEL_OF["bodies"]


def unit_of(path):
    """The unit a path below src/ (a file or an include text, '/'-separated) belongs to."""
    return path.split("/")[0]


QUOTED_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
PYTHON_INCLUDE = re.compile(r'^\s*#\s*include\s*[<"](Python\.h|structmember\.h)[>"]')
SOURCE_SUFFIXES = (".hpp", ".cpp", ".h", ".c", ".inc", ".ipp")


def scan(src):
    """Every quoted include naming a top-level folder of `src`, as (file, line, from unit, to
    unit), and every Python header include, as (file, line)."""
    folders = {name for name in os.listdir(src) if os.path.isdir(os.path.join(src, name))}
    includes, python_includes = [], []
    for directory, _, names in os.walk(src):
        for name in sorted(names):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, src)
            if relative.split(os.sep)[0] not in folders:
                continue
            origin = unit_of(relative.replace(os.sep, "/"))
            with open(path, encoding="utf-8", errors="replace") as handle:
                for number, line in enumerate(handle, 1):
                    if PYTHON_INCLUDE.match(line):
                        python_includes.append((relative, number))
                    match = QUOTED_INCLUDE.match(line)
                    if not match:
                        continue
                    if match.group(1).split("/")[0] in folders and "/" in match.group(1):
                        includes.append((relative, number, origin, unit_of(match.group(1))))
    return folders, includes, python_includes


def strongly_connected(edges):
    """Tarjan's components of a graph given as {node: set(successors)}."""
    index, low, on_stack, stack, components = {}, {}, set(), [], []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for successor in sorted(edges.get(node, ())):
            if successor not in index:
                visit(successor)
                low[node] = min(low[node], low[successor])
            elif successor in on_stack:
                low[node] = min(low[node], index[successor])
        if low[node] == index[node]:
            component = set()
            while True:
                member = stack.pop()
                on_stack.discard(member)
                component.add(member)
                if member == node:
                    break
            components.append(component)

    for node in sorted(edges):
        if node not in index:
            visit(node)
    return components


def layering_faults(src, levels=LEVELS):
    """Texts naming every broken rule with the file:line that breaks it; empty when all hold."""
    level_of = {unit: level for level, units in enumerate(levels) for unit in units}
    folders, includes, python_includes = scan(src)
    faults = []
    for unit in sorted(level_of):
        if "/" in unit:
            faults.append(f"{unit}: a unit is a top-level folder, not a sub-folder")
    for folder in sorted(folders - level_of.keys()):
        faults.append(f"src/{folder}: folder has no level in the layering order")
    # An upward include is reported as such; without those, any cycle left lies inside a level.
    edges, downward = {}, []
    for relative, number, origin, target in includes:
        if origin == target:
            continue
        if origin in level_of and target in level_of and level_of[target] > level_of[origin]:
            faults.append(
                f"src/{relative}:{number}: {origin} (level {level_of[origin]}) includes "
                f"{target} (level {level_of[target]}), a higher level"
            )
            continue
        if origin in level_of and level_of.get(target) == level_of[origin] >= INDEPENDENT_FROM:
            faults.append(
                f"src/{relative}:{number}: {origin} includes {target}, "
                f"another subsystem of its level ({level_of[origin]})"
            )
            continue
        edges.setdefault(origin, set()).add(target)
        downward.append((relative, number, origin, target))
    for component in strongly_connected(edges):
        if len(component) < 2:
            continue
        cycle = " <-> ".join(sorted(component))
        for relative, number, origin, target in downward:
            if origin in component and target in component:
                faults.append(f"src/{relative}:{number}: {origin} includes {target}, in the cycle {cycle}")
    for relative, number in python_includes:
        if relative.split(os.sep)[0] != "bindings":
            faults.append(f"src/{relative}:{number}: a Python header outside src/bindings")
    return faults


def test_source_tree_is_layered():
    faults = layering_faults(SRC)
    assert not faults, "layering broken:\n" + "\n".join(faults)


def test_source_tree_scan_sees_the_includes():
    # A scanner that matched nothing would make the test above pass on any tree.
    _, includes, python_includes = scan(SRC)
    pairs = {(origin, target) for _, _, origin, target in includes}
    assert {("bindings", "core"), ("frames", "eop"), ("elements", "frames"), ("bodies", "forces")} <= pairs
    assert python_includes


def write_tree(root, files):
    for relative, text in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    for folder in {relative.split("/")[0] for relative in files}:
        (root / folder).mkdir(exist_ok=True)


CLEAN = {
    "core/a.hpp": "#pragma once\n#include <vector>\n",
    "time/t.hpp": '#include "core/a.hpp"\n#include "eop/e.hpp"\n',
    "eop/e.hpp": '#include "core/a.hpp"\n',
    "eop/detail/d.cpp": '#include "detail/local.hpp"\n#include "eop/e.hpp"\n',
    "frames/f.cpp": '#include "time/t.hpp"\n',
    "bindings/m.cpp": '#include <Python.h>\n#include "frames/f.hpp"\n',
}


@pytest.mark.parametrize(
    "extra, expected",
    [
        # An include up the order, found with its line; spacing after # does not hide it.
        (
            {"time/bad.cpp": '// note\n#  include "frames/f.hpp"\n'},
            ["src/time/bad.cpp:2: time (level 1) includes frames (level 2), a higher level"],
        ),
        # Two folders of one level including each other.
        (
            {"eop/back.hpp": '#include "time/t.hpp"\n'},
            [
                "src/eop/back.hpp:1: eop includes time, in the cycle eop <-> time",
                "src/time/t.hpp:2: time includes eop, in the cycle eop <-> time",
            ],
        ),
        # A cycle closed through a third folder of the level.
        (
            {"eop/via.cpp": '#include "data/x.hpp"\n', "data/x.hpp": '\n\n#include "time/t.hpp"\n'},
            [
                "src/data/x.hpp:3: data includes time, in the cycle data <-> eop <-> time",
                "src/eop/via.cpp:1: eop includes data, in the cycle data <-> eop <-> time",
                "src/time/t.hpp:2: time includes eop, in the cycle data <-> eop <-> time",
            ],
        ),
        # A folder outside the order cannot slip through unchecked.
        ({"widgets/w.hpp": '#include "core/a.hpp"\n'}, ["src/widgets: folder has no level in the layering order"]),
        ({"frames/py.cpp": "#include <Python.h>\n"}, ["src/frames/py.cpp:1: a Python header outside src/bindings"]),
        # A sub-folder is part of its folder's unit: the force models may not use the integrator.
        (
            {
                "propagation/i.cpp": '#include "forces/gravity/g.hpp"\n',
                "forces/gravity/g.hpp": '#include "propagation/integrator/i.hpp"\n',
            },
            ["src/forces/gravity/g.hpp:1: forces (level 5) includes propagation (level 6), a higher level"],
        ),
        (
            {"propagation/i.cpp": '#include "bodies/satellite/s.hpp"\n', "bodies/satellite/s.hpp": "\n"},
            ["src/propagation/i.cpp:1: propagation (level 6) includes bodies (level 7), a higher level"],
        ),
        # Subsystems of one level above the satellite stand side by side, even without a cycle.
        (
            {"events/e.cpp": '#include "estimation/c.hpp"\n', "estimation/c.hpp": "\n"},
            ["src/events/e.cpp:1: events includes estimation, another subsystem of its level (8)"],
        ),
        # Below that, one level's folders may build on each other while no cycle forms.
        ({"sensors/s.hpp": '#include "covariance/c.hpp"\n', "covariance/c.hpp": "\n"}, []),
    ],
    ids=[
        "upward",
        "pair-cycle",
        "three-cycle",
        "unknown-folder",
        "python-header",
        "sub-folder-upward",
        "folder-upward",
        "same-level-subsystems",
        "same-level-below-bodies",
    ],
)
def test_checker_reports_each_fault_with_its_site(tmp_path, extra, expected):
    write_tree(tmp_path, CLEAN)
    assert layering_faults(tmp_path) == []
    write_tree(tmp_path, extra)
    assert sorted(layering_faults(tmp_path)) == sorted(expected)


def test_checker_refuses_a_sub_folder_unit(tmp_path):
    write_tree(tmp_path, CLEAN)
    levels = [*LEVELS[:2], ["frames", "bodies/sensors"], *LEVELS[3:]]
    assert layering_faults(tmp_path, levels) == ["bodies/sensors: a unit is a top-level folder, not a sub-folder"]


ENVIRONMENT_CALL = re.compile(r"\b(getenv|secure_getenv|setenv|unsetenv|putenv|clearenv)\s*\(")


def test_the_environment_is_reached_only_through_the_locked_accessor():
    # A write to the environment reallocates the block a concurrent getenv may be reading.
    sites = []
    for directory, _, names in os.walk(SRC):
        for name in sorted(names):
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, SRC)
            if not name.endswith(SOURCE_SUFFIXES) or relative == os.path.join("core", "environment.cpp"):
                continue
            with open(path, encoding="utf-8", errors="replace") as handle:
                for number, line in enumerate(handle, 1):
                    code = line.split("//")[0]
                    if ENVIRONMENT_CALL.search(code):
                        sites.append(f"src/{relative}:{number}")
    assert sites == []


# The folders whose errors the subsystems above them pass on: their errors are typed, so the
# type (not each binding) decides the Python exception. A plain-text error cannot say whether
# it is the caller's fault (ValueError) or a failure of the work (RuntimeError).
# The folders whose errors are typed: the lower ones converted so far, and every subsystem above
# the bodies up to the bindings (present or still to come).
TYPED_ERROR_FOLDERS = (
    "frames",
    "elements",
    "propagation",
    *(unit for units in LEVELS[LEVEL_OF["events"] : LEVEL_OF["bindings"]] for unit in units),
)
TEXT_ERROR = re.compile(r"std::(?:expected<(?:[^<>;{}]|<[^<>;{}]*>)*,\s*std::string\s*>|unexpected<\s*std::string\s*>)")


def text_error_sites(src):
    sites = []
    for folder in TYPED_ERROR_FOLDERS:
        for directory, _, names in os.walk(os.path.join(src, folder)):
            for name in sorted(names):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(directory, name)
                with open(path, encoding="utf-8", errors="replace") as handle:
                    text = handle.read()
                # Comments stripped line by line, so a declaration split over lines still matches.
                code = "\n".join(line.split("//")[0] for line in text.splitlines())
                for match in TEXT_ERROR.finditer(code):
                    number = code.count("\n", 0, match.start()) + 1
                    sites.append(f"src/{os.path.relpath(path, src)}:{number}")
    return sites


def test_lower_folders_return_typed_errors():
    sites = text_error_sites(SRC)
    assert sites == [], "a std::string error where a typed error (nv::Error or the area's own) belongs:\n" + "\n".join(
        sites
    )


def test_text_error_check_finds_each_form(tmp_path):
    write_tree(
        tmp_path,
        {
            "frames/a.hpp": "std::expected<StatePair, Error> fine(int);\n"
            "std::expected<std::vector<int>,\n    std::string> split(int);\n",
            "elements/b.cpp": "// std::expected<int, std::string> in a comment\n"
            "using Fail = std::unexpected<std::string>;\n",
            "propagation/c.hpp": "std::expected<std::string, Error> text_result();\n"
            "std::expected<void, std::string> f();\n",
            "bindings/d.cpp": "std::expected<int, std::string> allowed_above();\n",
            "bodies/e.hpp": "std::expected<int, std::string> not_yet_converted();\n",
            "estimation/f.cpp": "std::expected<int, Error> fine();\nstd::expected<int, std::string> g();\n",
            "launch/g.hpp": "std::unexpected<std::string> h();\n",
        },
    )
    assert sorted(text_error_sites(tmp_path)) == [
        "src/elements/b.cpp:2",
        "src/estimation/f.cpp:2",
        "src/frames/a.hpp:2",
        "src/launch/g.hpp:1",
        "src/propagation/c.hpp:2",
    ]
