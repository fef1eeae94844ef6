// Spherical-harmonic coefficient tables of the Earth's gravity field.
//
// Each table is one immutable record built once on first use and kept for the life of the
// process; the coefficients themselves are constant data generated from the published fields
// (scripts/make_gravity_tables.py). They are stored unnormalised (geodetic convention), so the
// recursion needs no per-term normalisation factor.
#pragma once

#include <cstdint>
#include <span>

namespace nv::bodies {

struct GravityCoefficients {
  // Cnm and Snm as dense (max_degree + 1)^2 arrays, row-major by degree: index n * stride + m.
  // C00 = 1; degree 1, Sn0 and every entry with m > n are 0.
  std::span<const double> c;
  std::span<const double> s;
  double mu;      // GM of the field [km^3/s^2]
  double radius;  // reference radius [km]
  std::uint32_t max_degree;
  std::uint32_t stride;  // max_degree + 1
};

// EGM96, tide-free, through degree and order 36 (mu 398600.4415, radius 6378.1363).
const GravityCoefficients& egm96_coefficients();
// EGM2008, tide-free, through degree and order 36 (mu 398600.4415, radius 6378.136).
const GravityCoefficients& egm2008_coefficients();
// WGS 72, degree 28: only its zonal terms J2 to J4 and C22 are non-zero. No harmonic evaluation
// path selects it; it is the table of the WGS72 Earth model.
const GravityCoefficients& wgs72_coefficients();

}  // namespace nv::bodies
