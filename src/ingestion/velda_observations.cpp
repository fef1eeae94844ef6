/*
 * Turns external optical, radar and DOA records into one list of observations whose sensors carry
 * calibrated and limited noises. The whole calibration list is checked first, then indexed by
 * sensor id, and the three record lists then pass in turn through one shared loop that converts,
 * overrides and clamps each record. A failure in that loop travels in an out-parameter, and the
 * observations gathered so far are dropped with it. A separate helper writes the log lines for
 * records filtered out before a conversion.
 */
#include "ingestion/velda_observations.hpp"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "core/constants.hpp"
#include "ingestion/qrl_postgres.hpp"
#include "log/log.hpp"
#include "parallel/cancel.hpp"

namespace nv {
namespace {

using constants::DEG_TO_RAD;

// An absent value leaves the sensor's own noise in place. With DEG_TO_RAD as the scale, a
// calibration of 1 degree is stored as about 0.01745.
void overwrite(std::optional<double>& noise, const std::optional<double>& value, double scale) {
  if (value) noise = *value * scale;
}

// Consumes the records by moving each into `build`. False means `failure` is set, which the caller
// relies on when it dereferences it; `out` may then hold part of the list.
template <class Record>
bool convert_all(std::vector<Record>& records, std::expected<Observation, Error> (*build)(Record),
                 const SensorCalibrationIndex& index, const std::optional<SensorCalibrationLimits>& limits,
                 std::vector<Observation>& out, std::optional<Error>& failure) {
  for (Record& record : records) {
    if (parallel::stop_requested()) {
      failure = Error::failure("observation ingestion was interrupted");
      return false;
    }
    auto observation = build(std::move(record));
    if (!observation) {
      failure = std::move(observation.error());
      return false;
    }
    // The override comes before the limits so that they bound the calibrated noise too; in the
    // other order a calibration could put a noise back outside them.
    apply_sensor_calibration(*observation, index);
    if (limits) apply_calibration_limits(*limits, observation->sensor);
    out.push_back(std::move(*observation));
  }
  return true;
}

// A calibration replaces the noises of every observation of its sensor, so one impossible value
// would spoil them all: each present noise must be finite and not negative (zero, like a
// record's, reads as unknown to the readers of the sensor).
std::optional<Error> calibration_refusal(const SensorCalibration& c) {
  const std::pair<std::string_view, const std::optional<double>&> noises[] = {
      {"angular_noise", c.angular_noise},
      {"range_noise", c.range_noise},
      {"range_rate_noise", c.range_rate_noise},
      {"angular_rate_noise", c.angular_rate_noise},
      {"tdoa_noise", c.tdoa_noise},
      {"fdoa_noise", c.fdoa_noise}};
  for (const auto& [name, value] : noises) {
    if (!value) continue;
    // NaN compares false with `< 0.0`, so the sign test alone would let it through.
    if (!std::isfinite(*value))
      return Error::invalid_argument(
          fmt::format("{} of the calibration of sensor '{}' is not finite ({})", name, c.sensor_id, *value));
    if (*value < 0.0)
      return Error::invalid_argument(
          fmt::format("{} of the calibration of sensor '{}' is negative ({})", name, c.sensor_id, *value));
  }
  return std::nullopt;
}

}  // namespace

// `reasons` must not be empty, since the warning quotes its first entry.
void log_records_left_out(std::string_view log_target, std::string_view context, std::string_view kind,
                          const std::vector<std::string>& reasons, std::size_t total) {
  for (const std::string& reason : reasons)
    NV_DEBUG(log_target, "{}: leaving out {} record: {}", context, kind, escaped_for_log(reason));
  NV_WARN(log_target, "{}: {} of {} {} records left out with values no detection can have; first: {}", context,
          reasons.size(), total, kind, escaped_for_log(reasons.front()));
}

SensorCalibrationIndex index_sensor_calibrations(std::vector<SensorCalibration> calibrations) {
  SensorCalibrationIndex index;
  for (SensorCalibration& calibration : calibrations) {
    // The key is a copy because the entry that holds the id is itself moved into the map.
    std::string key = calibration.sensor_id;
    index.insert_or_assign(std::move(key), std::move(calibration));
  }
  return index;
}

void apply_sensor_calibration(Observation& observation, const SensorCalibrationIndex& index) {
  if (index.empty()) return;
  const auto found = index.find(observation.sensor.id);
  if (found == index.end()) return;
  const SensorCalibration& c = found->second;
  Sensor& s = observation.sensor;
  overwrite(s.angular_noise, c.angular_noise, DEG_TO_RAD);
  overwrite(s.range_noise, c.range_noise, 1.0);
  overwrite(s.range_rate_noise, c.range_rate_noise, 1.0);
  overwrite(s.angular_rate_noise, c.angular_rate_noise, DEG_TO_RAD);
  overwrite(s.tdoa_noise, c.tdoa_noise, 1.0);
  overwrite(s.fdoa_noise, c.fdoa_noise, 1.0);
}

std::expected<std::vector<Observation>, Error> velda_data_to_observations(VeldaIngestInput input) {
  // Runs over the raw list, so an entry that a later duplicate would replace can still fail the
  // call.
  for (const SensorCalibration& calibration : input.calibrations)
    if (auto refusal = calibration_refusal(calibration)) return std::unexpected(std::move(*refusal));
  const SensorCalibrationIndex index = index_sensor_calibrations(std::move(input.calibrations));
  std::vector<Observation> out;
  out.reserve(input.optical.size() + input.radar.size() + input.doa.size());
  std::optional<Error> failure;
  // The `&&` chain stops at the first kind that fails, so `failure` holds the first error in
  // output order.
  const bool done =
      convert_all(input.optical, &Observation::from_velda_optical, index, input.telescope_limits, out, failure) &&
      convert_all(input.radar, &Observation::from_velda_radar, index, input.antenna_limits, out, failure) &&
      convert_all(input.doa, &Observation::from_velda_doa, index, input.antenna_limits, out, failure);
  if (!done) return std::unexpected(std::move(*failure));
  return out;
}

}  // namespace nv
