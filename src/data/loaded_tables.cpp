/*
 * Answers when a managed file's table was loaded by passing the question to whichever module holds
 * that table: the eop modules for the text tables, the table objects for sun.441 and moon.441. No
 * time is stored here.
 */
#include "data/loaded_tables.hpp"

#include "data/body_table_files.hpp"
#include "eop/finals.hpp"
#include "eop/leap_seconds.hpp"
#include "eop/solar_indices.hpp"
#include "eop/space_weather.hpp"

namespace nv::data {

namespace {
// The tick of system_clock depends on the standard library, so it is converted explicitly to
// nanoseconds; an absent time stays absent.
std::optional<SystemTime> as_system_time(const std::optional<std::chrono::system_clock::time_point>& t) {
  if (!t) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(*t);
}
}  // namespace

// Names match exactly, case included: "dtcfile.txt" gives nothing, just like a table not yet
// loaded.
std::optional<SystemTime> loaded_at_of(std::string_view name) {
  if (name == "finals.1980") return as_system_time(eop::finals_1980_loaded_at());
  if (name == "finals.2000") return as_system_time(eop::finals_2000_loaded_at());
  if (name == "tai-utc.dat") return as_system_time(eop::leap_seconds_loaded_at());
  if (name == "space-weather.csv") return as_system_time(eop::space_weather_loaded_at());
  if (name == "SOLFSMY.TXT") return as_system_time(eop::solar_indices_loaded_at());
  if (name == "DTCFILE.TXT") return as_system_time(eop::dtc_loaded_at());
  if (name == "sun.441") return SUN_TABLE_FILE.loaded_at();
  if (name == "moon.441") return MOON_TABLE_FILE.loaded_at();
  return std::nullopt;
}

}  // namespace nv::data
