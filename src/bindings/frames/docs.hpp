// The docstrings of the frame conversions, built from what differs between them (the frames,
// the arguments taken, the failure beyond the shape checks), so that the fifty conversions read
// alike and a change of wording reaches all of them.
#pragma once

#include <string>

namespace nv::py::frames_bind {

struct DocForm {
  const char* from;
  const char* to;
  bool epoch = true;              // takes the epoch first
  bool priority = false;          // takes the model selection last
  bool optional_velocity = true;  // velocities may be None
  const char* failure = nullptr;  // "the epoch cannot be converted to UT1": a ValueError beyond the shapes
};

// A failure of most epoch-dependent conversions.
inline constexpr const char* DATA_FAILURE = "the epoch cannot be converted or the data do not cover it";
inline constexpr const char* UT1_FAILURE = "the epoch cannot be converted to UT1";

// One state: (position, velocity or None).
std::string state_doc(const char* summary, const DocForm& form);
// Lists of triples.
std::string list_doc(const char* summary, const DocForm& form);
// Flat lists [x0, y0, z0, x1, ...].
std::string flat_doc(const char* summary, const DocForm& form);

}  // namespace nv::py::frames_bind
