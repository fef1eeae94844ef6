/*
 * Turns a TLE into a ready propagator and answers state queries from it. The ephemeris type picks
 * the theory once, when the object is built: the classic path converts the elements and
 * initialises a record, the extended path builds its own element set, and later queries branch on
 * whether that set is present. A query converts its target to UTC, takes the minutes since the
 * element epoch and hands them to the chosen step. A free function at the end gives an element
 * set's state at its own epoch, going by the kind of its mean elements.
 */
#include "propagation/sgp4/sgp4.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "propagation/ppt3/ppt3.hpp"
#include "propagation/sgp4/sgp4_init.hpp"
#include "propagation/sgp4/sgp4_step.hpp"

namespace nv {
namespace {

constexpr std::int64_t NS_PER_DAY = 86'400'000'000'000;

std::expected<sgp4::ClassicElements, PropagationError> classic_elements(const TLE& tle) {
  auto epoch = tle.mean_elements.epoch.to_system(TimeSystem::UTC);
  if (!epoch) return std::unexpected(PropagationError::invalid_sgp4_state("failed to convert the epoch to UTC"));
  const KeplerianElements& el = tle.mean_elements.elements;
  sgp4::ClassicElements c;
  c.epoch = *epoch;
  c.inclination_rad = el.inclination;
  c.raan_rad = el.ascending_node;
  c.eccentricity = el.eccentricity;
  c.arg_perigee_rad = el.argument_of_periapsis;
  c.mean_anomaly_rad = el.mean_anomaly;
  // The record keeps the semi-major axis; the theory wants the mean motion back from it.
  c.mean_motion_rev_per_day = tle.mean_motion();
  c.b_star = tle.force_terms.b_term;
  c.ephemeris_type = tle.ephemeris_type;
  return c;
}

}  // namespace

double minutes_between(const ModifiedJulianDate& from, const ModifiedJulianDate& to) {
  std::int64_t days = to.days() - from.days();
  std::int64_t ns = to.nanoseconds() - from.nanoseconds();
  // A negative nanosecond part borrows one day. From day 10 at 21:00 to day 11 at 01:00 the day
  // difference is 1 and ns is minus 20 hours; after the borrow they are 0 days and 4 hours, giving
  // 240 minutes.
  if (ns < 0) {
    ns += NS_PER_DAY;
    days -= 1;
  }
  std::int64_t seconds = 0;
  if (__builtin_mul_overflow(days, std::int64_t{86400}, &seconds))
    seconds = days < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return (static_cast<double>(seconds) + static_cast<double>(ns) * 1e-9) / 60.0;
}

std::expected<SGP4, PropagationError> SGP4::from_tle(TLE tle) {
  switch (tle.ephemeris_type) {
    case 0:
    case 2:
      break;
    case 3:
      return std::unexpected(PropagationError::unsupported_tle_ephemeris_type(3));
    case 6:
      return std::unexpected(PropagationError::invalid_sgp4_state(
          "ephemeris type 6 (osculating) is not propagated by SGP4; use the numerical integrator"));
    default: {
      // The extended theory must read the set before the return below moves it into shared
      // storage.
      auto xp = xp::SGP4XP::initialise(tle);
      if (!xp) return std::unexpected(std::move(xp.error()));
      return SGP4(std::make_shared<const TLE>(std::move(tle)), std::move(*xp));
    }
  }
  auto elements = classic_elements(tle);
  if (!elements) return std::unexpected(std::move(elements.error()));
  auto record = sgp4::sgp4_init(*elements);
  if (!record) return std::unexpected(std::move(record.error()));
  return SGP4(std::make_shared<const TLE>(std::move(tle)), elements->epoch, *record);
}

std::expected<CartesianState, PropagationError> SGP4::state_at_epoch(const ModifiedJulianDate& target) {
  auto utc = target.to_system(TimeSystem::UTC);
  if (!utc) {
    std::string text = "failed to convert the target epoch to UTC";
    return std::unexpected(xp_ ? PropagationError{PropagationErrorKind::InvalidXPState, std::move(text)}
                               : PropagationError::invalid_sgp4_state(std::move(text)));
  }
  // epoch_ is held in UTC, so the target has to be converted first for the difference to be a real
  // time span; targets before the epoch give negative minutes.
  const double tsince = minutes_between(epoch_, *utc);
  std::array<double, 6> v;
  if (xp_) {
    auto s = xp_->state_at_minutes(tsince);
    if (!s) return std::unexpected(std::move(s.error()));
    std::copy(s->first.begin(), s->first.end(), v.begin());
    std::copy(s->second.begin(), s->second.end(), v.begin() + 3);
    // All six components are tested here; the classic step makes its own finiteness test before
    // returning.
    if (!std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); }))
      return std::unexpected(PropagationError{PropagationErrorKind::InvalidXPState, "produced a non-finite state"});
  } else {
    auto s = sgp4::sgp4_propagate_minutes(record_, tsince);
    if (!s) return std::unexpected(std::move(s.error()));
    std::copy(s->begin(), s->end(), v.begin());
  }
  return CartesianState{
      target, {v[0], v[1], v[2]}, CartesianVector{v[3], v[4], v[5]}, std::nullopt, ReferenceFrame::TEME};
}

namespace {

template <class Propagator>
std::expected<CartesianState, Error> state_at_own_epoch(std::expected<Propagator, PropagationError> propagator,
                                                        const TLE& tle) {
  // The element set's own epoch: a propagator that fails there was given a set it cannot use.
  if (!propagator) return std::unexpected(Error::from(propagator.error()));
  // The epoch goes in unconverted: state_at_epoch does the conversion, the offset comes out as
  // zero minutes, and the returned state carries the epoch as the set stores it.
  auto state = propagator->state_at_epoch(tle.mean_elements.epoch);
  if (!state) return std::unexpected(Error::from(state.error()));
  return std::move(*state);
}

}  // namespace

std::expected<CartesianState, Error> tle_cartesian_state(const TLE& tle) {
  switch (tle.mean_elements.keplerian_type) {
    case KeplerianType::Osculating:
      return tle.mean_elements.to_cartesian();
    case KeplerianType::MeanKozaiPPT3:
      return state_at_own_epoch(PPT3::from_tle(tle), tle);
    default:
      return state_at_own_epoch(SGP4::from_tle(tle), tle);
  }
}

}  // namespace nv
