// Per-epoch TEME transforms and the TEME batch conversions: the Earth-orientation look-up and
// the matrix build are paid once, then applied to any number of vectors of that epoch.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/reference_data_error.hpp"
#include "core/reference_frame.hpp"
#include "frames/cio.hpp"
#include "frames/gcrs.hpp"
#include "frames/state_pair.hpp"
#include "frames/teme.hpp"
#include "time/modified_julian_date.hpp"

namespace nv::frames {

// MJD UT1 and the pole from the finals 1980 table at the epoch's MJD UTC.
struct Finals1980BatchEop {
  double mjd_ut1 = 0.0;
  double x_p = 0.0;
  double y_p = 0.0;
};
std::expected<Finals1980BatchEop, ReferenceDataError> finals1980_batch_eop(const ModifiedJulianDate& epoch);

enum class TemeTransformKind : std::uint8_t { Identity, Inertial, Rotating, Chained };

// Why a TEMEFrameTransform could not be built: a target it does not serve, or a text.
struct TemeTransformError {
  std::optional<ReferenceFrame> unsupported_target;
  std::string message;

  // "TEMEFrameTransform does not support target frame {}" or
  // "TEMEFrameTransform missing EOP data: {}".
  std::string to_string() const;
};

// The TEME-to-target rotation of one epoch, for every target but RIC. Immutable; may be
// shared among threads.
class TEMEFrameTransform {
 public:
  static std::expected<TEMEFrameTransform, TemeTransformError> create(const ModifiedJulianDate& epoch,
                                                                      ReferenceFrame target);

  TemeTransformKind kind() const { return kind_; }
  StatePair apply(const StatePair& teme) const;
  // One vector with an optional velocity (v and v_out both null or both set).
  void apply(const Vector3& r, const Vector3* v, Vector3& r_out, Vector3* v_out) const;
  Vector3 apply_position(const Vector3& r) const;
  // The whole TEME-to-target rotation (both matrices of a chained transform in one).
  Matrix3 rotation() const;
  // The angular velocity w (TEME, rad/s) with apply's velocity = rotation() (v - w x r): the
  // Earth's rate for the rotating targets; for a chained target only what polar motion leaves of
  // it, as the rate added back in the intermediate frame cancels the rest.
  Vector3 velocity_rate() const;
  // apply() for every vector, in input order; velocities (when given) pair with positions.
  VectorBatch apply_batch(VectorSpan positions, VectorSpan velocities) const;

 private:
  TEMEFrameTransform(TemeTransformKind kind, const Matrix3& m1, const Matrix3& m2) : kind_(kind), m1_(m1), m2_(m2) {}

  TemeTransformKind kind_;
  Matrix3 m1_;
  Matrix3 m2_;
};

// Per epoch twelve values: the row-major TEME-to-target rotation, then the angular velocity
// (rad/s, in TEME) whose cross product with the position is taken off the velocity before the
// rotation; that correction is needed for the rotating targets (PEF, ITRF) and for GCRS, which is
// reached through ITRF.
struct FrameRotations {
  std::vector<double> values;
  bool needs_velocity_correction = false;
};

// The rotations of every epoch, or none when one of them cannot be built (a target without a
// TEME rotation, missing Earth-orientation data).
std::optional<FrameRotations> precompute_frame_rotations(std::span<const ModifiedJulianDate> epochs,
                                                         ReferenceFrame target);

// ITRF to TEME at one epoch from the finals 1980 pole and UT1−UTC: Wᵀ, then Rz(−θ).
struct ITRFToTEMERotation {
  Matrix3 itrf_to_pef_matrix;
  Matrix3 pef_to_teme_matrix;

  // Errors: "UTC conversion failed: {}", "IERS Finals 1980 EOP lookup failed at MJD UTC {}: {}".
  static std::expected<ITRFToTEMERotation, Error> create(const ModifiedJulianDate& epoch);

  Vector3 apply(const Vector3& r) const;
  Vector3 apply_velocity(const Vector3& v, const Vector3& r_teme) const;
  StatePair apply(const StatePair& itrf) const;
  VectorBatch apply_batch(VectorSpan positions, VectorSpan velocities) const;
};

// The two ITRF-to-TEME matrices at an MJD UTC; a missing table or an MJD outside it is
// reported as the table's error (never an identity or stale matrix).
std::expected<ITRFToTEMERotation, ReferenceDataError> teme_to_itrf_rotations_finals1980(eop::UtcDay utc);

// A target without a TEME rotation, or an epoch outside the Earth-orientation tables.
inline Error::Kind error_kind(const TemeTransformError&) { return Error::Kind::InvalidArgument; }

}  // namespace nv::frames
