"""The folders under src/ form a strict order: a file includes only its own unit's level or the
levels below, and the unit-level include graph has no cycle, not even inside a level. A unit is a
top-level folder, or one of its sub-folders where that folder holds work of different levels (the
force models sit in bodies, below the propagation that integrates with them, while the satellites
above it sit in bodies too). Only the Python layer includes Python headers."""

import os
import re

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SRC = os.path.join(ROOT, "src")

# Bottom up; units on one line share a level. A sub-folder listed here is a unit of its own; the
# rest of its folder belongs to the folder's unit.
LEVELS = [
    ["core", "log", "parallel", "json"],
    ["time", "eop", "data", "config", "enums"],
    # The sensor gates the ephemeris access scans read, below the ephemerides.
    ["frames", "bodies/sensor_network/constraints"],
    ["elements", "math"],
    ["gpu", "catalogs"],
    # The force models the integrator evaluates, the covariance record a satellite carries, and
    # the sensor access grid builders (which evaluate the analytic Sun and Moon).
    ["bodies/gravity", "bodies/atmosphere", "bodies/perturbations", "estimation/covariance", "elements/sensor_access"],
    ["propagation"],
    ["bodies"],
    ["events", "estimation"],
    ["schemas"],
    ["bindings"],
]
LEVEL_OF = {unit: level for level, units in enumerate(LEVELS) for unit in units}


def unit_of(path, levels=None):
    """The unit a path below src/ (a file or an include text, '/'-separated) belongs to: its
    deepest listed folder."""
    levels = LEVEL_OF if levels is None else levels
    parts = path.split("/")
    for depth in range(len(parts) - 1, 0, -1):
        candidate = "/".join(parts[:depth])
        if candidate in levels:
            return candidate
    return parts[0]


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


def layering_faults(src):
    """Texts naming every broken rule with the file:line that breaks it; empty when all hold."""
    folders, includes, python_includes = scan(src)
    faults = []
    for folder in sorted(folders - LEVEL_OF.keys()):
        faults.append(f"src/{folder}: folder has no level in the layering order")
    # An upward include is reported as such; without those, any cycle left lies inside a level.
    edges, downward = {}, []
    for relative, number, origin, target in includes:
        if origin == target:
            continue
        if origin in LEVEL_OF and target in LEVEL_OF and LEVEL_OF[target] > LEVEL_OF[origin]:
            faults.append(
                f"src/{relative}:{number}: {origin} (level {LEVEL_OF[origin]}) includes "
                f"{target} (level {LEVEL_OF[target]}), a higher level"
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
    assert {("bindings", "core"), ("frames", "eop"), ("elements", "frames"), ("bodies", "bodies/gravity")} <= pairs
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
        # A sub-folder with a level of its own: the integrator may use a force model, a force
        # model may not use the integrator, and the rest of the folder keeps the folder's level.
        (
            {
                "propagation/i.cpp": '#include "bodies/gravity/g.hpp"\n',
                "bodies/gravity/g.hpp": '#include "propagation/integrator/i.hpp"\n',
            },
            ["src/bodies/gravity/g.hpp:1: bodies/gravity (level 5) includes propagation (level 6), a higher level"],
        ),
        (
            {"propagation/i.cpp": '#include "bodies/satellite/s.hpp"\n', "bodies/satellite/s.hpp": "\n"},
            ["src/propagation/i.cpp:1: propagation (level 6) includes bodies (level 7), a higher level"],
        ),
        # Inside one folder, a unit of a lower level may not reach back into its folder.
        (
            {"bodies/atmosphere/a.cpp": '#include "bodies/force_model/f.hpp"\n', "bodies/force_model/f.hpp": "\n"},
            ["src/bodies/atmosphere/a.cpp:1: bodies/atmosphere (level 5) includes bodies (level 7), a higher level"],
        ),
    ],
    ids=[
        "upward",
        "pair-cycle",
        "three-cycle",
        "unknown-folder",
        "python-header",
        "sub-folder-upward",
        "folder-rest-upward",
        "within-folder-upward",
    ],
)
def test_checker_reports_each_fault_with_its_site(tmp_path, extra, expected):
    write_tree(tmp_path, CLEAN)
    assert layering_faults(tmp_path) == []
    write_tree(tmp_path, extra)
    assert sorted(layering_faults(tmp_path)) == sorted(expected)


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
TYPED_ERROR_FOLDERS = ("frames", "elements", "propagation")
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
        },
    )
    assert sorted(text_error_sites(tmp_path)) == [
        "src/elements/b.cpp:2",
        "src/frames/a.hpp:2",
        "src/propagation/c.hpp:2",
    ]
