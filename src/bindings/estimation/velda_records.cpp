#include "bindings/estimation/velda_records.hpp"

#include <utility>

#include "bindings/core/convert.hpp"
#include "bindings/core/errors.hpp"
#include "bindings/estimation/classes.hpp"
#include "estimation/observation/observation.hpp"

namespace nv::py {
namespace {

// The record converted without the interpreter lock; a conversion failure is raised as it is.
template <class Record>
PyObject* convert_record(Record record, std::expected<Observation, Error> (*build)(Record)) {
  auto observation = without_gil([&] { return build(std::move(record)); });
  if (!observation) return raise_error(observation.error());
  return into_python<Observation>(std::move(*observation));
}

bool is_dict(PyObject* payload) {
  if (PyDict_Check(payload)) return true;
  raise(PyExc_TypeError, "argument 'payload': expected a dict");
  return false;
}

}  // namespace

PyObject* observation_from_velda_optical(PyObject* payload) {
  VeldaOpticalRecord r;
  const bool read = is_dict(payload) && dict_required_string(payload, "id", r.id) &&
                    dict_optional_string(payload, "satellite_id", r.satellite_id) &&
                    dict_required_string(payload, "telescope_id", r.telescope_id) &&
                    dict_required_string(payload, "epoch", r.epoch) &&
                    dict_optional_string(payload, "creation_epoch", r.creation_epoch) &&
                    dict_required_f64(payload, "right_ascension", r.right_ascension) &&
                    dict_required_f64(payload, "declination", r.declination) &&
                    dict_optional_f64(payload, "right_ascension_rate", r.right_ascension_rate) &&
                    dict_optional_f64(payload, "declination_rate", r.declination_rate) &&
                    dict_required_f64(payload, "sensor_latitude", r.sensor_latitude) &&
                    dict_required_f64(payload, "sensor_longitude", r.sensor_longitude) &&
                    dict_required_f64(payload, "sensor_altitude", r.sensor_altitude) &&
                    dict_required_f64(payload, "angular_noise", r.angular_noise) &&
                    dict_optional_f64(payload, "angular_rate_noise", r.angular_rate_noise);
  if (!read) return nullptr;
  return convert_record(std::move(r), &Observation::from_velda_optical);
}

PyObject* observation_from_velda_radar(PyObject* payload) {
  VeldaRadarRecord r;
  const bool read =
      is_dict(payload) && dict_required_string(payload, "id", r.id) &&
      dict_optional_string(payload, "satellite_id", r.satellite_id) &&
      dict_required_string(payload, "antenna_id", r.antenna_id) && dict_required_string(payload, "epoch", r.epoch) &&
      dict_optional_string(payload, "creation_epoch", r.creation_epoch) &&
      dict_optional_f64(payload, "range", r.range) && dict_optional_f64(payload, "range_rate", r.range_rate) &&
      dict_optional_f64(payload, "range_noise", r.range_noise) &&
      dict_optional_f64(payload, "range_rate_noise", r.range_rate_noise) &&
      dict_optional_f64(payload, "right_ascension", r.right_ascension) &&
      dict_optional_f64(payload, "declination", r.declination) &&
      dict_optional_f64(payload, "right_ascension_rate", r.right_ascension_rate) &&
      dict_optional_f64(payload, "declination_rate", r.declination_rate) &&
      dict_optional_f64(payload, "angular_noise", r.angular_noise) &&
      dict_optional_f64(payload, "angular_rate_noise", r.angular_rate_noise) &&
      dict_required_f64(payload, "sensor_latitude", r.sensor_latitude) &&
      dict_required_f64(payload, "sensor_longitude", r.sensor_longitude) &&
      dict_required_f64(payload, "sensor_altitude", r.sensor_altitude) &&
      dict_optional_f64(payload, "secondary_sensor_latitude", r.secondary_sensor_latitude) &&
      dict_optional_f64(payload, "secondary_sensor_longitude", r.secondary_sensor_longitude) &&
      dict_optional_f64(payload, "secondary_sensor_altitude", r.secondary_sensor_altitude);
  if (!read) return nullptr;
  return convert_record(std::move(r), &Observation::from_velda_radar);
}

PyObject* observation_from_velda_doa(PyObject* payload) {
  VeldaDoaRecord r;
  const bool read =
      is_dict(payload) && dict_required_string(payload, "id", r.id) &&
      dict_optional_string(payload, "satellite_id", r.satellite_id) &&
      dict_required_string(payload, "primary_antenna_id", r.primary_antenna_id) &&
      dict_required_string(payload, "secondary_antenna_id", r.secondary_antenna_id) &&
      dict_required_string(payload, "epoch", r.epoch) &&
      dict_optional_string(payload, "creation_epoch", r.creation_epoch) && dict_required_f64(payload, "tdoa", r.tdoa) &&
      dict_required_f64(payload, "tdoa_noise", r.tdoa_noise) && dict_optional_f64(payload, "fdoa", r.fdoa) &&
      dict_optional_f64(payload, "fdoa_noise", r.fdoa_noise) && dict_optional_f64(payload, "frequency", r.frequency) &&
      dict_optional_f64(payload, "snr", r.snr) &&
      dict_required_f64(payload, "primary_sensor_latitude", r.primary_sensor_latitude) &&
      dict_required_f64(payload, "primary_sensor_longitude", r.primary_sensor_longitude) &&
      dict_required_f64(payload, "primary_sensor_altitude", r.primary_sensor_altitude) &&
      dict_required_f64(payload, "secondary_sensor_latitude", r.secondary_sensor_latitude) &&
      dict_required_f64(payload, "secondary_sensor_longitude", r.secondary_sensor_longitude) &&
      dict_required_f64(payload, "secondary_sensor_altitude", r.secondary_sensor_altitude);
  if (!read) return nullptr;
  return convert_record(std::move(r), &Observation::from_velda_doa);
}

PyObject* observation_from_velda_rf(PyObject* payload) {
  VeldaRfRecord r;
  const bool read =
      is_dict(payload) && dict_required_string(payload, "id", r.id) &&
      dict_optional_string(payload, "satellite_id", r.satellite_id) &&
      dict_required_string(payload, "antenna_id", r.antenna_id) && dict_required_string(payload, "epoch", r.epoch) &&
      dict_optional_string(payload, "creation_epoch", r.creation_epoch) &&
      dict_optional_f64(payload, "range_rate", r.range_rate) &&
      dict_optional_f64(payload, "range_rate_noise", r.range_rate_noise) &&
      dict_optional_f64(payload, "frequency", r.frequency) && dict_optional_f64(payload, "bandwidth", r.bandwidth) &&
      dict_optional_f64(payload, "frequency_shift", r.frequency_shift) && dict_optional_f64(payload, "snr", r.snr) &&
      dict_required_f64(payload, "sensor_latitude", r.sensor_latitude) &&
      dict_required_f64(payload, "sensor_longitude", r.sensor_longitude) &&
      dict_required_f64(payload, "sensor_altitude", r.sensor_altitude);
  if (!read) return nullptr;
  return convert_record(std::move(r), &Observation::from_velda_rf);
}

}  // namespace nv::py
