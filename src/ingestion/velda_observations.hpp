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
#include <string_view>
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

// Takes out of `records` those whose values no detection can have (`velda_record_refusal`),
// keeping the others in order, for the reports that judge what is left rather than fail on one
// bad record. Each record left out is logged at DEBUG with its reason, and a WARN line on
// `log_target` counts them with the first reason ("{context}: 2 of 9 radar records left out ...").
void log_records_left_out(std::string_view log_target, std::string_view context, std::string_view kind,
                          const std::vector<std::string>& reasons, std::size_t total);

template <class Payload>
const Payload& record_payload(const Payload& record) {
  return record;
}
template <class Payload>
const Payload& record_payload(const VeldaListedRecord<Payload>& record) {
  return record.payload;
}

template <class Record>
void leave_out_refused_records(std::vector<Record>& records, std::string_view log_target, std::string_view context,
                               std::string_view kind) {
  const std::size_t total = records.size();
  std::vector<std::string> reasons;
  // The predicate runs once per record, in order.
  std::erase_if(records, [&](const Record& record) {
    auto refusal = velda_record_refusal(record_payload(record));
    if (!refusal) return false;
    reasons.push_back(std::move(*refusal));
    return true;
  });
  if (!reasons.empty()) log_records_left_out(log_target, context, kind, reasons, total);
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
// its family's limits. A calibration noise that is not finite or is negative fails the call before
// any record is converted (whether or not its sensor has records), and so does the first record
// that does not convert. Stops with an error when the caller's stop flag is raised.
std::expected<std::vector<Observation>, Error> velda_data_to_observations(VeldaIngestInput input);

}  // namespace nv
