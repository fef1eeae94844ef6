// The four external-record constructors of `Observation`: each reads its dictionary into the
// native record, key by key in the record's order (the first missing required key is the
// KeyError), then converts the record with the interpreter lock released. The listing readers of
// `norvane.schemas` read the same keys through `visit_velda_fields`.
#pragma once

#include "bindings/core/convert.hpp"
#include "bindings/core/python.hpp"
#include "estimation/observation/velda_records.hpp"

namespace nv::py {

// A new Observation, or nullptr with the Python error set.
PyObject* observation_from_velda_optical(PyObject* payload);
PyObject* observation_from_velda_radar(PyObject* payload);
PyObject* observation_from_velda_doa(PyObject* payload);
PyObject* observation_from_velda_rf(PyObject* payload);

// Calls `visit(key, field)` for each key of a record in its reading order, stopping at the first
// false; the field's type says whether the key is required (see `dict_field`).
template <class Visit>
bool visit_velda_fields(VeldaOpticalRecord& r, Visit&& visit) {
  return visit("id", r.id) && visit("satellite_id", r.satellite_id) && visit("telescope_id", r.telescope_id) &&
         visit("epoch", r.epoch) && visit("creation_epoch", r.creation_epoch) &&
         visit("right_ascension", r.right_ascension) && visit("declination", r.declination) &&
         visit("right_ascension_rate", r.right_ascension_rate) && visit("declination_rate", r.declination_rate) &&
         visit("sensor_latitude", r.sensor_latitude) && visit("sensor_longitude", r.sensor_longitude) &&
         visit("sensor_altitude", r.sensor_altitude) && visit("angular_noise", r.angular_noise) &&
         visit("angular_rate_noise", r.angular_rate_noise);
}

template <class Visit>
bool visit_velda_fields(VeldaRadarRecord& r, Visit&& visit) {
  return visit("id", r.id) && visit("satellite_id", r.satellite_id) && visit("antenna_id", r.antenna_id) &&
         visit("epoch", r.epoch) && visit("creation_epoch", r.creation_epoch) && visit("range", r.range) &&
         visit("range_rate", r.range_rate) && visit("range_noise", r.range_noise) &&
         visit("range_rate_noise", r.range_rate_noise) && visit("right_ascension", r.right_ascension) &&
         visit("declination", r.declination) && visit("right_ascension_rate", r.right_ascension_rate) &&
         visit("declination_rate", r.declination_rate) && visit("angular_noise", r.angular_noise) &&
         visit("angular_rate_noise", r.angular_rate_noise) && visit("sensor_latitude", r.sensor_latitude) &&
         visit("sensor_longitude", r.sensor_longitude) && visit("sensor_altitude", r.sensor_altitude) &&
         visit("secondary_sensor_latitude", r.secondary_sensor_latitude) &&
         visit("secondary_sensor_longitude", r.secondary_sensor_longitude) &&
         visit("secondary_sensor_altitude", r.secondary_sensor_altitude);
}

template <class Visit>
bool visit_velda_fields(VeldaDoaRecord& r, Visit&& visit) {
  return visit("id", r.id) && visit("satellite_id", r.satellite_id) &&
         visit("primary_antenna_id", r.primary_antenna_id) && visit("secondary_antenna_id", r.secondary_antenna_id) &&
         visit("epoch", r.epoch) && visit("creation_epoch", r.creation_epoch) && visit("tdoa", r.tdoa) &&
         visit("tdoa_noise", r.tdoa_noise) && visit("fdoa", r.fdoa) && visit("fdoa_noise", r.fdoa_noise) &&
         visit("frequency", r.frequency) && visit("snr", r.snr) &&
         visit("primary_sensor_latitude", r.primary_sensor_latitude) &&
         visit("primary_sensor_longitude", r.primary_sensor_longitude) &&
         visit("primary_sensor_altitude", r.primary_sensor_altitude) &&
         visit("secondary_sensor_latitude", r.secondary_sensor_latitude) &&
         visit("secondary_sensor_longitude", r.secondary_sensor_longitude) &&
         visit("secondary_sensor_altitude", r.secondary_sensor_altitude);
}

template <class Visit>
bool visit_velda_fields(VeldaRfRecord& r, Visit&& visit) {
  return visit("id", r.id) && visit("satellite_id", r.satellite_id) && visit("antenna_id", r.antenna_id) &&
         visit("epoch", r.epoch) && visit("creation_epoch", r.creation_epoch) && visit("range_rate", r.range_rate) &&
         visit("range_rate_noise", r.range_rate_noise) && visit("frequency", r.frequency) &&
         visit("bandwidth", r.bandwidth) && visit("frequency_shift", r.frequency_shift) && visit("snr", r.snr) &&
         visit("sensor_latitude", r.sensor_latitude) && visit("sensor_longitude", r.sensor_longitude) &&
         visit("sensor_altitude", r.sensor_altitude);
}

}  // namespace nv::py
