// Capturing a truth object from a satellite's cached ephemeris, and replaying one as a satellite.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "bodies/satellite/satellite.hpp"
#include "elements/truth_object.hpp"

namespace nv {

// Only the id, a copy of the cached ephemeris and the five physical properties are taken.
// Fails when exactly one of parent id and separation epoch is given (checked first), or when
// the satellite holds no cached ephemeris.
std::expected<TruthObject, std::string> truth_object_from_satellite(const Satellite& satellite,
                                                                    std::optional<std::string> parent_id,
                                                                    std::optional<ModifiedJulianDate> separation_epoch);

// A default satellite with the truth object's id, its last recorded state as the Cartesian
// state, a copy of the recording as the cache and the replay properties; so it answers from the
// recording inside its span and integrates onward from its end. Fails for an empty recording.
std::expected<Satellite, std::string> satellite_from_truth_object(const TruthObject& truth);

}  // namespace nv
