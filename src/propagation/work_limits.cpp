/*
 * Counts the work a request asks for and words the refusal when a limit is passed. A refusal
 * function returns the message when the request is too large and nothing when it may go on, so a
 * filled optional means stop. Integer counts saturate at UINT64_MAX instead of wrapping, which
 * keeps a huge request from looking like a small one.
 */
#include "propagation/work_limits.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/format.hpp"

namespace nv {
namespace {

// ceil(x), saturating at UINT64_MAX; NaN counts as past every bound.
std::uint64_t saturating_ceil(double x) {
  // As a double this literal rounds to 2^64, so any x below it still fits after the cast.
  constexpr double top = 18446744073709551615.0;
  if (!(x < top)) return std::numeric_limits<std::uint64_t>::max();
  // Converting a negative double to an unsigned integer is undefined, hence the clamp to 0.
  return x <= 0.0 ? 0 : static_cast<std::uint64_t>(std::ceil(x));
}

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

}  // namespace

std::uint64_t window_epoch_count(double span_s, double step_s) {
  // The negated tests also catch NaN; such a window counts as its single start epoch.
  if (!(span_s > 0.0) || !(step_s > 0.0)) return 1;
  // A span of 100 s at a 30 s step gives 3.33, rounded up to 4 intervals and so 5 epochs, both
  // ends included.
  const std::uint64_t intervals = saturating_ceil(span_s / step_s);
  // Adding 1 to a saturated count would wrap to 0 and pass every limit.
  return intervals == std::numeric_limits<std::uint64_t>::max() ? intervals : intervals + 1;
}

std::optional<std::string> window_size_refusal(std::uint64_t epochs, std::uint64_t satellites) {
  if (epochs > MAX_WINDOW_EPOCHS)
    return fmt::format("A window of {} epochs exceeds the limit of {} epochs per satellite", epochs, MAX_WINDOW_EPOCHS);
  // On overflow the message prints UINT64_MAX, not the true product.
  const std::uint64_t states = saturating_product(epochs, satellites);
  if (states > MAX_REQUEST_STATES)
    return fmt::format("A request of {} states ({} satellites x {} epochs) exceeds the limit of {} states per request",
                       states, satellites, epochs, MAX_REQUEST_STATES);
  return std::nullopt;
}

std::optional<std::string> request_states_refusal(std::uint64_t states, std::uint64_t satellites) {
  if (states <= MAX_REQUEST_STATES) return std::nullopt;
  return fmt::format("A request of {} states over {} satellites exceeds the limit of {} states per request", states,
                     satellites, MAX_REQUEST_STATES);
}

// Subtracts the epochs as stored, with no time-system conversion and so no error path. The result
// is negative for a reversed window.
double window_span_days(const ModifiedJulianDate& start, const ModifiedJulianDate& end) {
  constexpr double nanoseconds_per_day = 8.64e13;
  const auto days = [](const ModifiedJulianDate& epoch) {
    return static_cast<double>(epoch.days()) + static_cast<double>(epoch.nanoseconds()) / nanoseconds_per_day;
  };
  return days(end) - days(start);
}

std::optional<std::string> window_span_refusal(const ModifiedJulianDate& start, const ModifiedJulianDate& end) {
  const double days = window_span_days(start, end);
  // A reversed window has its own error.
  if (!(days > MAX_WINDOW_SPAN_DAYS)) return std::nullopt;
  return span_days_refusal("end", " after start", days);
}

std::optional<std::string> span_days_refusal(std::string_view argument, std::string_view reference, double days) {
  // Measures the size in either direction; a NaN span fails the comparison and is refused.
  if (std::fabs(days) <= MAX_WINDOW_SPAN_DAYS) return std::nullopt;
  return fmt::format("{} must be at most {} days{}; got {} days", argument, format_display(MAX_WINDOW_SPAN_DAYS),
                     reference, format_display(days));
}

std::optional<std::string> screen_pairs_refusal(std::uint64_t first, std::optional<std::uint64_t> second) {
  // Without a second group, members pair among themselves, each pair once: 5 members give 5 x 2 =
  // 10 pairs, 6 give 3 x 5 = 15.
  if (!second) {
    // first * (first - 1) / 2 without overflow: halve the even factor first.
    const std::uint64_t pairs = first < 2 ? 0
                                          : saturating_product(first % 2 == 0 ? first / 2 : first,
                                                               first % 2 == 0 ? first - 1 : (first - 1) / 2);
    if (pairs <= MAX_SCREEN_PAIRS) return std::nullopt;
    return fmt::format("A screen of {} pairs ({} members) exceeds the limit of {} pairs per screen", pairs, first,
                       MAX_SCREEN_PAIRS);
  }
  const std::uint64_t pairs = saturating_product(first, *second);
  if (pairs <= MAX_SCREEN_PAIRS) return std::nullopt;
  return fmt::format("A screen of {} pairs ({} x {} members) exceeds the limit of {} pairs per screen", pairs, first,
                     *second, MAX_SCREEN_PAIRS);
}

std::optional<std::string> integration_steps_refusal(double span_s, double step_s) {
  // Signs are dropped so that a backward propagation counts like a forward one: -600 s at a 60 s
  // step is 10 steps.
  const double step = std::abs(step_s);
  if (!(step > 0.0)) return std::nullopt;  // an unusable step has its own error
  // A NaN span saturates here and is therefore refused.
  const std::uint64_t steps = saturating_ceil(std::abs(span_s) / step);
  if (steps <= MAX_INTEGRATION_STEPS) return std::nullopt;
  return fmt::format("A propagation of {} steps ({} s at a step of {} s) exceeds the limit of {} integration steps",
                     steps, std::abs(span_s), step, MAX_INTEGRATION_STEPS);
}

}  // namespace nv
