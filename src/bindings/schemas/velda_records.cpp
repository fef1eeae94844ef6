#include "bindings/schemas/velda_records.hpp"

#include <fmt/format.h>

#include <utility>

#include "bindings/core/convert.hpp"
#include "bindings/core/instance.hpp"

namespace nv::py {
namespace {

bool require_type(PyObject* object, bool ok, const char* name, const char* type_name) {
  if (ok) return true;
  raise_from(PyExc_TypeError,
             fmt::format("argument '{}': '{}' object cannot be cast as '{}'", name, type_qualname(object), type_name));
  return false;
}

// The list under `key` of the envelope: nothing for a missing key or None, else the list itself
// (borrowed); false with the error set for a lookup error or a value that is not a list.
bool envelope_list(PyObject* envelope, const char* key, PyObject*& list) {
  list = nullptr;
  Ref key_object(PyUnicode_FromString(key));
  if (!key_object) return false;
  PyObject* value = PyDict_GetItemWithError(envelope, key_object.get());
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
  Ref held = Ref::borrow(list);
  records.reserve(static_cast<std::size_t>(PyList_Size(list)));
  const bool read = for_each_dict_item(list, [&](PyObject* item) {
    Listed record;
    if (!read_one(item, record)) return false;
    records.push_back(std::move(record));
    return true;
  });
  if (!read) return std::unexpected(PythonErrorSet{});
  return records;
}

template <class Listed, class ReadOne>
Read<std::vector<Listed>> read_list(PyObject* envelope, const char* key, ReadOne&& read_one) {
  PyObject* list = nullptr;
  if (!envelope_list(envelope, key, list)) return std::unexpected(PythonErrorSet{});
  if (list == nullptr) return std::vector<Listed>{};
  return read_items<Listed>(list, read_one);
}

// id and epoch are read once and copied into the payload, which carries its own.
bool read_identity(PyObject* d, std::string& id, std::string& epoch) {
  return dict_required_string(d, "id", id) && dict_required_string(d, "epoch", epoch);
}

bool read_optical(PyObject* d, VeldaOpticalListed& r) {
  VeldaOpticalRecord& p = r.payload;
  r.kind = VeldaObservationType::Optical;
  const bool ok = read_identity(d, r.id, r.epoch) && dict_optional_string(d, "review_status", r.review_status) &&
                  dict_optional_f64(d, "visual_magnitude", r.visual_magnitude) &&
                  dict_optional_string(d, "satellite_id", p.satellite_id) &&
                  dict_required_string(d, "telescope_id", p.telescope_id) &&
                  dict_optional_string(d, "creation_epoch", p.creation_epoch) &&
                  dict_required_f64(d, "right_ascension", p.right_ascension) &&
                  dict_required_f64(d, "declination", p.declination) &&
                  dict_optional_f64(d, "right_ascension_rate", p.right_ascension_rate) &&
                  dict_optional_f64(d, "declination_rate", p.declination_rate) &&
                  dict_required_f64(d, "sensor_latitude", p.sensor_latitude) &&
                  dict_required_f64(d, "sensor_longitude", p.sensor_longitude) &&
                  dict_required_f64(d, "sensor_altitude", p.sensor_altitude) &&
                  dict_required_f64(d, "angular_noise", p.angular_noise) &&
                  dict_optional_f64(d, "angular_rate_noise", p.angular_rate_noise);
  p.id = r.id;
  p.epoch = r.epoch;
  return ok;
}

bool read_radar(PyObject* d, VeldaRadarListed& r) {
  VeldaRadarRecord& p = r.payload;
  r.kind = VeldaObservationType::Radar;
  const bool ok =
      read_identity(d, r.id, r.epoch) && dict_optional_string(d, "review_status", r.review_status) &&
      dict_optional_string(d, "satellite_id", p.satellite_id) && dict_required_string(d, "antenna_id", p.antenna_id) &&
      dict_optional_string(d, "creation_epoch", p.creation_epoch) && dict_optional_f64(d, "range", p.range) &&
      dict_optional_f64(d, "range_rate", p.range_rate) && dict_optional_f64(d, "range_noise", p.range_noise) &&
      dict_optional_f64(d, "range_rate_noise", p.range_rate_noise) &&
      dict_optional_f64(d, "right_ascension", p.right_ascension) &&
      dict_optional_f64(d, "declination", p.declination) &&
      dict_optional_f64(d, "right_ascension_rate", p.right_ascension_rate) &&
      dict_optional_f64(d, "declination_rate", p.declination_rate) &&
      dict_optional_f64(d, "angular_noise", p.angular_noise) &&
      dict_optional_f64(d, "angular_rate_noise", p.angular_rate_noise) &&
      dict_required_f64(d, "sensor_latitude", p.sensor_latitude) &&
      dict_required_f64(d, "sensor_longitude", p.sensor_longitude) &&
      dict_required_f64(d, "sensor_altitude", p.sensor_altitude) &&
      dict_optional_f64(d, "secondary_sensor_latitude", p.secondary_sensor_latitude) &&
      dict_optional_f64(d, "secondary_sensor_longitude", p.secondary_sensor_longitude) &&
      dict_optional_f64(d, "secondary_sensor_altitude", p.secondary_sensor_altitude);
  p.id = r.id;
  p.epoch = r.epoch;
  return ok;
}

bool read_doa(PyObject* d, VeldaDoaListed& r) {
  VeldaDoaRecord& p = r.payload;
  r.kind = VeldaObservationType::Doa;
  const bool ok = read_identity(d, r.id, r.epoch) && dict_optional_string(d, "review_status", r.review_status) &&
                  dict_optional_string(d, "satellite_id", p.satellite_id) &&
                  dict_required_string(d, "primary_antenna_id", p.primary_antenna_id) &&
                  dict_required_string(d, "secondary_antenna_id", p.secondary_antenna_id) &&
                  dict_optional_string(d, "creation_epoch", p.creation_epoch) && dict_required_f64(d, "tdoa", p.tdoa) &&
                  dict_required_f64(d, "tdoa_noise", p.tdoa_noise) && dict_optional_f64(d, "fdoa", p.fdoa) &&
                  dict_optional_f64(d, "fdoa_noise", p.fdoa_noise) && dict_optional_f64(d, "frequency", p.frequency) &&
                  dict_optional_f64(d, "snr", p.snr) &&
                  dict_required_f64(d, "primary_sensor_latitude", p.primary_sensor_latitude) &&
                  dict_required_f64(d, "primary_sensor_longitude", p.primary_sensor_longitude) &&
                  dict_required_f64(d, "primary_sensor_altitude", p.primary_sensor_altitude) &&
                  dict_required_f64(d, "secondary_sensor_latitude", p.secondary_sensor_latitude) &&
                  dict_required_f64(d, "secondary_sensor_longitude", p.secondary_sensor_longitude) &&
                  dict_required_f64(d, "secondary_sensor_altitude", p.secondary_sensor_altitude);
  p.id = r.id;
  p.epoch = r.epoch;
  return ok;
}

bool read_rf(PyObject* d, VeldaRfListed& r) {
  VeldaRfRecord& p = r.payload;
  r.kind = VeldaObservationType::Rf;
  const bool ok =
      read_identity(d, r.id, r.epoch) && dict_optional_string(d, "review_status", r.review_status) &&
      dict_optional_string(d, "satellite_id", p.satellite_id) && dict_required_string(d, "antenna_id", p.antenna_id) &&
      dict_optional_string(d, "creation_epoch", p.creation_epoch) && dict_optional_f64(d, "range_rate", p.range_rate) &&
      dict_optional_f64(d, "range_rate_noise", p.range_rate_noise) && dict_optional_f64(d, "frequency", p.frequency) &&
      dict_optional_f64(d, "bandwidth", p.bandwidth) && dict_optional_f64(d, "frequency_shift", p.frequency_shift) &&
      dict_optional_f64(d, "snr", p.snr) && dict_required_f64(d, "sensor_latitude", p.sensor_latitude) &&
      dict_required_f64(d, "sensor_longitude", p.sensor_longitude) &&
      dict_required_f64(d, "sensor_altitude", p.sensor_altitude);
  p.id = r.id;
  p.epoch = r.epoch;
  return ok;
}

}  // namespace

void raise_dict_cast_error(PyObject* object) { raise_cast_error(object, "PyDict"); }

bool require_dict_argument(PyObject* object, const char* name) {
  return require_type(object, PyDict_Check(object), name, "PyDict");
}

bool require_list_argument(PyObject* object, const char* name) {
  return require_type(object, PyList_Check(object), name, "PyList");
}

Read<std::vector<VeldaOpticalListed>> read_velda_optical_records(PyObject* envelope) {
  return read_list<VeldaOpticalListed>(envelope, "optical", &read_optical);
}
Read<std::vector<VeldaRadarListed>> read_velda_radar_records(PyObject* envelope) {
  return read_list<VeldaRadarListed>(envelope, "radar", &read_radar);
}
Read<std::vector<VeldaDoaListed>> read_velda_doa_records(PyObject* envelope) {
  return read_list<VeldaDoaListed>(envelope, "doa", &read_doa);
}
Read<std::vector<VeldaRfListed>> read_velda_rf_records(PyObject* envelope) {
  return read_list<VeldaRfListed>(envelope, "rf", &read_rf);
}

Read<std::vector<VeldaOpticalListed>> read_velda_optical_list(PyObject* list) {
  return read_items<VeldaOpticalListed>(list, &read_optical);
}
Read<std::vector<VeldaRadarListed>> read_velda_radar_list(PyObject* list) {
  return read_items<VeldaRadarListed>(list, &read_radar);
}
Read<std::vector<VeldaDoaListed>> read_velda_doa_list(PyObject* list) {
  return read_items<VeldaDoaListed>(list, &read_doa);
}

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
  std::vector<VeldaElset> elsets;
  const bool read = for_each_dict_item(list, [&](PyObject* d) {
    VeldaElset e;
    if (!read_velda_elset(d, e, true)) return false;
    elsets.push_back(std::move(e));
    return true;
  });
  if (!read) return std::unexpected(PythonErrorSet{});
  return elsets;
}

Read<std::vector<SensorCalibration>> read_sensor_calibrations(PyObject* list) {
  std::vector<SensorCalibration> calibrations;
  const bool read = for_each_dict_item(list, [&](PyObject* d) {
    SensorCalibration c;
    if (!(dict_required_string(d, "sensor_id", c.sensor_id) && dict_optional_f64(d, "angular_noise", c.angular_noise) &&
          dict_optional_f64(d, "range_noise", c.range_noise) &&
          dict_optional_f64(d, "range_rate_noise", c.range_rate_noise) &&
          dict_optional_f64(d, "angular_rate_noise", c.angular_rate_noise) &&
          dict_optional_f64(d, "tdoa_noise", c.tdoa_noise) && dict_optional_f64(d, "fdoa_noise", c.fdoa_noise)))
      return false;
    calibrations.push_back(std::move(c));
    return true;
  });
  if (!read) return std::unexpected(PythonErrorSet{});
  return calibrations;
}

}  // namespace nv::py
