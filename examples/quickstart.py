"""A first look at norvane: the package, its thread pool and its native log records."""
import logging

import norvane

logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s")

print("norvane submodules:", ", ".join(norvane._norvane.__all__[:14]))
print("native log level:", norvane.get_native_log_level())
print("worker threads:", norvane.get_thread_count())
print("arcseconds per radian:", norvane.constants.RADIANS_TO_ARCSECONDS)

# Reference data: a copy of the sample directory, so nothing is downloaded.
import os
import pathlib
import shutil
import tempfile

sample = pathlib.Path(__file__).resolve().parent.parent / "tests" / "data" / "datadir"
data_dir = pathlib.Path(tempfile.mkdtemp()) / "norvane-data"
shutil.copytree(sample, data_dir, copy_function=shutil.copy)  # fresh modification times
os.environ.pop("NORVANE_ASSET_DIRECTORY", None)
os.environ["NORVANE_DATA_DIR"] = str(data_dir)
os.environ["NORVANE_DATA_AUTO_UPDATE"] = "0"
norvane.data.load_data_files()
print("data directory:", norvane.data.get_data_dir())
print("newer data on disk than loaded:", norvane.data.data_refresh_pending())
