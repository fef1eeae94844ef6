// The last step every angles-only method shares: the ranges along the first and third lines of
// sight whose Lambert arc between their epochs passes the middle line of sight.
#pragma once

#include <expected>

#include "core/error.hpp"
#include "elements/cartesian_state.hpp"
#include "estimation/iod/iod_common.hpp"

namespace nv {

// Newton's method on the two outer ranges, started from `solution` (a state at the middle
// epoch), so that the orbit reproduces all three lines of sight; the state at the middle epoch,
// or an error when the arc cannot be solved (epochs out of order, a transfer of more than one
// revolution or near 180 degrees, no convergence).
std::expected<CartesianState, Error> refine_on_outer_ranges(const IodAngleSample& s1, const IodAngleSample& s2,
                                                            const IodAngleSample& s3, const CartesianState& solution,
                                                            double mu);

// The largest angle [rad] between an observed line of sight and the direction from its site
// to the orbit of `solution` (two-body) at that observation's epoch; infinity when the orbit
// cannot be flown there.
double largest_line_of_sight_misfit(const IodAngleSample& s1, const IodAngleSample& s2, const IodAngleSample& s3,
                                    const CartesianState& solution, double mu);

// A method's result refined on the outer ranges; when the refinement fails, the result as it is
// if it reproduces the three lines of sight within a tenth of an arcsecond, else an error naming
// the misfit. A failed method is passed on unchanged.
std::expected<CartesianState, Error> polish_angles_only(const IodAngleSample& s1, const IodAngleSample& s2,
                                                        const IodAngleSample& s3,
                                                        std::expected<CartesianState, Error> solved, double mu);

}  // namespace nv
