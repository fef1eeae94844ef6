// The TLE catalogue record: keys of catalogue numbers, key order and the loader's messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "catalogs/tle_catalog.hpp"

namespace {

using nv::TLECatalog;

const std::string ISS1 = "1 25544U 98067A   08264.51782528 -.00002182  00000-0 -11606-4 0  2927";
const std::string ISS2 = "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.72125391563537";

nv::TLE iss_tle() {
  auto tle = nv::TLE::parse_entry(std::nullopt, ISS1, ISS2);
  EXPECT_TRUE(tle.has_value());
  return tle.value_or(nv::TLE{});
}

TEST(TLECatalog, KeysOfCatalogueNumbers) {
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {0, "0"},           {42, "42"},         {99'999, "99999"},   {100'000, "A0000"},
      {100'001, "A0001"}, {179'999, "H9999"}, {180'000, "J0000"},  {229'999, "N9999"},
      {230'000, "P0000"}, {339'999, "Z9999"}, {340'000, "340000"}, {4'294'967'295u, "4294967295"},
  };
  for (const auto& [number, key] : cases) EXPECT_EQ(TLECatalog::key_for_norad_id(number), key) << number;
}

TEST(TLECatalog, AddTleKeysAboveFiveColumnsAndSortsByBytes) {
  auto iss = iss_tle();
  TLECatalog catalog;
  for (std::uint32_t number : {340'000u, 9u, 100'001u, 10u, 4'294'967'295u}) {
    nv::TLE tle = iss;
    tle.satellite_number = number;
    catalog.add_tle(tle);
  }
  catalog.entries.emplace("lower", iss);
  // Keys compare as text, so 10 comes before 9 whatever the numbers are, then capitals, then small
  // letters.
  EXPECT_EQ(catalog.collect_keys(), (std::vector<std::string>{"10", "340000", "4294967295", "9", "A0001", "lower"}));
  EXPECT_EQ(catalog.find_by_norad_id(4'294'967'295u)->satellite_number, 4'294'967'295u);
  // This entry sits under a key that is not its number, so the lookup has to fall back to the
  // satellite numbers inside the entries.
  EXPECT_EQ(catalog.find_by_norad_id(25'544), &catalog.entries.at("lower"));
  EXPECT_EQ(catalog.find_by_norad_id(1), nullptr);
}

TEST(TLECatalog, TextLoadingNamesBlocksAndReportsTheFirstFailure) {
  auto loaded = TLECatalog::from_tle_text("\r\n0 SAT ALPHA\r\n" + ISS1 + "\r\n" + ISS2 + "  \r\n", "text");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->name, "text");
  EXPECT_EQ(loaded->entries.at("25544").name, "SAT ALPHA");

  // Seven characters replace seven, which keeps the line length, so the x in the number is what
  // the parser objects to.
  const std::string bad2 = ISS2.substr(0, 8) + "51.64x6" + ISS2.substr(15);
  const auto parser_message = nv::TLE::parse_entry(std::nullopt, ISS1, bad2).error().message();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {ISS1 + "\n" + ISS2 + "\n" + ISS1, "Incomplete TLE at line 3"},
      {ISS1 + "\n3\n", "Expected line2 at line 2"},
      {"NAME\n" + ISS1, "Incomplete 3LE at line 1"},
      {"NAME\n" + ISS2 + "\n" + ISS1, "Invalid 3LE block starting at line 1"},
      {ISS1 + "\n" + ISS2 + "\n" + ISS1 + "\n" + bad2 + "\nNAME\n" + ISS2, parser_message},
  };
  // In the last case the second block fails before the incomplete NAME block is reached, and only
  // the earlier failure is reported.
  for (const auto& [text, message] : cases) {
    auto result = TLECatalog::from_tle_text(text, "t");
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error(), message) << text;
  }
}

}  // namespace
