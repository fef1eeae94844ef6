#include "data/detail/row_readers.hpp"

namespace nv::data::detail {

// Placeholder until the table row readers are available.
std::optional<std::string> check_finals_row(bool, std::string_view, double) { return std::nullopt; }
std::optional<std::string> check_leap_seconds_row(std::string_view, double) { return std::nullopt; }
std::optional<std::string> check_space_weather_row(std::string_view, std::string_view) { return std::nullopt; }
SolarRowCheck check_solar_row(bool, std::string_view) { return {}; }

}  // namespace nv::data::detail
