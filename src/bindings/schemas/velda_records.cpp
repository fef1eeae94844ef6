/*
 * Turns Python dicts and lists into the C++ records that the schema bindings compute with. An
 * envelope is split into its lists, each list is walked item by item, and each item is filled by a
 * reader that chains its key lookups with && so that the first failure ends the read. Failures
 * travel up as false or as a `PythonErrorSet`, with the Python exception already set at the point
 * where it was found. Nothing here raises a second error over the first, and callers must return
 * at once when a read fails.
 */
#include "bindings/schemas/velda_records.hpp"

#include <fmt/format.h>

#include <string>
#include <type_traits>
#include <utility>

#include "bindings/core/convert.hpp"
#include "bindings/core/instance.hpp"
#include "bindings/estimation/velda_records.hpp"

namespace nv::py {
namespace {

// The caller passes the outcome of its own type check as `ok`, so this only words the error. The
// type named first in the message is that of the object received.
bool require_type(PyObject* object, bool ok, const char* name, const char* type_name) {
  if (ok) return true;
  raise_from(PyExc_TypeError,
             fmt::format("argument '{}': '{}' object cannot be cast as '{}'", name, type_qualname(object), type_name));
  return false;
}

// The list under `key` of the envelope: nothing for a missing key or None, else the list itself
// (borrowed); false with the error set for a lookup error or a value that is not a list.
bool envelope_list(PyObject* envelope, const char* key, PyObject*& list) {
  // Cleared first, so that a true return with a null `list` tells the caller that there is nothing
  // to read.
  list = nullptr;
  Ref key_object(PyUnicode_FromString(key));
  if (!key_object) return false;
  PyObject* value = PyDict_GetItemWithError(envelope, key_object.get());
  // Null has two meanings here: the key is absent, which is fine, or the lookup itself failed, for
  // instance while comparing keys. Only the error indicator tells them apart.
  if (value == nullptr) return !PyErr_Occurred();
  if (value == Py_None) return true;
  if (!PyList_Check(value)) {
    raise_cast_error(value, "PyList");
    return false;
  }
  list = value;
  return true;
}

// The records of a list (the caller has checked that it is one).
template <class Listed, class ReadOne>
Read<std::vector<Listed>> read_items(PyObject* list, ReadOne&& read_one) {
  std::vector<Listed> records;
  // The list is borrowed, often from the envelope. Holding a reference keeps it alive for the
  // whole walk even if its owner lets go of it meanwhile.
  Ref held = Ref::borrow(list);
  // The walk visits no more items than the list has at its start, so this capacity suffices unless
  // the list grows before the walk begins.
  records.reserve(static_cast<std::size_t>(PyList_Size(list)));
  const bool read = for_each_dict_item(list, [&](PyObject* item) {
    Listed record;
    if (!read_one(item, record)) return false;
    records.push_back(std::move(record));
    return true;
  });
  // Records read before the failing item are dropped with the vector: if item 2 of 5 fails, the
  // caller gets the error and no records.
  if (!read) return std::unexpected(PythonErrorSet{});
  return records;
}

// Joins the two steps for one envelope key. A missing key and None both give an empty vector,
// which callers can't tell from an empty list.
template <class Listed, class ReadOne>
Read<std::vector<Listed>> read_list(PyObject* envelope, const char* key, ReadOne&& read_one) {
  PyObject* list = nullptr;
  if (!envelope_list(envelope, key, list)) return std::unexpected(PythonErrorSet{});
  if (list == nullptr) return std::vector<Listed>{};
  return read_items<Listed>(list, read_one);
}

// The overload is picked by the payload's type alone and the value is not read, so the template
// below can set the kind before any field is filled.
constexpr VeldaObservationType kind_of(const VeldaOpticalRecord&) { return VeldaObservationType::Optical; }
constexpr VeldaObservationType kind_of(const VeldaRadarRecord&) { return VeldaObservationType::Radar; }
constexpr VeldaObservationType kind_of(const VeldaDoaRecord&) { return VeldaObservationType::Doa; }
constexpr VeldaObservationType kind_of(const VeldaRfRecord&) { return VeldaObservationType::Rf; }

// A listed record: the listing's own keys first (id and epoch, read once and copied into the
// payload, then the review status and an optical record's brightness), then the payload's other
// keys in the payload's order.
template <class Payload>
bool read_listed(PyObject* d, VeldaListedRecord<Payload>& r) {
  Payload& p = r.payload;
  r.kind = kind_of(p);
  bool ok = dict_required_string(d, "id", r.id) && dict_required_string(d, "epoch", r.epoch) &&
            dict_optional_string(d, "review_status", r.review_status);
  // Only optical records look up the brightness. In a radar, doa or rf record the key is ignored,
  // even when its value has the wrong type.
  if constexpr (std::is_same_v<Payload, VeldaOpticalRecord>)
    ok = ok && dict_optional_f64(d, "visual_magnitude", r.visual_magnitude);
  ok = ok && visit_velda_fields(p, [&](const char* key, auto& field) {
         if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, std::string>) {
           // `id` and `epoch` were read above, so they are recognised by address and skipped, with
           // true to let the visit go on. Another string field such as `satellite_id` has a
           // different address and goes on to `dict_field`. The enclosing type test is needed
           // because the address of a number field can't be compared with that of a string.
           if (&field == &p.id || &field == &p.epoch) return true;
         }
         return dict_field(d, key, field);
       });
  // Fills the two fields the visit skipped. These copies also run after a failed read, where they
  // don't matter because `read_items` drops the record.
  p.id = r.id;
  p.epoch = r.epoch;
  return ok;
}

// Only the sensor id is required. Range and sign are not checked here, so a negative noise passes
// this reader.
bool read_calibration(PyObject* d, SensorCalibration& c) {
  return dict_required_string(d, "sensor_id", c.sensor_id) && dict_optional_f64(d, "angular_noise", c.angular_noise) &&
         dict_optional_f64(d, "range_noise", c.range_noise) &&
         dict_optional_f64(d, "range_rate_noise", c.range_rate_noise) &&
         dict_optional_f64(d, "angular_rate_noise", c.angular_rate_noise) &&
         dict_optional_f64(d, "tdoa_noise", c.tdoa_noise) && dict_optional_f64(d, "fdoa_noise", c.fdoa_noise);
}

}  // namespace

// Exists for the `for_each_dict_item` template in the header, which needs a plain function to call
// for an item of the wrong type.
void raise_dict_cast_error(PyObject* object) { raise_cast_error(object, "PyDict"); }

bool require_dict_argument(PyObject* object, const char* name) {
  return require_type(object, PyDict_Check(object), name, "PyDict");
}

bool require_list_argument(PyObject* object, const char* name) {
  return require_type(object, PyList_Check(object), name, "PyList");
}

// Each list is read completely before the next one is started, so an error in the last optical
// record hides one in the first radar record. A failure in any list discards those already read.
Read<VeldaEnvelope> read_velda_envelope(PyObject* envelope) {
  auto optical = read_list<VeldaOpticalListed>(envelope, "optical", &read_listed<VeldaOpticalRecord>);
  if (!optical) return std::unexpected(optical.error());
  auto radar = read_list<VeldaRadarListed>(envelope, "radar", &read_listed<VeldaRadarRecord>);
  if (!radar) return std::unexpected(radar.error());
  auto doa = read_list<VeldaDoaListed>(envelope, "doa", &read_listed<VeldaDoaRecord>);
  if (!doa) return std::unexpected(doa.error());
  return VeldaEnvelope{std::move(*optical), std::move(*radar), std::move(*doa)};
}

// Kept apart from the envelope reader so that a caller with no use for rf records is not stopped
// by a malformed "rf" list.
Read<std::vector<VeldaRfListed>> read_velda_rf_records(PyObject* envelope) {
  return read_list<VeldaRfListed>(envelope, "rf", &read_listed<VeldaRfRecord>);
}

Read<std::vector<VeldaOpticalListed>> read_velda_optical_list(PyObject* list) {
  return read_items<VeldaOpticalListed>(list, &read_listed<VeldaOpticalRecord>);
}
Read<std::vector<VeldaRadarListed>> read_velda_radar_list(PyObject* list) {
  return read_items<VeldaRadarListed>(list, &read_listed<VeldaRadarRecord>);
}
Read<std::vector<VeldaDoaListed>> read_velda_doa_list(PyObject* list) {
  return read_items<VeldaDoaListed>(list, &read_listed<VeldaDoaRecord>);
}

// The order of the chain decides which error is reported: with both `epoch` and `raan` missing,
// the KeyError names `epoch`. Fields read before a failure stay written in `e`, so it must not be
// used after false. The user keys come last and are optional.
bool read_velda_elset(PyObject* d, VeldaElset& e, bool with_users) {
  return dict_required_string(d, "id", e.id) && dict_required_string(d, "satellite_id", e.satellite_id) &&
         dict_optional_string(d, "satellite_name", e.satellite_name) && dict_required_string(d, "epoch", e.epoch) &&
         dict_required_string(d, "type", e.type) && dict_required_f64(d, "semi_major_axis", e.semi_major_axis) &&
         dict_required_f64(d, "inclination", e.inclination) && dict_required_f64(d, "raan", e.raan) &&
         dict_required_f64(d, "eccentricity", e.eccentricity) &&
         dict_required_f64(d, "argument_of_perigee", e.argument_of_perigee) &&
         dict_required_f64(d, "mean_anomaly", e.mean_anomaly) &&
         dict_required_f64(d, "mean_motion_dot", e.mean_motion_dot) &&
         dict_required_f64(d, "mean_motion_dot_dot", e.mean_motion_dot_dot) &&
         dict_required_f64(d, "b_star", e.b_star) &&
         dict_required_f64(d, "ballistic_coefficient", e.ballistic_coefficient) &&
         dict_required_f64(d, "srp_coefficient", e.srp_coefficient) &&
         (!with_users ||
          (dict_optional_string(d, "user_id", e.user_id) && dict_optional_string(d, "user_group_id", e.user_group_id)));
}

Read<std::vector<VeldaElset>> read_velda_elsets(PyObject* list) {
  // The lambda fits the three-argument reader to the two-argument callback that `read_items`
  // expects.
  return read_items<VeldaElset>(list, [](PyObject* d, VeldaElset& e) { return read_velda_elset(d, e, true); });
}

Read<std::vector<SensorCalibration>> read_sensor_calibrations(PyObject* list) {
  return read_items<SensorCalibration>(list, &read_calibration);
}

}  // namespace nv::py
