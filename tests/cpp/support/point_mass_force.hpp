// Point-mass gravity only, so that integrations in native tests need no reference data.
#pragma once

#include <cmath>

#include "bodies/satellite/satellite.hpp"

// Supplies the integrator with inverse-square attraction towards the origin and nothing else,
// ignoring the epoch, velocity, satellite properties and settings.
struct PointMass final : nv::ForceModel {
  std::expected<Eigen::Vector3d, nv::PropagationError> acceleration(const nv::IntegratorSettings&,
                                                                    const nv::ModifiedJulianDate&,
                                                                    const Eigen::Vector3d& r, const Eigen::Vector3d&,
                                                                    const nv::SatellitePhysicalProperties&,
                                                                    double) override {
    // Dividing by the cube of the distance turns the full vector r into a direction over r
    // squared, so r must not be zero.
    return -nv::NUMERICAL_EARTH_MU / std::pow(r.norm(), 3) * r;
  }
  // The identity leaves Earth-fixed and inertial axes the same at every epoch.
  std::expected<Eigen::Matrix3d, nv::PropagationError> earth_fixed_rotation(const nv::ModifiedJulianDate&) override {
    return Eigen::Matrix3d::Identity();
  }
};
