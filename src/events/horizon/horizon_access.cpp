#include "events/horizon/horizon_access.hpp"
#include "core/constants.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <utility>

#include "elements/detail/local_horizon.hpp"
#include "elements/ephemeris_span.hpp"
#include "access/earth_fixed_observer.hpp"
#include "access/access_grid_build.hpp"
#include "access/sensor_access_grid.hpp"
#include "frames/state_pair.hpp"
#include "log/log.hpp"
#include "math/hermite.hpp"
#include "math/interval_minimum.hpp"
#include "parallel/cancel.hpp"
#include "parallel/pool.hpp"
#include "propagation/sgp4/sgp4.hpp"
#include "propagation/sgp4/sgp4_step.hpp"
#include "propagation/work_limits.hpp"

namespace nv {

namespace {

constexpr double DEGREES_PER_RADIAN = constants::RAD_TO_DEG;

Error interrupted() { return Error::failure("interrupted"); }

// The scan's source of satellite states off the sample table: the shared query when the
// satellite's sample states were tabled, else a private copy asked in the order the scan visits
// epochs.
class SatelliteStates {
 public:
  SatelliteStates(const Satellite& satellite, bool tabled) : satellite_(satellite) {
    if (tabled) return;
    if (satellite.ephemeris) {
      copy_.emplace(satellite.clone());
    } else {
      copy_.emplace(satellite.clone_without_caches());
      copy_->integration_checkpoint = satellite.integration_checkpoint;
    }
  }

  std::expected<CartesianState, Error> at(const ModifiedJulianDate& epoch) {
    auto state = copy_ ? copy_->state_at_epoch_mut(epoch, ReferenceFrame::TEME)
                       : satellite_.state_at_epoch(epoch, ReferenceFrame::TEME);
    if (!state) {
      failure_ = state.error().kind;
      return std::unexpected(Error::from(state.error()));
    }
    return std::move(*state);
  }

  // Whether the last failed query shows the satellite gone: decayed, or (after `reached`, a
  // sample it did reach) element-set elements that no longer describe an orbit, the way drag ends
  // an element set short of the decay test itself.
  bool decayed(bool reached) const {
    return failure_ == PropagationErrorKind::SatelliteDecayed ||
           (reached && failure_ == PropagationErrorKind::InvalidSGP4State);
  }

 private:
  const Satellite& satellite_;
  std::optional<Satellite> copy_;
  std::optional<PropagationErrorKind> failure_;
};

// The satellite at one sample, as the scan reads it: TEME position and velocity. The scan only
// needs a whole state where it times a crossing or takes a snapshot.
struct SampleTarget {
  Eigen::Vector3d position;
  Eigen::Vector3d velocity;
  bool has_velocity = false;

  static SampleTarget of(const CartesianState& state) {
    SampleTarget out{state.position.to_eigen(), Eigen::Vector3d::Zero(), state.velocity.has_value()};
    if (state.velocity) out.velocity = state.velocity->to_eigen();
    return out;
  }
  CartesianState state(const ModifiedJulianDate& epoch) const {
    return CartesianState{
        epoch, CartesianVector::from_eigen(position),
        has_velocity ? std::optional<CartesianVector>(CartesianVector::from_eigen(velocity)) : std::nullopt,
        std::nullopt, ReferenceFrame::TEME};
  }
};

// One site at one sample epoch in TEME: its position and velocity, its ellipsoid normal and the
// rate at which the Earth turns that normal (formed where it is read, from the site's sample
// states and its normals).
struct SiteSample {
  Eigen::Vector3d position;
  Eigen::Vector3d velocity;
  Eigen::Vector3d up;
  Eigen::Vector3d up_rate;
};

}  // namespace

std::uint64_t epoch_cache_key(const ModifiedJulianDate& epoch) {
  const double value = static_cast<double>(epoch.days()) + static_cast<double>(epoch.nanoseconds()) / 8.64e13;
  return std::bit_cast<std::uint64_t>(value);
}

std::expected<CartesianState, Error> state_at_epoch_cached(const EpochStateCache* cache, const Satellite& satellite,
                                                           const ModifiedJulianDate& epoch) {
  if (cache != nullptr && !cache->empty()) {
    if (auto hit = cache->find(epoch_cache_key(epoch)); hit != cache->end()) return hit->second;
  }
  auto state = satellite.state_at_epoch(epoch, ReferenceFrame::TEME);
  if (!state) return std::unexpected(Error::from(state.error()));
  return std::move(*state);
}

std::expected<CartesianState, Error> state_at_epoch_or_message(Satellite& satellite, const ModifiedJulianDate& epoch) {
  auto state = satellite.state_at_epoch_mut(epoch, ReferenceFrame::TEME);
  if (!state) return std::unexpected(Error::from(state.error()));
  return std::move(*state);
}

std::expected<HorizonState, Error> horizon_state_of_propagated_target_at(const GeodeticPosition& site,
                                                                         Satellite& satellite,
                                                                         const ModifiedJulianDate& epoch) {
  auto target = state_at_epoch_or_message(satellite, epoch);
  if (!target) return std::unexpected(std::move(target.error()));
  return horizon_state_from_target_state(site, *target, epoch);
}

std::expected<HorizonState, Error> horizon_state_of_cached_target_at(const GeodeticPosition& site,
                                                                     const Satellite& satellite,
                                                                     const EpochStateCache* cache,
                                                                     const ModifiedJulianDate& epoch) {
  auto target = state_at_epoch_cached(cache, satellite, epoch);
  if (!target) return std::unexpected(std::move(target.error()));
  return horizon_state_from_target_state(site, *target, epoch);
}

std::expected<ModifiedJulianDate, Error> refine_elevation_crossing(const GeodeticPosition& site, Satellite& satellite,
                                                                   const ModifiedJulianDate& lo,
                                                                   const ModifiedJulianDate& hi, bool setting,
                                                                   double threshold) {
  return bisect_elevation_crossing(lo, hi, setting, threshold, [&](const ModifiedJulianDate& epoch) {
    return horizon_state_of_propagated_target_at(site, satellite, epoch);
  });
}

std::expected<ModifiedJulianDate, Error> refine_elevation_crossing_cached(
    const GeodeticPosition& site, const Satellite& satellite, const EpochStateCache* cache,
    const ModifiedJulianDate& lo, const ModifiedJulianDate& hi, bool setting, double threshold) {
  return bisect_elevation_crossing(lo, hi, setting, threshold, [&](const ModifiedJulianDate& epoch) {
    return horizon_state_of_cached_target_at(site, satellite, cache, epoch);
  });
}

namespace {

// The arcsine of a sine nudged past ±1 by rounding.
double clamped_asin(double sine) { return std::asin(std::min(std::max(sine, -1.0), 1.0)); }

// The elevation geometry of one site against the threshold. Whether a target is at or above the
// threshold is decided through one TEME-to-ITRF rotation; nothing where the geometry degenerates
// and the full conversion should decide (and report). The sine of the elevation decides alone
// when it is clearly off the threshold's sine (the arcsine is monotonic and 1e-9 is far above its
// rounding); near it, the elevation itself does.
class SiteGeometry {
 public:
  SiteGeometry(const GeodeticPosition& site, const ModifiedJulianDate& epoch, double threshold)
      : site_itrf_(site.site_state(epoch).position),
        local_(detail::LocalHorizon::at(site_itrf_)),
        threshold_(threshold),
        sine_decides_(std::abs(threshold) <= std::numbers::pi / 2),
        threshold_sine_(std::sin(threshold)),
        upper_signed_square_((threshold_sine_ + 1e-9) * std::abs(threshold_sine_ + 1e-9)),
        lower_signed_square_((threshold_sine_ - 1e-9) * std::abs(threshold_sine_ - 1e-9)),
        up_itrf_(up_of(local_)),
        itrf_longitude_(std::atan2(site_itrf_.y, site_itrf_.x)) {}

  double threshold() const { return threshold_; }
  double threshold_sine() const { return threshold_sine_; }
  bool sine_decides() const { return sine_decides_; }
  // Above: elevation >= threshold; a NaN is never above.
  bool above(double elevation) const { return threshold_ <= elevation; }

  // The sine of the elevation of a target at an ITRF position.
  std::optional<double> itrf_sine(const Eigen::Vector3d& itrf) const {
    const CartesianVector enu = local_.enu(CartesianVector{itrf.x(), itrf.y(), itrf.z()} - site_itrf_);
    const double rho2 = enu.z * enu.z + (enu.x * enu.x + enu.y * enu.y);
    if (!(rho2 > 0.0)) return std::nullopt;
    return enu.z / std::sqrt(rho2);
  }

  std::optional<double> rotated_sine(const Eigen::Vector3d& teme, const EarthFixedRotation& rotation) const {
    return itrf_sine(to_itrf(teme, rotation));
  }

  std::optional<bool> itrf_side(const Eigen::Vector3d& itrf) const {
    if (sine_decides_) {
      // Most samples lie far off the threshold: the signed squares of the sine and of the
      // margins' ends order them without the root and the division, with a slack that dwarfs
      // their rounding. Only samples near an end take the sine itself.
      constexpr double SLACK = 1e-12;
      const CartesianVector enu = local_.enu(CartesianVector{itrf.x(), itrf.y(), itrf.z()} - site_itrf_);
      const double rho2 = enu.z * enu.z + (enu.x * enu.x + enu.y * enu.y);
      if (rho2 > 0.0 && rho2 < std::numeric_limits<double>::infinity()) {
        const double signed_square = enu.z * std::abs(enu.z);
        if (signed_square > (upper_signed_square_ + SLACK) * rho2) return true;
        if (signed_square < (lower_signed_square_ - SLACK) * rho2) return false;
      }
    }
    return exact_side(itrf);
  }

  // The side from the sine itself, and from the elevation near the threshold.
  [[gnu::noinline]] std::optional<bool> exact_side(const Eigen::Vector3d& itrf) const {
    constexpr double SINE_MARGIN = 1e-9;
    const auto found = itrf_sine(itrf);
    if (!found) return std::nullopt;
    const double sine = *found;
    if (sine_decides_ && sine > threshold_sine_ + SINE_MARGIN) return true;
    if (sine_decides_ && sine < threshold_sine_ - SINE_MARGIN) return false;
    return above(clamped_asin(sine));
  }

  std::optional<bool> rotated_side(const Eigen::Vector3d& teme, const EarthFixedRotation& rotation) const {
    return itrf_side(to_itrf(teme, rotation));
  }

  // The site's ellipsoid normal in TEME at one of its TEME sample positions, turned by the angle
  // between the site's TEME and ITRF longitudes (polar motion tilts it by microradians). The
  // same for every satellite, so it is worked out once per sample.
  Eigen::Vector3d up_at(const Eigen::Vector3d& s) const {
    const double turn = std::atan2(s.y(), s.x()) - itrf_longitude_;
    const double c = std::cos(turn);
    const double n = std::sin(turn);
    return Eigen::Vector3d(c * up_itrf_.x() - n * up_itrf_.y(), n * up_itrf_.x() + c * up_itrf_.y(), up_itrf_.z());
  }

  // The site at sample i of its TEME sample states, with its normal there.
  static SiteSample sample(const EphemerisKnots& knots, std::size_t i, const Eigen::Vector3d& up) {
    const Eigen::Vector3d s = knots.position(i).to_eigen();
    const auto velocity = knots.velocity(i);
    const Eigen::Vector3d site_rate = velocity ? velocity->to_eigen() : frames::earth_rate_cross(s);
    return SiteSample{s, site_rate, up, frames::earth_rate_cross(up)};
  }

  // The rate of the elevation's sine at a sample [1/s], from the satellite's and the site's TEME
  // velocities: only its sign is used, to find the culminations and dips between two samples.
  // Nothing without a satellite velocity.
  static std::optional<double> sine_rate(const SampleTarget& target, const SiteSample& site) {
    if (!target.has_velocity) return std::nullopt;
    const Eigen::Vector3d rho = target.position - site.position;
    const Eigen::Vector3d rho_rate = target.velocity - site.velocity;
    const double range = rho.norm();
    if (!(range > 0.0) || !std::isfinite(range)) return std::nullopt;
    const double sine = site.up.dot(rho) / range;
    const double rate =
        (site.up_rate.dot(rho) + site.up.dot(rho_rate)) / range - sine * rho.dot(rho_rate) / (range * range);
    if (!std::isfinite(rate)) return std::nullopt;
    return rate;
  }

  // Whether the target surely stays on its side of the threshold (above it when `above`) all
  // the way along the cubic between two samples `h` seconds apart, which spares the search for a
  // hidden pass or dip where none can be. The cubic keeps within a ball about its chord's middle
  // (the chord's half-length plus the most the Hermite terms lift it off the chord), the site
  // within its chord's length of its own middle, and the site's normal within the Earth's turn
  // over the bracket (and the microradians of polar motion) of its direction at the first
  // sample: the elevation then stays within the ball's angular radius and that turn of the
  // elevation of the two middles. The margins dwarf rounding.
  bool surely_stays(const SampleTarget& a, const SampleTarget& b, const SiteSample& site_a, const SiteSample& site_b,
                    double h, bool above) const {
    constexpr double TURN_RATE = 7.3e-5;       // rad/s, above the Earth's sidereal rate
    constexpr double NORMAL_TILT = 1e-5;       // rad, above what polar motion moves the normal
    constexpr double DISTANCE_MARGIN = 1e-3;   // km
    constexpr double ELEVATION_MARGIN = 1e-9;  // rad
    if (!sine_decides_ || !a.has_velocity || !b.has_velocity || !(h > 0.0) || !std::isfinite(h)) return false;
    const Eigen::Vector3d chord = b.position - a.position;
    const double lift_a = (h * a.velocity - chord).norm();
    const double lift_b = (h * b.velocity - chord).norm();
    const double lift = std::min(4.0 / 27.0 * (lift_a + lift_b), 0.25 * std::max(lift_a, lift_b));
    const double radius = 0.5 * chord.norm() + lift + (site_b.position - site_a.position).norm() + DISTANCE_MARGIN;
    const Eigen::Vector3d middle = 0.5 * (a.position + b.position) - 0.5 * (site_a.position + site_b.position);
    const double distance = middle.norm();
    if (!std::isfinite(radius) || !std::isfinite(distance) || !(distance > radius)) return false;
    const double spread = std::asin(radius / distance) + TURN_RATE * h + NORMAL_TILT + ELEVATION_MARGIN;
    const double elevation = clamped_asin(site_a.up.dot(middle) / distance);
    return above ? elevation - spread > threshold_ : elevation + spread < threshold_;
  }

  // The sign of sine_rate (nothing where it gives nothing), mostly without its root and
  // divisions: range³ · rate = (n'·ρ + n·ρ') · range² − (n·ρ)(ρ·ρ'), whose sign is the rate's
  // wherever it clears its rounding by far; elsewhere the rate itself decides.
  static std::optional<int> sine_rate_sign(const SampleTarget& target, const SiteSample& site) {
    constexpr double SLACK = 1e-10;
    constexpr double LARGEST = 1e200;  // products of the terms stay finite
    constexpr double SHORTEST = 1e-6;  // km²: the range's powers stay far from underflow
    if (!target.has_velocity) return std::nullopt;
    const Eigen::Vector3d rho = target.position - site.position;
    const Eigen::Vector3d rho_rate = target.velocity - site.velocity;
    const double range2 = rho.squaredNorm();
    const double turn = site.up_rate.dot(rho) + site.up.dot(rho_rate);
    const double along = site.up.dot(rho) * rho.dot(rho_rate);
    const double scaled = turn * range2 - along;
    const double scale = std::abs(turn) * range2 + std::abs(along);
    if (range2 > SHORTEST && scale < LARGEST) {
      if (scaled > SLACK * scale) return 1;
      if (scaled < -SLACK * scale) return -1;
    }
    const auto rate = sine_rate(target, site);
    if (!rate) return std::nullopt;
    return *rate > 0.0 ? 1 : *rate < 0.0 ? -1 : 0;
  }

  // A TEME position in ITRF: r_ITRF = W·R·r_TEME.
  static Eigen::Vector3d to_itrf(const Eigen::Vector3d& teme, const EarthFixedRotation& rotation) {
    return rotation.polar_motion * (rotation.earth_rotation * teme);
  }

 private:
  static Eigen::Vector3d up_of(const detail::LocalHorizon& local) {
    const CartesianVector up = local.itrf(CartesianVector{0.0, 0.0, 1.0});
    return Eigen::Vector3d(up.x, up.y, up.z);
  }

  CartesianVector site_itrf_;
  detail::LocalHorizon local_;
  double threshold_;
  bool sine_decides_;
  double threshold_sine_;
  // The signed squares s·|s| of the ends of the band about the threshold's sine inside which the
  // sine alone does not decide.
  double upper_signed_square_;
  double lower_signed_square_;
  Eigen::Vector3d up_itrf_;
  double itrf_longitude_;
};

class BracketRotation;

// The rotation at a trial epoch: from the bracket's ends where there is a bracket rotation, else
// from the tables.
std::optional<EarthFixedRotation> trial_rotation(const BracketRotation* bracket, const ModifiedJulianDate& epoch);

// The Earth's rotation at the trial epochs of a search between two epochs a minute or so apart,
// from the rotations at the two ends instead of the Earth-orientation tables at every trial: TEME
// turns into the pseudo-Earth-fixed frame about the common z axis by the sidereal angle, which
// grows linearly over such a bracket (to some 1e-11 rad where the tables' daily values change
// slope), and polar motion drifts by picoradians a minute. A bracket whose ends do not show such
// a turn (a leap second, a gap in the tables) is left to the tables.
class BracketRotation {
 public:
  // `lo_rotation` and `hi_rotation`, when given, are the tables' rotations at the two ends (a
  // sample grid's).
  static std::optional<BracketRotation> between(const ModifiedJulianDate& lo, const ModifiedJulianDate& hi,
                                                const EarthFixedRotation* lo_rotation = nullptr,
                                                const EarthFixedRotation* hi_rotation = nullptr) {
    constexpr double SIDEREAL_RATE = 7.292115855e-5;  // rad/s
    constexpr double RATE_TOLERANCE = 1e-6;           // relative: UT1 drifts from UTC by some 1e-8
    constexpr double AXIS_TOLERANCE = 1e-12;
    constexpr double POLAR_MOTION_TOLERANCE = 1e-9;  // rad
    const double h = (hi - lo).in_seconds();
    if (!(h > 0.0) || !std::isfinite(h)) return std::nullopt;
    const auto first = lo_rotation != nullptr ? *lo_rotation : trial_rotation(nullptr, lo);
    const auto last = hi_rotation != nullptr ? *hi_rotation : trial_rotation(nullptr, hi);
    if (!first || !last) return std::nullopt;
    const Eigen::Matrix3d turn = last->earth_rotation * first->earth_rotation.transpose();
    if (!(std::abs(turn(2, 2) - 1.0) < AXIS_TOLERANCE) || !(std::abs(turn(0, 2)) < AXIS_TOLERANCE) ||
        !(std::abs(turn(1, 2)) < AXIS_TOLERANCE) || !(std::abs(turn(2, 0)) < AXIS_TOLERANCE) ||
        !(std::abs(turn(2, 1)) < AXIS_TOLERANCE)) {
      return std::nullopt;
    }
    const double angle = std::atan2(turn(0, 1), turn(0, 0));
    if (!(std::abs(std::abs(angle) - SIDEREAL_RATE * h) <= RATE_TOLERANCE * SIDEREAL_RATE * h) ||
        !((last->polar_motion - first->polar_motion).cwiseAbs().maxCoeff() < POLAR_MOTION_TOLERANCE)) {
      return std::nullopt;
    }
    return BracketRotation(lo, h, *first, last->polar_motion, angle);
  }

  // A TEME position at `fraction` of the bracket in ITRF.
  Eigen::Vector3d itrf_at_fraction(const Eigen::Vector3d& teme, double fraction) const {
    const double angle = fraction * angle_;
    const double c = std::cos(angle);
    const double n = std::sin(angle);
    const Eigen::Vector3d pef = first_.earth_rotation * teme;
    const Eigen::Vector3d turned(c * pef.x() + n * pef.y(), c * pef.y() - n * pef.x(), pef.z());
    return (first_.polar_motion + fraction * polar_motion_change_) * turned;
  }

  EarthFixedRotation at(const ModifiedJulianDate& epoch) const {
    const double s = (epoch - lo_).in_seconds() / h_;
    const double angle = s * angle_;
    const double c = std::cos(angle);
    const double n = std::sin(angle);
    Eigen::Matrix3d turn;
    turn << c, n, 0.0, -n, c, 0.0, 0.0, 0.0, 1.0;
    return EarthFixedRotation{first_.polar_motion + s * polar_motion_change_, turn * first_.earth_rotation};
  }

 private:
  BracketRotation(const ModifiedJulianDate& lo, double h, const EarthFixedRotation& first,
                  const Eigen::Matrix3d& last_polar_motion, double angle)
      : lo_(lo), h_(h), first_(first), polar_motion_change_(last_polar_motion - first.polar_motion), angle_(angle) {}

  ModifiedJulianDate lo_;
  double h_;
  EarthFixedRotation first_;
  Eigen::Matrix3d polar_motion_change_;
  double angle_;  // rad, turned from lo to hi
};

std::optional<EarthFixedRotation> trial_rotation(const BracketRotation* bracket, const ModifiedJulianDate& epoch) {
  if (bracket != nullptr) return bracket->at(epoch);
  auto rotation = rotation_at(epoch);
  if (!rotation) return std::nullopt;
  return *rotation;
}

// The target between two samples as the cubic through their positions and velocities, `h`
// seconds apart, with the Earth's rotation over the bracket when it was interpolated.
struct CubicBracket {
  const ModifiedJulianDate& lo;
  const CartesianState& lo_state;
  const CartesianState& hi_state;
  double h;
  const BracketRotation* turn = nullptr;

  std::optional<EarthFixedRotation> rotation(const ModifiedJulianDate& epoch) const {
    return trial_rotation(turn, epoch);
  }

  Eigen::Vector3d at_fraction(double fraction) const {
    return math::cubic_hermite_position(lo_state.position.to_eigen(), lo_state.velocity->to_eigen(),
                                        hi_state.position.to_eigen(), hi_state.velocity->to_eigen(), h, fraction);
  }
  Eigen::Vector3d at(const ModifiedJulianDate& epoch) const { return at_fraction((epoch - lo).in_seconds() / h); }
  Eigen::Vector3d at_offset(double seconds) const { return at_fraction(seconds / h); }
};

// The sine of the elevation along a cubic bracket, as the objective of the search for its
// extremum: negated when the maximum is wanted (below the threshold, for a short pass). Each
// evaluation remembers its sine, so the search can stop at the first point past the threshold.
class CubicSineObjective {
 public:
  CubicSineObjective(const SiteGeometry& geometry, const CubicBracket& cubic, bool above)
      : geometry_(geometry), cubic_(cubic), above_(above) {}

  double operator()(double seconds) {
    const ModifiedJulianDate t = cubic_.lo.add_span(TimeSpan::from_seconds(seconds));
    last_sine_ = std::numeric_limits<double>::quiet_NaN();
    const auto rotation = cubic_.rotation(t);
    if (!rotation) return std::numeric_limits<double>::infinity();
    const auto sine = geometry_.rotated_sine(cubic_.at_offset(seconds), *rotation);
    if (!sine) return std::numeric_limits<double>::infinity();
    last_sine_ = *sine;
    return above_ ? *sine : -*sine;
  }

  // Whether the last evaluation lay on the other side of the threshold.
  bool crossed() const {
    return above_ ? last_sine_ < geometry_.threshold_sine() : last_sine_ > geometry_.threshold_sine();
  }

 private:
  const SiteGeometry& geometry_;
  const CubicBracket& cubic_;
  bool above_;
  double last_sine_ = std::numeric_limits<double>::quiet_NaN();
};

// The sample epochs of a call as stored and in UTC (nothing where the conversion fails), worked
// out once and read by every satellite's table and every scan.
struct SampleEpochs {
  std::vector<ModifiedJulianDate> epochs;
  std::vector<std::optional<ModifiedJulianDate>> utc;

  explicit SampleEpochs(const EphemerisKnots& samples) {
    epochs.reserve(samples.size());
    utc.reserve(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
      epochs.push_back(samples.epoch(i));
      auto converted = epochs.back().to_system(TimeSystem::UTC);
      utc.push_back(converted ? std::optional<ModifiedJulianDate>(*converted) : std::nullopt);
    }
  }
};

// The satellite at every sample epoch of a call, read by the scans of all sites: its TEME state
// and, with the grid's rotations, its position in ITRF, each worked out once instead of once per
// site. The states are the satellite's shared-borrow query's, bit for bit: the cached arcs where
// they bracket an epoch (a knot at the epoch read straight from the table), else the element
// set's propagator, one private copy asked in time order (its record only caches work, so a
// result depends on the epoch alone). A sample whose query failed is left unset: the scan asks
// again and reports it.
class SatelliteSamples {
 public:
  // Tables the satellite when it is element-set propagated or its cached arcs cover
  // [start, end]; false (nothing tabled) otherwise, and the scan then propagates a private copy.
  bool fill(const Satellite& satellite, const SampleEpochs& samples, const ModifiedJulianDate& start,
            const ModifiedJulianDate& end, std::span<const EarthFixedRotation> rotations);

  bool has(std::size_t i) const { return set_[i] != 0; }
  bool has_itrf() const { return with_itrf_; }
  const SampleTarget& target(std::size_t i) const { return targets_[i]; }
  const Eigen::Vector3d& itrf(std::size_t i) const { return itrf_[i]; }

 private:
  void put(std::size_t i, const CartesianState& state, std::span<const EarthFixedRotation> rotations) {
    put(i, state.position.to_eigen(), state.velocity ? &*state.velocity : nullptr, rotations);
  }
  void put(std::size_t i, const Eigen::Vector3d& position, const CartesianVector* velocity,
           std::span<const EarthFixedRotation> rotations) {
    targets_[i].position = position;
    targets_[i].has_velocity = velocity != nullptr;
    targets_[i].velocity = velocity ? velocity->to_eigen() : Eigen::Vector3d::Zero();
    if (with_itrf_) itrf_[i] = SiteGeometry::to_itrf(position, rotations[i]);
    set_[i] = 1;
  }

  std::vector<SampleTarget> targets_;
  std::vector<Eigen::Vector3d> itrf_;
  std::vector<std::uint8_t> set_;
  bool with_itrf_ = false;
};

// The knot of a cached table on an integer grid whose epoch is exactly `epoch`, if there is one:
// the table's answer there is that knot unchanged.
std::optional<std::size_t> knot_at(const EphemerisKnots& knots, const ModifiedJulianDate& epoch) {
  constexpr std::int64_t NANOSECONDS_PER_DAY = 86'400'000'000'000;
  const auto grid = knots.implied_grid();
  if (!grid || grid->second <= 0 || epoch.time_system() != grid->first.time_system()) return std::nullopt;
  const std::int64_t days = epoch.days() - grid->first.days();
  if (days < 0 || days > EphemerisKnots::GRID_DAYS_LIMIT) return std::nullopt;
  const std::int64_t offset = days * NANOSECONDS_PER_DAY + (epoch.nanoseconds() - grid->first.nanoseconds());
  if (offset < 0 || offset % grid->second != 0) return std::nullopt;
  const auto k = static_cast<std::size_t>(offset / grid->second);
  if (k >= knots.size() || !(knots.epoch(k) == epoch)) return std::nullopt;
  return k;
}

bool SatelliteSamples::fill(const Satellite& satellite, const SampleEpochs& samples, const ModifiedJulianDate& start,
                            const ModifiedJulianDate& end, std::span<const EarthFixedRotation> rotations) {
  const Ephemeris* cache = satellite.ephemeris ? &satellite.ephemeris->get() : nullptr;
  bool use_table = satellite.sgp4.has_value();
  if (!use_table && cache != nullptr) {
    const EphemerisKnots& states = cache->knots;
    use_table = spans_instants(states, start, end);
  }
  if (!use_table) return false;
  const std::size_t n = samples.epochs.size();
  targets_.resize(n);
  set_.assign(n, 0);
  with_itrf_ = rotations.size() == n;
  itrf_.resize(with_itrf_ ? n : 0);
  const EphemerisKnots* knots = cache != nullptr && !cache->knots.empty() ? &cache->knots : nullptr;
  // The classic record steps as the propagator's query does (minutes from the element epoch to
  // the sample's UTC); the extended theory's tables grow with the queries, so it keeps the
  // satellite's own query.
  std::optional<sgp4::satrec> record;
  ModifiedJulianDate element_epoch;
  if (satellite.sgp4 && satellite.sgp4->xp() == nullptr) {
    record.emplace(satellite.sgp4->record());
    element_epoch = satellite.sgp4->epoch();
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (parallel::stop_requested()) break;
    const ModifiedJulianDate& epoch = samples.epochs[i];
    const bool cached = knots != nullptr && spans_instant(*knots, epoch);
    if (cached) {
      if (const auto k = knot_at(*knots, epoch); k && knots->frame(*k) == ReferenceFrame::TEME) {
        const auto velocity = knots->velocity(*k);
        put(i, knots->position(*k).to_eigen(), velocity ? &*velocity : nullptr, rotations);
        continue;
      }
    } else if (record && samples.utc[i]) {
      if (const auto state = sgp4::sgp4_propagate_minutes(*record, minutes_between(element_epoch, *samples.utc[i]))) {
        const auto& v = *state;
        const CartesianVector velocity{v[3], v[4], v[5]};
        put(i, Eigen::Vector3d(v[0], v[1], v[2]), &velocity, rotations);
        continue;
      }
    }
    if (auto state = satellite.state_at_epoch(epoch, ReferenceFrame::TEME)) put(i, *state, rotations);
  }
  return true;
}

// The scan of one satellite over one site's samples: it follows the side of the threshold from
// sample to sample, finds each crossing between two samples and admits the windows long enough.
// The satellite's sample states come from its table when it has one, else from its private copy.
class HorizonScan {
 public:
  HorizonScan(const GeodeticPosition& site, const Satellite& satellite, const SatelliteSamples* table,
              const SiteGeometry& geometry, std::span<const Eigen::Vector3d> ups,
              std::span<const ModifiedJulianDate> epochs, double min_duration_s)
      : site_(site),
        satellite_(satellite),
        geometry_(geometry),
        ups_(ups),
        epochs_(epochs),
        table_(table),
        states_(satellite, table != nullptr),
        min_duration_s_(min_duration_s) {}

  std::expected<std::vector<HorizonAccess>, Error> run(const EphemerisKnots& samples,
                                                       std::span<const EarthFixedRotation> rotations);

 private:
  std::expected<HorizonState, Error> snapshot(const ModifiedJulianDate& epoch);
  std::expected<bool, Error> propagated_side(const ModifiedJulianDate& epoch);
  std::expected<bool, Error> side_on_cubic(const CubicBracket& cubic, bool interpolated,
                                           const ModifiedJulianDate& epoch);
  std::optional<double> cubic_rate(const CubicBracket& cubic, const ModifiedJulianDate& epoch) const;
  std::expected<HorizonState, Error> crossing(const ModifiedJulianDate& lo, const ModifiedJulianDate& hi,
                                              const CartesianState& lo_state, const CartesianState& hi_state,
                                              bool setting, const EarthFixedRotation* lo_rotation = nullptr,
                                              const EarthFixedRotation* hi_rotation = nullptr);
  std::expected<HorizonState, Error> newton_refined(HorizonState found, const ModifiedJulianDate& epoch,
                                                    const ModifiedJulianDate& lo, const ModifiedJulianDate& hi,
                                                    const CubicBracket& cubic);
  std::expected<std::optional<CartesianState>, Error> other_side_between(const ModifiedJulianDate& lo,
                                                                         const ModifiedJulianDate& hi,
                                                                         const CartesianState& lo_state,
                                                                         const CartesianState& hi_state, double rate_lo,
                                                                         double rate_hi, bool above);
  std::expected<void, Error> close(HorizonState ingress, HorizonState egress);
  const EarthFixedRotation* sample_rotation(std::size_t i) const {
    return i < rotations_.size() ? &rotations_[i] : nullptr;
  }
  std::expected<bool, Error> side_at_sample(const SampleTarget& target, const Eigen::Vector3d* itrf,
                                            const EphemerisKnots& samples, std::size_t i,
                                            std::span<const EarthFixedRotation> rotations) const;
  std::expected<void, Error> hidden_crossings(std::size_t i, const ModifiedJulianDate& epoch,
                                              const SampleTarget& target, bool above);
  std::expected<void, Error> sample_transition(std::size_t i, const ModifiedJulianDate& epoch,
                                               const SampleTarget& target, bool above);

  const GeodeticPosition& site_;
  const Satellite& satellite_;
  const SiteGeometry& geometry_;
  // The site's normal in TEME at each sample, and its sample states (set by run).
  std::span<const Eigen::Vector3d> ups_;
  const EphemerisKnots* samples_ = nullptr;
  SiteSample site_sample(std::size_t i) const { return SiteGeometry::sample(*samples_, i, ups_[i]); }
  std::span<const ModifiedJulianDate> epochs_;
  // The grid's rotation of each sample, when the grid has them.
  std::span<const EarthFixedRotation> rotations_;
  const SatelliteSamples* table_;
  SatelliteStates states_;
  double min_duration_s_;
  std::vector<HorizonAccess> admitted_;
  // The scan's position: the window open since `ingress_`, and the previous sample.
  std::optional<HorizonState> ingress_;
  bool previous_above_ = false;
  // The sign of the elevation's rate at the previous sample, when it has one.
  std::optional<int> previous_turn_;
  ModifiedJulianDate previous_epoch_;
  SampleTarget last_target_;
};

// The horizon state at any epoch, the site placed through the frame hub.
std::expected<HorizonState, Error> HorizonScan::snapshot(const ModifiedJulianDate& epoch) {
  auto target = states_.at(epoch);
  if (!target) return std::unexpected(std::move(target.error()));
  return horizon_state_from_target_state(site_, *target, epoch);
}

std::expected<bool, Error> HorizonScan::propagated_side(const ModifiedJulianDate& epoch) {
  auto target = states_.at(epoch);
  if (!target) return std::unexpected(std::move(target.error()));
  if (const auto rotation = rotation_at(epoch)) {
    if (const auto above = geometry_.rotated_side(target->position.to_eigen(), *rotation)) return *above;
  }
  auto full = horizon_state_from_target_state(site_, *target, epoch);
  if (!full) return std::unexpected(std::move(full.error()));
  return geometry_.above(full->elements().elevation);
}

// The bisection only compares elevations with the threshold. Its steps take the target from the
// cubic through the bracket's two sample states (positions and velocities a minute apart: up to
// some 15 ms of crossing time over a catalogue, which one Newton step on the propagated elevation
// then takes back) and rotate it into ITRF once, instead of propagating and placing the site in
// TEME and both back in ITRF (three conversions); only the crossing found gets a propagated,
// whole horizon state.
std::expected<bool, Error> HorizonScan::side_on_cubic(const CubicBracket& cubic, bool interpolated,
                                                      const ModifiedJulianDate& epoch) {
  if (interpolated && cubic.turn != nullptr) {
    const double fraction = (epoch - cubic.lo).in_seconds() / cubic.h;
    if (const auto above = geometry_.itrf_side(cubic.turn->itrf_at_fraction(cubic.at_fraction(fraction), fraction)))
      return *above;
  } else if (interpolated) {
    if (const auto rotation = cubic.rotation(epoch)) {
      if (const auto above = geometry_.rotated_side(cubic.at(epoch), *rotation)) return *above;
    }
  }
  return propagated_side(epoch);
}

// The elevation rate of the cubic at an epoch, from a central difference over a millisecond.
std::optional<double> HorizonScan::cubic_rate(const CubicBracket& cubic, const ModifiedJulianDate& epoch) const {
  constexpr double HALF_STEP = 5e-4;
  double ends[2];
  for (int k = 0; k < 2; ++k) {
    const ModifiedJulianDate t = epoch.add_span(TimeSpan::from_seconds(k == 0 ? -HALF_STEP : HALF_STEP));
    const auto rotation = rotation_at(t);
    if (!rotation) return std::nullopt;
    const auto sine = geometry_.rotated_sine(cubic.at(t), *rotation);
    if (!sine) return std::nullopt;
    ends[k] = clamped_asin(*sine);
  }
  return (ends[1] - ends[0]) / (2 * HALF_STEP);
}

std::expected<HorizonState, Error> HorizonScan::crossing(const ModifiedJulianDate& lo, const ModifiedJulianDate& hi,
                                                         const CartesianState& lo_state, const CartesianState& hi_state,
                                                         bool setting, const EarthFixedRotation* lo_rotation,
                                                         const EarthFixedRotation* hi_rotation) {
  const double h = (hi - lo).in_seconds();
  const bool interpolated = lo_state.velocity && hi_state.velocity && h > 0.0 && std::isfinite(h);
  const auto turn = interpolated ? BracketRotation::between(lo, hi, lo_rotation, hi_rotation) : std::nullopt;
  const CubicBracket cubic{lo, lo_state, hi_state, h, turn ? &*turn : nullptr};
  auto epoch = bisect_threshold_crossing(
      lo, hi, setting, [&](const ModifiedJulianDate& t) { return side_on_cubic(cubic, interpolated, t); });
  if (!epoch) return std::unexpected(std::move(epoch.error()));
  auto found = snapshot(*epoch);
  if (!found || !interpolated) return found;
  return newton_refined(std::move(*found), *epoch, lo, hi, cubic);
}

// One Newton step on the propagated elevation, with the cubic's rate, takes back what the cubic's
// centimetres cost; kept only when it stays in the bracket and lands closer to the threshold.
std::expected<HorizonState, Error> HorizonScan::newton_refined(HorizonState found, const ModifiedJulianDate& epoch,
                                                               const ModifiedJulianDate& lo,
                                                               const ModifiedJulianDate& hi,
                                                               const CubicBracket& cubic) {
  constexpr double NEWTON_LIMIT_SECONDS = 0.1;
  const double threshold = geometry_.threshold();
  const auto rate = cubic_rate(cubic, epoch);
  if (!rate || *rate == 0.0) return found;
  const double step = (threshold - found.elements().elevation) / *rate;
  if (!std::isfinite(step) || std::abs(step) > NEWTON_LIMIT_SECONDS) return found;
  const ModifiedJulianDate corrected = epoch.add_span(TimeSpan::from_seconds(step));
  if (corrected < lo || hi < corrected) return found;
  auto closer = snapshot(corrected);
  if (!closer ||
      !(std::abs(closer->elements().elevation - threshold) < std::abs(found.elements().elevation - threshold))) {
    return found;
  }
  return closer;
}

// A pass shorter than the sample step rises and sets between two samples below the threshold, and
// a dip under it sets and rises between two above: the samples cannot show either, but the
// elevation's rate turns between them. Where it does, the extremum of the elevation along the
// cubic through the two sample states is searched (each trial one rotation, as in the bisection)
// until a point on the other side turns up; the propagated state there must agree. The result is
// that point's state, or nothing.
std::expected<std::optional<CartesianState>, Error> HorizonScan::other_side_between(
    const ModifiedJulianDate& lo, const ModifiedJulianDate& hi, const CartesianState& lo_state,
    const CartesianState& hi_state, double rate_lo, double rate_hi, bool above) {
  constexpr double EXTREMUM_TOLERANCE = 1e-3;  // s: any pass or dip longer than this is seen
  constexpr int EXTREMUM_MAX_EVALUATIONS = 40;
  const double h = (hi - lo).in_seconds();
  if (!geometry_.sine_decides() || !lo_state.velocity || !hi_state.velocity || !(h > 2 * EXTREMUM_TOLERANCE) ||
      !std::isfinite(h)) {
    return std::nullopt;
  }
  const CubicBracket cubic{lo, lo_state, hi_state, h};
  CubicSineObjective objective(geometry_, cubic, above);
  // First guess: where the rate would vanish, were it linear between the samples.
  const double guess = std::clamp(h * rate_lo / (rate_lo - rate_hi), 0.0, h);
  double found = guess;
  objective(std::isfinite(guess) ? guess : h / 2);
  if (!objective.crossed()) {
    const auto extremum =
        math::interval_minimum([&](double x) { return objective(x); }, 0.0, h, EXTREMUM_TOLERANCE,
                               EXTREMUM_MAX_EVALUATIONS, [&](double, double) { return objective.crossed(); });
    if (!extremum.stopped) return std::nullopt;
    found = extremum.x;
  }
  const ModifiedJulianDate t = lo.add_span(TimeSpan::from_seconds(found));
  auto side = propagated_side(t);
  if (!side) return std::unexpected(std::move(side.error()));
  if (*side == above) return std::nullopt;
  auto state = states_.at(t);
  if (!state) return std::unexpected(std::move(state.error()));
  return std::optional<CartesianState>(std::move(*state));
}

// Admits the window when egress − ingress (in the egress's system) reaches the minimum.
std::expected<void, Error> HorizonScan::close(HorizonState ingress, HorizonState egress) {
  const auto span = egress.epoch().difference(ingress.epoch());
  if (!span) return std::unexpected(Error::from(span.error()));
  if (span->in_seconds() >= min_duration_s_) {
    admitted_.push_back(
        HorizonAccess{satellite_.id, satellite_.name, site_.id, site_.name, std::move(ingress), std::move(egress)});
  }
  return {};
}

// Whether the target is above at sample i: through its ITRF position where the sample has a
// rotation and it decides, else through the whole horizon state.
std::expected<bool, Error> HorizonScan::side_at_sample(const SampleTarget& target, const Eigen::Vector3d* itrf,
                                                       const EphemerisKnots& samples, std::size_t i,
                                                       std::span<const EarthFixedRotation> rotations) const {
  if (rotations.size() == samples.size()) {
    const auto side =
        itrf != nullptr ? geometry_.itrf_side(*itrf) : geometry_.rotated_side(target.position, rotations[i]);
    if (side) return *side;
  }
  const ModifiedJulianDate epoch = samples.epoch(i);
  auto here = HorizonState::from_origin_and_target(target.state(epoch), samples[i], epoch);
  if (!here) return std::unexpected(std::move(here.error()));
  return geometry_.above(here->elements().elevation);
}

// A pass or a dip hidden between the previous sample and this one, on the same side, closes and
// opens windows at its two crossings.
std::expected<void, Error> HorizonScan::hidden_crossings(std::size_t i, const ModifiedJulianDate& epoch,
                                                         const SampleTarget& target, bool above) {
  // Most turns of the elevation between two samples lie far from the threshold (a culmination
  // deep below the horizon): no point of the bracket can be on its other side.
  if (geometry_.surely_stays(last_target_, target, site_sample(i - 1), site_sample(i),
                             (epoch - previous_epoch_).in_seconds(), above)) {
    return {};
  }
  const CartesianState last = last_target_.state(previous_epoch_);
  const CartesianState here = target.state(epoch);
  // Both rates exist: their signs did.
  const double rate_lo = SiteGeometry::sine_rate(last_target_, site_sample(i - 1)).value_or(0.0);
  const double rate_hi = SiteGeometry::sine_rate(target, site_sample(i)).value_or(0.0);
  auto hidden = other_side_between(previous_epoch_, epoch, last, here, rate_lo, rate_hi, above);
  if (!hidden) return std::unexpected(std::move(hidden.error()));
  if (!*hidden) return {};
  const CartesianState& middle = **hidden;
  auto first = crossing(previous_epoch_, middle.epoch, last, middle, above);
  if (!first) return std::unexpected(std::move(first.error()));
  auto second = crossing(middle.epoch, epoch, middle, here, !above);
  if (!second) return std::unexpected(std::move(second.error()));
  if (!above) return close(std::move(*first), std::move(*second));
  // A dip: the open window ends at the first crossing and a new one opens at the second.
  if (ingress_) {
    if (auto closed = close(std::move(*ingress_), std::move(*first)); !closed) return closed;
  }
  ingress_ = std::move(*second);
  return {};
}

// The window opened at the first sample above, or at the crossing into or out of it since the
// previous sample.
std::expected<void, Error> HorizonScan::sample_transition(std::size_t i, const ModifiedJulianDate& epoch,
                                                          const SampleTarget& target, bool above) {
  if (i == 0) {
    if (above) {
      auto first = horizon_state_from_target_state(site_, target.state(epoch), epoch);
      if (!first) return std::unexpected(std::move(first.error()));
      ingress_ = std::move(*first);
    }
  } else if (above && !previous_above_) {
    auto rise = crossing(previous_epoch_, epoch, last_target_.state(previous_epoch_), target.state(epoch), false,
                         sample_rotation(i - 1), sample_rotation(i));
    if (!rise) return std::unexpected(std::move(rise.error()));
    ingress_ = std::move(*rise);
  } else if (!above && previous_above_) {
    auto set = crossing(previous_epoch_, epoch, last_target_.state(previous_epoch_), target.state(epoch), true,
                        sample_rotation(i - 1), sample_rotation(i));
    if (!set) return std::unexpected(std::move(set.error()));
    if (ingress_) {
      if (auto closed = close(std::move(*ingress_), std::move(*set)); !closed) return closed;
    }
    ingress_.reset();
  }
  return {};
}

std::expected<std::vector<HorizonAccess>, Error> HorizonScan::run(const EphemerisKnots& samples,
                                                                  std::span<const EarthFixedRotation> rotations) {
  if (rotations.size() == samples.size()) rotations_ = rotations;
  samples_ = &samples;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (parallel::stop_requested()) return std::unexpected(interrupted());
    const ModifiedJulianDate& epoch = epochs_[i];
    SampleTarget target;
    const Eigen::Vector3d* itrf = nullptr;
    if (table_ != nullptr && table_->has(i)) {
      target = table_->target(i);
      if (table_->has_itrf()) itrf = &table_->itrf(i);
    } else {
      auto state = states_.at(epoch);
      if (!state && states_.decayed(i > 0)) {
        // The passes before the decay stand; one in progress ends at the last sample the
        // satellite reached.
        log::write(log::Level::Warn, HORIZON_CONSTELLATION_LOG_TARGET,
                   "Horizon access: satellite {} is gone by {} ({}); its {} passes over {} before then are kept",
                   satellite_.id, epoch, state.error().to_string(), admitted_.size() + (ingress_ ? 1 : 0), site_.id);
        break;
      }
      if (!state) return std::unexpected(std::move(state.error()));
      target = SampleTarget::of(*state);
    }
    auto side = side_at_sample(target, itrf, samples, i, rotations);
    if (!side) return std::unexpected(std::move(side.error()));
    const bool above = *side;
    const std::optional<int> turn = SiteGeometry::sine_rate_sign(target, site_sample(i));
    // The elevation turned between the samples (a culmination below, a dip above).
    if (i > 0 && above == previous_above_ && turn && previous_turn_ &&
        (above ? (*previous_turn_ < 0 && *turn > 0) : (*previous_turn_ > 0 && *turn < 0))) {
      if (auto ok = hidden_crossings(i, epoch, target, above); !ok) return std::unexpected(std::move(ok.error()));
    }
    previous_turn_ = turn;
    if (auto ok = sample_transition(i, epoch, target, above); !ok) return std::unexpected(std::move(ok.error()));
    previous_above_ = above;
    previous_epoch_ = epoch;
    last_target_ = target;
  }
  if (ingress_) {
    auto last = horizon_state_from_target_state(site_, last_target_.state(previous_epoch_), previous_epoch_);
    if (!last) return std::unexpected(std::move(last.error()));
    if (auto closed = close(std::move(*ingress_), std::move(*last)); !closed)
      return std::unexpected(std::move(closed.error()));
  }
  return std::move(admitted_);
}

// One site of a call: its geometry against the threshold and its TEME sample states with the
// normals, the same for every satellite scanned over it.
struct SiteTable {
  const GeodeticPosition* site;
  const EphemerisKnots* samples;
  std::span<const ModifiedJulianDate> epochs;  // the samples' epochs, shared by the sites
  SiteGeometry geometry;
  std::vector<Eigen::Vector3d> ups;  // the site's normal in TEME at each sample

  SiteTable(const GeodeticPosition& observer, const EphemerisKnots& knots, const SampleEpochs& clock, double threshold)
      : site(&observer), samples(&knots), epochs(clock.epochs), geometry(observer, knots.front_epoch(), threshold) {
    ups.reserve(knots.size());
    for (std::size_t i = 0; i < knots.size(); ++i) ups.push_back(geometry.up_at(knots.position(i).to_eigen()));
  }
};

// The windows of one satellite over one site, appended to `accesses`. With the grid's Earth
// rotations of the samples (one per sample), the elevation test at a sample takes the
// satellite's ITRF position from them instead of going through the frame hub: the same
// rotation, at a fraction of the cost; crossings and snapshots always use the frame hub.
std::expected<void, Error> site_windows(const SiteTable& site, const Satellite& satellite,
                                        const SatelliteSamples* table, double min_duration_s,
                                        std::span<const EarthFixedRotation> rotations,
                                        std::vector<HorizonAccess>& accesses) {
  if (site.samples->empty()) return {};
  HorizonScan scan(*site.site, satellite, table, site.geometry, site.ups, site.epochs, min_duration_s);
  auto admitted = scan.run(*site.samples, rotations);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  for (auto& access : *admitted) accesses.push_back(std::move(access));
  return {};
}

// The observers' TEME sample states on one shared one-minute grid, with the grid's rotations
// and each observer's table.
struct HorizonSampleTables {
  std::vector<EphemerisKnots> tables;         // per observer, in observer order
  std::vector<EarthFixedRotation> rotations;  // per sample epoch
  std::optional<SampleEpochs> clock;          // the grid's epochs, with observers
  std::vector<SiteTable> sites;               // per observer, over `tables` and `clock`
};

// Every observer's TEME sample states on one shared one-minute grid over [start, end].
std::expected<HorizonSampleTables, Error> compute_horizon_access_report(std::span<const GeodeticPosition> observers,
                                                                        const ModifiedJulianDate& start,
                                                                        const ModifiedJulianDate& end,
                                                                        double threshold) {
  auto grid = build_shared_access_grid({}, {}, start, end);
  if (!grid) return std::unexpected(Error::from(grid.error()));
  // One table per observer: the observers times the samples are bounded like any request.
  if (auto refusal = window_size_refusal(grid->epochs.size(), observers.size())) {
    return std::unexpected(Error::invalid_argument(std::move(*refusal)));
  }
  HorizonSampleTables out;
  out.tables.reserve(observers.size());
  for (const auto& observer : observers) {
    if (parallel::stop_requested()) return std::unexpected(interrupted());
    auto table = earth_fixed_observer_states_at(observer.site_state(start), *grid);
    if (!table) return std::unexpected(std::move(table.error()));
    out.tables.push_back(std::move(table->knots));
  }
  if (!out.tables.empty()) out.clock.emplace(out.tables.front());
  out.sites.reserve(observers.size());
  for (std::size_t o = 0; o < observers.size(); ++o) {
    if (parallel::stop_requested()) return std::unexpected(interrupted());
    out.sites.emplace_back(observers[o], out.tables[o], *out.clock, threshold);
  }
  out.rotations = std::move(grid->rotations);
  return out;
}

HorizonAccessRequest make_request(const ModifiedJulianDate& start, const ModifiedJulianDate& end, double min_elevation,
                                  TimeSpan min_duration) {
  return HorizonAccessRequest{{}, start, end, min_elevation, min_duration};
}

}  // namespace

std::expected<HorizonAccessReport, Error> site_horizon_access_report(const GeodeticPosition& site,
                                                                     const Satellite& satellite,
                                                                     const ModifiedJulianDate& start,
                                                                     const ModifiedJulianDate& end,
                                                                     double min_elevation, TimeSpan min_duration) {
  if (end < start) return std::unexpected(Error::invalid_argument("start epoch must be <= end epoch"));
  auto table = earth_fixed_observer_ephemeris(site.site_state(start), start, end);
  if (!table) return std::unexpected(std::move(table.error()));
  const EphemerisKnots& samples = table->knots;
  HorizonAccessReport report = make_request(start, end, min_elevation, min_duration);
  if (samples.empty()) return report;
  const SampleEpochs clock(samples);
  SatelliteSamples states;
  const bool tabled = states.fill(satellite, clock, start, end, {});
  const SiteTable observer(site, samples, clock, min_elevation);
  if (auto ok =
          site_windows(observer, satellite, tabled ? &states : nullptr, min_duration.in_seconds(), {}, report.accesses);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return report;
}

std::expected<std::optional<HorizonAccessReport>, Error> satellite_horizon_access_report(
    const Satellite& satellite, std::span<const GeodeticPosition> observers, const ModifiedJulianDate& start,
    const ModifiedJulianDate& end, double min_elevation, TimeSpan min_duration) {
  if (observers.empty()) return std::nullopt;
  auto tables = compute_horizon_access_report(observers, start, end, min_elevation);
  if (!tables) return std::unexpected(std::move(tables.error()));
  SatelliteSamples states;
  const bool tabled = states.fill(satellite, *tables->clock, start, end, tables->rotations);
  auto per_observer =
      parallel::try_map(observers.size(), [&](std::size_t i) -> std::expected<std::vector<HorizonAccess>, Error> {
        std::vector<HorizonAccess> windows;
        auto ok = site_windows(tables->sites[i], satellite, tabled ? &states : nullptr, min_duration.in_seconds(),
                               tables->rotations, windows);
        if (!ok) return std::unexpected(std::move(ok.error()));
        return windows;
      });
  if (!per_observer) return std::unexpected(std::move(per_observer.error()));
  HorizonAccessReport report = make_request(start, end, min_elevation, min_duration);
  for (auto& one : *per_observer) {
    for (auto& access : one) report.accesses.push_back(std::move(access));
  }
  return report;
}

std::expected<HorizonAccessReport, Error> constellation_horizon_access_report(
    const Constellation& constellation, std::span<const GeodeticPosition> observers, const ModifiedJulianDate& start,
    const ModifiedJulianDate& end, double min_elevation, TimeSpan min_duration) {
  const std::size_t n = constellation.members.size();
  log::write(log::Level::Info, HORIZON_CONSTELLATION_LOG_TARGET,
             "Computing horizon access report for {} satellites, {} observers from {} to {} (min elevation {:.1f}°)", n,
             observers.size(), start, end, min_elevation * DEGREES_PER_RADIAN);
  auto tables = compute_horizon_access_report(observers, start, end, min_elevation);
  if (!tables) return std::unexpected(std::move(tables.error()));

  std::vector<const Satellite*> members;
  members.reserve(n);
  for (const auto& [id, satellite] : constellation.members) members.push_back(&satellite);
  const std::size_t threads = std::max<std::size_t>(parallel::thread_count(), 1);
  const std::size_t chunk = std::max<std::size_t>((n + threads - 1) / threads, 1);
  const std::size_t chunks = (n + chunk - 1) / chunk;

  // Per member: its windows over every observer, or nothing when it was skipped.
  std::vector<std::optional<std::vector<HorizonAccess>>> results(n);
  parallel::for_each(chunks, [&](std::size_t c) {
    // One table per chunk, refilled for each member: its room is reused.
    SatelliteSamples states;
    for (std::size_t m = c * chunk; m < std::min(n, (c + 1) * chunk); ++m) {
      if (parallel::stop_requested()) return;
      const Satellite& satellite = *members[m];
      const bool tabled = !observers.empty() && states.fill(satellite, *tables->clock, start, end, tables->rotations);
      std::vector<HorizonAccess> windows;
      std::optional<Error> failure;
      for (std::size_t o = 0; o < observers.size(); ++o) {
        auto ok = site_windows(tables->sites[o], satellite, tabled ? &states : nullptr, min_duration.in_seconds(),
                               tables->rotations, windows);
        if (!ok) {
          failure = std::move(ok.error());
          break;
        }
      }
      if (failure) {
        log::write(log::Level::Debug, HORIZON_CONSTELLATION_LOG_TARGET,
                   "Skipped satellite in horizon access report: {}", failure->to_string());
        continue;
      }
      results[m] = std::move(windows);
    }
  });
  if (parallel::stop_requested()) return std::unexpected(interrupted());

  HorizonAccessReport report = make_request(start, end, min_elevation, min_duration);
  std::size_t succeeded = 0;
  for (auto& result : results) {
    if (!result) continue;
    ++succeeded;
    for (auto& access : *result) report.accesses.push_back(std::move(access));
  }
  std::stable_sort(report.accesses.begin(), report.accesses.end(), [](const HorizonAccess& a, const HorizonAccess& b) {
    if (a.target_id != b.target_id) return a.target_id < b.target_id;
    if (a.observer_id != b.observer_id) return a.observer_id < b.observer_id;
    const double ka = std::bit_cast<double>(epoch_cache_key(a.start.epoch()));
    const double kb = std::bit_cast<double>(epoch_cache_key(b.start.epoch()));
    return std::strong_order(ka, kb) < 0;
  });
  if (succeeded < n) {
    log::write(log::Level::Warn, HORIZON_CONSTELLATION_LOG_TARGET,
               "Horizon access report: {}/{} satellites succeeded, {} skipped ({} accesses)", succeeded, n,
               n - succeeded, report.accesses.size());
  } else {
    log::write(log::Level::Info, HORIZON_CONSTELLATION_LOG_TARGET,
               "Horizon access report: {}/{} satellites succeeded ({} accesses)", n, n, report.accesses.size());
  }
  return report;
}

}  // namespace nv
