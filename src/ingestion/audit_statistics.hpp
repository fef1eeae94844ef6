// Per-sensor audit records from audit samples: each sensor's window (its recent activity when
// the caller lists expected limits for it, else its whole history once that is long enough), a
// robust bias and noise per measured field, and a nominal or degraded verdict against the
// expected limits. Also the ingest delay of one external record.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "ingestion/audit_sample.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

inline constexpr std::string_view AUDIT_LOG_TARGET = "norvane::bindings::schemas::audit";

// A bias beyond |expected bias| + AUDIT_STATUS_BIAS_MARGIN_K x expected noise, or a noise beyond
// AUDIT_STATUS_NOISE_RATIO x expected noise, marks a field degraded.
inline constexpr double AUDIT_STATUS_BIAS_MARGIN_K = 2.0;
inline constexpr double AUDIT_STATUS_NOISE_RATIO = 2.0;

// Sensor id to its limits ("range_bias", "tdoa_noise", ...). A listed sensor is audited on its
// recent window even when its map is empty.
using ExpectedLimits = std::unordered_map<std::string, std::unordered_map<std::string, double>>;

struct AuditFieldBlock {
  std::string_view name;
  std::optional<double> bias;
  std::optional<double> noise;   // mad x MAD_TO_SIGMA
  std::optional<bool> degraded;  // absent for "ingest_delay", which carries no verdict
};

struct AuditStatBlock {
  std::string id;  // fresh version-4 UUID
  std::string sensor_id;
  std::string sensor_type;
  bool trend = false;  // "trend" for a listed sensor, else "baseline"
  std::uint64_t uncorrelated_observation_count = 0;
  std::uint64_t correlated_observation_count = 0;
  std::uint64_t observed_satellite_count = 0;
  std::optional<ModifiedJulianDate> first_epoch;
  ModifiedJulianDate last_epoch;
  std::vector<AuditFieldBlock> fields;
  bool degraded = false;
};

using AuditReducer = SensorAuditStats (*)(AuditSampleRefs);

// One block per sensor that qualifies, in byte order of sensor ids. `known_sensor_ids` only
// pre-create groups (an empty group gives no block). Fails with "latest_span must be <=
// full_span" before anything else, or when a baseline history spans time systems the tables
// cannot convert.
std::expected<std::vector<AuditStatBlock>, Error> build_audit_blocks(std::span<const AuditSample> samples,
                                                                     std::span<const std::string> known_sensor_ids,
                                                                     std::string_view sensor_type, TimeSpan latest_span,
                                                                     TimeSpan full_span, const ExpectedLimits& limits,
                                                                     AuditReducer reducer);

// Creation epoch minus observation epoch [s], signed; nothing without a creation epoch or when a
// text does not parse (a creation text that does not parse is logged at WARN). Fails only when
// the two epochs' time systems cannot be converted.
std::expected<std::optional<double>, Error> ingest_delay_seconds(const std::optional<std::string>& creation_epoch,
                                                                 const std::string& epoch);

}  // namespace nv
