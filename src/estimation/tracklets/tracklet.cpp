/*
 * Derives a tracklet's identity, satellite tag, modality and time span from its observations, and
 * turns a failed epoch difference into the library's own error. `create` computes the id and the
 * tag while it still holds the sensor id and the observations, and only then moves both into the
 * result. Start, end and duration read just the first and last elements, so they mean what they
 * say only for a list already in ascending epoch order.
 */
#include "estimation/tracklets/tracklet.hpp"

#include <fmt/format.h>

#include "core/hash.hpp"

namespace nv {

Error epoch_subtraction_error(const ReferenceDataError& error) {
  return Error::invalid_argument(EpochSubtractionError(error).what());
}

std::expected<double, Error> subtraction_seconds(const ModifiedJulianDate& later, const ModifiedJulianDate& earlier) {
  // Same-system epochs never convert, so the common case stays a plain subtraction.
  auto span = later.difference(earlier);
  if (!span) return std::unexpected(epoch_subtraction_error(span.error()));
  return span->in_seconds();
}

std::string Tracklet::membership_id(std::string_view sensor_id, const std::vector<Observation>& observations) {
  Fnv1a64 hash;
  hash.add(sensor_id);
  // The separator goes before each id, so the ids "ab", "c" and "a", "bc" feed different bytes.
  // Order counts too: the same observations in another order give another id.
  for (const Observation& observation : observations) hash.add(static_cast<unsigned char>(0x1F)).add(observation.id);
  return fmt::format("{:016x}", hash.finish());
}

std::optional<std::string> Tracklet::attribution(const std::vector<Observation>& observations) {
  const std::string* candidate = nullptr;
  for (const Observation& observation : observations) {
    if (!observation.observed_satellite_id) continue;
    if (candidate == nullptr) {
      candidate = &*observation.observed_satellite_id;
    } else if (*observation.observed_satellite_id != *candidate) {
      // One disagreement drops the tag altogether, with no majority vote; untagged observations
      // were skipped and do not count as disagreeing.
      return std::nullopt;
    }
  }
  if (candidate == nullptr) return std::nullopt;
  return *candidate;
}

// The order of the tests decides: angles with both a signal measurement and a range give Bistatic,
// not Radar. One angle of the two is enough for the first branch, and DopplerOnly is the
// remainder, given without looking at the range rate.
TrackletModality Tracklet::modality_of(const Observation& first) {
  const TopocentricElements& e = first.topocentric_state.elements();
  if (e.right_ascension || e.declination) {
    if (first.signal_measurement) return TrackletModality::Bistatic;
    if (e.range) return TrackletModality::Radar;
    if (e.right_ascension_rate || e.declination_rate) return TrackletModality::AngleRates;
    return TrackletModality::OpticalAngles;
  }
  return e.range ? TrackletModality::RangeOnly : TrackletModality::DopplerOnly;
}

Tracklet Tracklet::create(std::string sensor_id, std::vector<Observation> observations, TrackletModality modality) {
  Tracklet tracklet;
  tracklet.id = membership_id(sensor_id, observations);
  tracklet.satellite_id = attribution(observations);
  tracklet.sensor_id = std::move(sensor_id);
  tracklet.observations = std::move(observations);
  tracklet.modality = modality;
  return tracklet;
}

std::optional<ModifiedJulianDate> Tracklet::start_epoch() const {
  if (observations.empty()) return std::nullopt;
  return observations.front().epoch();
}

std::optional<ModifiedJulianDate> Tracklet::end_epoch() const {
  if (observations.empty()) return std::nullopt;
  return observations.back().epoch();
}

std::expected<std::optional<TimeSpan>, Error> Tracklet::duration() const {
  if (observations.empty()) return std::optional<TimeSpan>{};
  auto span = observations.back().epoch().difference(observations.front().epoch());
  if (!span) return std::unexpected(epoch_subtraction_error(span.error()));
  return std::optional<TimeSpan>(*span);
}

}  // namespace nv
