/*
 * Checks a group of tracklets and its score, then derives the group's identity from the sorted ids
 * and its window from the members' first and last observations. The overload over tracklet values
 * only gathers pointers and hands them to the pointer overload, which does all the checking.
 * Sorting must come before the duplicate check and the hash, since both rely on ordered ids.
 */
#include "estimation/uct/candidate_span.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/format.hpp"
#include "core/hash.hpp"

namespace nv {

std::expected<TimeSpan, Error> UCTCandidateSpan::duration() const {
  auto span = end_epoch.difference(start_epoch);
  if (!span) return std::unexpected(epoch_subtraction_error(span.error()));
  return *span;
}

std::string UCTCandidateSpan::repr() const {
  return "UCTCandidateSpan(id='" + id + "', n_tracklets=" + std::to_string(tracklet_ids.size()) +
         ", score=" + format_fixed(score, 4) + ")";
}

std::string span_content_id(std::span<const std::string> sorted_ids) {
  Fnv1a64 hash;
  for (const std::string& id : sorted_ids) hash.add(static_cast<unsigned char>(0x1F)).add(id);
  // Sixteen hex digits and the terminating null fill the 17 bytes exactly.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash.finish()));
  return std::string("uct-") + hex;
}

std::expected<UCTCandidateSpan, Error> build_candidate_span(std::span<const Tracklet* const> members, double score) {
  if (members.empty()) return std::unexpected(Error::invalid_argument("candidate span requires at least one tracklet"));
  if (!std::isfinite(score) || score < 0.0 || score > 1.0) {
    return std::unexpected(
        Error::invalid_argument("candidate span score must be finite and in 0..=1; got " + format_display(score)));
  }
  std::vector<std::string> ids;
  ids.reserve(members.size());
  for (const Tracklet* t : members) ids.push_back(t->id);
  // std::string compares as unsigned bytes, a prefix first.
  std::sort(ids.begin(), ids.end());
  // Equal ids are neighbours once sorted, so comparing adjacent entries finds every repeat.
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
    return std::unexpected(Error::invalid_argument("candidate span member tracklet ids must be unique"));
  }
  const ModifiedJulianDate* start = nullptr;
  const ModifiedJulianDate* end = nullptr;
  for (const Tracklet* t : members) {
    // A member without observations has no place in the window; the span cannot stand.
    if (t->observations.empty()) {
      return std::unexpected(Error::invalid_argument("candidate span members must contain observations"));
    }
    // Front and back stand for earliest and latest, so each tracklet's observations must already
    // be in time order; nothing here sorts them.
    const ModifiedJulianDate& first = t->observations.front().epoch();
    const ModifiedJulianDate& last = t->observations.back().epoch();
    if (!start || first < *start) start = &first;
    if (!end || *end < last) end = &last;
  }
  // Braced initialisers are evaluated left to right, so the id is hashed before the vector is
  // moved away.
  UCTCandidateSpan span{span_content_id(ids), std::move(ids), *start, *end, score};
  return span;
}

std::expected<UCTCandidateSpan, Error> build_candidate_span(std::span<const Tracklet> members, double score) {
  std::vector<const Tracklet*> pointers;
  pointers.reserve(members.size());
  for (const Tracklet& t : members) pointers.push_back(&t);
  return build_candidate_span(std::span<const Tracklet* const>(pointers), score);
}

}  // namespace nv
