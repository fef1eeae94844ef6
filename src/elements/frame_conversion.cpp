/*
 * Converts states between reference frames and whole lists of them to TEME. A single state goes
 * through a table of supported frame pairs, and its result is checked for finite values before it
 * becomes a state again. Lists apply that conversion to each state, in a plain loop when short and
 * in fixed runs on the pool when long. The pool runs share one atomic, the lowest failing index
 * seen so far, which lets later runs stop early without changing which error is reported.
 */
#include "elements/frame_conversion.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "frames/cio.hpp"
#include "frames/gcrs.hpp"
#include "frames/rotations.hpp"
#include "frames/teme.hpp"
#include "parallel/pool.hpp"

namespace nv {
namespace {

using frames::StatePair;
using Conversion = std::expected<StatePair, Error>;

std::string unsupported(ReferenceFrame from, ReferenceFrame to) {
  return fmt::format("Unsupported reference frame transformation from {} to {}", reference_frame_name(from),
                     reference_frame_name(to));
}

// TEME ↔ ITRF take the epoch as a UTC day and nanoseconds and the finals 1980 table.
Conversion teme_itrf(const ModifiedJulianDate& epoch, const StatePair& pair, bool to_itrf) {
  auto reading = frames::utc_reading(epoch);
  if (!reading) return std::unexpected(std::move(reading.error()));
  const eop::UtcDay day = frames::utc_day(*reading);
  auto result = to_itrf ? frames::teme_to_itrf(pair, day) : frames::itrf_to_teme(pair, day);
  if (!result) return std::unexpected(Error::from(result.error()));
  return *result;
}

// TEME ↔ PEF take the epoch as an MJD UT1.
Conversion teme_pef(const ModifiedJulianDate& epoch, const StatePair& pair, bool to_pef) {
  auto ut1 = frames::epoch_in(epoch, TimeSystem::UT1);
  if (!ut1) return std::unexpected(std::move(ut1.error()));
  const double mjd_ut1 = frames::fractional_mjd(*ut1);
  return to_pef ? frames::teme_to_pef(pair, mjd_ut1) : frames::pef_to_teme(pair, mjd_ut1);
}

// Picks the routine for an ordered pair of frames; a pair without a case leaves the switch and
// ends in the error at the bottom. PEF is linked to TEME and ITRF only, so J2000 or GCRS to PEF is
// refused rather than chained. Equal frames have no case either: the caller must deal with them
// first. The priority reaches only the routines that take one.
Conversion convert_pair(const ModifiedJulianDate& epoch, const StatePair& pair, ReferenceFrame from, ReferenceFrame to,
                        PerformancePriority priority) {
  using F = ReferenceFrame;
  switch (from) {
    case F::TEME:
      switch (to) {
        case F::ITRF:
          return teme_itrf(epoch, pair, true);
        case F::PEF:
          return teme_pef(epoch, pair, true);
        case F::J2000:
          return frames::teme_to_j2000(epoch, pair);
        case F::GCRS:
          return frames::teme_to_gcrs(epoch, pair, priority);
        default:
          break;
      }
      break;
    case F::ITRF:
      switch (to) {
        case F::TEME:
          return teme_itrf(epoch, pair, false);
        case F::PEF:
          return frames::itrf_to_pef(epoch, pair);
        case F::J2000:
          return frames::itrf_to_j2000(epoch, pair, priority);
        case F::GCRS:
          return frames::itrf_to_gcrs(epoch, pair, priority);
        default:
          break;
      }
      break;
    case F::PEF:
      switch (to) {
        case F::TEME:
          return teme_pef(epoch, pair, false);
        case F::ITRF:
          return frames::pef_to_itrf(epoch, pair);
        default:
          break;
      }
      break;
    case F::J2000:
      switch (to) {
        case F::TEME:
          return frames::j2000_to_teme(epoch, pair);
        case F::ITRF:
          // Goes by way of GCRS: the step from J2000 needs no epoch, and the rest is the same
          // routine as for GCRS to ITRF.
          return frames::gcrs_to_itrf(epoch, frames::j2000_to_gcrs(pair), priority);
        case F::GCRS:
          return frames::j2000_to_gcrs(pair);
        default:
          break;
      }
      break;
    case F::GCRS:
      switch (to) {
        case F::TEME:
          return frames::gcrs_to_teme(epoch, pair, priority);
        case F::ITRF:
          return frames::gcrs_to_itrf(epoch, pair, priority);
        case F::J2000:
          return frames::gcrs_to_j2000(pair);
        default:
          break;
      }
      break;
    default:
      break;
  }
  return std::unexpected(Error::invalid_argument(unsupported(from, to)));
}

// States per pool task. It sets how the work is split, not the outcome, since the pieces are
// joined in input order.
constexpr std::size_t RUN_LENGTH = 256;

}  // namespace

std::expected<CartesianState, Error> CartesianState::to_reference_frame(ReferenceFrame target,
                                                                        PerformancePriority priority) const {
  // Must come before convert_pair, which would refuse equal frames; the state is returned with no
  // rotation and no check of its values.
  if (target == reference_frame) return *this;
  auto pair = convert_pair(epoch, state_pair(), reference_frame, target, priority);
  if (!pair) return std::unexpected(std::move(pair.error()));
  // A rotation of finite vectors is finite: anything else means the orientation data at this
  // epoch is unusable, and a NaN state must not pass for a converted one. (A state that was not
  // finite to begin with stays as its holder made it.)
  const auto finite = [](const frames::StatePair& p) {
    return p.position.allFinite() && (!p.velocity || p.velocity->allFinite());
  };
  if (!finite(*pair) && finite(state_pair()))
    return std::unexpected(Error::invalid_argument(
        fmt::format("converting the state at {} from {} to {} gave a non-finite state: the Earth orientation data "
                    "for that epoch cannot be used",
                    epoch, reference_frame_name(reference_frame), reference_frame_name(target))));
  return from_state_pair(epoch, target, *pair);
}

std::expected<CartesianState, Error> convert_state_to_teme(const CartesianState& state, std::uint8_t mode) {
  if (mode == OEM_STATES_ALREADY_TEME) return state;
  // The record itself is not used: the lookup serves only to refuse an epoch for which it fails,
  // before any conversion is tried. The other converting modes skip this and report whatever the
  // conversion reports.
  if (mode == OEM_STATES_CHECK_FINALS_1980) {
    auto record = frames::finals1980_eop_at_epoch(state.epoch);
    if (!record) return std::unexpected(Error::from(record.error()));
  }
  return state.to_reference_frame(ReferenceFrame::TEME, PerformancePriority::Precision);
}

std::optional<CartesianState> convert_states_to_frame_next(std::span<const CartesianState> states, std::size_t& cursor,
                                                           std::uint8_t mode, std::optional<Error>& error) {
  // A set error ends the iteration for good, so further calls return nothing and leave the first
  // error in place.
  if (error || cursor >= states.size()) return std::nullopt;
  auto converted = convert_state_to_teme(states[cursor], mode);
  if (!converted) {
    error = std::move(converted.error());
    // Moves the cursor to the end as well, so a caller that looks only at the cursor also sees the
    // list as finished.
    cursor = states.size();
    return std::nullopt;
  }
  ++cursor;
  return std::move(*converted);
}

std::expected<std::vector<CartesianState>, StateConversionFailure> convert_states_to_frame_chunk(
    std::span<const CartesianState> states, std::size_t begin, std::size_t end, std::uint8_t mode,
    std::atomic<std::size_t>& first_failure) {
  std::vector<CartesianState> out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    // A failure before this state ends the list there: nothing from here on is kept.
    if (first_failure.load(std::memory_order_relaxed) < i) return out;
    auto converted = convert_state_to_teme(states[i], mode);
    if (!converted) {
      // Lowers the shared index to i unless it is already as low. A failed exchange reloads
      // `known`, so the test is repeated against the newest value: with 700 stored, a failure at
      // 300 replaces it, while with 300 stored one at 700 leaves the loop at once. Relaxed order
      // is enough because the index only tells other runs when to stop; a stale value costs some
      // extra conversions, no more.
      std::size_t known = first_failure.load(std::memory_order_relaxed);
      while (i < known && !first_failure.compare_exchange_weak(known, i, std::memory_order_relaxed)) {
      }
      return std::unexpected(StateConversionFailure{i, std::move(converted.error())});
    }
    out.push_back(std::move(*converted));
  }
  return out;
}

std::expected<std::vector<CartesianState>, Error> convert_states_to_teme(std::span<const CartesianState> states,
                                                                         std::uint8_t mode) {
  // 511 states stay in this loop; 512 are the first to go to the pool, as two runs.
  if (states.size() < PARALLEL_STATE_CONVERSION_MIN) {
    std::vector<CartesianState> out;
    out.reserve(states.size());
    std::size_t cursor = 0;
    std::optional<Error> error;
    while (auto state = convert_states_to_frame_next(states, cursor, mode, error)) out.push_back(std::move(*state));
    // The step returns nothing both at the end and on failure, so only the error tells a complete
    // list from a broken one; the states converted before it are dropped.
    if (error) return std::unexpected(std::move(*error));
    return out;
  }
  // Starts above every index, so no run stops before a failure has been recorded.
  std::atomic<std::size_t> first_failure{std::numeric_limits<std::size_t>::max()};
  // Rounded up, so the last run may be short: 1000 states give 1255 / 256 = 4 runs, the last one
  // holding 768 to 999. Should states 300 and 700 both fail, run 1 still reaches 300 even if 700
  // was recorded first, because a run stops only past the recorded index.
  const std::size_t runs = (states.size() + RUN_LENGTH - 1) / RUN_LENGTH;
  auto pieces = nv::parallel::map(runs, [&](std::size_t run) {
    const std::size_t begin = run * RUN_LENGTH;
    return convert_states_to_frame_chunk(states, begin, std::min(states.size(), begin + RUN_LENGTH), mode,
                                         first_failure);
  });
  // The runs before the first failing state all completed, so its error is the serial one.
  std::vector<CartesianState> out;
  out.reserve(states.size());
  for (auto& piece : pieces) {
    // The pieces must be read in order. A run that stopped early returns a short list as a
    // success, but the failure that stopped it lies in an earlier run, so this return is reached
    // before the short list could be appended.
    if (!piece) return std::unexpected(std::move(piece.error().error));
    out.insert(out.end(), std::make_move_iterator(piece->begin()), std::make_move_iterator(piece->end()));
  }
  return out;
}

}  // namespace nv
