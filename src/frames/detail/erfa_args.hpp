// The forms ERFA's routines take and give, shared by the frame modules that call them.
#pragma once

#include "frames/cio.hpp"

namespace nv::frames::detail {

// ERFA takes two-part Julian Dates; splitting at the MJD origin keeps the fraction exact.
inline constexpr double MJD_ZERO_JD = 2400000.5;

// A row-major ERFA matrix as a Matrix3.
inline Matrix3 from_erfa(const double r[3][3]) {
  Matrix3 m;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m(i, j) = r[i][j];
  return m;
}

}  // namespace nv::frames::detail
