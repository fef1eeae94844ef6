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

// One detection as the orbit tests read it: the observer's geocentric position [km], the unit
// line of sight, the epoch [s] and `slack` [rad], how far the true line of sight may lie from the
// measured one (the noise's gate).
struct Sighting {
  Eigen::Vector3d site;
  Eigen::Vector3d line;
  double time = 0.0;
  double slack = 0.0;
};

// Whether three detections (in time order) can be one object in an Earth orbit. Two detections
// bound only the step between them; three bound how the path turns. The object's path bends only
// under gravity, at most that at the floor of orbits, so the second divided difference of its
// three positions is at most that pull, and it never moves faster than the escape speed there.
// Seen from one place, a line of sight turning at rate w with an acceleration a along its motion
// belongs to an object whose range ρ and range rate ρ' meet ρ·a ≈ 2·ρ'·w: the fast, bent motion of
// three unrelated objects lined up by chance (a degree a second, turning as fast as a passing
// object may at that rate) asks for a range nearer than the floor of orbits along those lines of
// sight or a speed beyond escape, while a real low pass overhead at the same rate lies near. The
// test is conservative: it refuses only what no bound orbit above the floor can show. Detections
// sharing an epoch, lines of sight more than 45 degrees from the middle one and values that are
// no number are not judged (the test of two detections refuses what is no number).
bool movable_in_earth_orbit(const Sighting& a, const Sighting& b, const Sighting& c);

// `movable_in_earth_orbit` with its first two detections fixed: what depends on them alone (the
// plane tangent to the sky at the middle line of sight, their places on it and their nearest
// ranges) is worked out once, by the same operations, so each third detection is judged exactly
// as `movable_in_earth_orbit(a, b, c)` judges it. A track weighs every candidate of a frame
// against its newest two members, dozens a track in a crowded field.
class OrbitMotionFrom {
 public:
  OrbitMotionFrom(const Sighting& a, const Sighting& b);
  bool operator()(const Sighting& c) const;

 private:
  Sighting a_, b_;
  bool unjudged_ = false;  // a or b is not judged: every c passes
  Eigen::Vector3d e1_, e2_;
  Eigen::Vector2d g0_;
  double shift0_ = 0.0, nearest1_ = 0.0;
  double side1_ = 0.0, reach1_ = 0.0, far1_ = 0.0, low1_ = 0.0;
  bool first_step_fits_ = false;
};

}  // namespace nv
