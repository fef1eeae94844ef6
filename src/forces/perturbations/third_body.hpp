// Point-mass attraction of a third body (the Sun, the Moon) on a satellite, relative to the
// central body, and the bodies' constants.
#pragma once

#include <optional>

#include <Eigen/Core>

#include "enums/core_options.hpp"
#include "enums/model_options.hpp"
#include "time/modified_julian_date.hpp"

namespace nv::bodies {

inline constexpr double SUN_MU = 132712440041.27942;  // km^3/s^2
inline constexpr double MOON_MU = 4902.80011845755;   // km^3/s^2

inline constexpr double SUN_RADIUS_KM = 695700.0;
inline constexpr double MOON_RADIUS_KM = 1737.4;
// The reference radius of the EGM2008 table.
inline constexpr double EARTH_RADIUS_KM = 6378.136;

double gravitational_parameter(CelestialBody body);
double equatorial_radius(CelestialBody body);

// Geocentric position [km] of a body: zero for the Earth (the inertial origin), else the Sun or
// Moon position for the priority (nothing when that has no value).
std::optional<Eigen::Vector3d> body_position_at_epoch(CelestialBody body, const ModifiedJulianDate& epoch,
                                                      PerformancePriority priority);

// Direct minus indirect term, -mu ((r - s)/|r - s|^3 + s/|s|^3) [km/s^2], for a satellite at r and a
// body at s (both relative to the central body, one frame, km). Battin's F(q) form avoids the
// cancellation of the two nearly equal terms for a satellite close to the central body. Zero
// when the satellite sits at the body; zero for a satellite at the central body.
Eigen::Vector3d third_body_acceleration(double mu, const Eigen::Vector3d& satellite, const Eigen::Vector3d& body);
// The same with the body's own gravitational parameter.
Eigen::Vector3d third_body_acceleration(CelestialBody body, const Eigen::Vector3d& satellite,
                                        const Eigen::Vector3d& body_position);

// The last summed third-body acceleration of a force evaluation, with the Sun position it used.
// An entry serves only the exact epoch (days, nanoseconds, time system) and the exact satellite
// position it was summed for: the stages of one integration step share an epoch but not a
// position, and each stage needs its own sum.
class ThirdBodyMemo {
 public:
  struct Sum {
    Eigen::Vector3d acceleration;                 // km/s^2
    std::optional<Eigen::Vector3d> sun_position;  // km, when the Sun was among the bodies
  };

  const Sum* find(const ModifiedJulianDate& epoch, const Eigen::Vector3d& satellite) const;
  void store(const ModifiedJulianDate& epoch, const Eigen::Vector3d& satellite, const Sum& sum);
  void clear() { filled_ = false; }

 private:
  bool filled_ = false;
  ModifiedJulianDate epoch_;
  Eigen::Vector3d satellite_ = Eigen::Vector3d::Zero();
  Sum sum_{Eigen::Vector3d::Zero(), std::nullopt};
};

}  // namespace nv::bodies
