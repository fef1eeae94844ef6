// An observing instrument hosted by a satellite or a station. Only its identity for now; the
// sensor models (noise per measurement kind, constraints, steering limits) fill in this record,
// so the satellite that hosts sensors keeps its layout.
#pragma once

#include <string>

namespace nv {

struct Sensor {
  std::string id;

  friend bool operator==(const Sensor&, const Sensor&) = default;
};

}  // namespace nv
