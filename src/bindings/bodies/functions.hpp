// The module functions of `norvane.bodies`, added by the submodule's builder.
#pragma once

#include <span>

#include "bindings/core/python.hpp"

namespace nv::py {

// acceleration_point_mass, acceleration_zonal, acceleration_spherical_harmonics.
std::span<PyMethodDef* const> gravity_functions();

// acceleration_third_body, solid_earth_tide_acceleration.
std::span<PyMethodDef* const> force_functions();

// normalize_vismag, normalize_vismag_to_range, normalize_vismag_to_phase, vismag_from_relative_flux.
std::span<PyMethodDef* const> vismag_functions();

}  // namespace nv::py
