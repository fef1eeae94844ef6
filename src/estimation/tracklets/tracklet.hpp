// A tracklet: an ordered run of observations that one sensor made of what is taken to be one
// object over a short arc. A plain owned value; the producers (formation) guarantee one sensor,
// ascending epochs and no conflicting object tags, and nothing here checks it, so a tracklet
// built by hand reports its derived values from the stored order as it stands.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/constants.hpp"
#include "core/error.hpp"
#include "enums/estimation_options.hpp"
#include "enums/planning_options.hpp"
#include "estimation/observation/observation.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

struct Tracklet {
  // The coverage half-angle floor of a coverage frame whose sensors declare no reach limit.
  static constexpr double MINIMUM_COVERAGE_HALF_ANGLE = constants::DEG_TO_RAD;

  std::string id;
  std::string sensor_id;
  std::vector<Observation> observations;
  std::optional<std::string> satellite_id;
  TrackletModality modality = TrackletModality::OpticalAngles;

  // Takes the observations as given (no sorting, de-duplication or checks) and computes the
  // membership id and the satellite attribution.
  static Tracklet create(std::string sensor_id, std::vector<Observation> observations, TrackletModality modality);

  // 16 lowercase hexadecimal digits of the 64-bit FNV-1a of the sensor id followed, for each
  // observation, by the unit separator 0x1F and the observation's id.
  static std::string membership_id(std::string_view sensor_id, const std::vector<Observation>& observations);
  // The one tag every tagged observation agrees on; nothing when none is tagged or two differ.
  static std::optional<std::string> attribution(const std::vector<Observation>& observations);
  // The modality formation gives a tracklet from its first observation.
  static TrackletModality modality_of(const Observation& first);

  bool is_empty() const { return observations.empty(); }
  std::size_t size() const { return observations.size(); }
  std::optional<ModifiedJulianDate> start_epoch() const;
  std::optional<ModifiedJulianDate> end_epoch() const;
  // End minus start, the start converted into the end's time system; nothing when empty.
  // Fails with the epoch subtraction's text when that conversion fails.
  std::expected<std::optional<TimeSpan>, Error> duration() const;
};

// later − earlier in seconds, measured in `later`'s system (`earlier` converted first). Unlike
// the offsets of initial orbit determination, a failed conversion carries the epoch
// subtraction's own text, which formation and fitting report as it is.
std::expected<double, Error> subtraction_seconds(const ModifiedJulianDate& later, const ModifiedJulianDate& earlier);
// The Error of a failed mixed-system subtraction, with the subtraction's own text.
Error epoch_subtraction_error(const ReferenceDataError& error);

}  // namespace nv
