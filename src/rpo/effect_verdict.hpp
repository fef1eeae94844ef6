// Which of the four requirements of an effect a plan met, so that a plan that holds its window
// and misses its success floor reads differently from one that meets neither; and, once the plan
// was flown against truth, whether its transfer held there.
#pragma once

#include <string>

namespace nv {

struct RPOEffectVerdict {
  bool window_satisfied = false;         // a condition window of the governing minimum duration
  bool visits_satisfied = false;         // every waypoint visited for its own dwell
  bool deadline_satisfied = false;       // everything complete at or before the deadline
  bool success_floor_satisfied = false;  // the success probability cleared the profile's floor
  // False when truth verification could not correct the transfer (or the far-field leg) to its
  // tolerance, or the correction multiplied the seed's cost: the seed's effect is then not what
  // the vehicle would fly. True for a plan never flown.
  bool truth_satisfied = true;

  bool is_satisfied() const {
    return window_satisfied && visits_satisfied && deadline_satisfied && success_floor_satisfied && truth_satisfied;
  }
  // "effect achieved", or "effect not achieved: " and the failed checks joined by "; ".
  std::string to_string() const;
  std::string repr() const;

  friend bool operator==(const RPOEffectVerdict&, const RPOEffectVerdict&) = default;
};

}  // namespace nv
