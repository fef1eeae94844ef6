// Filling the process-wide tables after the downloads of load_data_files.
#pragma once

#include <optional>
#include <string>

namespace nv::data::detail {

// Loads leap seconds, finals 1980, finals 2000 and space weather on four threads; the first
// loader error in that order, as display text.
std::optional<std::string> preload_eop_tables();

// Loads the Sun table, then the Moon table through the installed body-table preload; the first
// error as display text.
std::optional<std::string> preload_ephemeris_tables();

}  // namespace nv::data::detail
