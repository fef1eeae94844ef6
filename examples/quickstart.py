"""A first look at norvane: the package, its thread pool and its native log records."""
import logging

import norvane

logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s")

print("norvane submodules:", ", ".join(norvane._norvane.__all__[:14]))
print("native log level:", norvane.get_native_log_level())
print("worker threads:", norvane.get_thread_count())
print("arcseconds per radian:", norvane.constants.RADIANS_TO_ARCSECONDS)
