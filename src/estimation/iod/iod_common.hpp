// What the initial-orbit-determination methods share: the angle sample the angles-only solvers
// take (the UCT pipeline builds its own from tracklet fits), the line of sight, and three
// numerical building blocks.
#pragma once

#include <array>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "elements/cartesian_state.hpp"
#include "estimation/observation/observation.hpp"
#include "frames/cartesian_vector.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// The error of a solve stopped on request (Ctrl-C from Python) inside an iteration whose limit
// the caller chooses.
inline constexpr const char* IOD_INTERRUPTED = "initial orbit determination interrupted";

// One observation's angles as measured (no light-time or aberration correction) with the
// observer position, all in one inertial frame.
struct IodAngleSample {
  double right_ascension = 0.0;   // rad
  double declination = 0.0;       // rad
  CartesianVector site_position;  // km
  ModifiedJulianDate epoch;
};

// a - b in seconds, b converted to a's time system first; whole days saturate in 64 bits.
std::expected<double, Error> iod_seconds_between(const ModifiedJulianDate& a, const ModifiedJulianDate& b);

// The offsets t2 - t1, t3 - t1 and t3 - t2 [s] of three epochs that must run strictly forwards
// (the range-search methods step from the first epoch through the middle to the last).
struct IncreasingOffsets {
  double dt21 = 0.0;
  double dt31 = 0.0;
  double dt32 = 0.0;
};
std::expected<IncreasingOffsets, Error> strictly_increasing_offsets(const ModifiedJulianDate& t1,
                                                                    const ModifiedJulianDate& t2,
                                                                    const ModifiedJulianDate& t3);

// The three inputs an IOD record holds, from a list that must have exactly three; the refusal
// names the record and the inputs ("GaussIOD requires exactly 3 observations, got 2").
template <class T>
std::expected<std::array<T, 3>, Error> exactly_three(std::string_view owner, std::string_view inputs,
                                                     const std::vector<T>& items) {
  if (items.size() != 3)
    return std::unexpected(Error::invalid_argument(std::string(owner) + " requires exactly 3 " + std::string(inputs) +
                                                   ", got " + std::to_string(items.size())));
  return std::array<T, 3>{items[0], items[1], items[2]};
}

// (cos d cos a, cos d sin a, sin d).
CartesianVector line_of_sight(double right_ascension, double declination);

// The observation re-expressed in TEME; range, rates and the other fields are not read.
std::expected<IodAngleSample, Error> to_iod_angle_sample(const Observation& observation);

// The three observations converted in order; the first failure is returned.
std::expected<std::array<IodAngleSample, 3>, Error> to_iod_angle_samples(
    const std::array<Observation, 3>& observations);

// A circular-speed velocity through the reference axis (+z, or +x for near-polar positions):
// a polar guess, not an equatorial one.
CartesianVector circular_velocity_guess(const CartesianVector& r, double mu);

// The point of the line of sight R + rho L nearest to p, with rho at least 50 km (a point
// behind the site or too close to it lands 50 km out).
CartesianVector project_to_line_of_sight(const CartesianVector& p, const CartesianVector& site,
                                         const CartesianVector& direction);

// Refuses three lines of sight that lie in one plane (|l1 · (l2 × l3)| below 1e-14, the observer
// in the plane of the target's motion): directions alone then fix no range along them, and a
// method would return one of a family of orbits that all fit.
std::expected<void, Error> check_lines_of_sight_not_coplanar(const CartesianVector& l1, const CartesianVector& l2,
                                                             const CartesianVector& l3);

// The angle [rad] between each sample's observed line of sight and the direction from its site to
// `state` flown two-body to the sample's epoch; a flight that fails or leaves the values
// non-finite is an error.
std::expected<std::vector<double>, Error> line_of_sight_misses(const CartesianState& state,
                                                               std::span<const IodAngleSample> samples, double mu);

// `state` when its flight reproduces every line of sight it was solved from within 0.01 rad; else
// "{method} result does not reproduce the observed lines of sight (miss of {} rad at observation
// {k}, above 0.01 rad)". A sound solution misses by its inputs' noise and its method's own
// truncation, far below that; one that misses by more is a wrong orbit.
std::expected<CartesianState, Error> reproducing_lines_of_sight(std::string_view method, CartesianState state,
                                                                const std::array<IodAngleSample, 3>& samples,
                                                                double mu);

// A bound orbit with a < 200 000 km and perigee radius above 6300 km; non-finite rejects.
bool accept_gauss_seed(const CartesianVector& r, const CartesianVector& v, double mu);

}  // namespace nv
