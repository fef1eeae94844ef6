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

// How many times the reader looked at its stop check, and the look from which it answers yes.
int looks = 0;
int stop_from_look = 0;
bool stop_at_chosen_look() { return ++looks >= stop_from_look; }

TEST(WholeFile, AStopCheckEndsALargeReadBetweenStretchesAndNeverChangesAFinishedOne) {
  // Three stretches and a bit, with a byte pattern that shows a misplaced stretch.
  std::string content(std::size_t{25} << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  const auto path = scratch("stretches", content);
  struct Case {
    int stop_from_look;
    bool finished;
  };
  for (const Case c : {Case{1, false}, Case{2, false}, Case{4, false}, Case{1000, true}}) {
    looks = 0;
    stop_from_look = c.stop_from_look;
    auto read = read_whole_file(path, std::uint64_t{1} << 30, &stop_at_chosen_look);
    if (c.finished) {
      ASSERT_TRUE(read) << c.stop_from_look;
      EXPECT_TRUE(*read == content);
      // Looked between stretches, not per byte: a few looks for 25 MB.
      EXPECT_GE(looks, 4);
      EXPECT_LE(looks, 32);
    } else {
      ASSERT_FALSE(read) << c.stop_from_look;
      EXPECT_EQ(read.error().kind, WholeFileError::Kind::Stopped);
      EXPECT_EQ(read.error().reason(), "interrupted");
      EXPECT_EQ(looks, c.stop_from_look);
    }
  }
  // Without a check the same file reads whole, and the size limit still holds with one.
  EXPECT_TRUE(read_whole_file(path, std::uint64_t{1} << 30).value() == content);
  looks = 0;
  stop_from_look = 1000;
  auto refused = read_whole_file(path, content.size() - 1, &stop_at_chosen_look);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, WholeFileError::Kind::TooLarge);
  std::filesystem::remove(path);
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
