/*
 * Turns the five checks of a verdict into one sentence for people to read, naming each failed
 * check in a fixed order instead of stopping at the first.
 */
#include "rpo/effect_verdict.hpp"

#include <fmt/format.h>

namespace nv {

std::string RPOEffectVerdict::to_string() const {
  if (is_satisfied()) return "effect achieved";
  std::string failed;
  const auto add = [&](bool holds, const char* phrase) {
    if (holds) return;
    // The separator depends on text already gathered, so a lone failure carries none.
    if (!failed.empty()) failed += "; ";
    failed += phrase;
  };
  add(window_satisfied, "no condition window of the required length");
  add(visits_satisfied, "not every waypoint was visited");
  add(deadline_satisfied, "completion falls after the deadline");
  add(success_floor_satisfied, "success probability below the floor");
  add(truth_satisfied, "the transfer does not hold against truth");
  return "effect not achieved: " + failed;
}

std::string RPOEffectVerdict::repr() const { return fmt::format("RPOEffectVerdict('{}')", to_string()); }

}  // namespace nv
