/*
 * Turns one epoch into fixed rotation matrices and applies them to positions and velocities, from
 * TEME outwards and from ITRF back to TEME. The create functions do the time conversions and table
 * look-ups, and a failure there comes back as an error value instead of a transform. A
 * TEMEFrameTransform keeps a kind and two matrices; apply, apply_position, rotation and
 * velocity_rate all switch on that kind, so they must stay in step when a kind is added or
 * changed. The pair and batch forms reuse the single-vector formulas through shared helpers.
 */
#include "frames/teme_transform.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "eop/finals.hpp"
#include "frames/detail/batch_loop.hpp"

namespace nv::frames {
namespace {

// Keeps the table fields together with the UT1 computed from them, so sidereal angle and pole come
// from the same look-up.
struct Finals1980AtUtc {
  double mjd_ut1;
  eop::Finals1980Fields fields;
};

std::expected<Finals1980AtUtc, ReferenceDataError> finals1980_at_utc(eop::UtcDay utc) {
  auto fields = finals_1980_at(utc);
  if (!fields) return std::unexpected(std::move(fields.error()));
  return Finals1980AtUtc{mjd_ut1_of(utc, fields->ut1_utc_ns), *fields};
}

}  // namespace

std::expected<Finals1980BatchEop, ReferenceDataError> finals1980_batch_eop(const ModifiedJulianDate& epoch) {
  auto reading = ut1_reading(epoch);
  if (!reading) return std::unexpected(std::move(reading.error()));
  auto eop = finals1980_at_utc(utc_day(*reading));
  if (!eop) return std::unexpected(std::move(eop.error()));
  return Finals1980BatchEop{eop->mjd_ut1, eop->fields.polar_x, eop->fields.polar_y};
}

std::string TemeTransformError::to_string() const {
  if (unsupported_target) {
    return fmt::format("TEMEFrameTransform does not support target frame {}",
                       reference_frame_name(*unsupported_target));
  }
  return fmt::format("TEMEFrameTransform missing EOP data: {}", message);
}

std::expected<TEMEFrameTransform, TemeTransformError> TEMEFrameTransform::create(const ModifiedJulianDate& epoch,
                                                                                 ReferenceFrame target) {
  // Epoch conversions report the error's debug form, table failures its display text.
  auto conversion_error = [](const ReferenceDataError& e) {
    // The empty first member makes to_string() take its message branch.
    return TemeTransformError{std::nullopt, e.debug_string()};
  };
  auto table_error = [](const ReferenceDataError& e) { return TemeTransformError{std::nullopt, e.to_string()}; };
  // Fills the second matrix of the kinds that never read it.
  const Matrix3 identity = Matrix3::Identity();

  switch (target) {
    case ReferenceFrame::TEME:
      return TEMEFrameTransform(TemeTransformKind::Identity, identity, identity);
    case ReferenceFrame::PEF: {
      // This target takes UT1 from the epoch's own conversion and not from finals1980_at_utc, so a
      // failure is reported in the conversion form. No pole is applied, which is the difference
      // from ITRF.
      auto ut1 = epoch.to_system(TimeSystem::UT1);
      if (!ut1) return std::unexpected(conversion_error(ut1.error()));
      return TEMEFrameTransform(TemeTransformKind::Rotating, rotation_z(gmst_1982(fractional_mjd(*ut1))), identity);
    }
    case ReferenceFrame::J2000: {
      auto utc = epoch.to_system(TimeSystem::UTC);
      if (!utc) return std::unexpected(conversion_error(utc.error()));
      // TT is derived from the UTC value just obtained, which also picks the table day, so both
      // inputs of the matrix rest on one UTC reading.
      auto tt = utc->to_system(TimeSystem::TT);
      if (!tt) return std::unexpected(conversion_error(tt.error()));
      auto finals1980 = finals1980_at_utc(utc_day(*utc));
      if (!finals1980) return std::unexpected(table_error(finals1980.error()));
      const Matrix3 m =
          j2000_to_teme_matrix(fractional_mjd(*tt), finals1980->fields.delta_epsilon, finals1980->fields.delta_psi);
      // The matrix was built from J2000 to TEME; the transpose of a rotation is its inverse, which
      // gives the direction stored here.
      return TEMEFrameTransform(TemeTransformKind::Inertial, m.transpose(), identity);
    }
    case ReferenceFrame::ITRF:
    case ReferenceFrame::GCRS: {
      auto reading = ut1_reading(epoch);
      if (!reading) return std::unexpected(conversion_error(reading.error()));
      // Points into reading, so it is valid only while reading lives, that is, to the end of this
      // case.
      const ModifiedJulianDate* utc = &reading->utc;
      const eop::UtcDay mjd_utc = utc_day(*reading);
      auto finals1980 = finals1980_at_utc(mjd_utc);
      if (!finals1980) return std::unexpected(table_error(finals1980.error()));
      const eop::Finals1980Fields& f = finals1980->fields;
      // Serves both targets: it is the whole transform for ITRF and the first leg for GCRS.
      const Matrix3 m1 = teme_to_itrf_matrix(gmst_1982(finals1980->mjd_ut1), f.polar_x, f.polar_y);
      // Returning here keeps ITRF independent of the finals 2000 table, which is read only for
      // GCRS.
      if (target == ReferenceFrame::ITRF) return TEMEFrameTransform(TemeTransformKind::Rotating, m1, identity);
      auto finals2000 = finals_2000_at(mjd_utc);
      if (!finals2000) return std::unexpected(table_error(finals2000.error()));
      auto tt = utc->to_system(TimeSystem::TT);
      if (!tt) return std::unexpected(conversion_error(tt.error()));
      // The second leg takes UT1, the pole and dx, dy from the finals 2000 row, while the first
      // leg used the 1980 row. Don't swap the rows between the legs.
      const Matrix3 m2 =
          itrs_to_gcrs_matrix_speed(fractional_mjd(*tt), mjd_ut1_of(mjd_utc, finals2000->ut1_utc_ns),
                                    finals2000->polar_x, finals2000->polar_y, finals2000->dx, finals2000->dy);
      return TEMEFrameTransform(TemeTransformKind::Chained, m1, m2);
    }
    default:
      return std::unexpected(TemeTransformError{target, {}});
  }
}

// With a velocity, r_out must not be the same object as r: the rotating and chained cases read r
// again after r_out has been written.
void TEMEFrameTransform::apply(const Vector3& r, const Vector3* v, Vector3& r_out, Vector3* v_out) const {
  switch (kind_) {
    case TemeTransformKind::Identity:
      r_out = r;
      if (v != nullptr) *v_out = *v;
      return;
    case TemeTransformKind::Inertial:
      r_out = m1_ * r;
      if (v != nullptr) *v_out = m1_ * *v;
      return;
    case TemeTransformKind::Rotating:
      r_out = m1_ * r;
      // The Earth-rate term is taken off in TEME, before the rotation, because it is built from
      // the TEME position. For r = (x, 0, 0) and a rate w about z it is (0, w·x, 0).
      if (v != nullptr) *v_out = m1_ * (*v - earth_rate_cross(r));
      return;
    case TemeTransformKind::Chained:
    default: {
      // The Earth-rate term is applied at each boundary of the intermediate ITRF frame.
      const Vector3 r_itrf = m1_ * r;
      r_out = m2_ * r_itrf;
      if (v != nullptr) {
        // Taken off with the TEME position on entering ITRF, then added back with the ITRF
        // position on leaving it. Using the same position for both would mix frames.
        const Vector3 v_itrf = m1_ * (*v - earth_rate_cross(r));
        *v_out = m2_ * (v_itrf + earth_rate_cross(r_itrf));
      }
      return;
    }
  }
}

Matrix3 TEMEFrameTransform::rotation() const {
  switch (kind_) {
    case TemeTransformKind::Identity:
      return Matrix3::Identity();
    case TemeTransformKind::Chained:
      // The first leg stands on the right because it acts on the vector first.
      return m2_ * m1_;
    default:
      return m1_;
  }
}

Vector3 TEMEFrameTransform::velocity_rate() const {
  const Vector3 earth(0.0, 0.0, EARTH_ROTATION_RATE);
  switch (kind_) {
    case TemeTransformKind::Rotating:
      return earth;
    case TemeTransformKind::Chained:
      // Follows from the chained case of apply: m1·(v − w × r) + w × (m1·r) equals m1·(v − (w −
      // m1ᵀ·w) × r). If m1 were a pure turn about z, m1ᵀ·w would equal w and the result would be
      // zero.
      return earth - m1_.transpose() * earth;
    // Identity and Inertial land here, as apply adds no rate term for them.
    default:
      return Vector3::Zero();
  }
}

std::optional<FrameRotations> precompute_frame_rotations(std::span<const ModifiedJulianDate> epochs,
                                                         ReferenceFrame target) {
  FrameRotations out;
  // Must name the same targets for which create() picks Rotating or Chained, the kinds whose
  // velocity_rate() is not fixed at zero.
  out.needs_velocity_correction =
      target == ReferenceFrame::PEF || target == ReferenceFrame::ITRF || target == ReferenceFrame::GCRS;
  out.values.reserve(epochs.size() * 12);
  for (const ModifiedJulianDate& epoch : epochs) {
    auto transform = TEMEFrameTransform::create(epoch, target);
    // One failed epoch discards the whole result, so a caller never gets a list with gaps.
    if (!transform) return std::nullopt;
    const Matrix3 m = transform->rotation();
    // Rows go out first whatever the matrix's storage order. Epoch k starts at 12·k, so its
    // element (1, 2) is at 12·k + 5.
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) out.values.push_back(m(i, j));
    const Vector3 w = transform->velocity_rate();
    // Written even when it is zero, to keep the stride at twelve for every target.
    out.values.insert(out.values.end(), {w.x(), w.y(), w.z()});
  }
  return out;
}

StatePair TEMEFrameTransform::apply(const StatePair& teme) const {
  return detail::rotate_pair(
      teme, [&](const Vector3& r, const Vector3* v, Vector3& r_out, Vector3* v_out) { apply(r, v, r_out, v_out); });
}

Vector3 TEMEFrameTransform::apply_position(const Vector3& r) const {
  switch (kind_) {
    case TemeTransformKind::Identity:
      return r;
    case TemeTransformKind::Chained:
      // Two matrix-vector products cost 18 multiplications; forming m2_ * m1_ first would cost 36.
      return m2_ * (m1_ * r);
    default:
      return m1_ * r;
  }
}

VectorBatch TEMEFrameTransform::apply_batch(VectorSpan positions, VectorSpan velocities) const {
  return detail::rotate_batch(
      positions, velocities,
      [&](const Vector3& r, const Vector3* v, Vector3& r_out, Vector3* v_out) { apply(r, v, r_out, v_out); });
}

// Despite the name, the matrices returned lead from ITRF to TEME.
std::expected<ITRFToTEMERotation, ReferenceDataError> teme_to_itrf_rotations_finals1980(eop::UtcDay mjd_utc) {
  auto eop = finals1980_at_utc(mjd_utc);
  if (!eop) return std::unexpected(std::move(eop.error()));
  // Both are inverses of the forward steps: the transpose undoes the polar motion matrix, and the
  // negated angle undoes the turn by gmst_1982.
  return ITRFToTEMERotation{pef_to_itrf_matrix(eop->fields.polar_x, eop->fields.polar_y).transpose(),
                            rotation_z(-gmst_1982(eop->mjd_ut1))};
}

std::expected<ITRFToTEMERotation, Error> ITRFToTEMERotation::create(const ModifiedJulianDate& epoch) {
  auto reading = utc_reading(epoch);
  if (!reading) return std::unexpected(std::move(reading.error()));
  const eop::UtcDay day = utc_day(*reading);
  auto rotation = teme_to_itrf_rotations_finals1980(day);
  // Reports the same day that was looked up, so the message names the MJD that failed.
  if (!rotation) return std::unexpected(eop_lookup_failure("1980", day.as_mjd(), rotation.error()));
  return *rotation;
}

Vector3 ITRFToTEMERotation::apply(const Vector3& r) const { return pef_to_teme_matrix * (itrf_to_pef_matrix * r); }

// v' = Rz(−θ)·(Wᵀ·v) + ω × r': polar motion gets no Earth-rate term.
Vector3 ITRFToTEMERotation::apply_velocity(const Vector3& v, const Vector3& r_teme) const {
  // r_teme must be the rotated position, not the ITRF input, because the cross product is added
  // after the vector has reached TEME.
  return pef_to_teme_matrix * (itrf_to_pef_matrix * v) + earth_rate_cross(r_teme);
}

StatePair ITRFToTEMERotation::apply(const StatePair& itrf) const {
  StatePair out{apply(itrf.position), std::nullopt};
  // Uses out.position, so the position has to be computed first.
  if (itrf.velocity) out.velocity = apply_velocity(*itrf.velocity, out.position);
  return out;
}

VectorBatch ITRFToTEMERotation::apply_batch(VectorSpan positions, VectorSpan velocities) const {
  return detail::rotate_batch(positions, velocities,
                              [&](const Vector3& r, const Vector3* v, Vector3& r_out, Vector3* v_out) {
                                // Must come before the velocity line, which reads r_out as the
                                // TEME position.
                                r_out = apply(r);
                                if (v != nullptr) *v_out = apply_velocity(*v, r_out);
                              });
}

}  // namespace nv::frames
