"""Drag of the models driven by space weather (NRLMSISE-00, Jacchia-Roberts, JB2008) at epochs
the tables do not cover: the models keep their default indices, and say so once per model and
cause, naming the epoch and the values used. Each case runs in a fresh interpreter, since the
tables and the one warning are process-wide."""

import json
import os
import shutil

from support.paths import DATA
from support.processes import run_python

PREAMBLE = """
import json, logging, math, threading
records = []

class Keep(logging.Handler):
    def emit(self, record):
        records.append([record.name, record.levelname, record.getMessage()])

logging.getLogger("norvane").addHandler(Keep())
logging.getLogger("norvane").setLevel(logging.WARNING)

from norvane import enums, propagation
from norvane.bodies import Satellite
from norvane.elements import CartesianState, CartesianVector
from norvane.time import ModifiedJulianDate, TimeSpan

def propagate(model, days, hours=3.0):
    epoch = ModifiedJulianDate(days, 0, enums.TimeSystem.UTC)
    speed = math.sqrt(398600.4415 / 6798.137)
    state = CartesianState(epoch, enums.ReferenceFrame.TEME, CartesianVector(6798.137, 0.0, 0.0),
                           CartesianVector(0.0, speed * math.cos(0.9), speed * math.sin(0.9)))
    s = propagation.IntegratorSettings.new_dp54(enums.PerformancePriority.Balanced)
    f = s.force_model
    f.drag_model, f.gravity_order, f.include_tides = getattr(enums.DragModel, model), 8, False
    f.ephemeris_source = enums.EphemerisSource.Analytical
    s.force_model = f
    target = epoch + TimeSpan.from_seconds(hours * 3600.0)
    return propagation.Integrator(s).get_state_at_epoch(target, state, Satellite())
"""

DEFAULTS = {
    "NRLMSISE00": "F10.7 = 150, 81-day mean F10.7 = 150, every ap = 4",
    "JacchiaRoberts71": "F10.7 = 150, 81-day mean F10.7 = 150, Kp = 1",
    "JacchiaBowman2008": "F10, S10, M10, Y10 and their 81-day means = 70, DTC = 0 K",
}
UNREPORTED = "; later epochs with this cause are not reported"


def warnings_of(code, asset_directory):
    out = run_python(
        PREAMBLE + code + "\nprint(json.dumps(records))\n", env={"NORVANE_ASSET_DIRECTORY": str(asset_directory)}
    )
    records = json.loads(out.stdout.strip().splitlines()[-1])
    assert all(level == "WARNING" for _, level, _ in records), records
    return [message for name, _, message in records if name == "norvane.bodies.atmosphere"]


def test_uncovered_epochs_warn_once_per_model_with_the_epoch_and_the_defaults():
    # The space-weather fixture covers 2017-01-01 to 01-14 (lookups reach 7 days past its last
    # row); the JB2008 solar-index fixture starts in June 2017, after every EOP-covered epoch.
    # 57760 is covered, 57790 (2017-02-06) and 57800 are not. Four threads at once and a second
    # uncovered epoch add nothing.
    messages = warnings_of(
        """
for model in ("NRLMSISE00", "JacchiaRoberts71"):
    propagate(model, 57760)
covered = list(records)
threads = [threading.Thread(target=propagate, args=(model, 57790))
           for model in ("NRLMSISE00", "JacchiaRoberts71", "JacchiaBowman2008") for _ in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()
for model in DEFAULTS:
    propagate(model, 57800, hours=24.0)
assert covered == [], covered
""".replace("DEFAULTS", repr(list(DEFAULTS))),
        os.path.join(DATA, "eop"),
    )
    assert sorted(m.split(" ", 1)[0] for m in messages) == sorted(DEFAULTS)
    for model, values in DEFAULTS.items():
        (message,) = [m for m in messages if m.startswith(model + " ")]
        # JB2008 reads its solar indices a day (and two and five days) before the epoch.
        cause = (
            "the JB2008 solar-index and DTC tables do not cover the epoch (Stale or limited space weather data "
            "cannot support 57789. MJD must be between 57913 and 57962.)"
            if model == "JacchiaBowman2008"
            else "the space-weather table does not cover the epoch (Stale or limited space weather data cannot "
            "support 57790. MJD must be between 57754 and 57767.)"
        )
        assert message == (
            f"{model} drag at 2017-02-06T00:00:00.000000000Z runs at its default space-weather "
            f"indices ({values}): {cause}{UNREPORTED}"
        )


def test_an_unreadable_table_is_its_own_cause(tmp_path):
    # Earth orientation and leap seconds only: the space-weather file is missing.
    for name in ("finals.1980", "finals.2000", "tai-utc.dat"):
        shutil.copy(os.path.join(DATA, "eop", name), tmp_path / name)
    messages = warnings_of(
        """
propagate("NRLMSISE00", 57760)
propagate("NRLMSISE00", 57790)
""",
        tmp_path,
    )
    (message,) = messages
    assert message.startswith(
        "NRLMSISE00 drag at 2017-01-07T00:00:00.000000000Z runs at its default space-weather indices "
        f"({DEFAULTS['NRLMSISE00']}): the space-weather table cannot be read (Data file space-weather.csv is not "
        f"available at {tmp_path / 'space-weather.csv'}: "
    ), message
    assert message.endswith(UNREPORTED)
