// The whole-file reader shared by the catalogue, the message and the reference-table readers.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/whole_file.hpp"

namespace nv {
namespace {

std::filesystem::path scratch(const std::string& name, const std::string& content) {
  const auto path = std::filesystem::temp_directory_path() / ("norvane_whole_file_" + name);
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(WholeFile, ReadsARegularFileUpToItsLimit) {
  const auto path = scratch("exact", std::string("ab\0cd", 5));
  EXPECT_EQ(read_whole_file(path, 5).value(), std::string("ab\0cd", 5));
  auto refused = read_whole_file(path, 4);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(path), path.string() + ": file is 5 bytes, above the 4-byte limit");
  EXPECT_EQ(read_whole_file(scratch("empty", ""), 0).value(), "");
  std::filesystem::remove(path);
}

TEST(WholeFile, ABoundedReadStopsAFileThatHoldsMoreThanItsSizeSays) {
  // Files under /proc report a size of 0 yet hold text: the read, not the size, bounds them.
  const auto whole = read_whole_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(whole);
  EXPECT_NE(whole->find("Name:"), std::string::npos);
  auto refused = read_whole_file("/proc/self/status", 16);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason(), "file is more than 16 bytes, above the 16-byte limit");
}

TEST(WholeFile, RefusesWhatIsNotARegularFileWithTheSystemsWords) {
  struct Case {
    std::filesystem::path path;
    std::string reason;
  };
  const Case cases[] = {
      {"/nonexistent-norvane/x", "No such file or directory (os error 2)"},
      {std::filesystem::temp_directory_path(), "Is a directory (os error 21)"},
      {"/dev/zero", "not a regular file (character device)"},
      {std::string("a\0b", 3), "Invalid argument (os error 22)"},
  };
  for (const Case& c : cases) {
    auto refused = read_whole_file(c.path, 1 << 20);
    ASSERT_FALSE(refused) << c.path;
    EXPECT_EQ(refused.error().reason(), c.reason);
  }
}

}  // namespace
}  // namespace nv
