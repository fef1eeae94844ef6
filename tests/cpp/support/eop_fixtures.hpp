// Points the process-wide reference tables at one directory for the test that calls it.
//
// The tables are loaded once per process and kept, so without this the first test to load
// them would decide, for every later test in the same run, which fixture they hold.
#pragma once

#include <filesystem>
#include <string_view>

#include "eop/table_path.hpp"
#include "test_hooks.hpp"

// Drops the tables loaded so far; later loads read the files of `directory`.
inline void use_eop_tables_in(std::filesystem::path directory) {
  nv::testing::forget_loaded_tables_for_testing();
  nv::eop::set_table_path_resolver(
      [directory = std::move(directory)](std::string_view name) { return directory / name; });
}

// The fixtures under tests/data/eop (late 2016 to early 2017, around the leap second).
inline void use_test_eop_tables() { use_eop_tables_in(std::filesystem::path(NORVANE_TEST_DATA) / "eop"); }
