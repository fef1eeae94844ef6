/*
 * Tests whether the observations of several tracklets lie on one smooth path across the sky, and
 * splits off tracklets that do not. Eviction runs the check in a loop; each check gathers the
 * members' angles on a common folded time axis, fits one quadratic per angle and scores the
 * residuals against their expected variance. Members are indices into the caller's tracklet
 * vector, and the same index selects the angular model. An empty optional means no verdict was
 * possible, while an Error comes from epoch arithmetic and is passed up.
 */
#include "estimation/uct/angular_check.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>

#include "estimation/uct/pair_scoring.hpp"

namespace nv {

namespace {

// Factors g into L·Lᵀ, then solves forward for y and backward for x. Only the lower triangle of g
// is read, so g must be symmetric.
std::optional<std::array<double, 3>> cholesky_solve(const double g[3][3], const std::array<double, 3>& b) {
  double l[3][3] = {};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j <= i; ++j) {
      double s = g[i][j];
      for (int k = 0; k < j; ++k) s -= l[i][k] * l[j][k];
      if (i == j) {
        // Written as a negation so that a NaN pivot is rejected along with zero and negative ones.
        if (!(s > 0.0)) return std::nullopt;
        l[i][i] = std::sqrt(s);
      } else {
        l[i][j] = s / l[j][j];
      }
    }
  }
  std::array<double, 3> y{}, x{};
  for (int i = 0; i < 3; ++i) {
    double s = b[i];
    for (int k = 0; k < i; ++k) s -= l[i][k] * y[k];
    y[i] = s / l[i][i];
  }
  for (int i = 2; i >= 0; --i) {
    double s = y[i];
    for (int k = i + 1; k < 3; ++k) s -= l[k][i] * x[k];
    x[i] = s / l[i][i];
  }
  return x;
}

}  // namespace

// Solves L·y = (1, z, z²) and returns |y|². The first term is 1/rows because l11 is √n, so rows
// must be the sample count of the fit. With three samples at z = −1, 0, 1, the value at z = 1 is
// 1/3 + 1/2 + 1/6 = 1: the curve passes through each point.
double QuadraticAngleFit::leverage(double z, std::size_t rows) const {
  const auto [l11, l21, l22, l31, l32, l33] = factor;
  const double y2 = (z - l21 / l11) / l22;
  const double y3 = (z * z - l31 / l11 - l32 * y2) / l33;
  return 1.0 / static_cast<double>(rows) + y2 * y2 + y3 * y3;
}

std::expected<std::optional<std::vector<AngleSample>>, Error> sidereal_angle_samples(
    std::span<const std::size_t> members, const std::vector<Tracklet>& tracklets) {
  using Result = std::optional<std::vector<AngleSample>>;
  // Only the first observation of each member is compared, so this is the earliest epoch only if
  // observations are in ascending order. The pointer refers into tracklets.
  const ModifiedJulianDate* reference = nullptr;
  for (std::size_t m : members) {
    const auto& obs = tracklets[m].observations;
    if (!obs.empty() && (!reference || obs.front().epoch() < *reference)) reference = &obs.front().epoch();
  }
  if (!reference) return Result{};
  std::vector<AngleSample> samples;
  for (std::size_t m : members) {
    for (const Observation& o : tracklets[m].observations) {
      const auto& angles = o.topocentric_state.elements();
      // One observation without angles voids the whole group, not just its own sample.
      if (!angles.right_ascension || !angles.declination) return Result{};
      ModifiedJulianDate epoch = o.epoch();
      if (epoch.time_system() != reference->time_system()) {
        auto converted = epoch.to_system(reference->time_system());
        if (!converted) return std::unexpected(epoch_subtraction_error(converted.error()));
        epoch = *converted;
      }
      auto span = epoch.difference(*reference);
      if (!span) return std::unexpected(epoch_subtraction_error(span.error()));
      double offset = span->in_seconds();
      // Arcs of one object on consecutive nights fold onto nearby offsets of one sidereal day.
      const double k = std::round(offset / SIDEREAL_DAY);
      // Rounding to the nearest day leaves offsets within half a sidereal day either side of zero:
      // 1.02 days becomes 0.02, and 0.98 becomes −0.02. Sample order can therefore differ from
      // time order, hence the sort below.
      if (std::abs(k) >= 1.0) offset -= k * SIDEREAL_DAY;
      const auto& noise = o.sensor.angular_noise;
      const double sigma = noise && std::isfinite(*noise) && *noise > 0.0 ? *noise : DEFAULT_ANGULAR_SIGMA;
      samples.push_back({m, offset, *angles.right_ascension, *angles.declination, sigma});
    }
  }
  // NaN offsets after every number so the order stays strict.
  std::stable_sort(samples.begin(), samples.end(), [&](const AngleSample& x, const AngleSample& y) {
    const bool xn = std::isnan(x.offset), yn = std::isnan(y.offset);
    if (!xn && !yn && x.offset != y.offset) return x.offset < y.offset;
    if (xn != yn) return yn;
    return tracklets[x.tracklet].id < tracklets[y.tracklet].id;
  });
  if (!samples.empty()) {
    // Moves each right ascension to within π of the first sample's, so a path crossing the wrap
    // has no jump that would ruin the fit. With r0 = 6.2, a value of 0.1 becomes 6.383.
    const double r0 = samples.front().right_ascension;
    constexpr double two_pi = 2.0 * std::numbers::pi;
    for (AngleSample& s : samples) {
      double wrapped = std::fmod(s.right_ascension - r0 + std::numbers::pi, two_pi);
      if (wrapped < 0.0) wrapped += two_pi;
      s.right_ascension = r0 + (wrapped - std::numbers::pi);
    }
  }
  return Result{std::move(samples)};
}

// Both angles share one unweighted normal matrix; the sample sigmas enter only later, in the
// residual variance.
std::optional<QuadraticAngleFit> fit_quadratic_angles(std::span<const AngleSample> samples) {
  if (samples.size() < 3) return std::nullopt;
  double tmin = INFINITY, tmax = -INFINITY;
  for (const AngleSample& s : samples) {
    // fmin and fmax skip NaN, so a NaN offset gets past the range test; it then makes the matrix
    // NaN and the solve refuses it.
    tmin = std::fmin(tmin, s.offset);
    tmax = std::fmax(tmax, s.offset);
  }
  QuadraticAngleFit fit;
  // Maps the offsets onto [−1, 1], which keeps the powers up to z⁴ of comparable size. The minimum
  // range prevents division by almost zero.
  fit.centre = (tmin + tmax) / 2.0;
  fit.half_range = (tmax - tmin) / 2.0;
  if (!std::isfinite(fit.half_range) || !(fit.half_range > MINIMUM_HALF_RANGE)) return std::nullopt;
  double g[3][3] = {};
  std::array<double, 3> ra{}, dec{};
  double sz = 0.0, sz2 = 0.0, sz3 = 0.0, sz4 = 0.0;
  for (const AngleSample& s : samples) {
    const double z = (s.offset - fit.centre) / fit.half_range;
    const double x[3] = {1.0, z, z * z};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) g[i][j] += x[i] * x[j];
      ra[i] += x[i] * s.right_ascension;
      dec[i] += x[i] * s.declination;
    }
    sz += z;
    sz2 += z * z;
    sz3 += z * z * z;
    sz4 += z * z * z * z;
  }
  auto a = cholesky_solve(g, ra);
  auto d = cholesky_solve(g, dec);
  if (!a || !d) return std::nullopt;
  fit.right_ascension = *a;
  fit.declination = *d;
  const double n = static_cast<double>(samples.size());
  // Factors the same matrix again from its power sums, in the form leverage() reads.
  const double l11 = std::sqrt(n);
  const double l21 = sz / l11;
  const double a22 = sz2 - l21 * l21;
  if (!(a22 > 0.0)) return std::nullopt;
  const double l22 = std::sqrt(a22);
  const double l31 = sz2 / l11;
  const double l32 = (sz3 - l31 * l21) / l22;
  const double a33 = sz4 - l31 * l31 - l32 * l32;
  if (!(a33 > 0.0)) return std::nullopt;
  fit.factor = {l11, l21, l22, l31, l32, std::sqrt(a33)};
  return fit;
}

std::expected<std::optional<FitCheckOutcome>, Error> studentized_fit_check(std::span<const std::size_t> members,
                                                                           const std::vector<Tracklet>& tracklets,
                                                                           std::span<const AngularModel> models,
                                                                           double k_sigma) {
  using Result = std::optional<FitCheckOutcome>;
  auto samples = sidereal_angle_samples(members, tracklets);
  if (!samples) return std::unexpected(samples.error());
  if (!*samples) return Result{};
  const auto fit = fit_quadratic_angles(**samples);
  if (!fit) return Result{};
  std::map<std::size_t, std::pair<double, std::size_t>> per_member;
  double overall = 0.0;
  for (const AngleSample& s : **samples) {
    const double z = (s.offset - fit->centre) / fit->half_range;
    const double h = fit->leverage(z, (*samples)->size());
    const double lever = std::abs(s.offset - fit->centre);
    const AngularModel model = s.tracklet < models.size() ? models[s.tracklet] : AngularModel{};
    const double rho = model.rate;
    // Dividing by k_sigma makes a residual equal to the full allowance score exactly k_sigma when
    // the other variance terms are zero. The quadratic term applies near the centre, the linear
    // one caps it farther out.
    const double allowance = std::fmin(CURVATURE_FACTOR * rho * rho * lever * lever, rho * lever) / k_sigma;
    // The factor 1 + h adds the uncertainty of the fitted curve at z to the scatter of the sample
    // itself.
    const double variance = allowance * allowance + s.sigma * s.sigma + model.scatter * model.scatter * (1.0 + h);
    if (!std::isfinite(variance) || !(variance > 0.0)) return Result{};
    const auto& a = fit->right_ascension;
    const auto& d = fit->declination;
    // The cosine turns a right ascension difference into arc on the sky, comparable with the
    // declination residual.
    const double r = std::hypot(std::cos(s.declination) * (s.right_ascension - (a[0] + a[1] * z + a[2] * z * z)),
                                s.declination - (d[0] + d[1] * z + d[2] * z * z));
    const double q = r * r / variance;
    auto& [sum, count] = per_member[s.tracklet];
    sum += q;
    ++count;
    overall += q;
  }
  FitCheckOutcome outcome;
  for (const auto& [member, acc] : per_member)
    outcome.members.emplace_back(member, std::sqrt(acc.first / static_cast<double>(acc.second)));
  // Pooled over samples, so a member with many observations weighs more than one with few.
  outcome.overall = std::sqrt(overall / static_cast<double>((*samples)->size()));
  return Result{std::move(outcome)};
}

// Returns the surviving group first, then each evicted member alone in order of eviction. Two or
// fewer members come back unchanged as one group.
std::expected<std::vector<std::vector<std::size_t>>, Error> evict_worst_members(std::vector<std::size_t> members,
                                                                                const std::vector<Tracklet>& tracklets,
                                                                                std::span<const AngularModel> models,
                                                                                double k_sigma) {
  std::vector<std::size_t> evicted;
  while (members.size() >= 3) {
    auto check = studentized_fit_check(members, tracklets, models, k_sigma);
    if (!check) return std::unexpected(check.error());
    // Without a verdict the group stays together. A NaN overall value fails the comparison, so
    // eviction goes on.
    if (!*check || (*check)->overall <= k_sigma || (*check)->members.empty()) break;
    // The largest value; NaN ranks below every number, ties and NaN go to the smaller id (the
    // later entry on equal ids).
    const auto& entries = (*check)->members;
    std::size_t worst = 0;
    for (std::size_t k = 1; k < entries.size(); ++k) {
      const double v = entries[k].second, w = entries[worst].second;
      const bool greater = !std::isnan(v) && (std::isnan(w) || v > w);
      const bool comparable_less = !std::isnan(w) && (std::isnan(v) || v < w);
      if (greater || (!comparable_less && tracklets[entries[k].first].id <= tracklets[entries[worst].first].id)) {
        worst = k;
      }
    }
    const std::size_t out = entries[worst].first;
    // The path is refitted on the next pass, since one bad member distorts the scores of the
    // others. The search succeeds because scored entries come from members.
    members.erase(std::find(members.begin(), members.end(), out));
    evicted.push_back(out);
  }
  std::vector<std::vector<std::size_t>> result{std::move(members)};
  for (std::size_t e : evicted) result.push_back({e});
  return result;
}

}  // namespace nv
