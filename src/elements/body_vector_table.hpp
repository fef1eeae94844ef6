// Reader of Sun and Moon vector tables in the Horizons layout: after "$$SOE", records of three
// lines (a TDB Julian date, then X Y Z in km, then VX VY VZ in km/day, all geocentric J2000)
// up to "$$EOE". The result holds TEME states at UTC epochs with its grid, radius bounds and
// continuous time line, ending at the last record the Earth-orientation data cover. Records
// must keep the step of the first two (UnevenSpacing otherwise): lookups index by that step.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "elements/ephemeris.hpp"

namespace nv {

std::expected<Ephemeris, EphemerisError> load_horizons_vector_table(const std::string& name,
                                                                    const std::filesystem::path& path);

}  // namespace nv
