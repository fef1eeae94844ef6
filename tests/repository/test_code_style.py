"""One naming style for constants: a constant at namespace or class scope is UPPER_SNAKE_CASE.
Tag objects and traits that read as keywords at their call sites (`none`, `release_gil`) are
variables of the binding layer's vocabulary, not constants, and keep their names."""

import os
import re

from support.paths import ROOT

SRC = os.path.join(ROOT, "src")
DEFINITION = re.compile(r"^(?:static )?(?:inline )?constexpr [A-Za-z_:<>0-9, ]+? ([A-Za-z_][A-Za-z0-9_]*)\s*(=|\{|\[)")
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


def test_namespace_constants_are_upper_snake_case():
    offenders = []
    for directory, _, names in os.walk(SRC):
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
                        offenders.append(f"{os.path.relpath(path, ROOT)}:{number}: {found.group(1)}")
    assert offenders == []
