// The records of an at-risk launch screen: one flagged object, and the report of every flagged
// object with the inputs that scope it, most-threatened first.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "enums/estimation_options.hpp"
#include "frames/cartesian_vector.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

struct LaunchIntercept {
  std::string target_id;
  LaunchInterceptMode mode = LaunchInterceptMode::DirectAscent;
  double min_delta_v = 0.0;        // km/s
  double time_to_intercept = 0.0;  // s from liftoff
  ModifiedJulianDate intercept_epoch;
  double delta_v_slack = 0.0;                         // km/s: the mode's budget minus min_delta_v
  std::optional<CartesianVector> intercept_velocity;  // km/s, TEME
  std::optional<double> pc;
};

struct LaunchInterceptReport {
  ModifiedJulianDate launch_epoch;
  double max_time_of_flight = 0.0;  // s
  double budget = 0.0;              // km/s
  double reach_tolerance = 0.0;     // km
  std::vector<LaunchIntercept> intercepts;

  // Stores the header and the entries sorted stably, most-threatened first: min_delta_v, then
  // time_to_intercept (both by the IEEE total order), then target id bytewise.
  static LaunchInterceptReport assemble(const ModifiedJulianDate& launch_epoch, double max_time_of_flight,
                                        double budget, double reach_tolerance, std::vector<LaunchIntercept> entries);
};

}  // namespace nv
