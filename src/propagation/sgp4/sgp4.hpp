// The SGP4 propagator object: an element set turned into a stateful analytic propagator that
// answers TEME state queries. Classic element sets (types 0 and 2) run the SGP4/SDP4 step on
// their own record; the record only caches work (the last step, the resonance point), so a
// result depends on the target epoch alone. The other accepted types carry the extended theory,
// whose integration tables grow with the queries and are shared by copies until one writes.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "core/error.hpp"
#include "elements/cartesian_state.hpp"
#include "elements/tle/tle.hpp"
#include "propagation/propagation_error.hpp"
#include "propagation/sgp4/satrec.hpp"
#include "propagation/xp/xp_entry.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

class SGP4 {
 public:
  // Types 0 and 2: the classic record, checked by one step at the epoch. Type 3 and type 6
  // are refused; every other type builds the extended theory.
  static std::expected<SGP4, PropagationError> from_tle(TLE tle);

  // The TEME state at `target` (kept as passed, in its own time system): position km,
  // velocity km/s, no acceleration.
  std::expected<CartesianState, PropagationError> state_at_epoch(const ModifiedJulianDate& target);

  const TLE& tle() const { return *tle_; }
  // The element epoch in UTC.
  const ModifiedJulianDate& epoch() const { return epoch_; }
  // The classic record; an extended-theory object holds a default one it never uses.
  const sgp4::satrec& record() const { return record_; }
  // The extended-theory element set, or null on the classic path.
  xp::SGP4XP* xp() { return xp_ ? &*xp_ : nullptr; }
  const xp::SGP4XP* xp() const { return xp_ ? &*xp_ : nullptr; }

 private:
  SGP4(std::shared_ptr<const TLE> tle, ModifiedJulianDate epoch, const sgp4::satrec& record)
      : tle_(std::move(tle)), epoch_(epoch), record_(record) {}
  SGP4(std::shared_ptr<const TLE> tle, xp::SGP4XP xp) : tle_(std::move(tle)), epoch_(xp.epoch), xp_(std::move(xp)) {}

  std::shared_ptr<const TLE> tle_;
  ModifiedJulianDate epoch_;
  sgp4::satrec record_{};
  std::optional<xp::SGP4XP> xp_;
};

// Minutes from `from` to `to`, both of one time system: whole days times 86 400 in 64 bits
// (saturating), as a double, plus the nanoseconds.
double minutes_between(const ModifiedJulianDate& from, const ModifiedJulianDate& to);

// The element set's own state at its epoch, by its theory: osculating sets convert directly
// (two-body, TEME); type-3 sets go through PPT3 and every classic set through SGP4. The error
// is its display text.
std::expected<CartesianState, Error> tle_cartesian_state(const TLE& tle);

}  // namespace nv
