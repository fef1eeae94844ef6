// Pieces of the compact JSON documents the records write (no blanks, no line breaks).
//
// Numbers are the shortest decimal text that reads back to the same double, laid out as
// 7000.0, 0.1, 0.00001, 1e-7, 1.5e16. A NaN or infinite number has no JSON number form; so
// that every written document reads back, it is written as one of the strings "NaN", "inf"
// and "-inf", which the record readers accept in place of a number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nv::json {

void append_number(std::string& out, double value);
void append_integer(std::string& out, std::int64_t value);
// A JSON string with the standard escapes.
void append_string(std::string& out, std::string_view text);

// Writes the members of one object, with a comma before every member but the first.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  // Appends `"key":` (after a comma when a member precedes); the caller appends the value.
  std::string& key(std::string_view name);
  void finish() { out_.push_back('}'); }
  bool has_members() const { return members_ > 0; }
  std::string& out() { return out_; }

 private:
  std::string& out_;
  int members_ = 0;
};

}  // namespace nv::json
