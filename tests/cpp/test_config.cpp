// Mapping of "configs.toml" onto the configuration record, and the scenario key tables.
#include <gtest/gtest.h>

#include "config/config_file.hpp"
#include "elements/scenario_record_keys.hpp"

using nv::config::parse_config_text;

namespace {
// Feeds short TOML texts to the configuration parser and checks which are accepted, what they
// yield and which are refused. The two fragments below are shared: one is a complete table without
// its optional keys, the other lacks one required key until a test appends it. A last test looks
// up field names in the scenario key tables, where a name gives its index or kIgnoredKey.
constexpr const char* kGpuTable = "[gpu]\nsgp4_work_items = 1\nxp_work_items = 2\n";
// Eleven of the twelve required thresholds; low_fdoa is left out, so the text parses only once a
// test adds it.
constexpr const char* kAssociation12 =
    "high_range = 5\nmedium_range = 50\nlow_range = 500\nhigh_range_rate = 1e-4\nmedium_range_rate = 1e-3\n"
    "low_range_rate = 1e-2\nhigh_angle_rate = 1e-8\nmedium_angle_rate = 1e-7\nlow_angle_rate = 1e-6\n"
    "high_fdoa = 0.5\nmedium_fdoa = 5\n";
}  // namespace

TEST(ConfigFile, AcceptedForms) {
  auto empty = parse_config_text("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->gpu || empty->association || empty->xp_cache_budget_bytes || empty->max_thread_count);

  // A leading UTF-8 byte order mark must be skipped. The table omits integrator_work_items, which
  // then falls back to 4000.
  auto gpu = parse_config_text(std::string("\xEF\xBB\xBF") + kGpuTable);
  ASSERT_TRUE(gpu.has_value()) << gpu.error();
  EXPECT_EQ(gpu->gpu->sgp4_work_items, 1u);
  EXPECT_EQ(gpu->gpu->integrator_work_items, 4000u);
  EXPECT_FALSE(gpu->gpu->benchmarked_thread_count);

  // Inline table, dotted keys and positional array must give the same record. In the array the
  // work items are the fifth to seventh values.
  auto forms = {
      std::string("gpu = { sgp4_work_items = 1, xp_work_items = 2, integrator_work_items = 9 }"),
      std::string("gpu.sgp4_work_items = 1\ngpu.xp_work_items = 2\ngpu.integrator_work_items = 9"),
      std::string("gpu = [\"2026\", \"card\", \"metal\", 8, 1, 2, 9]"),
  };
  for (const auto& text : forms) {
    auto c = parse_config_text(text);
    ASSERT_TRUE(c.has_value()) << text << ": " << c.error();
    EXPECT_EQ(c->gpu->xp_work_items, 2u);
    EXPECT_EQ(c->gpu->integrator_work_items, 9u);
  }
  // The seventh value is optional and defaults to 4000 like the missing key.
  auto six = parse_config_text("gpu = [\"a\", \"b\", \"c\", 8, 1, 2]");
  ASSERT_TRUE(six.has_value());
  EXPECT_EQ(six->gpu->integrator_work_items, 4000u);

  auto assoc = parse_config_text(std::string("[association]\n") + kAssociation12 + "low_fdoa = 50\nunknown = \"x\"\n");
  ASSERT_TRUE(assoc.has_value()) << assoc.error();
  EXPECT_EQ(assoc->association->high_range, 5.0);  // integer read as float
  EXPECT_EQ(assoc->association->low_fdoa, 50.0);
  auto array = parse_config_text("association = [5, 50, 500, 1e-4, 1e-3, 1e-2, 1e-8, 1e-7, 1e-6, 0.5, 5, 50]");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->association->medium_angle_rate, 1e-7);

  // An unknown table is ignored, not refused, so a misspelt name leaves gpu unset without an
  // error.
  auto misspelt = parse_config_text("[gpus]\nsgp4_work_items = 1\n");
  ASSERT_TRUE(misspelt.has_value());
  EXPECT_FALSE(misspelt->gpu);
  auto zero = parse_config_text("xp_cache_budget_bytes = 0");
  ASSERT_TRUE(zero.has_value());
  // An explicit zero is kept as a value, distinct from an absent key.
  EXPECT_EQ(zero->xp_cache_budget_bytes, 0u);
}

TEST(ConfigFile, RejectedDocuments) {
  // An integer field refuses a negative, a string and a float, and 5e4 is a float in TOML even
  // though its value is whole. An unknown key holding a string is ignored, but one holding a
  // date-time fails the document.
  const std::string rejected[] = {
      "xp_cache_budget_bytes = -1",
      "xp_cache_budget_bytes = 5e4",
      "max_thread_count = \"8\"",
      std::string("[association]\n") + kAssociation12,  // eleven keys
      "[gpu]\nsgp4_work_items = 1\n",                    // xp_work_items missing
      "gpu = [\"a\", \"b\", \"c\", 8, 1]",               // ends before the sixth value
      "[gpu]\nsgp4_work_items = 1\nxp_work_items = 2\ngenerated = 2026-01-01T00:00:00Z\n",
      "association = [5, 50]",
      "not toml at all = = =",
  };
  for (const auto& text : rejected) EXPECT_FALSE(parse_config_text(text).has_value()) << text;
}

TEST(ScenarioKeys, ExactMatchesOnly) {
  using namespace nv::scenario_keys;
  // One name is a prefix of the next, so a prefix match could return the wrong index.
  EXPECT_EQ(separation_record_field("delta_v"), 3u);
  EXPECT_EQ(separation_record_field("delta_v_frame"), 4u);
  EXPECT_EQ(separation_record_field("delta_"), kIgnoredKey);
  EXPECT_EQ(maneuver_event_field("epoch"), 1u);
  EXPECT_EQ(maneuver_event_field("Epoch"), kIgnoredKey);
  EXPECT_EQ(launch_scenario_report_field("endgame"), 12u);
  EXPECT_EQ(launch_scenario_report_field("kind "), kIgnoredKey);
  EXPECT_EQ(kSeparationRecord.size(), 7u);
  EXPECT_EQ(kLaunchScenarioReport.size(), 13u);
}
