/*
 * Measures a finished plan and puts it into words. The report side turns windows into durations,
 * picks the longest and writes it in hours on a one-line summary; an epoch difference that fails
 * goes back to the caller as the error in place of the text. The plan side walks the transfer,
 * family, hop and far-field burns, and its repr draws on both the sum and the count. Results are
 * recomputed from the fields on each call.
 */
#include "rpo/rpo_plan.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/format.hpp"
#include "core/total_order.hpp"

namespace nv {
namespace {

// The end comes first, so a window running forward in time gives positive seconds.
std::expected<double, Error> seconds_between(const ModifiedJulianDate& end, const ModifiedJulianDate& start) {
  const auto span = end.difference(start);
  if (!span) return std::unexpected(epoch_conversion_error(EpochSubtractionError(span.error())));
  return span->in_seconds();
}

}  // namespace

std::expected<std::optional<RPOWindow>, Error> RPOReport::longest_window() const {
  if (windows.empty()) return std::optional<RPOWindow>{};
  std::size_t best = 0;
  std::int64_t best_key = 0;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const auto seconds = seconds_between(windows[i].end_epoch, windows[i].start_epoch);
    if (!seconds) return std::unexpected(seconds.error());
    const std::int64_t key = total_order_key(*seconds);
    // The first window is taken unconditionally, so the starting key of 0 never competes.
    // Durations of 600, 900 and 900 s select index 2, because an equal key replaces the earlier
    // one.
    if (i == 0 || key >= best_key) {
      best = i;
      best_key = key;
    }
  }
  return std::optional<RPOWindow>{windows[best]};
}

std::expected<std::string, Error> RPOReport::text() const {
  const auto longest = longest_window();
  if (!longest) return std::unexpected(longest.error());
  double hours = 0.0;
  // A report without windows is not an error here: hours stays at zero and the line reads 0.00 h.
  if (*longest) {
    const auto seconds = seconds_between((*longest)->end_epoch, (*longest)->start_epoch);
    if (!seconds) return std::unexpected(seconds.error());
    hours = *seconds / 3600.0;
  }
  return fmt::format("{} under {}: {:.2f} h window, {} visits, P(success) {:.3f} \u2014 {}", enum_text(family),
                     governing_phase(), hours, visits.size(), success_probability, verdict.to_string());
}

double RPOPlan::total_delta_v() const {
  double total = 0.0;
  if (transfer) {
    // Stopping at the shorter list keeps the index valid in both. Three epochs with two impulses
    // add two magnitudes here, while burn_count counts the three epochs.
    const std::size_t pairs = std::min(transfer->burn_epochs.size(), transfer->delta_vs.size());
    for (std::size_t i = 0; i < pairs; ++i) total += transfer->delta_vs[i].magnitude();
  }
  for (const RelativeBurn& burn : family_burns) total += burn.delta_v.magnitude();
  for (const RelativeBurn& burn : hop_burns) total += burn.delta_v.magnitude();
  // These burns are inertial and the family and hop burns are RIC, but lengths do not change under
  // rotation, so the magnitudes can be added directly.
  for (const TrialBurn& burn : far_field_burns) total += burn.magnitude();
  return total;
}

std::uint64_t RPOPlan::burn_count() const {
  return far_field_burns.size() + (transfer ? transfer->burn_epochs.size() : 0) + family_burns.size() +
         hop_burns.size();
}

std::string RPOPlan::repr() const {
  return fmt::format("RPOPlan(family={}, total_delta_v={}, burns={})", enum_text(family),
                     format_display(total_delta_v()), burn_count());
}

}  // namespace nv
