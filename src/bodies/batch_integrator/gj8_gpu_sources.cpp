/*
 * Gathers the EGM96 gravity table and the NRLMSISE-00 coefficient arrays into one structure,
 * viewing the two-dimensional arrays in place.
 */
#include "bodies/batch_integrator/gj8_gpu_sources.hpp"

#include "forces/atmosphere/nrlmsise/coefficients.hpp"
#include "forces/gravity/earth_model.hpp"

namespace nv::bodies {

namespace {

// Rows of a built-in array are contiguous, so a double[2][3] reads as 6 values in row order.
template <class T, std::size_t N>
std::span<const double> flat(const T (&rows)[N]) {
  return {&rows[0][0], N * std::extent_v<T>};
}

}  // namespace

gpu::Gj8Sources gj8_gpu_sources() {
  const GravityCoefficients& field = *egm96_earth_model().table;
  namespace m = nrlmsise;
  return gpu::Gj8Sources{
      .gravity = {field.c, field.s, field.stride, field.max_degree},
      .nrlmsise = {m::pt, flat(m::pd), m::ps, flat(m::pdl), flat(m::ptl), flat(m::pma), m::ptm, flat(m::pdm), m::sam,
                   m::pavgm},
  };
}

}  // namespace nv::bodies
