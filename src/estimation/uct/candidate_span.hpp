// A candidate span: the deterministic group of tracklets that span assembly hypothesises to
// describe one object, with its pessimistic group score and observation window. The id depends
// only on the member set, so two groupings that form the same members mint the same id.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "estimation/tracklets/tracklet.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

struct UCTCandidateSpan {
  std::string id;
  std::vector<std::string> tracklet_ids;  // byte-wise ascending, no repeats
  ModifiedJulianDate start_epoch;
  ModifiedJulianDate end_epoch;
  double score = 1.0;

  std::size_t size() const { return tracklet_ids.size(); }
  // end − start, the start converted into the end's time system.
  std::expected<TimeSpan, Error> duration() const;
  // "UCTCandidateSpan(id='uct-…', n_tracklets=2, score=0.9000)"
  std::string repr() const;
};

// "uct-" and 16 lower-case hex digits of the 64-bit FNV-1a over, per sorted id, the unit
// separator 0x1F then the id's bytes (the separator keeps {a, b} apart from {ab}).
std::string span_content_id(std::span<const std::string> sorted_ids);

// Validates the members and the score, sorts the ids and takes the observation window; every
// failure is an invalid argument with one of four fixed texts.
std::expected<UCTCandidateSpan, Error> build_candidate_span(std::span<const Tracklet* const> members, double score);
std::expected<UCTCandidateSpan, Error> build_candidate_span(std::span<const Tracklet> members, double score);

}  // namespace nv
