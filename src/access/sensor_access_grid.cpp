/*
 * Turns the geometry of an observer, a target, the Sun and the Moon into signed gate margins, and
 * samples that geometry on a one-minute grid. A grid is filled first, from columns handed over or
 * as a view of shared ones. margin_at_sample and terms_at_sample then pick out sample i and pass
 * its vectors to access_constraint_terms, which forms the gates; their minimum is the margin.
 * access_term_rates evaluates the same gates just before and after an instant to get slopes.
 * Columns are matched by index, so a missing entry must leave a gap or end the grid, not shift
 * later samples.
 */
#include "access/sensor_access_grid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "elements/geodetic.hpp"
#include "math/hermite.hpp"

namespace nv {
namespace {

// Stands for "no access": it wins any minimum and loses any maximum.
constexpr double NEG_INF = -std::numeric_limits<double>::infinity();
// Marks an undefined angle, time span or rate; comparisons with it are false, which the negated
// tests below rely on.
constexpr double NAN_VALUE = std::numeric_limits<double>::quiet_NaN();
// The spacing of doubles just above 1 (2^-52), used as the limit below which a unit vector counts
// as polar.
constexpr double EPSILON = 2.220446049250313e-16;

// The angle between two directions, NaN when either has no usable length.
double angle_between(const Eigen::Vector3d& x, const Eigen::Vector3d& y) {
  // A NaN or infinite component makes the product non-finite, so this one test covers zero,
  // overflowing and NaN vectors.
  const double denominator = x.norm() * y.norm();
  if (denominator == 0.0 || !std::isfinite(denominator)) return NAN_VALUE;
  // Rounding can take the cosine of parallel vectors just past 1, where acos returns NaN; the
  // clamp turns that into an angle of exactly 0 or π.
  return std::acos(std::clamp(x.dot(y) / denominator, -1.0, 1.0));
}

// Σ_j m(j, i)·v(j) in index order: the transpose applied without forming it.
Eigen::Vector3d transpose_times(const Eigen::Matrix3d& m, const Eigen::Vector3d& v) {
  Eigen::Vector3d out;
  // The brackets fix the order of the additions, so the same inputs give the same rounding
  // wherever a rotation is applied.
  for (int i = 0; i < 3; ++i) out(i) = (m(0, i) * v(0) + m(1, i) * v(1)) + m(2, i) * v(2);
  return out;
}

// later − earlier in seconds, NaN when the epochs cannot be compared.
double seconds_between(const ModifiedJulianDate& later, const ModifiedJulianDate& earlier) {
  // A failed difference becomes NaN rather than an error, so callers must reject it with a test
  // such as !(span > 0.0).
  const auto span = later.difference(earlier);
  return span ? span->in_seconds() : NAN_VALUE;
}

// The bistatic gate term: the best transmitter's margin, −inf without one.
double bistatic_term(const Eigen::Vector3d& target, double receiver_range, const BistaticGate& gate,
                     std::span<const Eigen::Vector3d> sites) {
  // The lists are paired by index and the shortest decides; with no complete entry the loop is
  // skipped and the result stays −inf, which closes the gate.
  const std::size_t count = std::min({sites.size(), gate.max_range_products.size(), gate.minimum_elevations.size()});
  double best = NEG_INF;
  for (std::size_t i = 0; i < count; ++i) {
    const Eigen::Vector3d to_target = target - sites[i];
    // The site vector serves as local vertical, so elevation is measured from the geocentric
    // horizon: a target 1.2 rad from the vertical stands about 0.37 rad high.
    const double elevation = std::numbers::pi / 2 - angle_between(sites[i], to_target);
    const double sight = elevation - gate.minimum_elevations[i];
    // The link closes while the product of both ranges stays within its bound. With a bound of
    // 1,000,000 km², a receiver range of 1000 km and a transmitter range of 800 km, 200,000 km²
    // remain.
    const double link = gate.max_range_products[i] - receiver_range * to_target.norm();
    // A degenerate site geometry leaves only the link test, a NaN bound only the elevation.
    const double term = std::isnan(sight) ? link : std::isnan(link) ? sight : std::min(sight, link);
    // One transmitter that passes both tests is enough, hence the maximum over sites of each
    // site's minimum. A site with both tests NaN is skipped so that it cannot spoil the others.
    if (!std::isnan(term)) best = std::max(best, term);
  }
  return best;
}

}  // namespace

SensorAccessGrid SensorAccessGrid::owned(std::vector<Eigen::Vector3d> observer_positions,
                                         std::vector<double> shadow_clearances, std::vector<ModifiedJulianDate> epochs,
                                         std::vector<std::optional<Eigen::Vector3d>> sun_positions,
                                         std::vector<std::optional<Eigen::Vector3d>> moon_positions,
                                         std::vector<std::vector<Eigen::Vector3d>> transmitter_positions,
                                         const ModifiedJulianDate& start, const ModifiedJulianDate& end) {
  SensorAccessGrid grid;
  grid.observer_positions = std::move(observer_positions);
  grid.shadow_clearances = std::move(shadow_clearances);
  grid.start = start;
  grid.end = end;
  // The columns move into the members before any view is taken, because the parameters are left
  // empty by the move. The lengths are not compared here; the readers check each index instead.
  grid.own_epochs_ = std::move(epochs);
  grid.own_sun_ = std::move(sun_positions);
  grid.own_moon_ = std::move(moon_positions);
  grid.own_transmitters_ = std::move(transmitter_positions);
  // These views point at the vectors' heap buffers, not at the grid object, so they stay valid
  // when the grid is returned or moved. Resizing an own_ vector later would break them.
  grid.epochs_ = grid.own_epochs_;
  grid.sun_ = grid.own_sun_;
  grid.moon_ = grid.own_moon_;
  grid.transmitters_ = grid.own_transmitters_;
  return grid;
}

SensorAccessGrid SensorAccessGrid::sample_shadow(const Ephemeris& observer, const SharedAccessGrid& shared,
                                                 const BistaticGate* gate, bool shadow) {
  SensorAccessGrid grid;
  grid.start = shared.start;
  grid.end = shared.end;
  const std::size_t n = shared.epochs.size();
  grid.observer_positions.reserve(n);
  if (shadow) grid.shadow_clearances.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto position = observer.position_at_epoch(shared.epochs[i]);
    // Stopping at the first gap, rather than skipping it, keeps observer sample i paired with
    // shared epoch i. A failure at index 100 leaves a grid of 100 samples, even if later epochs
    // could be answered.
    if (!position) break;
    grid.observer_positions.push_back(*position);
    if (shadow) {
      // An absent Sun gives +inf, which keeps the clearances as long as the positions. It does not
      // open access, since both sample functions refuse a sample without a Sun.
      const auto& sun = i < shared.sun_positions.size() ? shared.sun_positions[i] : std::nullopt;
      grid.shadow_clearances.push_back(sun ? earth_shadow_clearance_km(*position, *sun)
                                           : std::numeric_limits<double>::infinity());
    }
  }
  const std::size_t covered = grid.observer_positions.size();
  grid.epochs_ = std::span<const ModifiedJulianDate>(shared.epochs).first(covered);
  // The Sun and Moon columns may be shorter than the covered part, and first() with a count beyond
  // the span's size is undefined, hence the minimum.
  grid.sun_ = std::span<const std::optional<Eigen::Vector3d>>(shared.sun_positions)
                  .first(std::min(covered, shared.sun_positions.size()));
  grid.moon_ = std::span<const std::optional<Eigen::Vector3d>>(shared.moon_positions)
                   .first(std::min(covered, shared.moon_positions.size()));
  if (gate != nullptr) {
    grid.transmitters_ = std::span<const std::vector<Eigen::Vector3d>>(shared.transmitter_positions)
                             .first(std::min(covered, shared.transmitter_positions.size()));
  }
  return grid;
}

std::uint64_t access_sample_count(const ModifiedJulianDate& start, const ModifiedJulianDate& end) {
  if (!(start < end)) return 1;
  // Days and nanoseconds are differenced separately, and the second part may be negative: from
  // 23:59 to 00:01 the next day gives 86400 − 86280 = 120 s.
  const double span_seconds = static_cast<double>(end.days() - start.days()) * 86400.0 +
                              static_cast<double>(end.nanoseconds() - start.nanoseconds()) * 1e-9;
  // The ceiling counts a short last step and the 1 counts the start: 150 s gives 3 + 1 = 4 samples
  // (0, 60, 120, 150), while 120 s gives 2 + 1 = 3.
  const double samples = std::ceil(span_seconds / ACCESS_GRID_STEP_SECONDS) + 1.0;
  // Converting a double beyond the integer's range is undefined, so the limit lies a little under
  // 2^64, about 1.845e19. The negated form sends NaN here too.
  if (!(samples < 1.8e19)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(samples);
}

std::vector<ModifiedJulianDate> access_sample_epochs(const ModifiedJulianDate& start, const ModifiedJulianDate& end) {
  std::vector<ModifiedJulianDate> epochs;
  // The cap of 2^24 entries bounds the memory requested up front for a huge span; it does not
  // limit the samples, as the vector can still grow.
  epochs.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(access_sample_count(start, end), 1u << 24)) + 1);
  const TimeSpan step{0, ACCESS_GRID_STEP_SECONDS * 1'000'000'000};
  for (ModifiedJulianDate t = start;;) {
    epochs.push_back(t);
    // Testing after the push guarantees at least one sample, and makes end itself the last one
    // when start is before it.
    if (!(t < end)) break;
    // Clamping to end shortens the last step when the span is not a whole number of minutes, so
    // consumers must not assume 60 s between the last two epochs.
    t = std::min(t.add_span(step), end);
  }
  return epochs;
}

double earth_shadow_clearance_km(const Eigen::Vector3d& p, const Eigen::Vector3d& sun) {
  constexpr double R = WGS84_EQUATORIAL_RADIUS;
  const double sun_norm = sun.norm();
  // A zero or non-finite Sun has no direction, and dividing by its length would put NaN into the
  // result; +inf leaves the shadow gate open instead.
  if (sun.squaredNorm() == 0.0 || !std::isfinite(sun_norm)) return std::numeric_limits<double>::infinity();
  const Eigen::Vector3d s = sun / sun_norm;
  // The position is split into a, its distance along the Sun direction (negative behind the
  // Earth), and q, its distance from the shadow axis.
  const double a = p.dot(s);
  const double q = (p - a * s).norm();
  // On the sunward side the nearest shadow point is on the terminator disc: its rim when q is at
  // least R, otherwise the point straight below at distance a.
  if (a >= 0.0) return q >= R ? std::sqrt(a * a + (q - R) * (q - R)) : a;
  // Behind the Earth the wall is q − R away from outside. Inside, the nearer of the end plane and
  // the wall counts: with a = −100 km and q = 6000 km the plane is 100 km away and the wall about
  // 378 km, giving −100.
  return q >= R ? q - R : -std::min(-a, R - q);
}

AccessTerms access_constraint_terms(const Eigen::Vector3d& observer, const Eigen::Vector3d& target,
                                    const Eigen::Vector3d& sun, const Eigen::Vector3d& moon,
                                    const Eigen::Vector3d& bore, const SensorConstraints& c, const BistaticGate* gate,
                                    std::span<const Eigen::Vector3d> transmitter_positions,
                                    std::optional<double> observer_shadow, AccessTermMask wanted) {
  AccessTerms terms;
  // Starting from +inf means a gate that is switched off, replaced or not wanted cannot lower the
  // minimum.
  terms.values.fill(std::numeric_limits<double>::infinity());
  const Eigen::Vector3d los = target - observer;
  const double range = los.norm();
  // Without a usable line of sight or bore no angle can be formed. This exit ignores the wanted
  // mask, so the target-angle slot then holds −inf even if it was not asked for.
  if (los.squaredNorm() == 0.0 || !std::isfinite(range) || bore.squaredNorm() == 0.0 || !std::isfinite(bore.norm())) {
    terms.values[AccessTerms::TARGET_ANGLE] = NEG_INF;
    return terms;
  }
  auto& v = terms.values;
  const auto want = [&](AccessTerms::Index k) { return wanted.test(k); };
  // Upper limits are written as limit minus value and lower limits as value minus limit, so zero
  // or more means "passes" in both cases.
  if (want(AccessTerms::TARGET_ANGLE)) v[AccessTerms::TARGET_ANGLE] = c.maximum_target_angle - angle_between(los, bore);
  if (gate == nullptr && want(AccessTerms::RANGE)) v[AccessTerms::RANGE] = c.maximum_range - range;
  // The Sun and Moon vectors are geocentric, so the observer is subtracted to get the direction as
  // seen from the sensor.
  if (want(AccessTerms::SUN)) v[AccessTerms::SUN] = angle_between(los, sun - observer) - c.minimum_sun_angle;
  if (want(AccessTerms::MOON)) v[AccessTerms::MOON] = angle_between(los, moon - observer) - c.minimum_moon_angle;
  // The reference direction is the Earth's centre, not its limb. For an observer on the ground, a
  // minimum of 100° therefore amounts to 10° above the geocentric horizon.
  if (want(AccessTerms::EARTH)) v[AccessTerms::EARTH] = angle_between(los, -observer) - c.minimum_earth_angle;
  if (!c.allow_target_eclipse && want(AccessTerms::TARGET_SHADOW))
    v[AccessTerms::TARGET_SHADOW] = earth_shadow_clearance_km(target, sun);
  if (!c.allow_sensor_eclipse && want(AccessTerms::SENSOR_SHADOW)) {
    // The stored clearance must belong to this same observer position and Sun; when it is absent
    // the value is computed afresh.
    v[AccessTerms::SENSOR_SHADOW] = observer_shadow ? *observer_shadow : earth_shadow_clearance_km(observer, sun);
  }
  if (gate != nullptr && want(AccessTerms::BISTATIC))
    v[AccessTerms::BISTATIC] = bistatic_term(target, range, *gate, transmitter_positions);
  return terms;
}

double AccessTerms::margin() const {
  double m = std::numeric_limits<double>::infinity();
  for (const double value : values) {
    // A NaN anywhere (degenerate geometry) ends as "not visible".
    if (std::isnan(value)) return NEG_INF;
    // std::min(m, NaN) returns m, so without the test above a degenerate gate would be dropped
    // silently and count as passed.
    m = std::min(m, value);
  }
  return m;
}

double access_constraint_margin(const Eigen::Vector3d& observer, const Eigen::Vector3d& target,
                                const Eigen::Vector3d& sun, const Eigen::Vector3d& moon, const Eigen::Vector3d& bore,
                                const SensorConstraints& c, const BistaticGate* gate,
                                std::span<const Eigen::Vector3d> transmitter_positions,
                                std::optional<double> observer_shadow) {
  return access_constraint_terms(observer, target, sun, moon, bore, c, gate, transmitter_positions, observer_shadow)
      .margin();
}

AccessTerms access_term_rates(const AccessMotion& at, const SensorConstraints& constraints, const BistaticGate* gate,
                              AccessTermMask wanted) {
  // Central differences over ±DELTA along the straight-line motion: the bodies' curvature costs
  // O(DELTA²) of the rate, far below what decides its sign, while a DELTA this wide keeps the
  // differences of arc-cosines well above their rounding.
  constexpr double DELTA = 0.5;  // s
  AccessTerms rates;
  std::vector<Eigen::Vector3d> sites[2];
  AccessTerms ends[2];
  for (int k = 0; k < 2; ++k) {
    const double h = k == 0 ? -DELTA : DELTA;
    if (gate != nullptr) {
      sites[k].reserve(at.sites.size());
      for (std::size_t j = 0; j < at.sites.size(); ++j) {
        // A site without a rate is held still in TEME, so its contribution to the slope comes from
        // the target and receiver alone.
        sites[k].push_back(at.sites[j] + h * (j < at.site_rates.size() ? at.site_rates[j] : Eigen::Vector3d::Zero()));
      }
    }
    // No stored shadow clearance is passed, because one value used at both ends would make the
    // sensor-shadow rate zero; each end computes its own.
    ends[k] = access_constraint_terms(at.observer + h * at.observer_rate, at.target + h * at.target_rate,
                                      at.sun + h * at.sun_rate, at.moon + h * at.moon_rate, at.bore + h * at.bore_rate,
                                      constraints, gate, sites[k], std::nullopt, wanted);
  }
  for (std::size_t j = 0; j < ACCESS_TERM_COUNT; ++j) {
    // Clearances of 12.0 and 12.4 km at the two ends give 0.4 km/s. A gate that does not apply is
    // +inf at both ends, and the difference of two infinities is NaN.
    rates.values[j] = wanted.test(j) ? (ends[1].values[j] - ends[0].values[j]) / (2 * DELTA) : NAN_VALUE;
  }
  return rates;
}

double margin_at_sample(const SampleMarginContext& context, std::size_t i) {
  const SensorAccessGrid& grid = context.grid;
  if (i >= grid.size() || i >= grid.observer_positions.size()) return NEG_INF;
  Eigen::Vector3d target;
  if (context.target_positions != nullptr) {
    // A NaN x component marks the whole position as missing, so the other two are not examined.
    if (i >= context.target_positions->size() || std::isnan((*context.target_positions)[i].x())) return NEG_INF;
    target = (*context.target_positions)[i];
  } else {
    const auto looked_up =
        context.target != nullptr ? context.target->position_at_epoch(grid.epochs()[i]) : std::nullopt;
    if (!looked_up) return NEG_INF;
    target = *looked_up;
  }
  const auto sun = i < grid.sun_positions().size() ? grid.sun_positions()[i] : std::nullopt;
  const auto moon = i < grid.moon_positions().size() ? grid.moon_positions()[i] : std::nullopt;
  const auto bore = i < context.bores.size() ? context.bores[i] : std::nullopt;
  // The Sun, the Moon and the bore are required even when the gates that use them could not fail,
  // so one missing column entry closes the sample.
  if (!sun || !moon || !bore) return NEG_INF;
  std::span<const Eigen::Vector3d> sites;
  // If the gate is set but the grid has no transmitter column here, the site list stays empty and
  // the bistatic term becomes −inf.
  if (context.gate != nullptr && i < grid.transmitter_positions().size()) sites = grid.transmitter_positions()[i];
  const std::optional<double> shadow =
      i < grid.shadow_clearances.size() ? std::optional<double>(grid.shadow_clearances[i]) : std::nullopt;
  return access_constraint_margin(grid.observer_positions[i], target, *sun, *moon, *bore, context.constraints,
                                  context.gate, sites, shadow);
}

SampleTerms terms_at_sample(const SampleMarginContext& context, std::size_t i) {
  SampleTerms out;
  // This preset has a margin of −inf, the same answer margin_at_sample gives for missing data, so
  // the early returns below keep both functions in agreement.
  out.values.values.fill(std::numeric_limits<double>::infinity());
  out.values.values[AccessTerms::TARGET_ANGLE] = NEG_INF;
  out.rates.values.fill(NAN_VALUE);
  const SensorAccessGrid& grid = context.grid;
  const auto epochs = grid.epochs();
  if (i >= grid.size() || i >= grid.observer_positions.size()) return out;
  // The target's position at sample j: precomputed, or looked up.
  const auto target_at = [&](std::size_t j) -> std::optional<Eigen::Vector3d> {
    if (context.target_positions != nullptr) {
      if (j >= context.target_positions->size() || std::isnan((*context.target_positions)[j].x())) return std::nullopt;
      return (*context.target_positions)[j];
    }
    if (context.target == nullptr || j >= epochs.size()) return std::nullopt;
    return context.target->position_at_epoch(epochs[j]);
  };
  std::optional<Eigen::Vector3d> target;
  std::optional<Eigen::Vector3d> target_rate;
  // A precomputed target list takes precedence over the ephemeris and carries no velocity; its
  // rate comes from neighbouring samples further down.
  if (context.target_positions == nullptr && context.target != nullptr) {
    // One lookup gives the velocity too.
    if (const auto state = context.target->state_at_epoch(epochs[i])) {
      target = state->position.to_eigen();
      if (state->velocity) target_rate = state->velocity->to_eigen();
    }
  } else {
    target = target_at(i);
  }
  const auto sun = i < grid.sun_positions().size() ? grid.sun_positions()[i] : std::nullopt;
  const auto moon = i < grid.moon_positions().size() ? grid.moon_positions()[i] : std::nullopt;
  const auto bore = i < context.bores.size() ? context.bores[i] : std::nullopt;
  if (!target || !sun || !moon || !bore) return out;
  std::span<const Eigen::Vector3d> sites;
  if (context.gate != nullptr && i < grid.transmitter_positions().size()) sites = grid.transmitter_positions()[i];
  const std::optional<double> shadow =
      i < grid.shadow_clearances.size() ? std::optional<double>(grid.shadow_clearances[i]) : std::nullopt;
  const Eigen::Vector3d& observer = grid.observer_positions[i];
  // From here on the values are complete, so each later early return still delivers valid terms
  // and leaves just the rates as NaN.
  out.values =
      access_constraint_terms(observer, *target, *sun, *moon, *bore, context.constraints, context.gate, sites, shadow);

  // Rates of the columns by differences across the neighbouring samples (one-sided at the ends):
  // the bodies' velocities to a part in a thousand, plenty for the sign of a margin's slope.
  const std::size_t lo = i > 0 ? i - 1 : i;
  // In a grid of five, sample 2 uses samples 1 and 3, sample 0 uses 0 and 1, and sample 4 uses 3
  // and 4.
  const std::size_t hi = i + 1 < grid.size() ? i + 1 : i;
  // A grid of one sample has no neighbour to difference against.
  if (lo == hi) return out;
  // The span is measured from the epochs because the last interval may be shorter than a minute.
  const double span = seconds_between(epochs[hi], epochs[lo]);
  if (!(span > 0.0) || !std::isfinite(span)) return out;
  const auto rate = [&](const std::optional<Eigen::Vector3d>& a,
                        const std::optional<Eigen::Vector3d>& b) -> std::optional<Eigen::Vector3d> {
    if (!a || !b) return std::nullopt;
    return (*b - *a) / span;
  };
  const auto column = [&](std::span<const std::optional<Eigen::Vector3d>> values, std::size_t j) {
    return j < values.size() ? values[j] : std::nullopt;
  };
  const auto observer_rate =
      rate(grid.observer_positions[lo],
           hi < grid.observer_positions.size() ? std::optional(grid.observer_positions[hi]) : std::nullopt);
  // The neighbours are looked up only when the ephemeris gave no velocity. A gap in the target at
  // either neighbour leaves the rates unformed.
  if (!target_rate) target_rate = rate(target_at(lo), target_at(hi));
  const auto sun_rate = rate(column(grid.sun_positions(), lo), column(grid.sun_positions(), hi));
  const auto moon_rate = rate(column(grid.moon_positions(), lo), column(grid.moon_positions(), hi));
  const auto bore_rate = rate(column(context.bores, lo), column(context.bores, hi));
  if (!observer_rate || !target_rate || !sun_rate || !moon_rate || !bore_rate) return out;
  std::vector<Eigen::Vector3d> site_rates;
  if (context.gate != nullptr) {
    const auto columns = grid.transmitter_positions();
    // Sites are differenced by index, so both neighbours must list as many as this sample.
    // Checking hi against the column length covers lo as well, since lo is never larger.
    if (hi >= columns.size() || columns[lo].size() != sites.size() || columns[hi].size() != sites.size()) return out;
    for (std::size_t j = 0; j < sites.size(); ++j) site_rates.push_back((columns[hi][j] - columns[lo][j]) / span);
  }
  // The members are filled by position, so this order must follow the declaration of AccessMotion.
  // The two site spans borrow the grid's column and the local site_rates, which outlive the call
  // below.
  const AccessMotion motion{observer, *observer_rate, *target, *target_rate, *sun,  *sun_rate,
                            *moon,    *moon_rate,     *bore,   *bore_rate,   sites, site_rates};
  // A scan follows every gate only through an accessible stretch (any one may dip below zero);
  // elsewhere only the margin's own slope, the rate of the gate that decides it, is needed.
  AccessTermMask wanted;
  const double margin = out.values.margin();
  if (margin >= 0.0) {
    wanted.set();
  } else if (std::isfinite(margin)) {
    const auto& v = out.values.values;
    // A finite margin means no term is NaN, so min_element orders them properly and finds the term
    // that set the margin. With −12 for range and −0.1 for the Sun, only the range bit is set; a
    // tie goes to the lower index.
    wanted.set(static_cast<std::size_t>(std::min_element(v.begin(), v.end()) - v.begin()));
  } else {
    // A margin of −inf has no finite gate whose slope could be followed.
    return out;
  }
  out.rates = access_term_rates(motion, context.constraints, context.gate, wanted);
  return out;
}

std::optional<Eigen::Vector3d> interpolate_body_at_epoch(std::span<const ModifiedJulianDate> t,
                                                         std::span<const std::optional<Eigen::Vector3d>> p,
                                                         const ModifiedJulianDate& epoch) {
  const std::size_t n = t.size();
  if (n < 2 || p.size() != n) return std::nullopt;
  // The epochs must be in ascending order: the search finds the first one not before epoch, so the
  // enclosing interval runs from k − 1 to k.
  const std::size_t k = static_cast<std::size_t>(std::lower_bound(t.begin(), t.end(), epoch) - t.begin());
  if (k == 0) return t[0] == epoch ? p[0] : std::nullopt;
  if (k >= n) return std::nullopt;
  if (t[k] == epoch) return p[k];
  // The tangents need one more sample on each side. With samples at 0 to 4 minutes, 90 s gives k =
  // 2 and uses samples 0 to 3, while 30 s (k = 1) and 200 s (k = 4) give nothing.
  if (k < 2 || k + 1 >= n || !p[k - 2] || !p[k - 1] || !p[k] || !p[k + 1]) return std::nullopt;
  // Each tangent divides by the actual time between its two samples, so a shorter final step does
  // not distort the velocity.
  const Eigen::Vector3d tangent0 = (*p[k] - *p[k - 2]) / seconds_between(t[k], t[k - 2]);
  const Eigen::Vector3d tangent1 = (*p[k + 1] - *p[k - 1]) / seconds_between(t[k + 1], t[k - 1]);
  const double h = seconds_between(t[k], t[k - 1]);
  if (!std::isfinite(h) || !(h > 0.0)) return std::nullopt;
  // This is the fraction of the interval already passed, between 0 and 1: 90 s between samples at
  // 60 and 120 s gives 0.5.
  const double tau = seconds_between(epoch, t[k - 1]) / h;
  return math::cubic_hermite_position(*p[k - 1], tangent0, *p[k], tangent1, h, tau);
}

Eigen::Vector3d rotate_itrf_to_teme(const Eigen::Vector3d& x, const EarthFixedRotation& rotation) {
  // Undoing W·R reverses the order, so polar motion is removed first and Earth rotation second;
  // swapping the two would give a different vector.
  return transpose_times(rotation.earth_rotation, transpose_times(rotation.polar_motion, x));
}

std::vector<Eigen::Vector3d> rotate_itrf_positions_to_teme(std::span<const Eigen::Vector3d> positions,
                                                           const EarthFixedRotation& rotation) {
  std::vector<Eigen::Vector3d> out;
  out.reserve(positions.size());
  for (const auto& x : positions) out.push_back(rotate_itrf_to_teme(x, rotation));
  return out;
}

std::optional<Eigen::Vector3d> horizon_bore_in_teme(const Eigen::Vector3d& r, double azimuth, double elevation) {
  const double radius = r.norm();
  if (radius == 0.0 || !std::isfinite(radius)) return std::nullopt;
  const Eigen::Vector3d up = r / radius;
  // This is the z axis crossed with up. Its length is the cosine of the geocentric latitude, so it
  // shrinks to zero at the poles, where east has no direction.
  const Eigen::Vector3d z_cross_up(-up.y(), up.x(), 0.0);
  const double east_norm = z_cross_up.norm();
  if (east_norm <= EPSILON) return std::nullopt;
  const Eigen::Vector3d east = z_cross_up / east_norm;
  // Up and east are perpendicular unit vectors, so their cross product is already of unit length
  // and points north.
  const Eigen::Vector3d north = up.cross(east);
  // The three components have squares that sum to 1, so the bore is a unit vector. Azimuth π/2 at
  // elevation 0 gives e = 1 with n and u practically 0, which is due east.
  const double e = std::sin(azimuth) * std::cos(elevation);
  const double n = std::cos(azimuth) * std::cos(elevation);
  const double u = std::sin(elevation);
  return e * east + n * north + u * up;
}

}  // namespace nv
