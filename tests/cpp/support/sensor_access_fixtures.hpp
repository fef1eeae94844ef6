// What the access-grid and access-window tests share: epochs counted in seconds from one start
// inside the fixture tables, and straight-line target arcs.
#pragma once

#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "elements/ephemeris.hpp"

namespace sensor_access_fixtures {

inline const nv::ModifiedJulianDate kStart(57750, 0, nv::TimeSystem::UTC);
inline constexpr double INF = std::numeric_limits<double>::infinity();
inline constexpr double QUIET_NAN = std::numeric_limits<double>::quiet_NaN();

inline nv::ModifiedJulianDate at(double seconds) { return kStart + nv::TimeSpan::from_seconds(seconds); }

// A straight-line arc with a knot every 30 s over [from, to] seconds after kStart.
inline nv::Ephemeris arc(const char* id, Eigen::Vector3d p0, Eigen::Vector3d v, double from, double to) {
  std::vector<nv::CartesianState> states;
  for (double t = from; t <= to + 1e-9; t += 30.0) {
    const Eigen::Vector3d p = p0 + v * t;
    states.push_back(nv::CartesianState{at(t), nv::CartesianVector::from_eigen(p), nv::CartesianVector::from_eigen(v),
                                        std::nullopt, nv::ReferenceFrame::TEME});
  }
  return *nv::Ephemeris::from_states_placeholder_norad(id, std::move(states));
}

}  // namespace sensor_access_fixtures
