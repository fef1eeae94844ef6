#include "data/detail/preload.hpp"

namespace nv::data::detail {

std::optional<std::string> preload_eop_tables() { return std::nullopt; }
std::optional<std::string> preload_ephemeris_tables() { return std::nullopt; }

}  // namespace nv::data::detail
