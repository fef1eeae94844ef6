// What the initial-orbit-determination methods share: the angle sample the angles-only solvers
// take (the UCT pipeline builds its own from tracklet fits), the line of sight, and three
// numerical building blocks.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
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

// A bound orbit with a < 200 000 km and perigee radius above 6300 km; non-finite rejects.
bool accept_gauss_seed(const CartesianVector& r, const CartesianVector& v, double mu);

}  // namespace nv
