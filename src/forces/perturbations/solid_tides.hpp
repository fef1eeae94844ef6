// Solid Earth tide raised by the Sun and the Moon: corrections to the fully normalised
// degree-2 geopotential coefficients from the nominal real Love numbers of an elastic Earth
// (step 1 of the IERS Conventions 2010, eq. 6.6, degree 2 only; no frequency-dependent,
// anelastic, degree-4 or permanent-tide terms), and the acceleration of those corrections.
#pragma once

#include <Eigen/Core>

namespace nv::bodies {

// Fully normalised, dimensionless.
struct TideDeltas {
  double dc20 = 0.0;
  double dc21 = 0.0;
  double ds21 = 0.0;
  double dc22 = 0.0;
  double ds22 = 0.0;
};

// Corrections from geocentric Sun and Moon positions [km] in the caller's inertial frame.
// `rotation` rotates body-fixed vectors into that frame (body-fixed = rotation^T * position),
// row-major as the gravity recursion takes it; radius [km], GMs [km^3/s^2]. A body at the
// Earth's centre contributes nothing.
TideDeltas solid_tide_coefficient_corrections(const Eigen::Vector3d& sun_position, const Eigen::Vector3d& moon_position,
                                              const Eigen::Matrix3d& rotation, double earth_radius, double earth_mu,
                                              double sun_mu, double moon_mu);

// Acceleration [km/s^2, inertial] of the corrections at a body-fixed satellite position [km],
// rotated into the inertial frame by `rotation`. Zero at the Earth's centre; on the polar axis
// only the radial term remains.
Eigen::Vector3d tide_correction_acceleration(const Eigen::Vector3d& body_fixed_position,
                                             const Eigen::Matrix3d& rotation, const TideDeltas& corrections,
                                             double earth_radius, double earth_mu);

}  // namespace nv::bodies
