// `get_velda_residuals`: one residual dict per external observation record against one external
// element set.
#include <utility>

#include "bindings/core/callable.hpp"
#include "bindings/core/convert.hpp"
#include "bindings/core/interruptible.hpp"
#include "bindings/schemas/functions.hpp"
#include "bindings/schemas/velda_records.hpp"
#include "ingestion/qrl_postgres.hpp"
#include "ingestion/velda_residuals.hpp"
#include "log/log.hpp"

namespace nv::py {
namespace {

constexpr std::string_view LOG_TARGET = VELDA_RESIDUALS_LOG_TARGET;

// Takes ownership of `value`: `PyDict_SetItemString` adds its own reference, so the one held by
// `owned` must be dropped on success and failure alike. A null `value` means that its conversion
// failed, and it becomes false here without reaching the dict call.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  Ref owned(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

// Nests the conversion inside the insert, so a failed `to_python` reaches `set_item` as null and
// comes out as false. The forwarding lets a moved string be consumed while plain numbers are
// passed as they are.
template <class V>
bool set_value(PyObject* dict, const char* key, V&& value) {
  return set_item(dict, key, to_python(std::forward<V>(value)));
}

// Consumes the row, moving its strings out. The caller gets a new reference, or nullptr with the
// Python error set.
PyObject* row_to_dict(VeldaResidualRow&& row) {
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  // The && chain stops at the first failed conversion or insert, so no further Python calls run
  // while an error is pending. Python dicts keep insertion order, so the order of these calls is
  // also the key order the caller sees.
  const bool ok =
      set_value(d, "satellite_id", std::move(row.satellite_id)) &&
      set_value(d, "observation_id", std::move(row.observation_id)) &&
      set_value(d, "elset_id", std::move(row.elset_id)) &&
      set_value(d, "elset_username", std::move(row.elset_user_id)) &&
      set_value(d, "elset_user_group_name", std::move(row.elset_user_group_id)) &&
      set_value(d, "epoch", std::move(row.epoch)) && set_value(d, "total_error", row.total_error) &&
      set_value(d, "visual_magnitude", row.visual_magnitude) &&
      set_value(d, "review_status", std::move(row.review_status)) &&
      set_value(d, "type", std::string(velda_observation_token(row.kind))) && set_value(d, "range", row.range) &&
      set_value(d, "range_rate", row.range_rate) && set_value(d, "right_ascension", row.right_ascension) &&
      set_value(d, "declination", row.declination) && set_value(d, "right_ascension_rate", row.right_ascension_rate) &&
      set_value(d, "declination_rate", row.declination_rate) && set_value(d, "tdoa", row.tdoa) &&
      set_value(d, "fdoa", row.fdoa);
  // On success the only reference passes to the caller. On failure `dict` still owns the partly
  // filled dict and frees it on return.
  return ok ? dict.release() : nullptr;
}

// Works in three phases: read both arguments into C++ values, compute the rows from those values
// alone, then build the Python list. Since all reading comes first, an ill-formed record or
// element set is reported before anything is computed or logged.
PyObject* get_velda_residuals(PyObject* velda_elset, PyObject* velda_observations) {
  if (!require_dict_argument(velda_elset, "velda_elset") ||
      !require_dict_argument(velda_observations, "velda_observations"))
    return nullptr;
  VeldaResidualInput input;
  // The last argument also asks for the optional `user_id` and `user_group_id`, which the rows
  // carry out as `elset_username` and `elset_user_group_name`.
  if (!read_velda_elset(velda_elset, input.elset, true)) return nullptr;
  auto records = read_velda_envelope(velda_observations);
  if (!records) return nullptr;
  // The envelope reader covers only optical, radar and doa, so the rf list needs its own call.
  // Coming last, an rf error shows only when the other three lists were read without one.
  auto rf = read_velda_rf_records(velda_observations);
  if (!rf) return nullptr;
  input.optical = std::move(records->optical);
  input.radar = std::move(records->radar);
  input.doa = std::move(records->doa);
  input.rf = std::move(*rf);
  // Sizes are taken now because `input` is moved into the computation below, while the failure
  // message still needs them. With 3 optical, 1 radar, 0 doa and 2 rf records, `total` is 6.
  const std::size_t counts[4] = {input.optical.size(), input.radar.size(), input.doa.size(), input.rf.size()};
  const std::size_t total = counts[0] + counts[1] + counts[2] + counts[3];
  // Kept as a separate string for the same reason: the later log lines use it after the element
  // set has been moved away.
  const std::string satellite_id = escaped_for_log(input.elset.satellite_id);
  NV_INFO(LOG_TARGET, "calculating {} residuals for satellite {} ({} optical / {} radar / {} doa / {} rf)", total,
          satellite_id, counts[0], counts[1], counts[2], counts[3]);

  // Two results are nested here. An empty outer one means the call was cut short with the Python
  // error already set, so it is passed on as nullptr; the inner one holds either the rows or the
  // computation's own error. The lambda moves `input` away, so it can run only once and nothing
  // after it may read `input`.
  auto rows = interruptible([&] { return velda_residual_rows(std::move(input)); });
  if (!rows) return nullptr;
  if (!*rows) {
    // The text is built once, so the log line and the exception carry the same message. Whatever
    // the kind of error, Python sees a ValueError.
    const std::string message = rows->error().message();
    NV_ERROR(LOG_TARGET,
             "failed to calculate {} residuals for satellite {} ({} optical / {} radar / {} doa / {} rf): {}", total,
             satellite_id, counts[0], counts[1], counts[2], counts[3], message);
    return raise(PyExc_ValueError, message);
  }
  // The number of rows can be below the `total` logged earlier, since records with impossible
  // values are left out: 6 records with one left out log 5 here.
  NV_INFO(LOG_TARGET, "successfully calculated {} residuals for satellite {}", (*rows)->size(), satellite_id);
  // `PyList_New` makes a list of this length with empty slots, so each index must be filled before
  // the list is handed out. If a row fails midway, `list` frees the slots filled so far, and the
  // rest may stay empty.
  Ref list(PyList_New(static_cast<Py_ssize_t>((*rows)->size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < (*rows)->size(); ++i) {
    PyObject* dict = row_to_dict(std::move((**rows)[i]));
    if (dict == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), dict);  // steals
  }
  return list.release();
}

}  // namespace

PyMethodDef* get_velda_residuals_def() {
  return function<&get_velda_residuals>("get_velda_residuals", {"velda_elset", "velda_observations"},
                                        R"(Residuals of external observation records against one external element set.

Returns one dict per input observation in input order (all optical records, then radar, then
doa, then rf, each in list order), with the keys ``satellite_id``, ``observation_id``,
``elset_id``, ``elset_username``, ``elset_user_group_name``, ``epoch`` (the record's text,
unchanged), ``total_error`` (the cross-line-of-sight distance [km]; None when no measurement
constrains position), ``visual_magnitude`` (optical entries only), ``review_status``, ``type``
("optical", "radar", "doa" or "rf"), and the observed-minus-expected residuals ``range`` [km],
``range_rate`` [km/s], ``right_ascension``, ``declination`` [deg], ``right_ascension_rate``,
``declination_rate`` [deg/s], ``tdoa`` [s] and ``fdoa`` [Hz], each None when the observation
does not measure it. An RF entry fills only ``range_rate``. ``elset_username`` and
``elset_user_group_name`` are the element set's ``user_id`` and ``user_group_id`` UUID texts,
for the caller to join to readable names.

A record holding a value no detection can have (a number that is not finite, a negative range,
path length, noise or frequency, a latitude or declination beyond 90 degrees, a site altitude
outside -12 to 1500000 km) gets no dict: it is left out, logged at DEBUG with its reason, and
counted in a WARNING with the first reason, and the other records are reported.

Args:
    velda_elset (dict): The element-set dict.
    velda_observations (dict): Record lists under ``optical``, ``radar``, ``doa`` and ``rf``;
        a missing key means an empty list.

Returns:
    list[dict]: One residual dict per observation that was not left out.

Raises:
    KeyError: when a record or the element set lacks a required key.
    TypeError: when an argument, list, item or value has the wrong type.
    ValueError: when a record cannot be converted or names another satellite than the element
        set's ``satellite_id``, the satellite cannot be built, the
        observation window is too long to cache, or a residual computation fails.)");
}

}  // namespace nv::py
