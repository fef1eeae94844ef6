/*
 * Picks which pairs of a candidate pool reach the scorer, has them scored and adds the rest to the
 * cannot-judge count. For a sky scope, each pool member becomes a blocking key, a hash index over
 * time, rate and sky cells proposes partners, and an exact pairwise test keeps or drops each
 * proposal. Without a sky scope, the pairs are enumerated within the whole pool or within one
 * group per sensor. Scorers that compare clouds outright receive their pairs in blocks until a
 * work budget is spent. The index must propose a superset of what the exact test admits, so a
 * change to the reach formula in one has to be carried into the other.
 */
#include "estimation/uct/pair_blocking.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>

#include "core/constants.hpp"
#include "estimation/tracklets/segmentation.hpp"
#include "estimation/uct/pair_scoring.hpp"
#include "log/log.hpp"

namespace nv {

namespace {

using constants::PI;
using constants::TWO_PI;

// Marker value that no key number can equal, because eligible_key_pairs refuses pools of this size
// or larger.
constexpr std::uint32_t UNMARKED = std::numeric_limits<std::uint32_t>::max();
// Lower bound on the half window in eligible_key_pairs. It keeps PI / h near 648,000 at most, so
// the number of declination bands stays bounded when the slack and window are tiny or zero.
constexpr double MIN_HALF_WINDOW = 4.84813681109536e-6;
constexpr std::uint64_t SATURATED = std::numeric_limits<std::uint64_t>::max();

// Upper rate edge of a band. Band 4 has no upper edge, and both callers deal with it before they
// use this value; the min just keeps the subscript inside the table.
double envelope(int band) { return RATE_BAND_EDGES[std::min(band, 3)]; }

// The 64-bit finalizer of MurmurHash3. Each step can be inverted, so two different inputs never
// collide here; collisions arise later, when the map reduces the hash to its table size.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// One key type serves four indexes with different meanings of bucket: for cells, bands and times
// it counts pair windows, for poles it counts long gaps. The indexes are separate maps, so those
// numbers never mix.
struct CellKey {
  std::int64_t bucket;
  std::int64_t a, b, c;  // rate band, declination band, right-ascension cell (unused parts -1)
  friend bool operator==(const CellKey&, const CellKey&) = default;
};

// Chains the parts through mix, so swapping the values of two parts changes the hash. The seed
// alters where entries sit in the table but not the result, because eligible_key_pairs sorts its
// candidates before testing them.
struct CellHash {
  std::uint64_t seed = 0;
  std::size_t operator()(const CellKey& k) const {
    std::uint64_t h = mix(seed ^ static_cast<std::uint64_t>(k.bucket));
    h = mix(h ^ static_cast<std::uint64_t>(k.a));
    h = mix(h ^ static_cast<std::uint64_t>(k.b));
    h = mix(h ^ static_cast<std::uint64_t>(k.c));
    return static_cast<std::size_t>(h);
  }
};

using Index = std::unordered_map<CellKey, std::vector<std::uint32_t>, CellHash>;

// Floors toward minus infinity, so -0.2 falls in bucket -1 and not 0. Values near or beyond the
// 64-bit range are pinned before the cast, since converting an out-of-range double to an integer
// is undefined; NaN and infinities go to bucket 0.
std::int64_t floor_bucket(double x) {
  if (!std::isfinite(x)) return 0;
  const double f = std::floor(x);
  if (f >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (f <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

// The declination bands and right-ascension cells of the sky index.
struct SkyGrid {
  // bands * height must equal PI, which is why eligible_key_pairs sets both members together.
  std::int64_t bands = 4;
  double height = PI / 4.0;

  // A declination of exactly PI / 2 divides out to `bands`, one past the end, and the min puts it
  // in the last band. With 4 bands, declination 0 gives band 2.
  std::int64_t band_of(double declination) const {
    return std::min(floor_bucket((declination + PI / 2.0) / height), bands - 1);
  }
  // Sizes the cells by the widest parallel of the band, so they are at least `height` wide there
  // and fewer near the poles. With 4 bands, the polar band 0 gets floor(2π·cos(π/4) / (π/4)) = 5
  // cells and band 1, which touches the equator, gets 8. The max keeps one cell in a very small
  // polar band.
  std::int64_t cells_in(std::int64_t band) const {
    const double lo = -PI / 2.0 + static_cast<double>(band) * height;
    const double hi = lo + height;
    const double circumference =
        (lo <= 0.0 && hi >= 0.0) ? TWO_PI : TWO_PI * std::cos(std::min(std::fabs(lo), std::fabs(hi)));
    return std::max<std::int64_t>(floor_bucket(circumference / height), 1);
  }
  // Expects a right ascension in [0, 2π), as blocking_key_of_tracklet produces it. The min catches
  // a quotient that rounds up to `cells`.
  static std::int64_t cell_of(double right_ascension, std::int64_t cells) {
    return std::min(floor_bucket(right_ascension / TWO_PI * static_cast<double>(cells)), cells - 1);
  }
};

// Whether `score_pair` compares the two hypothesis clouds outright, flying one of them to the
// other's epoch: its cost is then the particles of both clouds, whatever the verdict.
bool scores_clouds_outright(const UCTPairScoring& scoring) {
  using S = UCTPairScoring;
  // The four strategies ruled out here either work from other data or limit their flights: angle
  // fits, element ranges, a capped number of seeds, and clouds compared just when the measurement
  // test abstains.
  return scoring.get_if<S::MeasurementSpace>() == nullptr && scoring.get_if<S::ElementRangeOverlap>() == nullptr &&
         scoring.get_if<S::BoundaryValueIOD>() == nullptr && scoring.get_if<S::MeasurementThenParticle>() == nullptr;
}

// Scores the pairs the walk lists (`walk` calls its visitor with (first, second) in scoring order
// and stops when it returns false) in consecutive blocks of PAIR_SCORING_BLOCK pairs, and stops
// after the block that spends the budget: the blocks and each pair's work are fixed by the pairs
// alone, so the pairs scored are the same at any thread count. Returns the scored pairs and how
// many pairs were scored.
template <class Walk>
std::expected<std::pair<ScoredPairs, std::uint64_t>, Error> score_within_budget(
    const GroupingEvidence& evidence, const UCTCandidateGroupingConfig& config, std::uint64_t budget, Walk&& walk) {
  // The walk's visitor can report nothing but "stop", so an error from score_pairs is parked in
  // `failed` and returned once the walk has ended.
  ScoredPairs scored;
  std::vector<std::pair<std::size_t, std::size_t>> block;
  block.reserve(PAIR_SCORING_BLOCK);
  std::uint64_t spent = 0, covered = 0;
  std::optional<Error> failed;
  // Scores the gathered block and tells whether to go on. The budget is compared after the whole
  // block is done, so the work may overshoot by up to one block: a budget of 1 still scores the
  // first 1024 pairs.
  const auto flush = [&]() -> bool {
    std::uint64_t work = 0;
    auto part = score_pairs(block, evidence, config, &work);
    if (!part) {
      failed = part.error();
      return false;
    }
    scored.append(std::move(*part));
    covered += block.size();
    block.clear();
    // Adds with saturation, because a wrapped sum would look like a small amount of work and let
    // scoring continue.
    spent = work > SATURATED - spent ? SATURATED : spent + work;
    return spent < budget;
  };
  bool open = true;
  walk([&](std::size_t first, std::size_t second) {
    block.emplace_back(first, second);
    if (block.size() < PAIR_SCORING_BLOCK) return true;
    open = flush();
    return open;
  });
  // Scores the last, partly filled block. When a flush has already said stop this must not run:
  // after a failure the block still holds its pairs and would be scored a second time.
  if (open && !block.empty()) flush();
  if (failed) return std::unexpected(std::move(*failed));
  return std::pair{std::move(scored), covered};
}

}  // namespace

std::atomic<std::uint64_t> detail::pair_scoring_work_limit_override{0};

std::uint64_t pair_scoring_work_limit() {
  const std::uint64_t set = detail::pair_scoring_work_limit_override.load();
  return set != 0 ? set : PAIR_SCORING_WORK_LIMIT;
}

// Reads both sky scopes through one pointer, because the two-stage scope embeds an ordinary sky
// scope and adds the pole limits to it. An empty result sends generate_and_score_pairs down the
// path without keys.
std::optional<BlockingScopeBounds> blocking_scope_bounds(const UCTPairBlocking& scope) {
  const UCTPairBlocking::SkyRateTime* sky = scope.get_if<UCTPairBlocking::SkyRateTime>();
  const auto* two_stage = scope.get_if<UCTPairBlocking::SkyRateTimeOrOrbitPole>();
  if (two_stage != nullptr) sky = &two_stage->sky;
  if (sky == nullptr) return std::nullopt;
  BlockingScopeBounds bounds;
  bounds.max_gap = sky->max_gap.in_seconds();
  bounds.cross_night_tolerance = sky->cross_night_tolerance.in_seconds();
  bounds.reach_factor = sky->reach_factor;
  bounds.angular_slack = sky->angular_slack;
  bounds.min_range = sky->min_range;
  if (two_stage != nullptr) {
    bounds.two_stage = true;
    bounds.long_gap = two_stage->long_gap.in_seconds();
    bounds.pole_slack = two_stage->pole_slack;
    bounds.pole_drift_rate = two_stage->pole_drift_rate;
  }
  return bounds;
}

// The fit at `index` must be present, as it is dereferenced at once. Input that is missing or not
// finite leaves the key's defaults in place, and those lead to a wider match and not to a lost
// pair.
BlockingKey blocking_key_of_tracklet(const GroupingEvidence& evidence, std::size_t index, bool with_pole_cap) {
  const TrackletFit& fit = *evidence.fits[index];
  BlockingKey key;
  // A cap that is absent stays empty, which the pole stage treats as "cannot rule the pair out".
  if (with_pole_cap && evidence.orbit_plane_caps && index < evidence.orbit_plane_caps->size()) {
    key.pole_cap = (*evidence.orbit_plane_caps)[index];
  }
  key.epoch = fit.epoch;
  if (std::isfinite(fit.right_ascension)) {
    // fmod keeps the sign of its operand, so -0.1 becomes about 6.183 after the shift. A tiny
    // negative value can round up to exactly 2π when shifted; it is mapped to 0 to keep the
    // half-open range that cell_of relies on.
    double ra = std::fmod(fit.right_ascension, TWO_PI);
    if (ra < 0.0) ra += TWO_PI;
    key.right_ascension = ra >= TWO_PI ? 0.0 : ra;
  }
  if (std::isfinite(fit.declination)) key.declination = std::clamp(fit.declination, -PI / 2.0, PI / 2.0);
  const auto& p = fit.observer_state.position;
  if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) key.observer_position = {p.x, p.y, p.z};
  // Without a motion summary the rate is NaN, which fails every comparison in rate_band and so
  // ends in band 4, the band without an upper rate.
  const double rate = index < evidence.motion_summaries.size() ? evidence.motion_summaries[index].max_apparent_rate
                                                               : std::numeric_limits<double>::quiet_NaN();
  key.rate_band = rate_band(rate);
  // Angles count as usable when both are finite and the rate is finite and not negative. Otherwise
  // the tracklet can be matched on time alone, since no reach can be worked out for it.
  key.angles_usable = std::isfinite(fit.right_ascension) && std::isfinite(fit.declination) &&
                      (rate == 0.0 || (std::isfinite(rate) && rate > 0.0));
  return key;
}

// Tests time first, then sky. Where the sky test lacks the data for a bound it admits the pair;
// where it finds the pair out of reach, the pole stage has the last word. The result is the same
// with a and b swapped, which eligible_key_pairs needs because it tests each pair in one order.
std::expected<bool, Error> pair_blocking_eligible(const BlockingScopeBounds& bounds, const BlockingKey& a,
                                                  const BlockingKey& b) {
  auto span = subtraction_seconds(b.epoch, a.epoch);
  if (!span) return std::unexpected(span.error());
  const double dt = *span;
  const double d = std::fabs(dt);
  // Second chance for a pair the sky test turns down; it is false for a single-stage scope. It
  // uses the true epoch gap, not the folded one. The allowance adds the drift over that gap, the
  // slack and both cap radii, and the pair passes if the angle between the two normals fits in it.
  // The clamp keeps rounding from pushing the dot product past 1, where acos gives NaN.
  const auto pole_stage = [&]() -> bool {
    if (!bounds.two_stage || !std::isfinite(dt) || d > bounds.long_gap) return false;
    if (!a.pole_cap || !b.pole_cap) return true;
    const double allowance = d * bounds.pole_drift_rate + bounds.pole_slack + a.pole_cap->radius + b.pole_cap->radius;
    if (allowance >= PI) return true;
    return allowance >= std::acos(std::clamp(a.pole_cap->normal.dot(b.pole_cap->normal), -1.0, 1.0));
  };
  if (!std::isfinite(dt)) return pole_stage();
  double gap;
  if (d <= bounds.max_gap) {
    gap = d;
  } else {
    if (!(bounds.cross_night_tolerance > 0.0)) return pole_stage();
    // Folds the gap by the nearest whole number of sidereal days. With a day of about 86,164 s, a
    // gap of 172,400 s gives k = 2 and leaves about 72 s. Requiring |k| >= 1 keeps a gap longer
    // than max_gap but under half a day from passing on the cross-night tolerance.
    const double k = std::round(dt / SIDEREAL_DAY);
    gap = std::fabs(dt - k * SIDEREAL_DAY);
    if (!(std::fabs(k) >= 1.0 && gap <= bounds.cross_night_tolerance)) return pole_stage();
  }
  if (!a.angles_usable || !b.angles_usable) return true;
  // The faster of the two bands sets the reach, since either tracklet may be the one that moved
  // further.
  const int band = std::max(a.rate_band, b.rate_band);
  if (band == 4) return true;
  double parallax = 0.0;
  const double baseline = (a.observer_position - b.observer_position).norm();
  if (std::isfinite(baseline) && baseline != 0.0) {
    // Largest angle by which two sites a baseline apart can see one object differently when it is
    // at least min_range away. A baseline equal to min_range gives x = 0.5 and an angle of π/3;
    // from twice min_range on, any direction is possible.
    const double x = baseline / (2.0 * bounds.min_range);
    parallax = x >= 1.0 ? PI : 2.0 * std::asin(x);
  }
  const double reach = bounds.angular_slack + gap * bounds.reach_factor * envelope(band) + parallax;
  // No two directions are more than π apart, so such a reach excludes nothing, and a reach that is
  // not finite is no ground for dropping the pair.
  if (!std::isfinite(reach) || reach >= PI) return true;
  const double separation = haversine_angle(a.right_ascension, a.declination, b.right_ascension, b.declination);
  if (reach >= separation) return true;
  return pole_stage();
}

// Files all keys in the index, then collects for each key the higher-numbered partners from nearby
// cells and runs pair_blocking_eligible on them. The index limits how many pairs are tested but
// does not decide any of them. Fewer than two keys give an empty list.
std::expected<std::vector<std::pair<std::uint32_t, std::uint32_t>>, Error> eligible_key_pairs(
    const BlockingScopeBounds& bounds, const std::vector<BlockingKey>& keys, std::uint64_t hash_seed) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  const std::size_t n = keys.size();
  if (n < 2) return out;
  if (n >= UNMARKED) return std::unexpected(Error::invalid_argument("too many tracklets for the blocking index"));

  // Time offsets from the smallest fit epoch as stored.
  const ModifiedJulianDate reference =
      std::min_element(keys.begin(), keys.end(), [](const BlockingKey& x, const BlockingKey& y) {
        return x.epoch < y.epoch;
      })->epoch;
  std::vector<double> offsets(n);
  double largest_offset = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    auto span = subtraction_seconds(keys[i].epoch, reference);
    if (!span) return std::unexpected(span.error());
    offsets[i] = std::isfinite(*span) ? *span : 0.0;
    largest_offset = std::max(largest_offset, offsets[i]);
  }
  // A bucket is as wide as the longest gap that either time rule admits, so two keys within it are
  // at most one bucket apart. With a 600 s window, offsets 590 and 1190 fall in buckets 0 and 1. A
  // zero window admits equal offsets alone, for which any width serves.
  const double window = std::max(bounds.max_gap, bounds.cross_night_tolerance);
  const double wt = std::isfinite(window) && window > 0.0 ? window : 1.0;
  SkyGrid grid;
  // Band height is taken from half the reach of the slowest rate band, leaving parallax out. This
  // affects how many cells are read and not which pairs are found, because the lookup below works
  // out its own range of cells.
  double h = (bounds.angular_slack + window * bounds.reach_factor * RATE_BAND_EDGES[0]) / 2.0;
  // The negated comparison is also true for NaN, which is kept so that the next test falls back to
  // four bands. Otherwise the count is rounded up: h = 0.5 gives 7 bands of about 0.449 rad.
  if (!(h >= MIN_HALF_WINDOW)) h = std::isnan(h) ? h : MIN_HALF_WINDOW;
  if (!std::isfinite(h) || h > PI / 4.0) {
    grid.bands = 4;
  } else {
    grid.bands = std::max<std::int64_t>(static_cast<std::int64_t>(std::ceil(PI / h)), 1);
  }
  grid.height = PI / static_cast<double>(grid.bands);
  const double long_gap = std::isfinite(bounds.long_gap) && bounds.long_gap > 0.0 ? bounds.long_gap : 1.0;

  const CellHash hasher{hash_seed};
  Index cells(16, hasher), bands(16, hasher), times(16, hasher), poles(16, hasher);
  std::vector<std::int64_t> bucket(n), dec_band(n);
  double largest_radius = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const BlockingKey& key = keys[i];
    bucket[i] = floor_bucket(offsets[i] / wt);
    const auto number = static_cast<std::uint32_t>(i);
    // A usable key is filed twice, by sky cell for narrow lookups and by rate band for lookups
    // that span the sky. An unusable key has no place on the sky and goes into `times`, which
    // every lookup reads.
    if (key.angles_usable) {
      dec_band[i] = grid.band_of(key.declination);
      const std::int64_t cell = SkyGrid::cell_of(key.right_ascension, grid.cells_in(dec_band[i]));
      cells[{bucket[i], key.rate_band, dec_band[i], cell}].push_back(number);
      bands[{bucket[i], key.rate_band, -1, -1}].push_back(number);
    } else {
      times[{bucket[i], -1, -1, -1}].push_back(number);
    }
    // Filed whether or not the angles are usable, because the pole stage can admit pairs that the
    // sky test rejects.
    if (bounds.two_stage) poles[{floor_bucket(offsets[i] / long_gap), -1, -1, -1}].push_back(number);
    largest_radius = std::max(largest_radius, key.observer_position.norm());
  }
  // By the triangle inequality no two observers are further apart than twice the largest distance
  // from the origin, so parallax_max is at least the parallax of any single pair.
  const double dmax = 2.0 * largest_radius;
  double parallax_max = 0.0;
  if (dmax != 0.0 && std::isfinite(dmax)) {
    const double x = dmax / (2.0 * bounds.min_range);
    parallax_max = x >= 1.0 ? PI : 2.0 * std::asin(x);
  }
  // Highest number of sidereal days by which an admissible gap can be folded. A tolerance of 600 s
  // and a largest offset of 200,000 s give ceil(200,600 / 86,164) = 3.
  const std::int64_t folds =
      bounds.cross_night_tolerance > 0.0
          ? static_cast<std::int64_t>(std::ceil((bounds.cross_night_tolerance + largest_offset) / SIDEREAL_DAY))
          : 0;

  // marker[j] == i means that j has already been proposed for i. Storing the key number instead of
  // a flag avoids clearing the array for each i.
  std::vector<std::uint32_t> marker(n, UNMARKED);
  std::vector<std::uint32_t> candidates;
  std::vector<std::int64_t> visited;
  const auto take = [&](const Index& index, const CellKey& at, std::uint32_t i) {
    const auto found = index.find(at);
    if (found == index.end()) return;
    for (std::uint32_t j : found->second) {
      // Skipping j <= i leaves each pair to its lower-numbered key, so no pair is listed twice or
      // with itself.
      if (j <= i || marker[j] == i) continue;
      marker[j] = i;
      candidates.push_back(j);
    }
  };
  for (std::uint32_t i = 0; i < n; ++i) {
    const BlockingKey& key = keys[i];
    visited.clear();
    for (std::int64_t d = -1; d <= 1; ++d) visited.push_back(bucket[i] + d);
    for (std::int64_t k = 1; k <= folds; ++k) {
      for (const std::int64_t fold : {k, -k}) {
        // A partner may lie whole sidereal days before or after this key, so both signs are
        // shifted and the neighbouring buckets of each shifted position are visited as well.
        const std::int64_t centre = floor_bucket((offsets[i] + static_cast<double>(fold) * SIDEREAL_DAY) / wt);
        for (std::int64_t d = -1; d <= 1; ++d) visited.push_back(centre + d);
      }
    }
    // Folded positions can land on the same buckets, for instance when the window is long;
    // removing the repeats saves reading the same lists again.
    std::sort(visited.begin(), visited.end());
    visited.erase(std::unique(visited.begin(), visited.end()), visited.end());
    candidates.clear();
    for (const std::int64_t b : visited) {
      if (!key.angles_usable) {
        for (int p = 0; p <= 4; ++p) take(bands, {b, p, -1, -1}, i);
      } else {
        for (int p = 0; p <= 4; ++p) {
          const int top = std::max(key.rate_band, p);
          // Upper bound on the reach the exact test can compute for a partner in band p: it takes
          // the full window for the gap and parallax_max for the parallax. Making it smaller would
          // lose eligible pairs without any sign of it.
          const double omega =
              top == 4 ? PI : parallax_max + bounds.reach_factor * envelope(top) * window + bounds.angular_slack;
          bool whole = top == 4 || !std::isfinite(omega) || omega >= PI;
          std::int64_t first_band = 0, last_band = -1;
          if (!whole) {
            first_band = grid.band_of(std::max(key.declination - omega, -PI / 2.0));
            last_band = grid.band_of(std::min(key.declination + omega, PI / 2.0));
            // When the range takes in half of the bands or more, the list for the whole sky is
            // read instead. Of 7 bands, a range of 4 is enough, as 2 * 4 >= 7.
            whole = 2 * (last_band - first_band + 1) >= grid.bands;
          }
          if (whole) {
            take(bands, {b, p, -1, -1}, i);
            continue;
          }
          const double cos_dec = std::cos(key.declination);
          // Half width in right ascension of a circle of radius omega around the key. At
          // declination 60° and omega 10° it is asin(0.174 / 0.5), about 20.3°. If the circle
          // reaches a pole it touches all right ascensions, hence PI.
          const double half_width = (omega >= PI / 2.0 || cos_dec <= std::sin(omega))
                                        ? PI
                                        : std::asin(std::min(std::sin(omega) / cos_dec, 1.0));
          for (std::int64_t band = first_band; band <= last_band; ++band) {
            const std::int64_t nr = grid.cells_in(band);
            // The extra cell allows for the key lying anywhere within its own cell. With 8 cells,
            // 20.3° is 0.45 of a cell, so m = 2 and five cells are read.
            const std::int64_t m =
                static_cast<std::int64_t>(std::ceil(half_width / TWO_PI * static_cast<double>(nr))) + 1;
            // A run this long would wrap onto itself, so the band's cells are read once each.
            if (2 * m + 1 >= nr) {
              for (std::int64_t cell = 0; cell < nr; ++cell) take(cells, {b, p, band, cell}, i);
              continue;
            }
            const std::int64_t centre = SkyGrid::cell_of(key.right_ascension, nr);
            // The double remainder wraps negative numbers, as % keeps the sign in C++: with 8
            // cells, -2 becomes 6.
            for (std::int64_t k = -m; k <= m; ++k) take(cells, {b, p, band, ((centre + k) % nr + nr) % nr}, i);
          }
        }
      }
      take(times, {b, -1, -1, -1}, i);
    }
    if (bounds.two_stage) {
      // No sidereal folding here, since the pole stage measures the unfolded gap against long_gap.
      const std::int64_t d = floor_bucket(offsets[i] / long_gap);
      for (std::int64_t k = -1; k <= 1; ++k) take(poles, {d + k, -1, -1, -1}, i);
    }
    // Candidates arrive in lookup order; sorting them gives the output its order by first and then
    // second key.
    std::sort(candidates.begin(), candidates.end());
    for (std::uint32_t j : candidates) {
      auto eligible = pair_blocking_eligible(bounds, key, keys[j]);
      if (!eligible) return std::unexpected(eligible.error());
      if (*eligible) out.emplace_back(i, j);
    }
  }
  return out;
}

// Offers pairs by one of two routes, then settles the count so that scored and unscored pairs add
// up to the whole pool. A pool of fewer than two members has no pairs and returns an empty result.
std::expected<ScoredPairs, Error> generate_and_score_pairs(const CandidatePool& pool, const GroupingEvidence& evidence,
                                                           const UCTCandidateGroupingConfig& config,
                                                           std::uint64_t hash_seed) {
  const std::size_t n = pool.members.size();
  if (n < 2) return ScoredPairs{};
  // The measurement-space scorer abstains on pairs from different sensors, so leaving those pairs
  // out here gives the same cannot-judge count without scoring them.
  const bool same_sensor_only = config.pair_scoring.get_if<UCTPairScoring::MeasurementSpace>() != nullptr ||
                                config.blocking.get_if<UCTPairBlocking::SameSensor>() != nullptr;
  std::uint64_t offered = 0;
  std::expected<ScoredPairs, Error> scored;
  // Scoring that compares clouds for every pair grows with the square of the pool: past its work
  // budget the remaining pairs are not scored, and a warning says how many.
  const bool budgeted = scores_clouds_outright(config.pair_scoring) && evidence.hypothesis_clouds.has_value();
  const std::uint64_t budget = pair_scoring_work_limit();
  std::optional<std::uint64_t> stopped_after;
  const auto budgeted_scoring = [&](auto&& walk) -> std::expected<ScoredPairs, Error> {
    auto done = score_within_budget(evidence, config, budget, walk);
    if (!done) return std::unexpected(done.error());
    // Set only if pairs were left over; a budget spent on the very last block causes no warning.
    if (done->second < offered) stopped_after = done->second;
    return std::move(done->first);
  };
  const auto bounds = blocking_scope_bounds(config.blocking);
  if (!bounds) {
    std::vector<std::vector<std::size_t>> groups;
    if (same_sensor_only) {
      std::map<std::string, std::vector<std::size_t>> by_sensor;  // byte order of the sensor ids
      for (std::size_t member : pool.members) by_sensor[evidence.tracklets[member].sensor_id].push_back(member);
      for (auto& [sensor, members] : by_sensor) groups.push_back(std::move(members));
    } else {
      groups.push_back(pool.members);
    }
    for (const auto& g : groups) {
      const std::uint64_t size = g.size();
      offered += size < 2 ? 0 : size * (size - 1) / 2;
    }
    if (budgeted) {
      scored = budgeted_scoring([&](auto&& visit) {
        // Must list the pairs in the same order as score_pair_groups, so that the order of the
        // results does not depend on whether a budget applies. The test a + 1 < g.size() also
        // holds up for an empty group, where size() - 1 would wrap.
        for (const auto& g : groups)
          for (std::size_t a = 0; a + 1 < g.size(); ++a)
            for (std::size_t b = a + 1; b < g.size(); ++b)
              if (!visit(g[a], g[b])) return;
      });
    } else {
      scored = score_pair_groups(groups, evidence, config);
    }
  } else {
    std::vector<BlockingKey> keys;
    keys.reserve(n);
    for (std::size_t member : pool.members)
      keys.push_back(blocking_key_of_tracklet(evidence, member, bounds->two_stage));
    auto eligible = eligible_key_pairs(*bounds, keys, hash_seed);
    if (!eligible) return std::unexpected(eligible.error());
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    pairs.reserve(eligible->size());
    for (const auto& [i, j] : *eligible) {
      const std::size_t first = pool.members[i], second = pool.members[j];
      if (same_sensor_only && evidence.tracklets[first].sensor_id != evidence.tracklets[second].sensor_id) continue;
      pairs.emplace_back(first, second);
    }
    offered = pairs.size();
    if (budgeted) {
      scored = budgeted_scoring([&](auto&& visit) {
        for (const auto& [first, second] : pairs)
          if (!visit(first, second)) return;
      });
    } else {
      scored = score_pairs(pairs, evidence, config);
    }
  }
  if (!scored) return scored;
  if (stopped_after) {
    // The pairs past the budget are left without a verdict, as though never offered.
    log::write(log::Level::Warn, GROUPING_LOG_TARGET,
               "pair scoring stopped at its work budget of {} units after {} of {} pairs; the other {} pairs are "
               "left without a verdict",
               budget, *stopped_after, offered, offered - *stopped_after);
    // Lowering `offered` moves the unscored pairs into the difference that is added below.
    offered = *stopped_after;
  }
  const std::uint64_t n64 = n;
  // Divides before multiplying to detect overflow; n is at least 2 here, so the divisor is not
  // zero. Five members make 10 pairs, and with 4 of them offered, 6 are added to the count.
  const std::uint64_t all = n64 > SATURATED / (n64 - 1) ? SATURATED / 2 : n64 * (n64 - 1) / 2;
  scored->cannot_judge_count += all - offered;
  return scored;
}

}  // namespace nv
