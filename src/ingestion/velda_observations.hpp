// External observation records as the observation service lists them, and their ingestion into
// observations with per-sensor calibration overrides and physical noise limits.
//
// A listed record is the payload the observation constructors take plus what the listing adds
// around it: the record's id and epoch text, its review status, the optical brightness and the
// kind. The constructors never see the listing fields.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "enums/estimation_options.hpp"
#include "estimation/observation/observation.hpp"
#include "estimation/observation/velda_records.hpp"
#include "sensors/sensor_calibration_limits.hpp"

namespace nv {

template <class Payload>
struct VeldaListedRecord {
  std::string id;
  std::string epoch;  // unparsed
  std::optional<std::string> review_status;
  std::optional<double> visual_magnitude;  // mag; optical records only
  VeldaObservationType kind = VeldaObservationType::Optical;
  Payload payload;
};

using VeldaOpticalListed = VeldaListedRecord<VeldaOpticalRecord>;
using VeldaRadarListed = VeldaListedRecord<VeldaRadarRecord>;
using VeldaDoaListed = VeldaListedRecord<VeldaDoaRecord>;
using VeldaRfListed = VeldaListedRecord<VeldaRfRecord>;

// The payloads of listed records, in list order, moved out of them.
template <class Payload>
std::vector<Payload> listed_payloads(std::vector<VeldaListedRecord<Payload>>&& listed) {
  std::vector<Payload> out;
  out.reserve(listed.size());
  for (auto& record : listed) out.push_back(std::move(record.payload));
  return out;
}

// One entry of a calibration list: the noises that replace a sensor's own, angular ones in
// degrees (per second), the others in the sensor's units.
struct SensorCalibration {
  std::string sensor_id;
  std::optional<double> angular_noise;       // deg
  std::optional<double> range_noise;         // km
  std::optional<double> range_rate_noise;    // km/s
  std::optional<double> angular_rate_noise;  // deg/s
  std::optional<double> tdoa_noise;          // s
  std::optional<double> fdoa_noise;          // Hz
};

// Sensor id to its calibration; a later entry for the same sensor replaces the earlier one whole.
using SensorCalibrationIndex = std::unordered_map<std::string, SensorCalibration>;
SensorCalibrationIndex index_sensor_calibrations(std::vector<SensorCalibration> calibrations);

// Writes every present noise of the sensor's calibration onto the sensor (degrees converted),
// whether or not the observation measures that quantity; a sensor without an entry is unchanged.
void apply_sensor_calibration(Observation& observation, const SensorCalibrationIndex& index);

struct VeldaIngestInput {
  std::vector<VeldaOpticalRecord> optical;
  std::vector<VeldaRadarRecord> radar;
  std::vector<VeldaDoaRecord> doa;
  std::vector<SensorCalibration> calibrations;
  std::optional<SensorCalibrationLimits> telescope_limits;  // optical
  std::optional<SensorCalibrationLimits> antenna_limits;    // radar and DOA
};

// All optical observations in list order, then radar, then DOA; each calibrated, then clamped by
// its family's limits. The first record that does not convert fails the whole call. Stops with an
// error when the caller's stop flag is raised.
std::expected<std::vector<Observation>, Error> velda_data_to_observations(VeldaIngestInput input);

}  // namespace nv
