// `velda_data_to_observations`: an envelope of external records into calibrated observations.
#include <utility>

#include "bindings/bodies/classes.hpp"
#include "bindings/core/callable.hpp"
#include "bindings/core/convert.hpp"
#include "bindings/core/interruptible.hpp"
#include "bindings/estimation/classes.hpp"
#include "bindings/schemas/functions.hpp"
#include "bindings/schemas/velda_records.hpp"

namespace nv::py {
namespace {

// Gathers everything the computation needs in one C++ input, runs it, and converts the result.
// Both container types are checked first, so a `calibrations` value that is not a list is reported
// before any record is read; a bad entry inside that list is reported only after the records have
// been read without error.
PyObject* velda_data_to_observations(PyObject* velda_observations, PyObject* calibrations,
                                     const SensorCalibrationLimits* telescope_limits,
                                     const SensorCalibrationLimits* antenna_limits) {
  if (!require_dict_argument(velda_observations, "velda_observations")) return nullptr;
  // Folds None into null so that the tests below have one "not given" case. An empty list is still
  // read and gives no entries.
  if (calibrations == Py_None) calibrations = nullptr;
  if (calibrations != nullptr && !require_list_argument(calibrations, "calibrations")) return nullptr;

  VeldaIngestInput input;
  // A null pointer means that the limits were not given and leaves the input's own default in
  // place. Given limits are copied, so the computation does not refer to the caller's object.
  if (telescope_limits) input.telescope_limits = *telescope_limits;
  if (antenna_limits) input.antenna_limits = *antenna_limits;
  auto records = read_velda_envelope(velda_observations);
  if (!records) return nullptr;
  // Only the payloads go on to the computation. The listing keys were still read with them, so an
  // ill-typed `review_status` fails this call too.
  input.optical = listed_payloads(std::move(records->optical));
  input.radar = listed_payloads(std::move(records->radar));
  input.doa = listed_payloads(std::move(records->doa));
  if (calibrations != nullptr) {
    auto read = read_sensor_calibrations(calibrations);
    if (!read) return nullptr;
    input.calibrations = std::move(*read);
  }

  // The `nv::` is needed: inside this namespace the bare name finds the binding function itself,
  // which takes different arguments. The input is moved in, so it must not be used after this
  // line.
  auto observations = interruptible([&] { return nv::velda_data_to_observations(std::move(input)); });
  // An empty outer result means that the Python error is already set. The next line handles the
  // computation's own error, which still has to be raised.
  if (!observations) return nullptr;
  if (!*observations) return raise_error(observations->error());
  // The first dereference opens the outer result, the second the computation's, which leaves the
  // observations to be moved into a Python list.
  return to_python(std::move(**observations));
}

}  // namespace

// The argument list follows the order of the C++ parameters. The last three default to None, which
// the function sees as `Py_None` for `calibrations` and as null pointers for the two limits.
PyMethodDef* velda_data_to_observations_def() {
  return function<&velda_data_to_observations>(
      "velda_data_to_observations",
      {"velda_observations", arg("calibrations", none), arg("telescope_limits", none), arg("antenna_limits", none)},
      R"(Observations from an envelope of external observation records, with calibrated noises.

Each record becomes a TEME observation: all optical records in list order, then the radar
records, then the direction-of-arrival records ("rf" and any other key are ignored). Every
observation then has its sensor's noises overridden by the calibration entry of its sensor id
(a later entry for the same sensor replaces an earlier one whole; angular values in degrees),
and, when the family's limits are given, each present noise is clamped into them (a floor
never creates a noise; with a floor above the ceiling the ceiling wins).

Args:
    velda_observations (dict): Lists of record dicts under ``optical``, ``radar`` and ``doa``;
        a missing key or None is an empty list.
    calibrations (list[dict] | None): Entries with ``sensor_id`` and optional
        ``angular_noise`` [deg], ``range_noise`` [km], ``range_rate_noise`` [km/s],
        ``angular_rate_noise`` [deg/s], ``tdoa_noise`` [s], ``fdoa_noise`` [Hz].
    telescope_limits (SensorCalibrationLimits | None): Bounds for optical sensors.
    antenna_limits (SensorCalibrationLimits | None): Bounds for radar and DOA sensors.

Returns:
    list[Observation]: One observation per record, in the order above.

Raises:
    KeyError: when a record or calibration lacks a required key (the key).
    TypeError: when an argument, list, item or value has the wrong type.
    ValueError: when a record cannot be converted (its epoch text or site, or a value no
        detection can have: a number that is not finite, a negative range, noise or frequency,
        a latitude or declination beyond 90 degrees, a site altitude outside -12 to 1500000
        km), or a calibration noise is not finite or negative; nothing is returned.)");
}

}  // namespace nv::py
