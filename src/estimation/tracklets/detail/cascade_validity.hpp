// The last word of the regime cascade on its segments: each must be motion one object could make
// under the declared noise. The tracker's gates and the outlier trim scale with a track's own
// scatter, so a track that took another object's detection widened them for the next: a chain of
// unrelated detections, thousands of arcseconds off any motion, passed both.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "estimation/tracklets/great_circle_fit.hpp"

namespace nv::detail::cascade {

// Whether detection c turns off the motion of a and b (in time order) by more than one object
// could: the acceleration that a, b and c measure on the plane tangent to the sky at b, against
// the bound of an object's apparent acceleration at the rate they measure and the noise of the
// three. Detections at one epoch are not judged.
bool turns_off(const MotionFitSamples& samples, std::size_t a, std::size_t b, std::size_t c);

// `turns_off` with a and b fixed: what depends on them alone (the plane at b, their places on it,
// their step) is worked out once, by the same operations, so each c is judged exactly as
// `turns_off(samples, a, b, c)` judges it. A track weighs every candidate of its gate against its
// newest two members.
class TurnFrom {
 public:
  TurnFrom(const MotionFitSamples& samples, std::size_t a, std::size_t b);
  // The share of `turns_off` (the acceleration against its bound) of a, b and c.
  double share(std::size_t c) const;
  bool turns_off(std::size_t c) const { return !(share(c) <= 1.0); }

 private:
  Eigen::Vector2d plane(std::size_t d) const;

  const MotionFitSamples& samples_;
  std::size_t a_, b_;
  double h1_;
  Eigen::Vector3d east_, north_;
  Eigen::Vector2d pa_, pb_, first_step_;
  double w1_ = 0.0, n1_ = 0.0;
};

// `segments` trimmed and split (as the outlier trim does) so that no member turns off the motion
// of the two before it by more than an object's apparent acceleration at their rate and the
// declared noise floors allow, nor changes the acceleration of the three before it by more than
// an object's apparent jerk over their span and the noise floors allow (`observers` holds each
// detection's observer position), never by the piece's own scatter. Pieces of fewer than three
// members left of a segment that was cut are not returned.
std::vector<std::vector<std::size_t>> keep_one_object_motion(const MotionFitSamples& samples,
                                                             const std::vector<Eigen::Vector3d>& observers,
                                                             std::vector<std::vector<std::size_t>> segments);

// `segments` cut where their detections leave every path one object could make under the
// declared noise: between consecutive members with more frames of `live` (every detection that
// takes part, in time order) between them than a track stays idle for, and where a member takes
// a run off the polynomial paths of low order that an object's apparent motion follows at its
// rate over its span, by a chi-square test at the declared noise (trimmed as the outlier trim
// does). Pieces of fewer than three members left of a cut segment are not kept. The tracker's
// gates and the turn tests judge a few detections at a time with the wide bounds of any
// object's turn; unrelated detections of a dense field that pass them one step at a time still
// stray from every one path. False when a stop was requested.
bool hold_to_one_object_path(const MotionFitSamples& samples, const std::vector<Eigen::Vector3d>& observers,
                             std::span<const std::size_t> live, std::vector<std::vector<std::size_t>>& segments);

// Gives each tracklet of four or more members the detections its own motion predicts where it
// has none (a frame inside its span, or the frame next to either end within the tracker's idle
// limit): a detection no tracklet holds, or one that a tracklet holds whose motion without it
// predicts it less well (a pair beyond its ends that moves as its motion does keeps its own:
// it is a neighbour running alongside). In a dense field the tracker's short tracks, whose gates are wide while
// they know little of their motion, take such detections from several objects' tracks and join
// them. A tracklet of fewer than four members that gives up a detection inside its span gives up
// the rest too (it was joined through that detection). A triple straight within the declared
// noise takes, at the frame next to either end within its own cadence, the one free detection that
// keeps it straight. `live` lists every detection that takes
// part, in time order; a tracklet left with fewer than `min_members` gives up the rest. A tracklet
// is searched again only when it, or what it declined, has changed. `searches`, when given,
// counts the searches of tracklets for their detections (the stage's work). False when a stop
// was requested.
bool give_detections_to_their_own_tracks(const MotionFitSamples& samples,
                                         std::vector<std::vector<std::size_t>>& segments,
                                         std::span<const std::size_t> live, std::size_t min_members,
                                         double k_sigma_gate, double max_gap, double max_track_seconds,
                                         std::size_t* searches = nullptr);

// Tracks of three or more detections at consecutive frames made again from the detections no
// tracklet holds and those of two-member tracklets; a pair with more frames of `live` between its
// detections than a track may stay idle for in cadences is given up first. Each starts with the earliest leftover that
// the next two frames continue without turning off one object's motion, as one orbit could (the
// start that turns least, where the second of those frames holds one leftover that continues it),
// steps at most `max_rate` (with the gate of the noise) a frame, and grows a frame at a
// time over detections no tracklet holds while the next frame continues it and the track stays
// within `max_track_seconds`. It takes at most one detection of each pair, and a track of three
// only one of a pair that the tracker made where the track's object was not to be found (across
// a frame, or in a slower band of `rate_bands` than the track's rate); a pair that gives up a
// detection is given up whole. In a dense field a slow
// band pairs detections of two fast objects that follow one path, and the objects' own
// detections are left over beside them. A detection that the tracker placed in a track of a
// slower band than a track's rate (`tracked_rates` holds the rate of the tracker's track of each
// detection, not a number for one it left) was never offered to the track's band, so a track of
// three taking it says something the tracker did not weigh, though the repairs since freed it.
// Nor does a track that holds two detections of one track of the tracker (`tracked_by` holds the
// tracker's track of each detection, NONE for one it left) that no tracklet holds any longer: the
// tracker joined them, and the stages since gave that track up whole. A pair is not taken apart
// for a track that runs as well through the pair's other detection, and a track grows only by
// detections that keep one object's motion (`observers` holds each detection's observer
// position). Leftover tracks then take, at each end, the free detections that continue their
// motion. False when a stop was requested.
bool track_leftovers_again(const MotionFitSamples& samples, const std::vector<Eigen::Vector3d>& observers,
                           std::vector<std::vector<std::size_t>>& segments, std::span<const std::size_t> live,
                           std::span<const double> rate_bands, double max_rate, double k_sigma_gate,
                           double max_track_seconds, std::span<const double> tracked_rates,
                           std::span<const std::size_t> tracked_by);

// Each tracklet of three or more members takes, at the frame next to either end and within the
// cadence of its three end members, the one detection no tracklet holds that keeps those members
// straight within the declared noise; a pair of consecutive frames does the same with its two.
// A tracklet of three or more also takes such a detection from a pair whose other detection does
// not continue that motion, or from a triple not straight within the noise: the pair or triple
// gives up its other detections, which the tracks next to them may take in turn. In a stare of
// fast objects the tracker joins a row of several objects' detections, one a frame, each the next
// detection of its own object's straight track. Next, a track of four or more whose end member its
// own straight motion rejects gives that end to the one free detection of its frame that keeps it
// straight within the noise. A detection of a triple not straight within the noise, of a pair
// whose other detection does not continue the run, or one that a pair or triple gave up here,
// inside a straight run of detections at consecutive frames, the others free (each step within
// one object's reach at `max_rate`, the steps of about one cadence), is given to a new track of
// that run: of four or more, or of three where the free detections around it would rarely line up
// so by chance. Last, any free detection inside such a run is given to a new track of it alike, a
// run of three only where chance would rarely make one through any free detection of its frame.
// False when a stop was requested.
bool extend_straight_ends(const MotionFitSamples& samples, std::vector<std::vector<std::size_t>>& segments,
                          std::span<const std::size_t> live, double max_rate, double k_sigma_gate,
                          double max_track_seconds);

// `segments` cut between consecutive members farther apart than one object at `max_rate` moves
// between them (with the gate of their noise): no rate band of the tracker reaches such a step.
std::vector<std::vector<std::size_t>> split_beyond_reach(const MotionFitSamples& samples,
                                                         std::vector<std::vector<std::size_t>> segments,
                                                         double max_rate, double k_sigma_gate);

}  // namespace nv::detail::cascade
