#include "data/loaded_tables.hpp"

namespace nv::data {

std::optional<SystemTime> loaded_at_of(std::string_view name) {
  (void)name;
  return std::nullopt;
}

}  // namespace nv::data
