// Whether two detections can be one object in an Earth orbit: seen along u1 from an observer at
// p1 and, dt seconds later, along u2 from p2 (geocentric positions [km] and unit lines of sight
// in one frame). Nothing in orbit flies below ORBIT_FLOOR_RADIUS_KM or faster than the escape
// speed there, so the object was somewhere on each line of sight beyond that sphere, and the two
// points cannot lie further apart than that speed carries it in dt. A detection pair whose
// nearest such points lie further apart (a "rate" of tens of degrees a second between two
// objects of a stare, or a setting object's last detection and a rising one's first) is two
// objects.
#pragma once

#include <Eigen/Core>

namespace nv {

// The polar radius plus 80 km: below that height nothing completes an orbit.
inline constexpr double ORBIT_FLOOR_RADIUS_KM = 6356.752 + 80.0;

// The range [km] at which the line of sight u from an observer at p leaves the floor sphere for
// good: nothing in orbit lies nearer along it (0 when the observer stands outside the sphere
// and the line never enters it).
double nearest_orbit_range(const Eigen::Vector3d& p, const Eigen::Vector3d& u);

// `angular_slack` [rad] widens the test for the noise of the two directions (it moves each point
// sideways by that angle times its range).
bool reachable_in_earth_orbit(const Eigen::Vector3d& p1, const Eigen::Vector3d& u1, const Eigen::Vector3d& p2,
                              const Eigen::Vector3d& u2, double dt, double angular_slack);

}  // namespace nv
