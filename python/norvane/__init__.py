"""norvane: astrodynamics toolkit (time scales, frames, orbital states, propagation)."""

import sys as _sys

from . import _norvane
from ._norvane import (  # noqa: F401
    bodies,
    catalogs,
    constants,
    data,
    elements,
    enums,
    estimation,
    events,
    frames,
    get_native_log_level,
    get_thread_count,
    math,
    propagation,
    schemas,
    set_native_log_level,
    set_thread_count,
    signatures,
    time,
)

PanicException = _norvane.PanicException


def _wgpu_library_candidates():
    """The WebGPU library files shipped by an installed `wgpu` package, found without importing it
    (importing it would start its own GPU machinery)."""
    # The library is optional: nothing in this search may stop the import.
    try:
        import importlib.util
        import os

        package = importlib.util.find_spec("wgpu")
    except Exception:  # noqa: BLE001
        return []
    found = []
    for folder in (package.submodule_search_locations or []) if package else []:
        resources = os.path.join(folder, "resources")
        try:
            names = sorted(os.listdir(resources))
        except OSError:
            continue
        found += [
            os.path.join(resources, name)
            for name in names
            if name.startswith("libwgpu_native") and name.endswith((".so", ".dylib", ".dll"))
        ]
    return found


# Only paths are registered here; the library is loaded on the first GPU use.
_norvane._set_gpu_library_candidates(_wgpu_library_candidates())

# The native submodules are plain module objects; entering them here makes
# `from norvane.time import ModifiedJulianDate` work.
for _name in (
    "constants",
    "data",
    "bodies",
    "catalogs",
    "enums",
    "estimation",
    "events",
    "time",
    "elements",
    "frames",
    "math",
    "propagation",
    "schemas",
    "signatures",
):
    _sys.modules[f"{__name__}.{_name}"] = getattr(_norvane, _name)
del _name

__all__ = list(_norvane.__all__)
