#include "tracking/uct/row_screening.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/format.hpp"
#include "estimation/observation/measurement_model.hpp"
#include "estimation/tracklets/tracklet_fit.hpp"
#include "parallel/cancel.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

namespace {

// The epoch as a day count in its own time system: the tens of seconds between systems do not
// matter against spans of days.
double day_number(const ModifiedJulianDate& epoch) {
  return static_cast<double>(epoch.days()) +
         static_cast<double>(epoch.nanoseconds()) / static_cast<double>(NANOSECONDS_PER_DAY);
}

std::string mjd_text(double day) { return fmt::format("MJD {:.3f}", day); }

// Why a row's measured channels cannot be weighed: a declared noise that is not positive and
// finite (a fit weighs by 1/sigma^2 and refuses the whole fit over it), or angles whose sensor
// declares no angular noise (weighed as one radian beside rows weighed to the arcsecond).
std::optional<std::string> unusable_noise_reason(const Observation& observation) {
  std::array<MeasurementChannel, MAX_MEASUREMENT_CHANNELS> channels{};
  const std::size_t count = observation_channels(observation, channels);
  for (std::size_t k = 0; k < count; ++k) {
    const ChannelNoise noise = channel_noise(channels[k]);
    const std::optional<double>& sigma = observation.sensor.*noise.sigma;
    if (!sigma) {
      if (channels[k] == MeasurementChannel::RightAscension || channels[k] == MeasurementChannel::Declination)
        return fmt::format("its sensor declares no {} for its angles", noise.noise);
      continue;
    }
    if (!(std::isfinite(*sigma) && *sigma > 0.0))
      return fmt::format("its sensor's {} is {}, not a positive finite noise", noise.noise, format_display(*sigma));
  }
  return std::nullopt;
}

// Whether loaded tables fail to reach the epoch: the leap seconds (every conversion between time
// scales) and the Earth-orientation series (every Earth-fixed site and force). A table that is
// missing or unreadable is not the row's fault; the refinement names the file it failed on.
bool outside_reference_tables(const ModifiedJulianDate& epoch) {
  for (TimeSystem target : {TimeSystem::TAI, TimeSystem::UT1}) {
    auto converted = epoch.to_system(target);
    if (!converted && (converted.error().get_if<ReferenceDataError::LeapSecondsEntryNotFound>() != nullptr ||
                       converted.error().get_if<ReferenceDataError::FinalsIndexOutOfBounds>() != nullptr))
      return true;
  }
  return false;
}

// [first, last] day numbers of the instants at which at least `count` distinct epochs lie within
// `window` days of each other; nothing when no such instant exists.
std::optional<std::pair<double, double>> tracklet_span(std::vector<double> days, std::size_t count, double window) {
  std::sort(days.begin(), days.end());
  days.erase(std::unique(days.begin(), days.end()), days.end());
  if (count == 0 || days.size() < count) return std::nullopt;
  std::optional<double> first, last;
  for (std::size_t j = 0; j + count <= days.size(); ++j)
    if (days[j + count - 1] - days[j] <= window) {
      if (!first) first = days[j];
      last = days[j + count - 1];
    }
  if (!first) return std::nullopt;
  return std::pair{*first, *last};
}

}  // namespace

std::vector<std::optional<std::string>> unusable_row_reasons(std::span<const Observation> rows,
                                                             const TrackletFormationConfig& formation) {
  std::vector<std::optional<std::string>> reasons(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (auto observer = unusable_observer_reason(rows[i]))
      reasons[i] = std::string(*observer);
    else
      reasons[i] = unusable_noise_reason(rows[i]);
  }
  // Epochs: the tables first, where they reach some of the run's rows; then the span of the rest.
  std::vector<char> outside(rows.size(), 0);
  bool any_inside = false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // A stop request leaves the rest unjudged; the caller stops before using them.
    if (parallel::stop_requested_at(i)) return reasons;
    if (reasons[i]) continue;
    outside[i] = outside_reference_tables(rows[i].epoch()) ? 1 : 0;
    any_inside = any_inside || !outside[i];
  }
  if (any_inside)
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (outside[i])
        reasons[i] =
            fmt::format("its epoch {} lies outside the reference tables", mjd_text(day_number(rows[i].epoch())));
  std::vector<double> days;
  days.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (!reasons[i]) days.push_back(day_number(rows[i].epoch()));
  const double window = formation.max_track_duration().in_seconds() / 86'400.0;
  const auto span = tracklet_span(std::move(days), formation.minimum_count(), std::max(window, 0.0));
  if (!span) return reasons;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (reasons[i]) continue;
    const double day = day_number(rows[i].epoch());
    const double beyond = std::max(span->first - day, day - span->second);
    if (beyond > UCT_RUN_SPAN_REACH_DAYS)
      reasons[i] = fmt::format("its epoch {} lies {:.0f} days outside the span of the run's tracklets ({} to {})",
                               mjd_text(day), beyond, mjd_text(span->first), mjd_text(span->second));
  }
  return reasons;
}

}  // namespace nv
