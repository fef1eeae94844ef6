// Points the process-wide Earth-orientation table lookups at the fixtures under tests/data/eop.
#pragma once

#include <filesystem>
#include <string_view>

#include "eop/table_path.hpp"

inline void use_test_eop_tables() {
  nv::eop::set_table_path_resolver(
      [](std::string_view name) { return std::filesystem::path(NORVANE_TEST_DATA) / "eop" / name; });
}
