// The per-epoch record of the batch Gauss-Jackson 8 kernels: what depends only on time (the
// Earth-fixed rotation, the Sun and Moon, the NRLMSISE-00 inputs) evaluated once on the host,
// because the kernels cannot reach the orientation, ephemeris and space-weather tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "forces/atmosphere/nrlmsise/inputs.hpp"
#include "time/modified_julian_date.hpp"

namespace nv::bodies {

inline constexpr std::size_t GJ8_EPOCH_RECORD_FLOATS = 48;

struct Gj8EpochOptions {
  bool sun = false;
  bool moon = false;
  bool tabulated = false;  // the Sun and Moon tables instead of the analytic series
  bool nrlmsise = false;
};

// TEME to ITRF (row-major) for day and nanosecond counts read as a UTC MJD: the finals.1980 pole
// and UT1 - UTC with the 1982 GMST; outside the table's coverage (or without it) GMST at UT1 = UTC
// and no polar motion. `ut1_shift_ns` is added to UT1 (an epoch's ut1_reading: nonzero only inside
// an inserted leap second).
std::array<double, 9> gj8_teme_to_itrf_rotation(std::int64_t days, std::int64_t nanoseconds,
                                                std::int64_t ut1_shift_ns = 0);
// The same at an epoch of any time system, through its ut1_reading; the rotation at the epoch's
// own counts when it has no UTC.
std::array<double, 9> gj8_teme_to_itrf_rotation_at(const ModifiedJulianDate& epoch);

// Appends the 48 floats of `epoch` to `floats`: the rotation (nine double-single pairs), the Sun
// and Moon (three pairs each, zero when not wanted or unavailable), days from J2000 in TT, the UTC
// day of year and seconds of day, F10.7a, F10.7, the seven-value Ap history, six zeros. The epoch
// may be in any time system: the rotation and calendar are taken at its UTC instant. `cache` is
// the caller's NRLMSISE-00 inputs, rebuilt only when the UTC day or 3-hour slot changes. Missing
// data give the documented defaults, never an error.
void append_gj8_epoch_record(std::vector<float>& floats, const ModifiedJulianDate& epoch,
                             const Gj8EpochOptions& options, NrlmsiseInputs& cache);

}  // namespace nv::bodies
