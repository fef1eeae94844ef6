/*
 * Builds sensors with a fresh or replaced id and renders every field as text for debugging.
 */
#include "sensors/sensor.hpp"

#include "core/format.hpp"
#include "data/atomic_file.hpp"

namespace nv {
namespace {

// Keeps an absent value distinct from zero: "None" means the channel is not measured, "Some(...)"
// around a zero that it is measured exactly.
std::string optional_debug(const std::optional<double>& value) {
  return value ? "Some(" + format_debug(*value) + ")" : std::string("None");
}

}  // namespace

Sensor Sensor::with_new_id(std::optional<double> angular_noise) {
  Sensor sensor;
  sensor.id = data::random_uuid_v4();
  sensor.angular_noise = angular_noise;
  return sensor;
}

Sensor Sensor::with_id(std::string new_id) const {
  // The copy leaves this sensor untouched and carries over name, noises and constraints.
  Sensor copy = *this;
  copy.id = std::move(new_id);
  return copy;
}

std::string Sensor::debug_string() const {
  // Strings go through format_debug_string and numbers through format_debug; a field added to
  // Sensor must be added here by hand.
  std::string out = "Sensor { id: " + format_debug_string(id) + ", name: ";
  out += name ? "Some(" + format_debug_string(*name) + ")" : std::string("None");
  out += ", angular_noise: " + optional_debug(angular_noise);
  out += ", range_noise: " + optional_debug(range_noise);
  out += ", range_rate_noise: " + optional_debug(range_rate_noise);
  out += ", angular_rate_noise: " + optional_debug(angular_rate_noise);
  out += ", tdoa_noise: " + optional_debug(tdoa_noise);
  out += ", fdoa_noise: " + optional_debug(fdoa_noise);
  out += ", constraints: " + constraints.debug_string();
  out += ", steering_constraints: ";
  out += steering_constraints ? "Some(" + steering_constraints->debug_string() + ")" : std::string("None");
  out += ", angular_resolution: " + optional_debug(angular_resolution) + " }";
  return out;
}

}  // namespace nv
