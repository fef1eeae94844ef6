// GCRS ↔ ITRF conversions of the CIO chain for single states and for batches of one epoch,
// the compositions with TEME (through ITRF and the classical chain) and with J2000 (through
// the frame bias).
//
// Fidelity follows PerformancePriority: Precision uses the full IAU 2006/2000A X, Y series and,
// when a velocity is converted, the exact time derivative of the rotation; Balanced and Speed
// use IAU 2006 precession with IAU 2000B nutation and the constant Earth rate.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "enums/core_options.hpp"
#include "eop/finals.hpp"
#include "frames/cio.hpp"
#include "frames/state_pair.hpp"
#include "frames/teme.hpp"
#include "time/modified_julian_date.hpp"

namespace nv::frames {

// The Earth-orientation values of one epoch for the CIO chain (angles in radians).
struct CioEop {
  double mjd_tt = 0.0;
  double mjd_ut1 = 0.0;  // MJD UTC + UT1−UTC of the finals 2000A table
  double x_p = 0.0;
  double y_p = 0.0;
  double dx = 0.0;
  double dy = 0.0;
};

// days + nanoseconds / 86 400 000 000 000 in the epoch's own time system.
double fractional_mjd(const ModifiedJulianDate& epoch);
// The epoch in UTC, or "UTC conversion failed: {}".
std::expected<ModifiedJulianDate, Error> epoch_in_utc(const ModifiedJulianDate& epoch);

// The finals 2000A values (no error columns) at a UTC instant.
std::expected<eop::Finals2000Fields, ReferenceDataError> finals_2000_at(eop::UtcDay utc);

// The epoch converted to UTC, then cio_eop_at_utc. Errors: "UTC conversion failed: {}",
// "IERS Finals 2000A EOP lookup failed at MJD UTC {}: {}", "TT conversion failed: {}".
std::expected<CioEop, Error> cio_eop_at_epoch(const ModifiedJulianDate& epoch);
// The same for an epoch already in UTC (the finals look-up first, then the TT conversion).
std::expected<CioEop, Error> cio_eop_at_utc(const ModifiedJulianDate& utc);
// The same for a UTC reading (utc_reading), whose UT1 shift the UT1 date takes.
std::expected<CioEop, Error> cio_eop_at(const Ut1Reading& reading);

// The rotation between GCRS and ITRF at one epoch, built once and applied to many vectors.
// Both directions of a vector conversion go through here, so single-state and batch results are
// bit-identical.
class GcrsItrfRotation {
 public:
  // Precision with velocities uses the matrix and its rate; otherwise the memoised matrix of
  // the priority's model with the constant Earth rate.
  GcrsItrfRotation(const CioEop& eop, PerformancePriority priority, bool with_velocity);

  Vector3 position_to_itrf(const Vector3& r) const { return matrix_ * r; }
  Vector3 position_to_gcrs(const Vector3& r) const { return matrix_.transpose() * r; }
  // Velocity in ITRF given the GCRS position r, its rotated form r_itrf and the GCRS velocity v.
  Vector3 velocity_to_itrf(const Vector3& r, const Vector3& r_itrf, const Vector3& v) const;
  // Velocity in GCRS given the ITRF position r and velocity v.
  Vector3 velocity_to_gcrs(const Vector3& r, const Vector3& v) const;

  // One vector with an optional velocity (v and v_out both null or both set).
  void to_itrf(const Vector3& r, const Vector3* v, Vector3& r_out, Vector3* v_out) const;
  void to_gcrs(const Vector3& r, const Vector3* v, Vector3& r_out, Vector3* v_out) const;
  StatePair to_itrf(const StatePair& gcrs) const;
  StatePair to_gcrs(const StatePair& itrf) const;

  const Matrix3& matrix() const { return matrix_; }

 private:
  Matrix3 matrix_;
  std::optional<Matrix3> rate_;  // per second; present on the exact-rate path
};

StatePair gcrs_to_itrf_at(const CioEop& eop, const StatePair& gcrs, PerformancePriority priority);
StatePair itrf_to_gcrs_at(const CioEop& eop, const StatePair& itrf, PerformancePriority priority);

// Epoch-level conversions; the epoch may be in any time system.
std::expected<StatePair, Error> gcrs_to_itrf(const ModifiedJulianDate& epoch, const StatePair& gcrs,
                                             PerformancePriority priority);
std::expected<StatePair, Error> itrf_to_gcrs(const ModifiedJulianDate& epoch, const StatePair& itrf,
                                             PerformancePriority priority);
std::expected<StatePair, Error> gcrs_to_teme(const ModifiedJulianDate& epoch, const StatePair& gcrs,
                                             PerformancePriority priority);
std::expected<StatePair, Error> teme_to_gcrs(const ModifiedJulianDate& epoch, const StatePair& teme,
                                             PerformancePriority priority);
std::expected<StatePair, Error> itrf_to_j2000(const ModifiedJulianDate& epoch, const StatePair& itrf,
                                              PerformancePriority priority);

// r ← B·r and v ← B·v (GCRS to J2000), or with Bᵀ (J2000 to GCRS); no data needed.
StatePair gcrs_to_j2000(const StatePair& gcrs);
StatePair j2000_to_gcrs(const StatePair& j2000);

using VectorSpan = std::span<const Vector3>;

// One Earth-orientation look-up and one matrix build per call. `velocities` is empty (none
// given) or as long as `positions`; the caller guarantees that.
std::expected<VectorBatch, Error> gcrs_to_itrf_batch(const ModifiedJulianDate& epoch, VectorSpan positions,
                                                     VectorSpan velocities, PerformancePriority priority);
std::expected<VectorBatch, Error> itrf_to_gcrs_batch(const ModifiedJulianDate& epoch, VectorSpan positions,
                                                     VectorSpan velocities, PerformancePriority priority);
std::expected<VectorBatch, Error> j2000_to_itrf_batch(const ModifiedJulianDate& epoch, VectorSpan positions,
                                                      VectorSpan velocities, PerformancePriority priority);
std::expected<VectorBatch, Error> itrf_to_j2000_batch(const ModifiedJulianDate& epoch, VectorSpan positions,
                                                      VectorSpan velocities, PerformancePriority priority);

}  // namespace nv::frames
