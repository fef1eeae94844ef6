// What reading and writing an orbit ephemeris message share: the keywords of its covariance
// records and the names of its state-vector components.
#pragma once

#include <array>
#include <string_view>

namespace nv::detail {

// Lower triangle, row by row: entry k is element (row, column) of the matrix.
inline constexpr std::array<std::string_view, 21> COVARIANCE_KEYWORDS = {
    "CX_X",         "CY_X",     "CY_Y",         "CZ_X",     "CZ_Y",         "CZ_Z",         "CX_DOT_X",
    "CX_DOT_Y",     "CX_DOT_Z", "CX_DOT_X_DOT", "CY_DOT_X", "CY_DOT_Y",     "CY_DOT_Z",     "CY_DOT_X_DOT",
    "CY_DOT_Y_DOT", "CZ_DOT_X", "CZ_DOT_Y",     "CZ_DOT_Z", "CZ_DOT_X_DOT", "CZ_DOT_Y_DOT", "CZ_DOT_Z_DOT"};

inline constexpr std::array<std::string_view, 3> POSITION_NAMES = {"X", "Y", "Z"};
inline constexpr std::array<std::string_view, 3> VELOCITY_NAMES = {"X_DOT", "Y_DOT", "Z_DOT"};
inline constexpr std::array<std::string_view, 3> ACCELERATION_NAMES = {"X_DDOT", "Y_DDOT", "Z_DDOT"};

}  // namespace nv::detail
