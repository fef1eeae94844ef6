/*
 * Assembles the docstrings of the frame conversions in three shapes: one state, lists of triples
 * and flat lists. Each public function writes the summary, passes its own vector lines through
 * args, which adds the epoch and priority entries where the form asks for them, and then appends
 * the returns and the errors. The functions share no state and return a new string. The summary
 * and both frame names must be non-null, while a null failure is a valid choice.
 */
#include "bindings/frames/docs.hpp"

#include <fmt/format.h>

namespace nv::py::frames_bind {
namespace {

// The entries follow the call order: epoch, vectors, priority. The vectors text must end with a
// newline, since the priority entry is appended directly to it.
std::string args(const DocForm& form, const std::string& vectors) {
  std::string text = "Args:\n";
  if (form.epoch) text += "    epoch (ModifiedJulianDate): Epoch of the vectors.\n";
  text += vectors;
  if (form.priority) text += "    priority (PerformancePriority): Model selection.\n";
  return text;
}

// With "velocities" this gives "(positions, velocities or None)" when they are optional and
// "(positions, velocities)" otherwise.
std::string velocities_or_none(const DocForm& form, const char* velocities) {
  return form.optional_velocity ? fmt::format("({}, {} or None)", "positions", velocities)
                                : fmt::format("({}, {})", "positions", velocities);
}

}  // namespace

std::string state_doc(const char* summary, const DocForm& form) {
  const char* none = form.optional_velocity ? " | None" : "";
  std::string text = fmt::format("{}\n\n", summary);
  text += args(form, fmt::format("    position (tuple[float, float, float]): {} position [km].\n"
                                 "    velocity (tuple[float, float, float]{}): {} velocity [km/s].\n",
                                 form.from, none, form.from));
  text += fmt::format("\nReturns:\n    tuple: (position, velocity{}) in {} [km, km/s].",
                      form.optional_velocity ? " or None" : "", form.to);
  // A single state has no list lengths to compare, so without a failure the whole Raises section
  // is left out.
  if (form.failure != nullptr) text += fmt::format("\n\nRaises:\n    ValueError: when {}.", form.failure);
  return text;
}

std::string list_doc(const char* summary, const DocForm& form) {
  const char* none = form.optional_velocity ? " | None" : "";
  std::string text = fmt::format("{}\n\n", summary);
  text += args(form, fmt::format("    positions (list[tuple[float, float, float]]): {} positions [km].\n"
                                 "    velocities (list[tuple[float, float, float]]{}): {} velocities [km/s], one per\n"
                                 "        position.\n",
                                 form.from, none, form.from));
  text += fmt::format("\nReturns:\n    tuple: {} in {}, lists of triples [km, km/s].\n\nRaises:\n",
                      velocities_or_none(form, "velocities"), form.to);
  // The failure text completes a sentence, so it must be a clause without a final period.
  text += form.failure != nullptr ? fmt::format("    ValueError: when the list lengths differ, or {}.", form.failure)
                                  : std::string("    ValueError: when the list lengths differ.");
  return text;
}

std::string flat_doc(const char* summary, const DocForm& form) {
  const char* none = form.optional_velocity ? " | None" : "";
  std::string text = fmt::format("{}\n\nA one-dimensional C-contiguous float64 array is read in place.\n\n", summary);
  text += args(form, fmt::format("    positions (Sequence[float]): Flat {} positions [km].\n"
                                 "    velocities (Sequence[float]{}): Flat {} velocities [km/s].\n",
                                 form.from, none, form.from));
  text += fmt::format(
      "\nReturns:\n    tuple: {} in {}, flat lists [km, km/s].\n\nRaises:\n"
      "    ValueError: when a length is not a multiple of 3, an array is not one-dimensional",
      velocities_or_none(form, "velocities"), form.to);
  // Finishes the sentence left open above: the count mismatch is the last item without a failure,
  // and the last but one with it.
  text += form.failure != nullptr ? fmt::format(", the\n        counts differ, or {}.", form.failure)
                                  : std::string(", or the\n        counts differ.");
  return text;
}

}  // namespace nv::py::frames_bind
