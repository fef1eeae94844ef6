/*
 * Reduces a tracklet's residuals against a satellite to a few offsets and grades them against
 * nested cutoffs. TrackletTimeAxis turns the observation epochs into seconds,
 * TrackletResidual::fit condenses the residual series into one mean and slope per channel over
 * that axis, gate_components pairs the results with their cutoffs, and grade_gate_components turns
 * the pairs into one confidence and score. associate_tracklet runs this chain for the members in
 * parallel, sharing one read-only axis and one set of prepared inputs, then sorts the survivors.
 * The association_* functions at the end serve member ids and cached states one at a time.
 */
#include "estimation/tracklets/association.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "core/finite_fields.hpp"
#include "elements/ephemeris_span.hpp"
#include "estimation/satellite/residuals.hpp"
#include "parallel/cancel.hpp"
#include "parallel/pool.hpp"

namespace nv {

// An empty span gives an empty axis with cosine 1, not an error. Offsets follow the order of the
// observations, so the first is zero and a later one is negative if its observation precedes the
// first.
std::expected<TrackletTimeAxis, Error> TrackletTimeAxis::from_observations(std::span<const Observation> observations) {
  TrackletTimeAxis axis;
  if (observations.empty()) return axis;
  axis.offsets.reserve(observations.size());
  const ModifiedJulianDate& first = observations.front().epoch();
  double declination_sum = 0.0;
  bool every_declination = true;
  for (const Observation& o : observations) {
    auto seconds = subtraction_seconds(o.epoch(), first);
    if (!seconds) return std::unexpected(std::move(seconds.error()));
    axis.offsets.push_back(*seconds);
    const auto& declination = o.topocentric_state.elements().declination;
    if (declination)
      declination_sum += *declination;
    else
      every_declination = false;
  }
  // A single missing declination leaves the cosine at 1, so right ascension then goes unscaled.
  // Declinations of 0.5 and 0.7 rad give cos(0.6), about 0.825.
  if (every_declination) axis.cos_declination = std::cos(declination_sum / static_cast<double>(observations.size()));
  return axis;
}

namespace {

// The mean is the plain average of the values, not the intercept at offset zero. A least-squares
// line passes through it at the mean offset.
struct LineFit {
  double mean = 0.0;
  double slope = 0.0;
};

// Mean and least-squares slope of one channel in one pass; nothing when a residual lacks the
// channel or the time axis is degenerate (all offsets equal).
template <std::optional<double> ObservationResidual::*channel>
std::optional<LineFit> fit_channel(std::span<const ObservationResidual> residuals, std::span<const double> t) {
  // Running sums of time, value, their product and time squared. The caller must have checked that
  // t is as long as residuals, because t is indexed without a check here.
  double st = 0.0, sy = 0.0, sty = 0.0, stt = 0.0;
  for (std::size_t i = 0; i < residuals.size(); ++i) {
    const std::optional<double>& value = residuals[i].*channel;
    // One gap drops the whole channel, so a mean never covers only part of the arc.
    if (!value) return std::nullopt;
    st += t[i];
    sy += *value;
    sty += t[i] * *value;
    stt += t[i] * t[i];
  }
  const double n = static_cast<double>(residuals.size());
  // The determinant is zero when all offsets are equal, which leaves the slope undefined. Offsets
  // 0, 10, 20 with values 1, 2, 3 give st 30, stt 500 and d = 1500 - 900 = 600; with sy 6 and sty
  // 80 the slope is (240 - 180) / 600 = 0.1 and the mean is 2.
  const double d = n * stt - st * st;
  // Also refuses a NaN determinant (a non-finite offset), which would otherwise fit NaN slopes.
  if (!(std::abs(d) >= 1e-18)) return std::nullopt;
  return LineFit{sy / n, (n * sty - sy * st) / d};
}

}  // namespace

std::optional<TrackletResidual> TrackletResidual::fit(std::span<const ObservationResidual> residuals,
                                                      std::span<const double> offsets, double cos_declination) {
  const std::size_t n = residuals.size();
  // The length check keeps the indexing in fit_channel within bounds, and the minimum of two lets
  // front() and back() be read below.
  if (n < 2 || offsets.size() != n) return std::nullopt;
  TrackletResidual out;
  bool any = false;
  const auto ra = fit_channel<&ObservationResidual::right_ascension>(residuals, offsets);
  const auto dec = fit_channel<&ObservationResidual::declination>(residuals, offsets);
  // Both angles are needed together, since the gated position and rate combine them.
  if (ra && dec) {
    // Scaling by the cosine turns a right ascension difference into an arc on the sky, comparable
    // with declination. Means of 8e-4 and 3e-4 rad at cosine 0.5 become 4e-4 and 3e-4, and hypot
    // gives an angular position of 5e-4.
    out.right_ascension = cos_declination * ra->mean;
    out.right_ascension_slope = cos_declination * ra->slope;
    out.declination = dec->mean;
    out.declination_slope = dec->slope;
    out.angular_position = std::hypot(*out.right_ascension, *out.declination);
    out.angular_rate = std::hypot(*out.right_ascension_slope, *out.declination_slope);
    any = true;
  }
  // Stores a fitted channel and records that at least one exists; an absent fit leaves both fields
  // empty.
  const auto keep_line = [&any](const std::optional<LineFit>& fit, std::optional<double>& mean,
                                std::optional<double>& slope) {
    if (!fit) return;
    mean = fit->mean;
    slope = fit->slope;
    any = true;
  };
  keep_line(fit_channel<&ObservationResidual::range>(residuals, offsets), out.range, out.range_slope);
  // The range rate's own slope is not gated, so only its mean is kept.
  if (const auto rate = fit_channel<&ObservationResidual::range_rate>(residuals, offsets)) {
    out.range_rate = rate->mean;
    any = true;
  }
  keep_line(fit_channel<&ObservationResidual::tdoa>(residuals, offsets), out.tdoa, out.tdoa_slope);
  keep_line(fit_channel<&ObservationResidual::fdoa>(residuals, offsets), out.fdoa, out.fdoa_slope);
  if (!any) return std::nullopt;
  // The midpoint of the first and last offsets, not the average observation time. Offsets running
  // from 0 to 120 s place it 60 s after the first residual's epoch, however the others are spread.
  out.mid_epoch = residuals.front().epoch.add_span(TimeSpan::from_seconds((offsets.front() + offsets.back()) / 2.0));
  out.observation_count = n;
  return out;
}

// The fixed-size span matches the nine add calls below, so the count cannot run past the buffer,
// and the parallel loop can use a stack array. Right ascension and declination are gated only
// through their combined position and rate.
std::size_t gate_components(const TrackletAssociationConfig& c, const TrackletResidual& r,
                            std::span<GateComponent, 9> out) {
  std::size_t count = 0;
  auto add = [&](const std::optional<double>& value, double high, double medium, double low) {
    // Offsets are signed, so the magnitude is taken here; grading compares with upper limits only.
    if (value) out[count++] = {std::abs(*value), high, medium, low};
  };
  add(r.angular_position, c.high_angle, c.medium_angle, c.low_angle);
  add(r.angular_rate, c.high_angle_rate, c.medium_angle_rate, c.low_angle_rate);
  add(r.range, c.high_range, c.medium_range, c.low_range);
  add(r.range_slope, c.high_range_slope, c.medium_range_slope, c.low_range_slope);
  add(r.range_rate, c.high_range_rate, c.medium_range_rate, c.low_range_rate);
  add(r.tdoa, c.high_tdoa, c.medium_tdoa, c.low_tdoa);
  add(r.tdoa_slope, c.high_tdoa_slope, c.medium_tdoa_slope, c.low_tdoa_slope);
  // With a cutoff of the family missing, the offset stays in the residual but neither rejects the
  // member nor affects its score.
  if (c.high_fdoa && c.medium_fdoa && c.low_fdoa) add(r.fdoa, *c.high_fdoa, *c.medium_fdoa, *c.low_fdoa);
  if (c.high_fdoa_slope && c.medium_fdoa_slope && c.low_fdoa_slope)
    add(r.fdoa_slope, *c.high_fdoa_slope, *c.medium_fdoa_slope, *c.low_fdoa_slope);
  return count;
}

std::vector<GateComponent> gate_components(const TrackletAssociationConfig& config, const TrackletResidual& residual) {
  std::array<GateComponent, 9> buffer{};
  const std::size_t n = gate_components(config, residual, buffer);
  // Copies only the entries written, leaving out the unused tail of the buffer.
  return {buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)};
}

// Starts at High with score zero, and each component can only lower the confidence or raise the
// score. One component beyond its low cutoff rejects the whole set, however well the others fit.
std::optional<GateGrade> grade_gate_components(std::span<const GateComponent> components) {
  if (components.empty()) return std::nullopt;
  GateGrade grade;
  for (const GateComponent& c : components) {
    // Every comparison with NaN is false, so a NaN offset or cutoff falls through to rejection.
    if (c.offset <= c.high) {
    } else if (c.offset <= c.medium) {
      // Lowers only from High, so a Medium component cannot lift a grade that an earlier one set
      // to Low.
      if (grade.confidence == AssociationConfidence::High) grade.confidence = AssociationConfidence::Medium;
    } else if (c.offset <= c.low) {
      grade.confidence = AssociationConfidence::Low;
    } else {
      return std::nullopt;
    }
    // Dividing by the low cutoff makes channels of different units comparable, and the worst one
    // sets the score. With the default angle cutoffs, an offset of 5e-4 rad grades Medium and
    // contributes 5e-4 / 1e-2 = 0.05.
    grade.score = std::max(grade.score, c.low > 0.0 ? c.offset / c.low : c.offset);
  }
  return grade;
}

namespace {

// Carries the score alongside the association for sorting, as the returned type has no field for
// it.
struct Candidate {
  TrackletAssociation association;
  double score = 0.0;
};

}  // namespace

std::expected<std::vector<TrackletAssociation>, Error> associate_tracklet(const Tracklet& tracklet,
                                                                          const Constellation& constellation,
                                                                          const TrackletAssociationConfig& config) {
  auto prepared = prepare_residual_inputs(tracklet.observations);
  if (!prepared) return std::vector<TrackletAssociation>{};
  auto axis = TrackletTimeAxis::from_observations(tracklet.observations);
  if (!axis) return std::unexpected(std::move(axis.error()));
  // One observation cannot define a slope and fit would refuse it for each member, so the parallel
  // pass is skipped.
  if (tracklet.observations.size() < 2) return std::vector<TrackletAssociation>{};
  // Byte-wise id order, not the hash table's: the table's walk order differs between tables, and
  // equal scores must come back in one order whatever table holds the members.
  const std::vector<std::string> ids = constellation.sorted_keys();
  auto outcomes = parallel::map(ids.size(), [&](std::size_t i) -> std::optional<Candidate> {
    // After a stop request the remaining tasks return at once; the check after the loop then
    // discards the partial results.
    if (parallel::stop_requested()) return std::nullopt;
    const auto member = constellation.members.find(ids[i]);
    if (member == constellation.members.end()) return std::nullopt;
    auto residuals = residuals_for_prepared(member->second, *prepared);
    if (!residuals) return std::nullopt;
    // Residual i is paired with offset i, and fit checks only that the lengths agree.
    auto residual = TrackletResidual::fit(*residuals, axis->offsets, axis->cos_declination);
    if (!residual) return std::nullopt;
    std::array<GateComponent, 9> components{};
    const std::size_t n = gate_components(config, *residual, components);
    const auto grade = grade_gate_components(std::span(components.data(), n));
    if (!grade) return std::nullopt;
    return Candidate{{std::move(*residual), ids[i], grade->confidence}, grade->score};
  });
  // Must come before gathering, otherwise members skipped by the stop would look like members that
  // did not match.
  if (parallel::stop_requested()) return std::unexpected(Error::failure("interrupted"));
  std::vector<Candidate> candidates;
  // Gathering by index keeps the id order, which the stable sort below relies on for equal scores.
  for (auto& outcome : outcomes)
    if (outcome) candidates.push_back(std::move(*outcome));
  std::ranges::stable_sort(candidates, [](const Candidate& a, const Candidate& b) { return a.score < b.score; });
  std::vector<TrackletAssociation> result;
  result.reserve(candidates.size());
  for (Candidate& c : candidates) result.push_back(std::move(c.association));
  return result;
}

std::vector<std::string> association_member_ids(const Constellation& constellation) {
  return constellation.sorted_keys();
}

// Handles one member per call, so the caller advances `next` through a list such as
// association_member_ids returns. The id is looked up afresh each time because the constellation
// may have changed since the list was made.
std::expected<AssociationTargetState, Error> association_target_states_next(const Constellation& constellation,
                                                                            const std::vector<std::string>& ids,
                                                                            std::size_t next,
                                                                            const ModifiedJulianDate& epoch) {
  if (next >= ids.size()) return std::unexpected(Error::invalid_argument("association input index out of range"));
  const std::string& id = ids[next];
  const auto member = constellation.members.find(id);
  if (member == constellation.members.end())
    return std::unexpected(
        Error::invalid_argument(fmt::format("satellite {} disappeared during association input build", id)));
  // An arc answers outside its span with its nearest end knot, a state of another instant: only an
  // arc that spans the epoch (as the same instant, as the cache checks do) serves it.
  std::optional<CartesianState> state;
  if (member->second.ephemeris) state = state_within_span(member->second.ephemeris->get(), epoch);
  if (!state)
    return std::unexpected(Error::invalid_argument(fmt::format("satellite {} has no cached state at {}", id, epoch)));
  // has_velocity tells a missing velocity from one that is truly zero.
  AssociationTargetState out{*state, state->position, state->velocity.value_or(CartesianVector{}),
                             state->velocity.has_value()};
  return out;
}

// Stops at the first failure, testing the optional FDOA cutoffs before the rest. Grading does not
// look for such values itself: an infinite low cutoff would accept any offset and add nothing to
// the score, while a NaN one would reject each offset beyond medium.
std::expected<void, Error> TrackletAssociationConfig::check_finite() const {
  if (auto finite = require_all_finite<std::optional<double>>({{"high_fdoa", high_fdoa},
                                                               {"medium_fdoa", medium_fdoa},
                                                               {"low_fdoa", low_fdoa},
                                                               {"high_fdoa_slope", high_fdoa_slope},
                                                               {"medium_fdoa_slope", medium_fdoa_slope},
                                                               {"low_fdoa_slope", low_fdoa_slope}});
      !finite)
    return finite;
  return require_all_finite<double>({{"high_angle", high_angle},
                                     {"medium_angle", medium_angle},
                                     {"low_angle", low_angle},
                                     {"high_angle_rate", high_angle_rate},
                                     {"medium_angle_rate", medium_angle_rate},
                                     {"low_angle_rate", low_angle_rate},
                                     {"high_range", high_range},
                                     {"medium_range", medium_range},
                                     {"low_range", low_range},
                                     {"high_range_slope", high_range_slope},
                                     {"medium_range_slope", medium_range_slope},
                                     {"low_range_slope", low_range_slope},
                                     {"high_range_rate", high_range_rate},
                                     {"medium_range_rate", medium_range_rate},
                                     {"low_range_rate", low_range_rate},
                                     {"high_tdoa", high_tdoa},
                                     {"medium_tdoa", medium_tdoa},
                                     {"low_tdoa", low_tdoa},
                                     {"high_tdoa_slope", high_tdoa_slope},
                                     {"medium_tdoa_slope", medium_tdoa_slope},
                                     {"low_tdoa_slope", low_tdoa_slope}});
}

}  // namespace nv
