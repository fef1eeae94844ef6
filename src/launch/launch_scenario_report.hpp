// The record every launch truth scenario ends with (its family, key epochs and metrics) and its
// JSON object, shared by the report's own to_json/from_json and the "launch" events of scenario
// artifacts.
//
// Written compact in field order. A non-finite number is written as the writer's "NaN", "inf"
// or "-inf" string, which the reader accepts in place of a number, so every written report reads
// back; an absent optional value is null.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enums/estimation_options.hpp"
#include "enums/planning_options.hpp"
#include "json/reader.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

struct LaunchScenarioReport {
  LaunchScenarioKind kind = LaunchScenarioKind::CoOrbital;
  ModifiedJulianDate launch_epoch;
  std::optional<ModifiedJulianDate> injection_epoch;
  ModifiedJulianDate tail_end_epoch;
  std::optional<ModifiedJulianDate> intercept_epoch;
  std::optional<double> departure_delta_v;  // km/s
  std::optional<double> closing_speed;      // km/s
  std::vector<ModifiedJulianDate> transfer_burn_epochs;
  std::optional<ModifiedJulianDate> settle_epoch;
  std::optional<bool> staged;
  double departure_burn_duration = 0.0;  // s
  double propellant_consumed = 0.0;      // kg
  InterceptEndgame endgame = InterceptEndgame::KineticHit;

  void write_json(std::string& out) const;
  std::string to_json() const;
  // One report (object with keys in any order, unknown keys skipped, a repeated key refused, or
  // the 13 values as an array in field order), the reader left just past it.
  static json::Result<LaunchScenarioReport> read_json(json::Reader& reader);
  // The same record from a value that was buffered before its kind was known: an array with more
  // than 13 values is an invalid length, an enumeration object may hold {} as well as null, and
  // an enumeration of another JSON type expects "string or map". Positions are the caller's.
  static json::Result<LaunchScenarioReport> read_buffered(std::string_view value);
  // One report and then only whitespace.
  static json::Result<LaunchScenarioReport> from_json(std::string_view text);

  friend bool operator==(const LaunchScenarioReport&, const LaunchScenarioReport&) = default;
};

}  // namespace nv
