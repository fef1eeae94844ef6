/*
 * Turns scored samples into per-sensor audit records. build_audit_blocks groups pointers to the
 * caller's samples by sensor, picks a window from each group, lets the given reducer work out a
 * bias and a median deviation per field, and judges the fields of listed sensors through
 * degraded_field. A sensor with too short a history, or with nothing measured in its window, gives
 * no block. ingest_delay_seconds stands apart and works on the two epoch texts of one record.
 */
#include "ingestion/audit_statistics.hpp"

#include <cmath>
#include <map>
#include <utility>

#include "data/atomic_file.hpp"
#include "ingestion/qrl_postgres.hpp"
#include "log/log.hpp"
#include "math/robust_scale.hpp"

namespace nv {
namespace {

// A failed conversion of one epoch into the other's system, with the text epoch subtraction
// gives everywhere else.
Error subtraction_error(const ReferenceDataError& error) {
  return Error::from(error).with_message(EpochSubtractionError(error).what());
}

// Joins the field name and the suffix into the key, so "range" with "_noise" looks up
// "range_noise". A sensor without limits and a missing key both give nothing.
std::optional<double> limit(const std::unordered_map<std::string, double>* limits, std::string_view name,
                            std::string_view suffix) {
  if (limits == nullptr) return std::nullopt;
  std::string key(name);
  key += suffix;
  const auto found = limits->find(key);
  if (found == limits->end()) return std::nullopt;
  return found->second;
}

// Both bounds are strict and use the expected values as given, so a NaN expectation trips
// nothing; without an expected noise neither bound applies.
bool degraded_field(const AuditFieldBlock& field, const std::unordered_map<std::string, double>* limits) {
  if (!field.bias && !field.noise) return false;
  const std::optional<double> expected_noise = limit(limits, field.name, "_noise");
  if (!expected_noise) return false;
  const std::optional<double> expected_bias = limit(limits, field.name, "_bias");
  // With an expected bias of -10 and an expected noise of 3, the bias trips above 10 + 2 x 3 = 16
  // in magnitude and the noise above 2 x 3 = 6. Signs are dropped on both sides, so a bias of +12
  // does not trip.
  const bool bias_trips =
      field.bias && expected_bias &&
      std::abs(*field.bias) > std::abs(*expected_bias) + AUDIT_STATUS_BIAS_MARGIN_K * *expected_noise;
  const bool noise_trips = field.noise && *field.noise > AUDIT_STATUS_NOISE_RATIO * *expected_noise;
  return bias_trips || noise_trips;
}

}  // namespace

std::expected<std::vector<AuditStatBlock>, Error> build_audit_blocks(std::span<const AuditSample> samples,
                                                                     std::span<const std::string> known_sensor_ids,
                                                                     std::string_view sensor_type, TimeSpan latest_span,
                                                                     TimeSpan full_span, const ExpectedLimits& limits,
                                                                     AuditReducer reducer) {
  const double latest_seconds = latest_span.in_seconds();
  const double full_seconds = full_span.in_seconds();
  if (latest_seconds > full_seconds)
    return std::unexpected(Error::invalid_argument("latest_span must be <= full_span"));

  // std::string orders by bytes (char_traits compares as unsigned char), a prefix first.
  std::map<std::string, std::vector<const AuditSample*>> groups;
  for (const std::string& id : known_sensor_ids) groups.try_emplace(id);
  for (const AuditSample& sample : samples) groups[sample.sensor_id].push_back(&sample);

  std::vector<AuditStatBlock> blocks;
  for (const auto& [sensor_id, group] : groups) {
    // Known sensors without samples stop here, which also keeps front() below from being called on
    // an empty group.
    if (group.empty()) continue;
    const auto listed = limits.find(sensor_id);
    const std::unordered_map<std::string, double>* sensor_limits = listed == limits.end() ? nullptr : &listed->second;
    ModifiedJulianDate last = group.front()->epoch;
    ModifiedJulianDate first = last;
    for (const AuditSample* s : group) {
      if (last < s->epoch) last = s->epoch;
      if (s->epoch < first) first = s->epoch;
    }
    std::vector<const AuditSample*> window;
    // An entry in the limits, even an empty one, selects the recent window. The start is
    // inclusive, so a sample exactly latest_span before the last one is kept.
    if (sensor_limits != nullptr) {
      // Listed sensors are judged on their own latest activity, capped at `latest_span`.
      const ModifiedJulianDate start = last.sub_span(latest_span);
      for (const AuditSample* s : group)
        if (!(s->epoch < start)) window.push_back(s);
    } else {
      auto history = last.difference(first);
      // One history that cannot be measured ends the whole call, and the blocks already built are
      // dropped.
      if (!history) return std::unexpected(subtraction_error(history.error()));
      // A history exactly as long as full_span qualifies.
      if (history->in_seconds() < full_seconds) continue;
      window = group;
    }
    SensorAuditStats stats = reducer(window);
    bool measured = false;
    for (const AuditFieldStats& f : stats.fields) measured = measured || f.bias || f.mad;
    if (!measured) continue;

    AuditStatBlock block;
    block.id = data::random_uuid_v4();
    block.sensor_id = sensor_id;
    block.sensor_type = std::string(sensor_type);
    block.trend = sensor_limits != nullptr;
    block.uncorrelated_observation_count = stats.uncorrelated_count;
    block.correlated_observation_count = stats.correlated_count;
    block.observed_satellite_count = stats.observed_satellite_count;
    // The group keeps the order of the samples, not of their epochs, so the first epoch has to be
    // searched for.
    for (const AuditSample* s : window)
      if (!block.first_epoch || s->epoch < *block.first_epoch) block.first_epoch = s->epoch;
    block.last_epoch = last;
    for (const AuditFieldStats& f : stats.fields) {
      AuditFieldBlock field{f.name, f.bias, f.mad ? std::optional(*f.mad * MAD_TO_SIGMA) : std::nullopt, std::nullopt};
      // The ingest delay leaves its verdict absent and cannot degrade the block. Other fields get
      // a verdict even in a baseline block, where it is false.
      if (f.name != "ingest_delay") {
        field.degraded = block.trend && degraded_field(field, sensor_limits);
        block.degraded = block.degraded || *field.degraded;
      }
      block.fields.push_back(field);
    }
    blocks.push_back(std::move(block));
  }
  return blocks;
}

std::expected<std::optional<double>, Error> ingest_delay_seconds(const std::optional<std::string>& creation_epoch,
                                                                 const std::string& epoch) {
  if (!creation_epoch) return std::nullopt;
  auto created = ModifiedJulianDate::from_string_with_suffix(*creation_epoch);
  if (!created) {
    NV_WARN(AUDIT_LOG_TARGET, "ingest_delay: failed to parse creation_epoch '{}': {}", escaped_for_log(*creation_epoch),
            escaped_for_log(created.error().to_string()));
    return std::nullopt;
  }
  auto observed = ModifiedJulianDate::from_string_with_suffix(epoch);
  // Unlike a bad creation text, a bad observation epoch gives nothing without a log line.
  if (!observed) return std::nullopt;
  // The result is positive when the record was created after the observation.
  auto delay = created->difference(*observed);
  if (!delay) return std::unexpected(subtraction_error(delay.error()));
  return delay->in_seconds();
}

}  // namespace nv
