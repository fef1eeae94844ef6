/*
 * Copies the members of a cloud into flat arrays, one pass per call in member order, so entry i of
 * one column belongs with entry i of the others, and 3i to 3i+2 in the vector columns. An empty
 * cloud gives empty arrays.
 */
#include "estimation/hypothesis/hypothesis.hpp"

#include <limits>

namespace nv {

std::vector<double> HypothesisCloud::weights() const {
  std::vector<double> out;
  out.reserve(hypotheses.size());
  for (const Hypothesis& h : hypotheses) out.push_back(h.weight);
  return out;
}

std::vector<ModifiedJulianDate> HypothesisCloud::epochs() const {
  std::vector<ModifiedJulianDate> out;
  out.reserve(hypotheses.size());
  for (const Hypothesis& h : hypotheses) out.push_back(h.epoch);
  return out;
}

std::vector<double> HypothesisCloud::positions() const {
  std::vector<double> out;
  out.reserve(3 * hypotheses.size());
  for (const Hypothesis& h : hypotheses)
    out.insert(out.end(), {h.state.position.x, h.state.position.y, h.state.position.z});
  return out;
}

// The NaN fill keeps three slots for a member without velocity: if the second has none, slots 3 to
// 5 are NaN and the third still starts at 6.
std::vector<double> HypothesisCloud::velocities() const {
  constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> out;
  out.reserve(3 * hypotheses.size());
  for (const Hypothesis& h : hypotheses) {
    if (h.state.velocity)
      out.insert(out.end(), {h.state.velocity->x, h.state.velocity->y, h.state.velocity->z});
    else
      out.insert(out.end(), {NOT_A_NUMBER, NOT_A_NUMBER, NOT_A_NUMBER});
  }
  return out;
}

}  // namespace nv
