/*
 * Converts positions and optional velocities between GCRS, ITRF and J2000, one state at a time or
 * in batches. An epoch becomes a UTC reading, the reading selects the Earth orientation values,
 * and a GcrsItrfRotation built from those is applied to the vectors. Single states and batches go
 * through the same to_itrf and to_gcrs kernels. J2000 is reached by way of GCRS with the constant
 * frame bias. A failed look-up or time conversion is returned before any vector is converted.
 */
#include "frames/gcrs.hpp"

#include <utility>

#include "eop/finals.hpp"
#include "frames/detail/batch_loop.hpp"

namespace nv::frames {

GcrsItrfRotation::GcrsItrfRotation(const CioEop& eop, PerformancePriority priority, bool with_velocity) {
  // The rate matrix is computed only for Precision with velocities. Otherwise rate_ stays unset,
  // which is how the velocity methods choose their formula, so with_velocity must be true if a
  // Precision rotation is to use the matrix rate.
  if (priority == PerformancePriority::Precision && with_velocity) {
    MatrixAndRate qr = gcrs_to_itrs_matrix_and_rate(eop.mjd_tt, eop.mjd_ut1, eop.x_p, eop.y_p, eop.dx, eop.dy);
    matrix_ = qr.matrix;
    rate_ = qr.rate;
  } else {
    matrix_ = gcrs_to_itrs_matrix(nutation_choice(priority), eop.mjd_tt, eop.mjd_ut1, eop.x_p, eop.y_p, eop.dx, eop.dy);
  }
}

Vector3 GcrsItrfRotation::velocity_to_itrf(const Vector3& r, const Vector3& r_itrf, const Vector3& v) const {
  // Differentiating r_itrf = M·r gives M·v + M'·r, so this branch needs the GCRS position. The
  // other branch puts the Earth's rotation in place of M'·r and needs the ITRF position, hence
  // both parameters.
  if (rate_) return matrix_ * v + *rate_ * r;
  return matrix_ * v - earth_rate_cross(r_itrf);
}

Vector3 GcrsItrfRotation::velocity_to_gcrs(const Vector3& r, const Vector3& v) const {
  // Here r and v are ITRF values. This is the derivative of Mᵀ·r; without a rate matrix, the
  // rotation term is added in ITRF before the transpose turns the sum into GCRS.
  if (rate_) return matrix_.transpose() * v + rate_->transpose() * r;
  return matrix_.transpose() * (v + earth_rate_cross(r));
}

void GcrsItrfRotation::to_itrf(const Vector3& r, const Vector3* v, Vector3& r_out, Vector3* v_out) const {
  // The position is written first because the velocity step reads r_out. It also reads r, so r and
  // r_out must be different objects. A non-null v needs a non-null v_out.
  r_out = position_to_itrf(r);
  if (v != nullptr) *v_out = velocity_to_itrf(r, r_out, *v);
}

void GcrsItrfRotation::to_gcrs(const Vector3& r, const Vector3* v, Vector3& r_out, Vector3* v_out) const {
  r_out = position_to_gcrs(r);
  if (v != nullptr) *v_out = velocity_to_gcrs(r, *v);
}

StatePair GcrsItrfRotation::to_itrf(const StatePair& gcrs) const {
  return detail::rotate_pair(
      gcrs, [&](const Vector3& r, const Vector3* v, Vector3& r_out, Vector3* v_out) { to_itrf(r, v, r_out, v_out); });
}

StatePair GcrsItrfRotation::to_gcrs(const StatePair& itrf) const {
  return detail::rotate_pair(
      itrf, [&](const Vector3& r, const Vector3* v, Vector3& r_out, Vector3* v_out) { to_gcrs(r, v, r_out, v_out); });
}

StatePair gcrs_to_itrf_at(const CioEop& eop, const StatePair& gcrs, PerformancePriority priority) {
  // A state without velocity does not ask for the rate, which avoids the extra matrices of the
  // central difference.
  return GcrsItrfRotation(eop, priority, gcrs.velocity.has_value()).to_itrf(gcrs);
}

StatePair itrf_to_gcrs_at(const CioEop& eop, const StatePair& itrf, PerformancePriority priority) {
  return GcrsItrfRotation(eop, priority, itrf.velocity.has_value()).to_gcrs(itrf);
}

StatePair gcrs_to_j2000(const StatePair& gcrs) { return rotate(frame_bias(), gcrs); }

// The bias is a rotation, so its transpose serves as its inverse.
StatePair j2000_to_gcrs(const StatePair& j2000) { return rotate(frame_bias().transpose(), j2000); }

namespace {

// One Earth-orientation look-up and one rotation for the whole batch, then
// kernel(rotation, r, v, r_out, v_out) for every vector.
template <class Kernel>
std::expected<VectorBatch, Error> batch_at_epoch(const ModifiedJulianDate& epoch, VectorSpan positions,
                                                 VectorSpan velocities, PerformancePriority priority, Kernel&& kernel) {
  // Done even for an empty batch, so an epoch that cannot be looked up fails with no vectors
  // given.
  auto eop = cio_eop_at_epoch(epoch);
  if (!eop) return std::unexpected(std::move(eop.error()));
  // Built once on the calling thread, so it uses that thread's memos. An empty velocity span means
  // positions only, for the whole batch.
  const GcrsItrfRotation rotation(*eop, priority, !velocities.empty());
  return detail::rotate_batch(positions, velocities,
                              [&](const Vector3& r, const Vector3* v, Vector3& r_out, Vector3* v_out) {
                                // Large batches run this on pool threads at once. They share the
                                // rotation read-only, and a kernel must write only to its own
                                // outputs.
                                kernel(rotation, r, v, r_out, v_out);
                              });
}

}  // namespace

std::expected<VectorBatch, Error> gcrs_to_itrf_batch(const ModifiedJulianDate& epoch, VectorSpan positions,
                                                     VectorSpan velocities, PerformancePriority priority) {
  return batch_at_epoch(epoch, positions, velocities, priority,
                        [](const GcrsItrfRotation& rotation, const Vector3& r, const Vector3* v, Vector3& r_out,
                           Vector3* v_out) { rotation.to_itrf(r, v, r_out, v_out); });
}

std::expected<VectorBatch, Error> itrf_to_gcrs_batch(const ModifiedJulianDate& epoch, VectorSpan positions,
                                                     VectorSpan velocities, PerformancePriority priority) {
  return batch_at_epoch(epoch, positions, velocities, priority,
                        [](const GcrsItrfRotation& rotation, const Vector3& r, const Vector3* v, Vector3& r_out,
                           Vector3* v_out) { rotation.to_gcrs(r, v, r_out, v_out); });
}

// The J2000 legs apply the frame bias exactly as j2000_to_gcrs and gcrs_to_j2000 do.
std::expected<VectorBatch, Error> j2000_to_itrf_batch(const ModifiedJulianDate& epoch, VectorSpan positions,
                                                      VectorSpan velocities, PerformancePriority priority) {
  // Stored as a Matrix3 rather than a transpose expression, and reused for every vector.
  const Matrix3 bias_t = frame_bias().transpose();
  return batch_at_epoch(
      epoch, positions, velocities, priority,
      [&](const GcrsItrfRotation& rotation, const Vector3& r, const Vector3* v, Vector3& r_out, Vector3* v_out) {
        const Vector3 r_gcrs = bias_t * r;
        if (v == nullptr) return rotation.to_itrf(r_gcrs, nullptr, r_out, nullptr);
        // The bias does not change with time, so the velocity takes the same rotation with no rate
        // term.
        const Vector3 v_gcrs = bias_t * *v;
        rotation.to_itrf(r_gcrs, &v_gcrs, r_out, v_out);
      });
}

std::expected<VectorBatch, Error> itrf_to_j2000_batch(const ModifiedJulianDate& epoch, VectorSpan positions,
                                                      VectorSpan velocities, PerformancePriority priority) {
  return batch_at_epoch(
      epoch, positions, velocities, priority,
      [](const GcrsItrfRotation& rotation, const Vector3& r, const Vector3* v, Vector3& r_out, Vector3* v_out) {
        rotation.to_gcrs(r, v, r_out, v_out);
        // The bias comes after the rotation because to_gcrs yields GCRS vectors. Eigen evaluates a
        // matrix product into a temporary before assigning, so r_out can stand on both sides;
        // adding noalias() would break this.
        r_out = frame_bias() * r_out;
        if (v_out != nullptr) *v_out = frame_bias() * *v_out;
      });
}

}  // namespace nv::frames

namespace nv::frames {

double fractional_mjd(const ModifiedJulianDate& epoch) { return epoch.as_mjd(); }

std::expected<CioEop, Error> cio_eop_at_utc(const ModifiedJulianDate& utc) { return cio_eop_at(Ut1Reading{utc, 0}); }

std::expected<CioEop, Error> cio_eop_at(const Ut1Reading& reading) {
  const eop::UtcDay day = utc_day(reading);
  auto fields = finals_2000_at(day);
  // The error carries the same day that was used for the look-up. A table failure is reported
  // before the TT conversion is tried.
  if (!fields) return std::unexpected(eop_lookup_failure("2000A", day.as_mjd(), fields.error()));
  auto tt = epoch_in(reading.utc, TimeSystem::TT);
  if (!tt) return std::unexpected(std::move(tt.error()));
  // TT comes from the reading's UTC epoch, while UT1 is formed from the look-up day and the
  // table's UT1-UTC in nanoseconds. Both dates therefore describe the same reading.
  return CioEop{fractional_mjd(*tt), mjd_ut1_of(day, fields->ut1_utc_ns), fields->polar_x, fields->polar_y, fields->dx,
                fields->dy};
}

std::expected<eop::Finals2000Fields, ReferenceDataError> finals_2000_at(eop::UtcDay utc) {
  return eop::eop_ut1_minus_utc_at(utc);
}

std::expected<ModifiedJulianDate, Error> epoch_in_utc(const ModifiedJulianDate& epoch) {
  return epoch_in(epoch, TimeSystem::UTC);
}

std::expected<CioEop, Error> cio_eop_at_epoch(const ModifiedJulianDate& epoch) {
  auto reading = utc_reading(epoch);
  if (!reading) return std::unexpected(std::move(reading.error()));
  return cio_eop_at(*reading);
}

std::expected<StatePair, Error> gcrs_to_itrf(const ModifiedJulianDate& epoch, const StatePair& gcrs,
                                             PerformancePriority priority) {
  auto eop = cio_eop_at_epoch(epoch);
  if (!eop) return std::unexpected(std::move(eop.error()));
  return gcrs_to_itrf_at(*eop, gcrs, priority);
}

std::expected<StatePair, Error> itrf_to_gcrs(const ModifiedJulianDate& epoch, const StatePair& itrf,
                                             PerformancePriority priority) {
  auto eop = cio_eop_at_epoch(epoch);
  if (!eop) return std::unexpected(std::move(eop.error()));
  return itrf_to_gcrs_at(*eop, itrf, priority);
}

std::expected<StatePair, Error> itrf_to_j2000(const ModifiedJulianDate& epoch, const StatePair& itrf,
                                              PerformancePriority priority) {
  // Only this leg depends on the epoch and can fail; the step to J2000 is a constant rotation.
  auto gcrs = itrf_to_gcrs(epoch, itrf, priority);
  if (!gcrs) return std::unexpected(std::move(gcrs.error()));
  return gcrs_to_j2000(*gcrs);
}

}  // namespace nv::frames
