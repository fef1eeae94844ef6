// An observing instrument hosted by a satellite or a station: its identity, the 1-sigma noise of
// each kind of measurement it makes (a present noise declares that it measures that channel, zero
// exactly, an absent one not at all), the gates of its line of sight, its optional steering
// agility and its optional angular resolution. A plain value: the record checks no range, every
// holder owns its own copy.
#pragma once

#include <optional>
#include <string>

#include "sensors/sensor_constraints.hpp"

namespace nv {

struct Sensor {
  std::string id;
  std::optional<std::string> name;
  std::optional<double> angular_noise;       // rad, right ascension and declination
  std::optional<double> range_noise;         // km
  std::optional<double> range_rate_noise;    // km/s
  std::optional<double> angular_rate_noise;  // rad/s, both angle rates
  std::optional<double> tdoa_noise;          // s; present marks a bistatic passive-RF receiver
  std::optional<double> fdoa_noise;          // Hz
  SensorConstraints constraints;
  std::optional<SensorSteeringConstraints> steering_constraints;  // absent: no repointing cost
  std::optional<double> angular_resolution;                       // rad

  // A sensor with a new random version-4 UUID, the given angular noise and every other field at
  // its default.
  static Sensor with_new_id(std::optional<double> angular_noise);
  // A copy with `id` replaced.
  Sensor with_id(std::string id) const;

  // "Sensor { id: \"…\", name: None, angular_noise: Some(1e-5), … }" in field order, the
  // constraint records in their own debug form.
  std::string debug_string() const;

  friend bool operator==(const Sensor&, const Sensor&) = default;
};

}  // namespace nv
