/*
 * Logs that a density model has fallen back to default indices, at most once for each pair of
 * model and cause. The model's enum value selects both its row of message texts and its row of
 * flags, and the kind of error selects the flag within that row.
 */
#include "forces/atmosphere/default_indices_warning.hpp"

#include <atomic>
#include <string>

#include "log/log.hpp"

namespace nv::bodies {

namespace {

constexpr const char* LOG_TARGET = "norvane::bodies::atmosphere";

struct ModelText {
  const char* name;
  const char* defaults;
  const char* tables;
};

// Rows must follow the order of SpaceWeatherDrivenModel, whose values index this table and the
// flags.
constexpr ModelText MODELS[] = {
    {"NRLMSISE00", "F10.7 = 150, 81-day mean F10.7 = 150, every ap = 4", "the space-weather table"},
    {"JacchiaRoberts71", "F10.7 = 150, 81-day mean F10.7 = 150, Kp = 1", "the space-weather table"},
    {"JacchiaBowman2008", "F10, S10, M10, Y10 and their 81-day means = 70, DTC = 0 K",
     "the JB2008 solar-index and DTC tables"},
};

// One flag per model and cause (epoch not covered, table unreadable), raised by the first
// warning; zero-initialised before any thread runs.
std::atomic<bool> reported[3][2];

std::string epoch_text(const DensityQuery& query) {
  if (query.epoch) return fmt::format("{}", *query.epoch);
  if (const auto date = utc_date(query)) return fmt::format("MJD {} UTC", *date);
  return "an unknown epoch";
}

}  // namespace

void warn_default_indices(SpaceWeatherDrivenModel model, const DensityQuery& query, const ReferenceDataError& error) {
  // A record nobody receives does not use up the one warning.
  if (!log::enabled(log::Level::Warn)) return;
  // Every error other than an out-of-bounds epoch counts as an unreadable table.
  const bool not_covered = error.is<ReferenceDataError::SpaceWeatherIndexOutOfBounds>();
  std::atomic<bool>& flag = reported[static_cast<int>(model)][not_covered ? 0 : 1];
  // The relaxed load is a cheap exit once the warning is out; the exchange lets just one of
  // several racing threads log it.
  if (flag.load(std::memory_order_relaxed) || flag.exchange(true)) return;
  const ModelText& text = MODELS[static_cast<int>(model)];
  // The JB2008 text names two tables, so its verb is plural.
  const bool plural = model == SpaceWeatherDrivenModel::JacchiaBowman2008;
  const char* cause = !not_covered ? "cannot be read" : plural ? "do not cover the epoch" : "does not cover the epoch";
  NV_WARN(LOG_TARGET,
          "{} drag at {} runs at its default space-weather indices ({}): {} {} ({}); later epochs with this cause "
          "are not reported",
          text.name, epoch_text(query), text.defaults, text.tables, cause, error.to_string());
}

}  // namespace nv::bodies
