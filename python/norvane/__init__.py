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

# The native submodules are plain module objects; entering them here makes
# `from norvane.time import ModifiedJulianDate` work.
for _name in (
    "constants", "data", "bodies", "catalogs", "enums", "estimation", "events",
    "time", "elements", "frames", "math", "propagation", "schemas", "signatures",
):
    _sys.modules[f"{__name__}.{_name}"] = getattr(_norvane, _name)
del _name

__all__ = list(_norvane.__all__)
