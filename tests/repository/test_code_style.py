"""One naming style for constants: a constant at namespace or class scope is UPPER_SNAKE_CASE.
Tag objects and traits that read as keywords at their call sites (`none`, `release_gil`) are
variables of the binding layer's vocabulary, not constants, and keep their names."""

import os
import re

import pytest

from support.paths import ROOT

SRC = os.path.join(ROOT, "src")
# The type may be a pointer or a reference (`constexpr const char* LOG_TARGET = ...`).
DEFINITION = re.compile(
    r"^(?:static )?(?:inline )?constexpr [A-Za-z_:<>0-9, *&]+? ([A-Za-z_][A-Za-z0-9_]*)\s*(=|\{|\[)"
)
VOCABULARY = {
    "GetterRole",
    "SetterRole",
    "none",
    "release_gil",
    "interruptible_call",
    "names_fit",
    "takes_default_value",
    "type_tag",
    "enum_size",
    "kernel_text",
}


def constant_name_offenders(root):
    offenders = []
    for directory, _, names in os.walk(root):
        for name in sorted(names):
            if not name.endswith((".hpp", ".cpp", ".inc")):
                continue
            path = os.path.join(directory, name)
            with open(path, encoding="utf-8") as handle:
                for number, line in enumerate(handle, 1):
                    found = DEFINITION.match(line)
                    if (
                        found
                        and found.group(1) not in VOCABULARY
                        and not re.fullmatch(r"[A-Z][A-Z0-9_]*", found.group(1))
                    ):
                        offenders.append(f"{os.path.relpath(path, root)}:{number}: {found.group(1)}")
    return offenders


def test_namespace_constants_are_upper_snake_case():
    assert constant_name_offenders(SRC) == []


@pytest.mark.parametrize(
    "line, offender",
    [
        ('constexpr const char* kTarget = "norvane::data";', "kTarget"),
        ('inline constexpr const char* log_target = "norvane::x";', "log_target"),
        ('constexpr const char* kKeys[] = {"url", "etag"};', "kKeys"),
        ("static constexpr const double& reference_radius{R};", "reference_radius"),
        ("constexpr double two_pi = 2.0 * PI;", "two_pi"),
        ('constexpr const char* LOG_TARGET = "norvane::data";', None),
        ("constexpr double E2 = F * (2.0 - F);", None),
        ("inline constexpr detail::ReleaseGil release_gil{};", None),
        ("  constexpr double local_scale = 2.0;", None),
    ],
)
def test_constant_check_sees_every_type_form(tmp_path, line, offender):
    (tmp_path / "unit").mkdir()
    (tmp_path / "unit" / "file.cpp").write_text(f"namespace nv {{\n{line}\n}}\n", encoding="utf-8")
    expected = [] if offender is None else [f"unit/file.cpp:2: {offender}"]
    assert constant_name_offenders(tmp_path) == expected
