// Candidate orbits for one tracklet at a common reference epoch. Classical initial orbit
// determination gives one hypothesis per tracklet, an admissible-region sample many; both use
// this record so that correlation and refinement need not know which path produced it. The
// documented invariants (members at the cloud's epoch, weights >= 0) are not enforced.
#pragma once

#include <vector>

#include "elements/cartesian_state.hpp"
#include "covariance/covariance_matrix.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

struct Hypothesis {
  ModifiedJulianDate epoch;     // where state and covariance are valid
  CartesianState state;         // inertial, km and km/s; velocity may be absent
  CovarianceMatrix covariance;  // owned copy carrying its own type
  double weight = 0.0;          // non-negative, not normalised across a cloud
};

struct HypothesisCloud {
  ModifiedJulianDate epoch;
  std::vector<Hypothesis> hypotheses;  // in the order given

  // Columns read in place, index-aligned: weights, the members' own epochs, and 3n positions
  // and velocities row-major (a member without velocity gives three NaN).
  std::vector<double> weights() const;
  std::vector<ModifiedJulianDate> epochs() const;
  std::vector<double> positions() const;
  std::vector<double> velocities() const;
};

}  // namespace nv
