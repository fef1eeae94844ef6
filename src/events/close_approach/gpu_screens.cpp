/*
 * Screens satellites for close approaches on the GPU, a population against one object or against
 * itself, and settles on the CPU what the device flags. Cached arcs are packed as knots on one
 * shared time grid, laid out knot by knot and sent with their radius shells; the kernel answers
 * with member indices and a time offset. A candidate is first checked on its arcs, then located on
 * propagator copies, and the results are reduced to one approach per pair. An empty optional means
 * this path gave no answer and the CPU must screen; an empty vector means there is no approach to
 * report.
 */
#include "events/close_approach/gpu_screens.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "config/gpu_thresholds.hpp"
#include "events/close_approach/constellation_screens.hpp"
#include "events/close_approach/pairwise_search.hpp"
#include "log/log.hpp"
#include "parallel/cancel.hpp"
#include "parallel/pool.hpp"

namespace nv {

namespace {

using Clock = std::chrono::steady_clock;
using gpu::GPUCloseApproach;

constexpr double SECONDS_PER_DAY = 86'400.0;
// Serves twice in refine_near: a Newton step shorter than this ends the iteration, and a probe is
// placed at least this far after the bracket's lower end.
constexpr double OFFSET_FLOOR_S = 1e-6;
// How far the first packed member's step may differ from the other object's. Later members must
// equal the first member's step exactly.
constexpr double STEP_AGREEMENT_S = 1e-6;
// Widens the device's gate only. The arcs are checked again in double precision with the
// interpolation margin alone, so a larger value costs extra candidates but does not loosen the
// results.
constexpr double GPU_MARGIN_KM = 1.0;
constexpr int NEWTON_ITERATIONS = 10;
constexpr std::size_t REFINE_CHUNK = 64;

double seconds_since(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Takes the later epoch first, the reverse of the function of the same name in
// departed_members.cpp, and gives an empty optional instead of NaN when the two epochs have no
// difference. The result is negative when `later` in fact comes first, which refine_near relies on
// to detect an empty bracket.
std::optional<double> seconds_between(const ModifiedJulianDate& later, const ModifiedJulianDate& earlier) {
  auto span = later.difference(earlier);
  if (!span) return std::nullopt;
  return span->in_seconds();
}

ModifiedJulianDate after(const ModifiedJulianDate& epoch, double seconds) {
  return epoch + TimeSpan::from_seconds(seconds);
}

// Checks (primary, secondary) near the candidate's offset on their arcs (Newton steps of the
// straight-line closing time inside one knot step either side of it, clamped to the window) and,
// within the gate widened by the arcs' interpolation error, locates the pair's approach.
std::optional<CloseApproach> refine_near(const Satellite& primary, const std::string& primary_key,
                                         const Satellite& secondary, const std::string& secondary_key, float offset32,
                                         double margin, const GpuCandidateContext& c) {
  const double offset = offset32;
  // Must come before the split below: converting a NaN or an infinity to an integer is undefined.
  if (!std::isfinite(offset)) return std::nullopt;
  // The offset is split into whole days and a remainder in nanoseconds, the two parts a TimeSpan
  // is built from. An offset of 90000 s gives 1 day and 3600 s, stored as 3.6e12 ns.
  const double whole_days = std::floor(offset / SECONDS_PER_DAY);
  const auto nanoseconds = static_cast<std::int64_t>(std::llround(std::fmod(offset, SECONDS_PER_DAY) * 1e9));
  const ModifiedJulianDate guess = c.knot0.add_span(TimeSpan{static_cast<std::int64_t>(whole_days), nanoseconds});
  const TimeSpan step = TimeSpan::from_seconds(c.step_seconds);
  // The bracket reaches one knot step either side of the guess, cut to the window. With a 60 s
  // step and a guess 30 s after the start, it begins at the start itself and is 90 s long,
  // provided the window does not end sooner.
  const ModifiedJulianDate lower = std::max(guess - step, c.start);
  const ModifiedJulianDate upper = std::min(guess + step, c.end);
  const auto span = seconds_between(upper, lower);
  // An end before the start by less than a step still packs knots; such a bracket holds nothing.
  if (!span || *span < 0.0) return std::nullopt;
  const double length = *span;

  const auto at_guess = relative_speed_and_closing_rate(primary, secondary, guess);
  if (!at_guess) return std::nullopt;
  // The separation at the guess seeds the running minimum, so a Newton step that lands on a worse
  // point cannot lose a closer one already seen.
  double range = at_guess->separation;
  const auto from_lower = seconds_between(guess, lower);
  if (!from_lower) return std::nullopt;
  // From here on, time is counted in seconds from `lower`, so clamping to [0, length] keeps the
  // iterate inside the bracket. In the example of a 60 s step and a guess 30 s after the start, t
  // begins at 30.
  double t = std::clamp(*from_lower, 0.0, length);
  double best = range;
  for (int iteration = 0; iteration < NEWTON_ITERATIONS; ++iteration) {
    // A probe that cannot be evaluated drops the candidate altogether; the separations found so
    // far are not used.
    const auto probe = relative_speed_and_closing_rate(primary, secondary, after(lower, std::max(t, OFFSET_FLOOR_S)));
    if (!probe) return std::nullopt;
    // `range` holds the smallest separation before this probe and `best` includes it. The two are
    // brought level at the end of each pass that goes on to another.
    best = std::min(probe->separation, range);
    if (std::abs(probe->offset_seconds) < OFFSET_FLOOR_S) break;
    t = std::clamp(t + probe->offset_seconds, 0.0, length);
    // The last pass has already moved t, so the loop ends here and the probe after it evaluates
    // that final position.
    if (iteration + 1 == NEWTON_ITERATIONS) break;
    range = best;
  }
  // Evaluates the point where the iteration stopped. After convergence this repeats the last
  // probe; after the tenth pass it is the first look at the newly moved t.
  const auto last = relative_speed_and_closing_rate(primary, secondary, after(lower, std::max(t, OFFSET_FLOOR_S)));
  if (!last) return std::nullopt;
  const double distance = std::min(last->separation, best);
  // Written as a negated comparison so that a NaN distance is rejected too; `distance > threshold
  // + margin` would let it through.
  if (!(c.threshold_km + margin >= distance)) return std::nullopt;
  // The arcs only pick the pair: its approach is located within the window on both
  // propagators, as the CPU screens locate it.
  auto located =
      first_close_approach(propagator_copy(primary), propagator_copy(secondary), c.start, c.end, c.threshold_km);
  // Dropped both when the search fails and when it succeeds without finding an approach. The
  // search covers the whole window and not the bracket, so several candidates of one pair repeat
  // the same search, and closest_per_pair later folds their results into one.
  if (!located || !*located) return std::nullopt;
  (*located)->primary_id = primary_key;
  (*located)->secondary_id = secondary_key;
  return std::move(**located);
}

double error_at(const GpuCandidateContext& c, std::size_t i) {
  // An index past the end of the error list counts as an arc with no interpolation error, so a
  // context may leave the list empty.
  return i < c.member_errors.size() ? c.member_errors[i] : 0.0;
}

// The interpolation error bound of a member's cached arc over the window (zero without one).
double arc_error(const Satellite& satellite, const ModifiedJulianDate& start, const ModifiedJulianDate& end) {
  if (!satellite.ephemeris) return 0.0;
  const auto window = satellite.ephemeris->get().uniform_window(start, end);
  // Knots that do not form a uniform window yield no bound here, and the arc then adds nothing to
  // the margins.
  if (!window) return 0.0;
  return hermite_interpolation_error_km(*window->knots, window->first, window->count, window->step_seconds);
}

// The device's gate: its 32-bit margin plus the largest pair interpolation margin (the two
// largest member bounds, or the largest with the other's), so that every candidate the
// refinement may settle near the gate reaches it.
double device_gate(double threshold_km, std::span<const double> errors, std::optional<double> other_error) {
  double largest = 0.0, second = 0.0;
  // Keeps the two largest finite bounds in one pass. For 0.2, 0.5, 0.3 the pair (largest, second)
  // goes (0.2, 0), (0.5, 0.2), (0.5, 0.3). Two equal maxima fill both places, as they should,
  // because two different members can share the same bound.
  for (double e : errors) {
    if (!std::isfinite(e)) continue;
    if (e > largest) {
      second = largest;
      largest = e;
    } else if (e > second) {
      second = e;
    }
  }
  // The kernel takes one threshold for the whole screen, so it has to cover the worst pair.
  // Against one object that is the largest member bound with the object's own; within a population
  // it is the two largest members together.
  return threshold_km + GPU_MARGIN_KM + pair_interpolation_margin(largest, other_error ? *other_error : second);
}

void warn_dropped(const GPUCloseApproach& candidate, std::size_t members) {
  NV_WARN(gpu::CONJUNCTION_SCREEN_LOG_TARGET,
          "Dropped a GPU close-approach candidate with member indices ({}, {}) outside the {} screened members",
          candidate.sat_i, candidate.sat_j, members);
}

// Refines every candidate on the pool, 64 to a task; candidates stay in their order.
template <class Refine>
std::vector<std::optional<CloseApproach>> refine_all(const std::vector<GPUCloseApproach>& candidates, Refine&& refine) {
  // Rounds up, so a last partial chunk gets its own task: 130 candidates make 3 chunks of 64, 64
  // and 2. No candidates make no chunks and an empty result.
  const std::size_t chunks = (candidates.size() + REFINE_CHUNK - 1) / REFINE_CHUNK;
  const auto refined = parallel::map(chunks, [&](std::size_t chunk) {
    std::vector<std::optional<CloseApproach>> out;
    const std::size_t lo = chunk * REFINE_CHUNK, hi = std::min(lo + REFINE_CHUNK, candidates.size());
    // A stop request leaves the chunk short, so the flattened list can hold fewer entries than
    // there are candidates. Entries must therefore not be matched to candidates by index
    // afterwards.
    for (std::size_t k = lo; k < hi && !parallel::stop_requested(); ++k) out.push_back(refine(candidates[k]));
    return out;
  });
  std::vector<std::optional<CloseApproach>> flat;
  flat.reserve(candidates.size());
  for (const auto& chunk : refined) flat.insert(flat.end(), chunk.begin(), chunk.end());
  return flat;
}

// One approach per (primary, secondary): a later one replaces a kept one only when strictly
// closer. Pairs keep the order of their first candidate.
std::vector<CloseApproach> closest_per_pair(std::vector<std::optional<CloseApproach>> refined) {
  std::vector<CloseApproach> kept;
  // Maps a pair to its index in `kept`, not to a pointer, since `kept` may reallocate as it grows.
  // The key is ordered: (a, b) and (b, a) would count as two pairs, which the i < j rule of the
  // all-pairs candidates prevents for one pair of members.
  std::map<std::pair<std::string, std::string>, std::size_t> slot;
  for (auto& approach : refined) {
    if (!approach) continue;
    // The index stored is the size before the push, which is exactly where a fresh approach lands.
    auto [it, fresh] = slot.try_emplace({approach->primary_id, approach->secondary_id}, kept.size());
    if (fresh)
      kept.push_back(std::move(*approach));
    else if (approach->distance < kept[it->second].distance)
      kept[it->second] = std::move(*approach);
  }
  return kept;
}

std::optional<ScreeningKnots> pack(const Satellite& satellite, const ModifiedJulianDate& start,
                                   const ModifiedJulianDate& end) {
  // A satellite without a cached arc cannot be packed, and both screens then give up the device
  // path as a whole instead of leaving that satellite out.
  if (!satellite.ephemeris) return std::nullopt;
  return satellite.ephemeris->get().pack_screening_knots(start, end);
}

// The shells the path between knots reaches, as the CPU screens take them.
std::pair<float, float> bounds_of(const std::optional<std::pair<double, double>>& bounds) {
  // Without known bounds the shell runs from zero to the largest float, so that missing data
  // widens the shell and does not exclude the member.
  if (!bounds) return {0.0f, std::numeric_limits<float>::max()};
  return {static_cast<float>(bounds->first), static_cast<float>(bounds->second)};
}

// Whether the knots of `n` members over `count` knots fit one buffer of the device and the
// kernels' 32-bit indices.
bool knots_fit_device(const gpu::GpuContext& gpu, std::uint64_t n, std::uint64_t count) {
  const std::uint64_t buffer_limit = std::min(gpu.limits.maxStorageBufferBindingSize, gpu.limits.maxBufferSize);
  // A knot is six floats, three of position and three of velocity, hence 6 indices and 24 bytes.
  // For example, 10000 members over 1441 knots need 86,460,000 indices, which fit 32 bits, and
  // 345,840,000 bytes, which must fit the smaller of the two buffer limits.
  return count <= UINT32_MAX && n <= UINT32_MAX && n * count * 6 <= UINT32_MAX && n * count * 24 <= buffer_limit;
}

void warn_fallback(const gpu::DeviceFailure& failure) {
  // An interrupted screen is not a failing device; the CPU path ends at once as well.
  if (parallel::stop_requested()) return;
  NV_WARN(gpu::CONJUNCTION_SCREEN_LOG_TARGET, "GPU close-approach screen failed ({}); screening on the CPU",
          failure.message);
}

}  // namespace

// The candidate's sat_i indexes the context's member list, which must be the list that was packed
// for the device, in the same order. The member becomes the primary and the other object the
// secondary, under its own id since it has no key. An index out of range, or a context without the
// other object, is logged and dropped.
std::optional<CloseApproach> refine_gpu_candidate_vs_one(const GPUCloseApproach& candidate,
                                                         const GpuCandidateContext& context) {
  if (candidate.sat_i >= context.members.size() || candidate.sat_i >= context.keys.size() || context.other == nullptr) {
    warn_dropped(candidate, context.members.size());
    return std::nullopt;
  }
  return refine_near(*context.members[candidate.sat_i], *context.keys[candidate.sat_i], *context.other,
                     context.other->id, candidate.tca_offset_seconds,
                     pair_interpolation_margin(error_at(context, candidate.sat_i), context.other_error), context);
}

// Both indices refer to the context's members, and the lower one becomes the primary. Checking
// sat_j against the sizes is enough, because sat_i has already been found smaller.
std::optional<CloseApproach> refine_gpu_candidate_pair(const GPUCloseApproach& candidate,
                                                       const GpuCandidateContext& context) {
  // The kernel emits i < j only; anything else did not come from it intact.
  if (candidate.sat_i >= candidate.sat_j || candidate.sat_j >= context.members.size() ||
      candidate.sat_j >= context.keys.size()) {
    warn_dropped(candidate, context.members.size());
    return std::nullopt;
  }
  return refine_near(*context.members[candidate.sat_i], *context.keys[candidate.sat_i],
                     *context.members[candidate.sat_j], *context.keys[candidate.sat_j], candidate.tca_offset_seconds,
                     pair_interpolation_margin(error_at(context, candidate.sat_i), error_at(context, candidate.sat_j)),
                     context);
}

// Turns per-satellite knots into rows by time: knot k of satellite s starts at (k * n + s) * 6, so
// the states of one instant lie side by side. With 3 satellites, knot 2 of satellite 1 is read
// from floats 12 to 17 of its own list and written to 42 to 47. Each satellite must hold at least
// `count` knots. Tasks write separate rows and need no lock.
std::vector<float> scatter_knots_knot_major(std::span<const ScreeningKnots> satellites, std::uint32_t count) {
  const std::size_t n = satellites.size();
  std::vector<float> out(n * count * 6);
  parallel::for_each(count, [&](std::size_t k) {
    for (std::size_t s = 0; s < n; ++s)
      std::copy_n(satellites[s].knots.begin() + k * 6, 6, out.begin() + (k * n + s) * 6);
  });
  return out;
}

std::optional<std::vector<CloseApproach>> gpu_close_approaches_vs_one(
    std::span<const Satellite* const> members, std::span<const std::string* const> keys, const Satellite& other,
    const ModifiedJulianDate& start, const ModifiedJulianDate& end, DevicePreference device, double threshold_km) {
  // Returned before the device is looked up, so a CPU preference does not touch the GPU at all.
  if (device == DevicePreference::CPU) return std::nullopt;
  auto context = gpu::device_for_path(false);
  if (!context || gpu::conjunction_screen_vs_one_pipeline(**context) == nullptr) return std::nullopt;
  const Clock::time_point uploading = Clock::now();
  gpu::ConjunctionTimings timings;

  const std::optional<ScreeningKnots> external = pack(other, start, end);
  if (!external) return std::nullopt;
  std::vector<const Satellite*> candidates;
  std::vector<const std::string*> candidate_keys;
  std::vector<std::optional<std::pair<double, double>>> candidate_bounds;
  const auto other_bounds = ephemeris_radius_bounds(other.ephemeris);
  // A shell result has two layers: the outer one is empty when the member's shell does not meet
  // the other's within the threshold, the inner one when the member has no radius bounds. Only the
  // outer layer removes a member below.
  const auto shells = parallel::map(members.size(), [&](std::size_t i) {
    return member_shell_meeting(members[i]->ephemeris, other_bounds, threshold_km);
  });
  for (std::size_t i = 0; i < members.size() && i < keys.size(); ++i)
    if (members[i]->id != other.id && shells[i]) {
      // These three lists grow together and define the device's numbering: a returned sat_i is a
      // position in `candidates`, not in `members`. Adding to one without the others would pair
      // results with the wrong satellite.
      candidates.push_back(members[i]);
      candidate_keys.push_back(keys[i]);
      candidate_bounds.push_back(*shells[i]);
    }
  // With no member left to compare the answer is already known, so an empty list is returned and
  // the CPU does not repeat the screen.
  if (candidates.empty()) return std::vector<CloseApproach>{};
  // Every candidate packs the other's count of knots: a screen the device cannot hold is left to
  // the CPU before the candidates are copied.
  if (!knots_fit_device(**context, candidates.size(), external->knot_count)) return std::nullopt;

  std::vector<ScreeningKnots> knots;
  knots.reserve(candidates.size());
  for (const Satellite* member : candidates) {
    auto packed_knots = pack(*member, start, end);
    // One member off the common grid sends the whole screen to the CPU, since the kernel reads the
    // same knot index as the same instant for all of them.
    if (!packed_knots || packed_knots->knot_count != external->knot_count) return std::nullopt;
    // Knot k of every member must be knot k of the other: same step and the same first epoch.
    if (knots.empty() ? !(std::abs(packed_knots->step_seconds - external->step_seconds) <= STEP_AGREEMENT_S)
                      : packed_knots->step_seconds != knots.front().step_seconds)
      return std::nullopt;
    if (packed_knots->start_epoch != external->start_epoch) return std::nullopt;
    knots.push_back(std::move(*packed_knots));
  }
  const std::uint32_t count = external->knot_count;
  // A single knot spans no interval in which an approach could be sought.
  if (count < 2) return std::nullopt;

  const std::vector<float> scattered = scatter_knots_knot_major(knots, count);
  std::vector<float> bounds;
  bounds.reserve(candidates.size() * 2);
  for (const auto& member : candidate_bounds) {
    const auto [lo, hi] = bounds_of(member);
    bounds.push_back(lo);
    bounds.push_back(hi);
  }
  const auto [other_lo, other_hi] = bounds_of(other_bounds);
  // Computed in candidate order, because the refinement looks up a member's bound by the same
  // index the device returns.
  const std::vector<double> errors =
      parallel::map(candidates.size(), [&](std::size_t i) { return arc_error(*candidates[i], start, end); });
  const double other_error = arc_error(other, start, end);
  const gpu::VsOneInput input{scattered,
                              external->knots,
                              bounds,
                              other_lo,
                              other_hi,
                              knots.front().step_seconds,
                              device_gate(threshold_km, errors, other_error),
                              static_cast<std::uint32_t>(candidates.size()),
                              count};
  timings.upload += seconds_since(uploading);
  auto found = gpu::gpu_conjunction_screen_vs_one(input, &timings);
  if (!found) {
    // Only a device error is logged; other kinds of failure fall back to the CPU silently.
    if (found.error().kind == gpu::DeviceFailure::Kind::DeviceError) warn_fallback(found.error());
    return std::nullopt;
  }
  const Clock::time_point refining = Clock::now();
  // The offsets of the candidates count from the first knot, so its epoch is passed along as their
  // origin. It equals the other object's first epoch, as checked while packing.
  const GpuCandidateContext refine_context{
      candidates,   candidate_keys, &other,     knots.front().start_epoch, knots.front().step_seconds, start, end,
      threshold_km, errors,         other_error};
  auto approaches = closest_per_pair(
      refine_all(*found, [&](const GPUCloseApproach& c) { return refine_gpu_candidate_vs_one(c, refine_context); }));
  timings.refine += seconds_since(refining);
  gpu::record_conjunction_timings(timings);
  return approaches;
}

namespace {

// Runs the all-pairs kernel over every tile pair, reacting to a full results buffer by doubling
// it up to the device cap, then by halving the tile-pair range, and for one tile pair past the
// cap by keeping its capped prefix.
gpu::DeviceResult<std::vector<GPUCloseApproach>> screen_tile_pairs(const gpu::GpuContext& context,
                                                                   const gpu::Buffer& knots, const gpu::Buffer& bounds,
                                                                   gpu::AllPairsDispatch dispatch,
                                                                   gpu::ConjunctionTimings& timings) {
  const std::uint32_t cap = gpu::conjunction_result_cap(context);
  const auto total =
      static_cast<std::uint32_t>(gpu::conjunction_tile_pair_count(gpu::conjunction_tile_count(dispatch.n_sats)));
  // A stack of half-open tile-pair ranges still to be screened, starting with the full range.
  // Ranges on it do not overlap, so no tile pair contributes records twice.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> work{{0, total}};
  std::vector<GPUCloseApproach> records;
  while (!work.empty()) {
    const auto [first, last] = work.back();
    work.pop_back();
    dispatch.first_tile_pair = first;
    dispatch.tile_pairs = last - first;
    // Set afresh for each range: growth reached on an earlier range is not carried over, and the
    // size never starts above the cap unless the cap is zero.
    dispatch.max_results =
        std::min(std::max<std::uint32_t>(cap, 1), gpu::conjunction_initial_max_results(gpu::ALL_PAIRS_MAX_RESULTS));
    dispatch.allow_partial = false;
    while (true) {
      auto run = gpu::gpu_conjunction_screen_all_pairs(context, knots, bounds, dispatch, &timings);
      // A failure in one range discards the records of the ranges already done, so the caller
      // screens everything again on the CPU and does not mix partial results.
      if (!run) return std::unexpected(run.error());
      // Records are taken only from a run that fitted. An overflowed run is thrown away and its
      // range run again, so the retries add no duplicates.
      if (!run->overflowed) {
        records.insert(records.end(), run->records.begin(), run->records.end());
        break;
      }
      if (dispatch.max_results < cap) {
        // Doubles in 64 bits so that the product cannot wrap before it is held to the cap. From
        // 1000 entries with a cap of 3000, the sizes tried are 1000, 2000 and 3000.
        const auto grown = static_cast<std::uint32_t>(std::min<std::uint64_t>(2ULL * dispatch.max_results, cap));
        NV_WARN(gpu::CONJUNCTION_SCREEN_LOG_TARGET,
                "Conjunction screen result buffer overflow ({} > {}), retrying tile-pair range [{}, {}) with "
                "max_results={}",
                run->emitted, dispatch.max_results, first, last, grown);
        dispatch.max_results = grown;
        continue;
      }
      if (last - first > 1) {
        NV_WARN(gpu::CONJUNCTION_SCREEN_LOG_TARGET,
                "Conjunction screen tile-pair range [{}, {}) exceeds the {}-entry device buffer cap ({} results); "
                "tiling into two halves",
                first, last, cap, run->emitted);
        // Splits [0, 5) into [0, 2) and [2, 5). The upper half is pushed last and so runs first,
        // which means records do not follow tile-pair order after a split. Each half holds at
        // least one tile pair and is shorter than its parent, so the splitting ends.
        const std::uint32_t middle = first + (last - first) / 2;
        work.emplace_back(first, middle);
        work.emplace_back(middle, last);
        break;
      }
      NV_WARN(gpu::CONJUNCTION_SCREEN_LOG_TARGET,
              "Conjunction screen tile-pair {} alone yields {} results, over the {}-entry device buffer cap; keeping "
              "the capped prefix and dropping {} results",
              first, run->emitted, cap, run->emitted - cap);
      // A single tile pair cannot be split further, so this run accepts a truncated result at the
      // largest buffer the device allows.
      dispatch.max_results = cap;
      dispatch.allow_partial = true;
      auto capped = gpu::gpu_conjunction_screen_all_pairs(context, knots, bounds, dispatch, &timings);
      if (!capped) return std::unexpected(capped.error());
      if (!capped->overflowed) records.insert(records.end(), capped->records.begin(), capped->records.end());
      break;
    }
  }
  return records;
}

}  // namespace

std::optional<std::vector<CloseApproach>> gpu_close_approaches_within(std::span<const Satellite* const> members,
                                                                      std::span<const std::string* const> keys,
                                                                      const ModifiedJulianDate& start,
                                                                      const ModifiedJulianDate& end,
                                                                      DevicePreference device, double threshold_km) {
  if (device == DevicePreference::CPU) return std::nullopt;
  auto context = gpu::device_for_path(false);
  if (!context) return std::nullopt;
  const gpu::GpuContext& gpu = **context;
  const std::size_t n = members.size();
  // Fewer than two members form no pair, which is a complete answer and not a reason to fall back.
  if (n < 2) return std::vector<CloseApproach>{};
  const Clock::time_point uploading = Clock::now();
  gpu::ConjunctionTimings timings;

  std::vector<ScreeningKnots> knots;
  knots.reserve(n);
  for (const Satellite* member : members) {
    auto packed_knots = pack(*member, start, end);
    if (!packed_knots) return std::nullopt;
    // One grid: the same knot count, the same step and the same first epoch, or knot k of one
    // member would be compared with another time of the next.
    if (!knots.empty() && (packed_knots->knot_count != knots.front().knot_count ||
                           packed_knots->step_seconds != knots.front().step_seconds ||
                           packed_knots->start_epoch != knots.front().start_epoch))
      return std::nullopt;
    // The first member's count sizes the whole screen: what the device does not take is left to
    // the CPU before the rest of the population is copied.
    if (knots.empty()) {
      const std::uint64_t count = packed_knots->knot_count;
      // Only the automatic choice weighs whether the device is worth using; an explicit device
      // preference skips this test but not the size limits below.
      if (device == DevicePreference::Auto) {
        const std::uint64_t pairs = static_cast<std::uint64_t>(n) * (n - 1) / 2;
        // The work is pairs times knots, held at the maximum instead of wrapping to a small number
        // that would wrongly choose the CPU. For 1000 members over 1441 knots it is 499,500 * 1441
        // = 719,779,500. The test for zero comes first to avoid a division by zero.
        const std::uint64_t work = count != 0 && pairs > UINT64_MAX / count ? UINT64_MAX : pairs * count;
        if (work < config::integrator_gpu_threshold()) return std::nullopt;
      }
      if (count < 2 || !knots_fit_device(gpu, n, count) ||
          gpu::conjunction_tile_pair_count(gpu::conjunction_tile_count(n)) > UINT32_MAX)
        return std::nullopt;
    }
    knots.push_back(std::move(*packed_knots));
  }
  const std::uint64_t count = knots.front().knot_count;
  if (gpu::conjunction_screen_pipeline(gpu) == nullptr) return std::nullopt;

  const std::vector<float> scattered = scatter_knots_knot_major(knots, static_cast<std::uint32_t>(count));
  std::vector<float> bounds;
  bounds.reserve(n * 2);
  // Unlike the screen against one object, no member is filtered out by its shell here, so device
  // indices are positions in `members` itself.
  const auto member_bounds =
      parallel::map(members.size(), [&](std::size_t i) { return ephemeris_radius_bounds(members[i]->ephemeris); });
  for (const auto& member : member_bounds) {
    const auto [lo, hi] = bounds_of(member);
    bounds.push_back(lo);
    bounds.push_back(hi);
  }
  // Buffer creation returns no error of its own here; a refusal shows only as a change in the
  // device's error count, so the count has to be read before the first buffer is made.
  const std::uint64_t errors_before = gpu::device_error_count();
  const gpu::Buffer knot_buffer = gpu::create_input_buffer(gpu, "ca_knots", std::as_bytes(std::span(scattered)));
  const gpu::Buffer bound_buffer = gpu::create_input_buffer(gpu, "ca_radius_bounds", std::as_bytes(std::span(bounds)));
  if (gpu::device_error_count() != errors_before) {
    warn_fallback(gpu::DeviceFailure{gpu::DeviceFailure::Kind::DeviceError,
                                     "the device refused the screening inputs: " + gpu::last_device_error()});
    return std::nullopt;
  }
  timings.upload += seconds_since(uploading);
  gpu::AllPairsDispatch dispatch;
  dispatch.n_sats = static_cast<std::uint32_t>(n);
  dispatch.n_knots = static_cast<std::uint32_t>(count);
  dispatch.step_seconds = knots.front().step_seconds;
  const std::vector<double> errors =
      parallel::map(members.size(), [&](std::size_t i) { return arc_error(*members[i], start, end); });
  // No single other object exists, so the gate is built from the two largest member bounds.
  dispatch.threshold_km = device_gate(threshold_km, errors, std::nullopt);
  auto found = screen_tile_pairs(gpu, knot_buffer, bound_buffer, dispatch, timings);
  if (!found) {
    if (found.error().kind == gpu::DeviceFailure::Kind::DeviceError) warn_fallback(found.error());
    return std::nullopt;
  }
  const Clock::time_point refining = Clock::now();
  // The other object stays null and its error zero, since refine_gpu_candidate_pair reads neither:
  // both sides of a pair come from the member list.
  const GpuCandidateContext refine_context{
      members,      keys,   nullptr, knots.front().start_epoch, knots.front().step_seconds, start, end,
      threshold_km, errors, 0.0};
  auto approaches = closest_per_pair(
      refine_all(*found, [&](const GPUCloseApproach& c) { return refine_gpu_candidate_pair(c, refine_context); }));
  timings.refine += seconds_since(refining);
  // Reached only when the screen completes; a run that falls back to the CPU records no timings.
  gpu::record_conjunction_timings(timings);
  return approaches;
}

}  // namespace nv
