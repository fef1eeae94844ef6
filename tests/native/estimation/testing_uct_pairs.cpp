// The hypothesis and pair stages of candidate grouping, reached from Python with plain values
// (no shipped entry exists before the grouping pass itself) for comparison with independent
// numpy and scipy transcriptions.
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "bindings/core/callable.hpp"
#include "bindings/core/module.hpp"
#include "estimation/uct/candidate_grouping.hpp"
#include "estimation/uct/grouping_config.hpp"
#include "estimation/uct/cloud_correlation.hpp"
#include "estimation/uct/hypotheses.hpp"
#include "estimation/uct/orbit_verdicts.hpp"
#include "estimation/uct/pair_blocking.hpp"
#include "estimation/uct/pair_scoring.hpp"
#include "estimation/uct/tracklet_grouper.hpp"
#include "estimation/uct/merge_verification.hpp"
#include "estimation/uct/withheld_pairs.hpp"
#include "estimation/tracklets/great_circle_fit.hpp"
#include "parallel/pool.hpp"
#include "data/data_dir.hpp"

namespace nv::py {

namespace {

using Vec3 = std::array<double, 3>;
// A fit as one row: modality code, epoch (UTC days, nanoseconds), ra, dec, ra rate, dec rate,
// range and range rate, observer position, observer velocity, frame code, ra and dec
// accelerations, ra covariance (9), dec covariance (9), observer acceleration. NaN in the first
// entry of an optional part leaves it absent.
using FitRow = std::vector<double>;
// The sum of the parts: 1 modality, 2 epoch, 4 angles and rates, 2 range and range rate, 6
// observer position and velocity, 1 frame, 2 accelerations, 18 covariance entries and 3 observer
// acceleration. fit_of reads fixed positions, so a new part changes this length and the indices
// after it.
constexpr std::size_t FIT_ROW_LENGTH = 39;
// (perigee altitude, apogee altitude, eccentricity, curvature k or NaN)
using BoundsRow = std::array<double, 4>;
// A hypothesis as one row: epoch (UTC days, nanoseconds), frame code, position, velocity (NaN
// for none), 36 covariance entries row-major, weight.
using HypothesisRow = std::vector<double>;
// The sum of 2 epoch entries, 1 frame code, 3 position, 3 velocity, 36 covariance entries and 1
// weight, which puts the covariance at index 9 and the weight at 45.
constexpr std::size_t HYPOTHESIS_ROW_LENGTH = 46;

// The rows are lists of doubles, so an epoch arrives as two of them. Fractions are cut off, and
// whole values up to 2^53 are exact, which covers the nanoseconds of a day.
ModifiedJulianDate epoch_of(double days, double ns) {
  return ModifiedJulianDate(static_cast<std::int64_t>(days), static_cast<std::int64_t>(ns), TimeSystem::UTC);
}

// The code is cut to an integer before the lookup. A code that names no frame becomes an error
// here, so the row parsers never build a state in an unknown frame.
std::expected<ReferenceFrame, Error> frame_of(double code) {
  if (auto frame = reference_frame_from_code(static_cast<std::int64_t>(code))) return *frame;
  return std::unexpected(Error::invalid_argument("unknown frame code"));
}

// Reads nine entries row by row from the given offset. With at = 18, element (1, 2) comes from
// index 18 + 3 + 2 = 23. The caller must have checked the row's length.
Matrix3 matrix_at(const FitRow& row, std::size_t at) {
  Matrix3 m{};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) m[i][j] = row[at + 3 * i + j];
  return m;
}

// Turns one row into a fit. Optional parts are left absent when their first entry is NaN, and only
// that first entry is tested, so a part is either given whole or not at all.
std::expected<TrackletFit, Error> fit_of(const FitRow& row) {
  // Has to come first, since the code below reads fixed positions up to index 38.
  if (row.size() != FIT_ROW_LENGTH) return std::unexpected(Error::invalid_argument("a fit row has 39 entries"));
  auto frame = frame_of(row[15]);
  if (!frame) return std::unexpected(frame.error());
  TrackletFit fit;
  fit.modality = static_cast<TrackletModality>(static_cast<int>(row[0]));
  fit.epoch = epoch_of(row[1], row[2]);
  fit.right_ascension = row[3];
  fit.declination = row[4];
  fit.right_ascension_rate = row[5];
  fit.declination_rate = row[6];
  // Range and range rate form one optional pair decided by the range alone, so a range cannot be
  // given without its rate being taken too.
  if (!std::isnan(row[7])) fit.range = std::pair{row[7], row[8]};
  // The observer state takes the fit's own epoch; the row has no separate one, so the two cannot
  // disagree.
  fit.observer_state.epoch = fit.epoch;
  fit.observer_state.position = {row[9], row[10], row[11]};
  if (!std::isnan(row[12])) fit.observer_state.velocity = CartesianVector{row[12], row[13], row[14]};
  fit.observer_state.reference_frame = *frame;
  // The two angular accelerations are present or absent together, decided by the right ascension
  // one.
  if (!std::isnan(row[16])) {
    fit.right_ascension_acceleration = row[16];
    fit.declination_acceleration = row[17];
  }
  // The two covariances are tested separately, so a fit may carry one without the other.
  if (!std::isnan(row[18])) fit.right_ascension_covariance = matrix_at(row, 18);
  if (!std::isnan(row[27])) fit.declination_covariance = matrix_at(row, 27);
  if (!std::isnan(row[36])) fit.observer_acceleration = CartesianVector{row[36], row[37], row[38]};
  return fit;
}

// A NaN curvature means no curvature limit is given: (200, 2000, 0.1, NaN) yields the three limits
// and an empty optional, not a NaN that would enter later comparisons.
ARBounds bounds_of(const BoundsRow& row) {
  return ARBounds{row[0], row[1], row[2], std::isnan(row[3]) ? std::nullopt : std::optional(row[3])};
}

// The counts always come as a pair. The qmc kind uses only the first and ignores the second, while
// grid and adaptive use both.
std::expected<AdmissibleRegionSampling, Error> sampling_of(const std::string& kind, std::array<std::uint64_t, 2> n) {
  if (kind == "qmc") return AdmissibleRegionSampling::quasi_monte_carlo(n[0]);
  if (kind == "grid") return AdmissibleRegionSampling::grid(n[0], n[1]);
  if (kind == "adaptive") return AdmissibleRegionSampling::adaptive(n[0], n[1]);
  return std::unexpected(Error::invalid_argument("unknown sampling " + kind));
}

// Writes the layout that hypothesis_of_row reads, so a change to one of them has to be made in the
// other as well.
HypothesisRow hypothesis_row(const Hypothesis& h) {
  const double nan = std::nan("");
  const auto& s = h.state;
  // The three velocity places are filled with NaN first and overwritten only if there is a
  // velocity, which keeps the covariance at index 9 in either case.
  HypothesisRow row{static_cast<double>(h.epoch.days()),
                    static_cast<double>(h.epoch.nanoseconds()),
                    static_cast<double>(static_cast<int>(s.reference_frame)),
                    s.position.x,
                    s.position.y,
                    s.position.z,
                    nan,
                    nan,
                    nan};
  if (s.velocity) {
    row[6] = s.velocity->x;
    row[7] = s.velocity->y;
    row[8] = s.velocity->z;
  }
  const auto& m = h.covariance.matrix();
  // Places outside a smaller matrix are filled with NaN, so 36 entries are written whatever its
  // size. A 1 × 1 covariance gives its one entry followed by 35 NaN.
  for (Eigen::Index i = 0; i < 6; ++i)
    for (Eigen::Index j = 0; j < 6; ++j) row.push_back(i < m.rows() && j < m.cols() ? m(i, j) : nan);
  row.push_back(h.weight);
  return row;
}

// Each row carries the epoch of its hypothesis; the cloud's own epoch is not part of the output.
std::vector<HypothesisRow> cloud_rows(const HypothesisCloud& cloud) {
  std::vector<HypothesisRow> rows;
  for (const auto& h : cloud.hypotheses) rows.push_back(hypothesis_row(h));
  return rows;
}

// A particle as one row: position, velocity, 36 covariance entries, weight, frame code.
using ParticleRow = std::vector<double>;

// Gives 6 + 36 + 1 + 1 = 44 entries, the length that particle_of requires, so a row returned by
// one function can be passed to another.
ParticleRow particle_row(const Particle& p) {
  ParticleRow row{p.position.x(), p.position.y(), p.position.z(), p.velocity.x(), p.velocity.y(), p.velocity.z()};
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) row.push_back(p.covariance(i, j));
  row.push_back(p.weight);
  row.push_back(static_cast<double>(static_cast<int>(p.frame)));
  return row;
}

// Inverse of particle_row; the length and the frame code are checked before a particle is filled.
std::expected<Particle, Error> particle_of(const ParticleRow& row) {
  if (row.size() != 44) return std::unexpected(Error::invalid_argument("a particle row has 44 entries"));
  auto frame = frame_of(row[43]);
  if (!frame) return std::unexpected(frame.error());
  Particle p;
  p.position = {row[0], row[1], row[2]};
  p.velocity = {row[3], row[4], row[5]};
  // The covariance starts after the six state entries, row by row: element (1, 0) is at 6 + 6 = 12
  // and element (5, 5) at 41, just before the weight.
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) p.covariance(i, j) = row[6 + static_cast<std::size_t>(i * 6 + j)];
  p.weight = row[42];
  p.frame = *frame;
  return p;
}

// Declared ahead of its definition, which has to follow hypothesis_of_row because it calls it. The
// unnamed namespace reopened there is the same one within this translation unit, so both refer to
// one function.
std::expected<HypothesisCloud, Error> cloud_of(std::array<double, 2> epoch, const std::vector<HypothesisRow>& rows);

// A list of `n` angle observations that only its length matters for.
ObservationList placeholder_observations(std::uint64_t n) {
  std::vector<Observation> list;
  const ModifiedJulianDate epoch(58200, 0, TimeSystem::UTC);
  // The n entries are identical, with zero angles, one epoch and one observer position, so nothing
  // but their number can tell two such lists apart. For n = 0 the list is empty, not null.
  for (std::uint64_t i = 0; i < n; ++i) {
    TopocentricElements angles;
    angles.right_ascension = 0.0;
    angles.declination = 0.0;
    CartesianState origin{epoch, {6378.137, 0.0, 0.0}, std::nullopt, std::nullopt, ReferenceFrame::TEME};
    list.push_back(Observation::create(Sensor{}, TopocentricState(angles, origin, epoch, ReferenceFrame::TEME)));
  }
  // Moved into a shared constant vector, so holders of the list share one copy that none of them
  // can change through it.
  return std::make_shared<const std::vector<Observation>>(std::move(list));
}

// (tag, p1, p2, p3, p4, p5) of a UCTPairScoring; the spans are in seconds.
std::expected<UCTPairScoring, Error> scoring_of(const std::vector<double>& v) {
  // Six entries are required for each strategy, even those with a single parameter, so the cases
  // below can read their places without further tests. Unused places are ignored.
  if (v.size() != 6) return std::unexpected(Error::invalid_argument("a strategy row has 6 entries"));
  // Counts travel as doubles like the other parameters and are cut back to integers.
  const auto n = [](double x) { return static_cast<std::uint64_t>(x); };
  // The first entry selects the strategy and the rest are its parameters in the factory's order.
  // The row (5, 3, 0.1, 0, 0, 0) gives gmm(3, 0.1), and (3, 16, 0, 0, 0, 0) gives
  // particle_mahalanobis(16).
  switch (static_cast<int>(v[0])) {
    case 0:
      return UCTPairScoring::measurement_space(v[1], v[2], TimeSpan::from_seconds(v[3]), TimeSpan::from_seconds(v[4]));
    case 1:
      return UCTPairScoring::element_range_overlap(v[1], v[2], v[3], v[4]);
    case 2:
      return UCTPairScoring::boundary_value_iod(v[1], n(v[2]));
    case 3:
      return UCTPairScoring::particle_mahalanobis(v[1]);
    case 4:
      return UCTPairScoring::weighted_particle_mahalanobis(v[1]);
    case 5:
      return UCTPairScoring::gmm(n(v[1]), v[2]);
    case 6:
      return UCTPairScoring::joint_fit_chi_squared(v[1], n(v[2]));
    case 7:
      return UCTPairScoring::measurement_then_particle(v[1], v[2], TimeSpan::from_seconds(v[3]),
                                                       TimeSpan::from_seconds(v[4]), v[5]);
    default:
      return std::unexpected(Error::invalid_argument("unknown strategy"));
  }
}

}  // namespace

// For the later stages' entries, which build clouds from the same rows. A row whose covariance
// entries are all NaN gives a hypothesis with a 1 × 1 covariance (one without a usable 6 × 6).
std::expected<Hypothesis, Error> hypothesis_of_row(const HypothesisRow& row) {
  // Checked before the frame code at index 2 and the weight at index 45 are read.
  if (row.size() != HYPOTHESIS_ROW_LENGTH) {
    return std::unexpected(Error::invalid_argument("a hypothesis row has 46 entries"));
  }
  auto frame = frame_of(row[2]);
  if (!frame) return std::unexpected(frame.error());
  // A covariance has to be supplied at construction, so a 1 × 1 zero matrix holds the place. It
  // stays there when the row gives none, and is replaced further down otherwise.
  Hypothesis h{epoch_of(row[0], row[1]),
               {},
               CovarianceMatrix::try_new(Eigen::MatrixXd::Zero(1, 1), CovarianceType::relative()).value(),
               row[45]};
  h.state.epoch = h.epoch;
  h.state.position = {row[3], row[4], row[5]};
  // Only the first velocity entry is tested; NaN there leaves the state with a position alone.
  if (!std::isnan(row[6])) h.state.velocity = CartesianVector{row[6], row[7], row[8]};
  h.state.reference_frame = *frame;
  // The first covariance entry decides for all 36. A finite first entry therefore promises that
  // the whole matrix is given.
  if (!std::isnan(row[9])) {
    Eigen::MatrixXd m(6, 6);
    for (Eigen::Index i = 0; i < 6; ++i)
      for (Eigen::Index j = 0; j < 6; ++j) m(i, j) = row[9 + static_cast<std::size_t>(i * 6 + j)];
    // The covariance is labelled with the hypothesis's own frame where that frame gives an
    // inertial type, and falls back to a relative one where it does not.
    auto type = CovarianceType::inertial(*frame);
    auto covariance = CovarianceMatrix::try_new(std::move(m), type ? *type : CovarianceType::relative());
    // The matrix itself can be refused at this point; its error is turned into an invalid argument
    // that keeps the original text.
    if (!covariance) return std::unexpected(Error::invalid_argument(covariance.error().to_string()));
    h.covariance = std::move(*covariance);
  }
  return h;
}

namespace {
// The cloud's epoch is passed apart from the rows, and each hypothesis keeps the epoch of its own
// row; the two are not compared. The first bad row ends the conversion, and order is kept, so
// indices in later results refer to the caller's rows.
std::expected<HypothesisCloud, Error> cloud_of(std::array<double, 2> epoch, const std::vector<HypothesisRow>& rows) {
  HypothesisCloud cloud{epoch_of(epoch[0], epoch[1]), {}};
  for (const auto& r : rows) {
    auto h = hypothesis_of_row(r);
    if (!h) return std::unexpected(h.error());
    cloud.hypotheses.push_back(std::move(*h));
  }
  return cloud;
}
}  // namespace

// Registers the wrappers that work on hypothesis clouds and particles. They share one pattern:
// rows are parsed into clouds, a parse error returns at once, the library function runs, and its
// result is flattened. Verdicts come back as an integer code with a score.
bool fill_clouds(PyObject* m) {
  static PyMethodDef* propagate = function(
      "propagate_cloud", {"epoch", "hypotheses", "target", "mu", "forms"},
      [](std::array<double, 2> epoch, std::vector<HypothesisRow> rows, std::array<double, 2> target, double mu,
         bool forms) -> std::expected<std::vector<ParticleRow>, Error> {
        auto cloud = cloud_of(epoch, rows);
        if (!cloud) return std::unexpected(cloud.error());
        std::vector<Particle> particles;
        // The two branches differ only in the forms argument, so a caller can fly the same cloud
        // both ways and compare the particles.
        if (forms) {
          // A named local, because the call below receives a pointer into it; the prepared cloud
          // has to live until the flight is done.
          const PreparedCloud prepared = prepare_cloud_for_correlation(*cloud, mu);
          auto flown = propagate_cloud(*cloud, &prepared.forms, epoch_of(target[0], target[1]), mu);
          if (!flown) return std::unexpected(flown.error());
          particles = std::move(*flown);
        } else {
          auto flown = propagate_cloud(*cloud, nullptr, epoch_of(target[0], target[1]), mu);
          if (!flown) return std::unexpected(flown.error());
          particles = std::move(*flown);
        }
        std::vector<ParticleRow> out;
        for (const auto& p : particles) out.push_back(particle_row(p));
        return out;
      },
      "The particles of a cloud flown to the target epoch (with prepared equinoctial forms or without).");
  static PyMethodDef* bounds = function(
      "flight_bounds", {"epoch", "hypotheses", "target", "mu"},
      [](std::array<double, 2> epoch, std::vector<HypothesisRow> rows, std::array<double, 2> target, double mu)
          -> std::expected<std::vector<std::optional<std::tuple<std::vector<double>, double, double>>>, Error> {
        auto cloud = cloud_of(epoch, rows);
        if (!cloud) return std::unexpected(cloud.error());
        // Measured from the cloud's epoch and not from the epochs in the hypothesis rows: a target
        // 60 s later gives 60, an earlier one a negative value. One difference serves all
        // hypotheses.
        auto dt = subtraction_seconds(epoch_of(target[0], target[1]), cloud->epoch);
        if (!dt) return std::unexpected(dt.error());
        std::vector<std::optional<std::tuple<std::vector<double>, double, double>>> out;
        for (const auto& h : cloud->hypotheses) {
          // Two steps: the reach is worked out from the hypothesis alone, and the bound then
          // applies it to the time difference.
          const auto bound = flight_bound(flight_reach(h, mu), *dt, mu);
          // An empty entry is appended before moving on. Skipping it altogether would shift the
          // later bounds away from their hypotheses.
          if (!bound) {
            out.emplace_back();
            continue;
          }
          out.emplace_back(std::tuple{std::vector<double>(bound->centre.data(), bound->centre.data() + 3),
                                      bound->spread, bound->summary});
        }
        return out;
      },
      "Per hypothesis, (centre, spread, summary) bounding its flight to the target epoch, or None.");
  static PyMethodDef* distance = function(
      "particle_distances", {"a", "b"},
      [](std::vector<ParticleRow> a, std::vector<ParticleRow> b)
          -> std::expected<std::tuple<std::vector<std::vector<std::optional<double>>>,
                                      std::vector<std::optional<double>>, std::vector<std::optional<double>>>,
                           Error> {
        std::vector<Particle> pa, pb;
        // Both lists are parsed completely before any distance is taken, so a bad row in either
        // gives an error and no partial matrix.
        for (const auto& r : a) {
          auto p = particle_of(r);
          if (!p) return std::unexpected(p.error());
          pa.push_back(*p);
        }
        for (const auto& r : b) {
          auto p = particle_of(r);
          if (!p) return std::unexpected(p.error());
          pb.push_back(*p);
        }
        // One row per particle of a and one column per particle of b: two against three gives two
        // rows of three. A pair without a distance keeps its place as None.
        std::vector<std::vector<std::optional<double>>> d(pa.size());
        for (std::size_t i = 0; i < pa.size(); ++i)
          for (const auto& q : pb) d[i].push_back(particle_pair_distance(pa[i], q));
        std::vector<std::optional<double>> sa, sb;
        // The summaries are computed per particle, apart from the matrix, so a caller can set them
        // against the distances of the same indices.
        for (const auto& p : pa) sa.push_back(particle_summary(p));
        for (const auto& p : pb) sb.push_back(particle_summary(p));
        return std::tuple{d, sa, sb};
      },
      "(distance matrix, summaries of a, summaries of b) of two particle lists.");
  static PyMethodDef* best = function(
      "best_particle_pairs", {"epoch_a", "a", "epoch_b", "b", "prepared", "observations", "max_pairs", "mu"},
      [](std::array<double, 2> epoch_a, std::vector<HypothesisRow> a, std::array<double, 2> epoch_b,
         std::vector<HypothesisRow> b, bool prepared, std::uint64_t observations, std::uint64_t max_pairs,
         double mu) -> std::expected<std::optional<std::vector<std::tuple<double, std::size_t, std::size_t>>>, Error> {
        auto ca = cloud_of(epoch_a, a);
        if (!ca) return std::unexpected(ca.error());
        auto cb = cloud_of(epoch_b, b);
        if (!cb) return std::unexpected(cb.error());
        // Declared outside the condition so that the prepared clouds are still alive when their
        // addresses are passed below. Without preparation both stay empty and null pointers are
        // passed.
        std::optional<PreparedCloud> pa, pb;
        if (prepared) {
          pa = prepare_cloud_for_correlation(*ca, mu);
          pb = prepare_cloud_for_correlation(*cb, mu);
        }
        // The pair search wants an observation list, for which identical entries of the requested
        // number stand in; two different values of observations can thus be compared on the same
        // clouds.
        auto list = best_particle_pairs(*ca, *cb, pa ? &*pa : nullptr, pb ? &*pb : nullptr,
                                        placeholder_observations(observations), max_pairs, mu);
        if (!list) return std::unexpected(list.error());
        // Three outcomes are kept apart: an error, a success without a list, which becomes None,
        // and a list of entries.
        if (!*list) return std::optional<std::vector<std::tuple<double, std::size_t, std::size_t>>>{};
        return std::optional((*list)->entries);
      },
      "The closest particle pairs (d2, index in a, index in b), or None.");
  static PyMethodDef* verdict = function(
      "orbit_verdict", {"epoch_a", "a", "epoch_b", "b", "prepared", "strategy", "mu"},
      [](std::array<double, 2> epoch_a, std::vector<HypothesisRow> a, std::array<double, 2> epoch_b,
         std::vector<HypothesisRow> b, bool prepared, std::vector<double> strategy,
         double mu) -> std::expected<std::tuple<int, double>, Error> {
        auto ca = cloud_of(epoch_a, a);
        if (!ca) return std::unexpected(ca.error());
        auto cb = cloud_of(epoch_b, b);
        if (!cb) return std::unexpected(cb.error());
        // The strategy is parsed after the clouds, so when several inputs are bad the error
        // reported is that of the clouds.
        auto s = scoring_of(strategy);
        if (!s) return std::unexpected(s.error());
        // Either both clouds are prepared or neither is; this wrapper offers no mixed case.
        std::optional<PreparedCloud> pa, pb;
        if (prepared) {
          pa = prepare_cloud_for_correlation(*ca, mu);
          pb = prepare_cloud_for_correlation(*cb, mu);
        }
        auto j = score_orbit_hypothesis_pair(*ca, *cb, pa ? &*pa : nullptr, pb ? &*pb : nullptr, {}, {}, mu, *s);
        if (!j) return std::unexpected(j.error());
        // The kind is returned as its integer value, so reordering the enumeration changes what
        // Python sees.
        return std::tuple{static_cast<int>(j->kind), j->score};
      },
      "(verdict code, score) of two clouds under an orbit-hypothesis strategy row.");
  static PyMethodDef* bvp = function(
      "boundary_value_verdict", {"epoch_a", "a", "epoch_b", "b", "max_pairs", "max_velocity_residual"},
      [](std::array<double, 2> epoch_a, std::vector<HypothesisRow> a, std::array<double, 2> epoch_b,
         std::vector<HypothesisRow> b, std::uint64_t max_pairs,
         double vmax) -> std::expected<std::tuple<int, double>, Error> {
        auto ca = cloud_of(epoch_a, a);
        if (!ca) return std::unexpected(ca.error());
        auto cb = cloud_of(epoch_b, b);
        if (!cb) return std::unexpected(cb.error());
        // The clouds go in by address, and here both are always present. The gravitational
        // parameter is not among the arguments, unlike in the general verdict above.
        auto j = score_boundary_value_iod(&*ca, &*cb, max_pairs, vmax);
        if (!j) return std::unexpected(j.error());
        return std::tuple{static_cast<int>(j->kind), j->score};
      },
      "(verdict code, score) of the boundary-value strategy on two clouds.");
  static PyMethodDef* overlap = function(
      "element_overlap_verdict", {"epoch_a", "a", "epoch_b", "b", "tolerances"},
      [](std::array<double, 2> epoch_a, std::vector<HypothesisRow> a, std::array<double, 2> epoch_b,
         std::vector<HypothesisRow> b, std::array<double, 4> t) -> std::expected<std::tuple<int, double>, Error> {
        auto ca = cloud_of(epoch_a, a);
        if (!ca) return std::unexpected(ca.error());
        auto cb = cloud_of(epoch_b, b);
        if (!cb) return std::unexpected(cb.error());
        // The four tolerances keep their order. This function returns its verdict directly and not
        // as an expected value, so there is no error to test after the clouds are parsed.
        const auto j = score_element_range_overlap(&*ca, &*cb, {t[0], t[1], t[2], t[3]});
        return std::tuple{static_cast<int>(j.kind), j.score};
      },
      "(verdict code, score) of the element-range overlap strategy on two clouds.");
  static PyMethodDef* mixture = function(
      "mixture_components", {"particles", "n_components"},
      [](std::vector<ParticleRow> rows,
         std::uint64_t k) -> std::expected<std::vector<std::tuple<std::vector<double>, std::vector<double>>>, Error> {
        std::vector<Particle> particles;
        for (const auto& r : rows) {
          auto p = particle_of(r);
          if (!p) return std::unexpected(p.error());
          particles.push_back(*p);
        }
        std::vector<std::tuple<std::vector<double>, std::vector<double>>> out;
        // The components are listed in the order the function returns them, as pairs of 6 mean and
        // 36 covariance entries.
        for (const auto& c : gaussian_mixture_components(particles, k)) {
          // Copied in storage order; as a covariance is symmetric, reading it by rows or by
          // columns gives the same matrix.
          std::vector<double> cov(c.covariance.data(), c.covariance.data() + 36);
          out.emplace_back(std::vector<double>(c.mean.data(), c.mean.data() + 6), cov);
        }
        return out;
      },
      "(mean, covariance entries) of each mixture component.");
  // Registration stops at the first failure, and false is passed up through fill_uct_pairs.
  return add_function(m, propagate) && add_function(m, bounds) && add_function(m, distance) && add_function(m, best) &&
         add_function(m, verdict) && add_function(m, mixture) && add_function(m, bvp) && add_function(m, overlap);
}

namespace {

// (two_stage, max_gap, cross_night_tolerance, reach_factor, angular_slack, min_range, long_gap,
// pole_slack, pole_drift_rate)
BlockingScopeBounds bounds_row_of(const std::vector<double>& v) {
  // Reads indices 0 to 8, so nine entries are needed. A nonzero first entry switches the two-stage
  // rule on; the three spans are left as plain numbers.
  return BlockingScopeBounds{v[0] != 0.0, v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]};
}

// (days, ns, ra, dec, observer x, y, z, rate band, angles usable, has cap, cap normal x, y, z,
// cap radius)
BlockingKey key_row_of(const std::vector<double>& v) {
  // Reads up to index 13, so the row needs 14 entries.
  BlockingKey key;
  key.epoch = epoch_of(v[0], v[1]);
  key.right_ascension = v[2];
  key.declination = v[3];
  key.observer_position = {v[4], v[5], v[6]};
  key.rate_band = static_cast<int>(v[7]);
  // Flags are sent as numbers, and a value other than zero counts as true.
  key.angles_usable = v[8] != 0.0;
  // The cap exists only if its flag is set. Otherwise the normal and radius in the last four
  // places are ignored and may hold anything, but they still have to be there for the length to be
  // right.
  if (v[9] != 0.0) key.pole_cap = OrbitPlaneCap{Eigen::Vector3d(v[10], v[11], v[12]), v[13]};
  return key;
}

// (code, max_gap, cross_night_tolerance, reach_factor, angular_slack, min_range, long_gap,
// pole_slack, pole_drift_rate): code 0 none, 1 same sensor, 2 sky, 3 two-stage.
std::expected<UCTPairBlocking, Error> blocking_of(const std::vector<double>& v) {
  // Nine entries are required even for code 0, which uses none of them; a caller that wants no
  // blocking can pass nine zeros.
  if (v.size() != 9) return std::unexpected(Error::invalid_argument("a blocking row has 9 entries"));
  switch (static_cast<int>(v[0])) {
    case 0:
      return UCTPairBlocking::none();
    case 1:
      return UCTPairBlocking::same_sensor();
    // The remaining codes need a sky rule first, which is built after the switch.
    default:
      break;
  }
  auto sky =
      UCTPairBlocking::sky_rate_time_with(TimeSpan::from_seconds(v[1]), TimeSpan::from_seconds(v[2]), v[3], v[4], v[5]);
  // The factory has an error type of its own, which is converted here so that all the wrappers
  // report failures alike.
  if (!sky) return std::unexpected(Error::from(sky.error()));
  if (static_cast<int>(v[0]) == 2) return *sky;
  // The two-stage rule extends the sky rule just built, so its five parameters have to be valid
  // before the long gap, pole slack and drift rate are looked at.
  auto both = UCTPairBlocking::sky_rate_time_or_orbit_pole_with(*sky, TimeSpan::from_seconds(v[6]), v[7], v[8]);
  if (!both) return std::unexpected(Error::from(both.error()));
  return *both;
}

// A tracklet from rows (days, ns, ra, dec, observer x, y, z, vx, vy, vz; NaN velocity for none).
std::expected<Tracklet, Error> tracklet_of(const std::string& id, const std::string& sensor_id, double noise,
                                           const std::vector<std::vector<double>>& rows) {
  // One sensor value serves all rows of the tracklet, so they share the id and the noise. A NaN
  // noise leaves the default.
  Sensor sensor;
  sensor.id = sensor_id;
  if (!std::isnan(noise)) sensor.angular_noise = noise;
  std::vector<Observation> observations;
  for (const auto& r : rows) {
    // Checked row by row before its ten places are read, so a short row late in the list still
    // gives an error and no partly filled tracklet.
    if (r.size() != 10) return std::unexpected(Error::invalid_argument("an observation row has 10 entries"));
    const ModifiedJulianDate epoch = epoch_of(r[0], r[1]);
    TopocentricElements angles;
    angles.right_ascension = r[2];
    angles.declination = r[3];
    CartesianState origin{epoch, {r[4], r[5], r[6]}, std::nullopt, std::nullopt, ReferenceFrame::TEME};
    // The observer velocity is taken whole or not at all, depending on the first component.
    if (!std::isnan(r[7])) origin.velocity = CartesianVector{r[7], r[8], r[9]};
    observations.push_back(Observation::create(sensor, TopocentricState(angles, origin, epoch, ReferenceFrame::TEME)));
  }
  Tracklet tracklet = Tracklet::create(sensor_id, std::move(observations), TrackletModality::OpticalAngles);
  // Set after creation, so the tracklet carries the caller's id whatever create assigned. Results
  // that name tracklets can then be matched to the input.
  tracklet.id = id;
  return tracklet;
}

// Tracklets from parallel lists of ids, sensors, noises and rows.
std::expected<std::vector<Tracklet>, Error> tracklets_of(const std::vector<std::string>& ids,
                                                         const std::vector<std::string>& sensors,
                                                         const std::vector<double>& noises,
                                                         const std::vector<std::vector<std::vector<double>>>& rows) {
  const std::size_t n = ids.size();
  // Checked before the loop reads the four lists at one index.
  if (sensors.size() != n || noises.size() != n || rows.size() != n) {
    return std::unexpected(Error::invalid_argument("tracklet lists differ in length"));
  }
  std::vector<Tracklet> tracklets;
  tracklets.reserve(n);
  for (std::size_t t = 0; t < n; ++t) {
    auto made = tracklet_of(ids[t], sensors[t], noises[t], rows[t]);
    // The first tracklet that cannot be built ends the call, so the result has either n tracklets
    // or none.
    if (!made) return std::unexpected(made.error());
    tracklets.push_back(std::move(*made));
  }
  return tracklets;
}

// Tracklets from rows and every piece of evidence a grouping pass gives them.
std::expected<GroupingEvidence, Error> evidence_of(const std::vector<std::string>& ids,
                                                   const std::vector<std::string>& sensors,
                                                   const std::vector<double>& noises,
                                                   const std::vector<std::vector<std::vector<double>>>& rows,
                                                   const UCTCandidateGroupingConfig& config) {
  // Does the steps of evidence building one after another for each tracklet: fit, motion summary,
  // angles fit, hypothesis cloud, prepared cloud and orbit-plane cap. Each depends on the fit, so
  // a tracklet without one gets empty entries throughout. Errors from a step end the build.
  const std::size_t n = ids.size();
  if (sensors.size() != n || noises.size() != n || rows.size() != n) {
    return std::unexpected(Error::invalid_argument("tracklet lists differ in length"));
  }
  GroupingEvidence evidence;
  // These four lists are optional as a whole. They are created empty at the start, so that the
  // pushes below have a target and an input of zero tracklets still yields lists that are present.
  evidence.angles_fits.emplace();
  evidence.hypothesis_clouds.emplace();
  evidence.prepared_clouds.emplace();
  evidence.orbit_plane_caps.emplace();
  // Taken from the same configuration that later scores the pairs, so the clouds and the scoring
  // agree on bounds and sampling.
  const HypothesisSettings settings{config.ar_bounds, config.ar_sampling, GROUPING_MU};
  for (std::size_t t = 0; t < n; ++t) {
    auto made = tracklet_of(ids[t], sensors[t], noises[t], rows[t]);
    if (!made) return std::unexpected(made.error());
    Tracklet tracklet = std::move(*made);
    auto fit = fit_tracklet(tracklet);
    // An error in fitting ends the build, whereas a success without a fit is accepted and recorded
    // as an empty entry.
    if (!fit) return std::unexpected(fit.error());
    evidence.fits.push_back(*fit);
    TrackletMotionSummary summary;
    std::optional<AnglesTrackletFit> angles_fit;
    std::optional<HypothesisCloud> cloud;
    std::optional<PreparedCloud> prepared;
    std::optional<OrbitPlaneCap> cap;
    // Two dereferences occur below: the first tells whether there is a fit, the second reaches it.
    // If there is none, the summary keeps its default values and the four optionals stay empty.
    if (*fit) {
      auto m = motion_summary(tracklet.observations, **fit);
      if (!m) return std::unexpected(m.error());
      summary = *m;
      auto a = fit_angles_tracklet(tracklet.observations, **fit);
      if (!a) return std::unexpected(a.error());
      angles_fit = *a;
      cloud = hypothesize_state_from_tracklet_fit(settings, **fit);
      // Has to run before the cloud is moved into the evidence further down, as does the
      // orbit-plane spread.
      prepared = prepare_cloud_for_correlation(*cloud, GROUPING_MU);
      if (auto spread = hypothesis_orbit_plane_spread(cloud->hypotheses))
        cap = OrbitPlaneCap{spread->first, spread->second};
    }
    // One entry is added to each list per tracklet, with or without a fit. This keeps index t
    // valid across all of them; skipping a list for one tracklet would shift every later one.
    evidence.motion_summaries.push_back(summary);
    evidence.angles_fits->push_back(std::move(angles_fit));
    evidence.hypothesis_clouds->push_back(std::move(cloud));
    evidence.prepared_clouds->push_back(std::move(prepared));
    evidence.orbit_plane_caps->push_back(cap);
    // Moved last, because the fit, the motion summary and the angles fit above still read its
    // observations.
    evidence.tracklets.push_back(std::move(tracklet));
  }
  return evidence;
}

// Combines the two parsed rows and the particle counts into a configuration; settings not named
// here, such as the region bounds, keep their defaults. The counts (64, 0) select 64
// quasi-Monte-Carlo particles, and (64, 16) the adaptive sampling.
std::expected<UCTCandidateGroupingConfig, Error> config_of(const std::vector<double>& strategy,
                                                           const std::vector<double>& blocking,
                                                           std::array<std::uint64_t, 2> particles) {
  auto scoring = scoring_of(strategy);
  if (!scoring) return std::unexpected(scoring.error());
  auto scope = blocking_of(blocking);
  if (!scope) return std::unexpected(scope.error());
  UCTCandidateGroupingConfig config;
  config.pair_scoring = *scoring;
  config.blocking = *scope;
  // (n, 0): n quasi-Monte-Carlo particles; (coarse, refinement): the adaptive sampling.
  config.ar_sampling = particles[1] == 0 ? AdmissibleRegionSampling::quasi_monte_carlo(particles[0])
                                         : AdmissibleRegionSampling::adaptive(particles[0], particles[1]);
  return config;
}

using VerdictRow = std::tuple<int, double, std::size_t, std::size_t>;
using Counts = std::array<std::uint64_t, 3>;

// The counts are returned beside the rows and not computed from them, since a judged pair need not
// have left a row.
std::tuple<std::vector<VerdictRow>, Counts> scored_rows(const ScoredPairs& scored) {
  std::vector<VerdictRow> rows;
  for (const auto& v : scored.verdicts) rows.emplace_back(static_cast<int>(v.kind), v.score, v.first, v.second);
  return {rows, Counts{scored.compatible_count, scored.incompatible_count, scored.cannot_judge_count}};
}

}  // namespace

// Registers the wrappers for blocking, pair scoring, completion, merge verification and whole
// groupings. Most build a configuration first and the evidence from it, then run one stage and
// flatten the result. Four change process-wide settings or the thread pool, whose effect lasts
// beyond the call.
bool fill_pair_stage(PyObject* m) {
  static PyMethodDef* eligible = function(
      "blocking_eligible_pairs", {"bounds", "keys", "hash_seed"},
      [](std::vector<double> bounds, std::vector<std::vector<double>> keys,
         std::uint64_t seed) -> std::expected<std::vector<std::pair<std::uint32_t, std::uint32_t>>, Error> {
        std::vector<BlockingKey> parsed;
        for (const auto& k : keys) {
          // Tested for each key before key_row_of reads its fixed places.
          if (k.size() != 14) return std::unexpected(Error::invalid_argument("a key row has 14 entries"));
          parsed.push_back(key_row_of(k));
        }
        // The returned pairs are positions in the list of keys. The seed goes to the index's
        // hashing, so the same keys can be tried under different seeds.
        return eligible_key_pairs(bounds_row_of(bounds), parsed, seed);
      },
      "The eligible (key, key) pairs the blocking index offers.");
  static PyMethodDef* one = function(
      "blocking_eligible", {"bounds", "a", "b"},
      [](std::vector<double> bounds, std::vector<double> a, std::vector<double> b) -> std::expected<bool, Error> {
        // Applies the rule to two keys directly, without the index, so the index's list can be
        // compared with a test of every pair.
        return pair_blocking_eligible(bounds_row_of(bounds), key_row_of(a), key_row_of(b));
      },
      "Whether one pair of keys is eligible.");
  static PyMethodDef* pairs = function(
      "score_tracklet_pairs",
      {"ids", "sensors", "noises", "observations", "strategy", "blocking", "particles", "pairs"},
      [](std::vector<std::string> ids, std::vector<std::string> sensors, std::vector<double> noises,
         std::vector<std::vector<std::vector<double>>> rows, std::vector<double> strategy, std::vector<double> blocking,
         std::array<std::uint64_t, 2> particles, std::vector<std::array<std::size_t, 2>> pairs)
          -> std::expected<std::tuple<std::vector<VerdictRow>, Counts>, Error> {
        // The joint fits propagate with Earth orientation: find the tables as the shipped module does.
        static const bool resolver = (data::install_table_path_resolver(), true);
        (void)resolver;
        // The configuration comes first because the evidence is built from its region bounds and
        // sampling.
        auto config = config_of(strategy, blocking, particles);
        if (!config) return std::unexpected(config.error());
        auto evidence = evidence_of(ids, sensors, noises, rows, *config);
        if (!evidence) return std::unexpected(evidence.error());
        std::vector<std::pair<std::size_t, std::size_t>> list;
        for (const auto& p : pairs) {
          // The index tests stand before the fit tests, and the chain stops at the first that
          // holds, so a fit is looked up only for an index that exists.
          if (p[0] >= ids.size() || p[1] >= ids.size() || !evidence->fits[p[0]] || !evidence->fits[p[1]]) {
            return std::unexpected(Error::invalid_argument("a pair names a tracklet without a fit"));
          }
          list.emplace_back(p[0], p[1]);
        }
        auto scored = score_pairs(list, *evidence, *config);
        if (!scored) return std::unexpected(scored.error());
        return scored_rows(*scored);
      },
      "(verdicts (kind, score, first, second), counts) of the listed pairs.");
  static PyMethodDef* groups = function(
      "score_tracklet_groups", {"ids", "sensors", "noises", "observations", "strategy", "particles", "groups"},
      [](std::vector<std::string> ids, std::vector<std::string> sensors, std::vector<double> noises,
         std::vector<std::vector<std::vector<double>>> rows, std::vector<double> strategy,
         std::array<std::uint64_t, 2> particles, std::vector<std::vector<std::size_t>> groups)
          -> std::expected<std::tuple<std::vector<VerdictRow>, Counts>, Error> {
        // Nine zeros parse as code 0, no blocking, which suits groups whose pairs are already
        // chosen.
        auto config = config_of(strategy, std::vector<double>(9, 0.0), particles);
        if (!config) return std::unexpected(config.error());
        auto evidence = evidence_of(ids, sensors, noises, rows, *config);
        if (!evidence) return std::unexpected(evidence.error());
        // Every member is checked before any scoring starts, so a bad index in the last group does
        // not leave earlier groups half done.
        for (const auto& g : groups)
          for (std::size_t i : g)
            if (i >= ids.size() || !evidence->fits[i]) {
              return std::unexpected(Error::invalid_argument("a group names a tracklet without a fit"));
            }
        auto scored = score_pair_groups(groups, *evidence, *config);
        if (!scored) return std::unexpected(scored.error());
        return scored_rows(*scored);
      },
      "(verdicts, counts) of every pair inside each group.");
  static PyMethodDef* stage = function(
      "generate_and_score_pairs",
      {"ids", "sensors", "noises", "observations", "strategy", "blocking", "particles", "hash_seed", "threads"},
      [](std::vector<std::string> ids, std::vector<std::string> sensors, std::vector<double> noises,
         std::vector<std::vector<std::vector<double>>> rows, std::vector<double> strategy, std::vector<double> blocking,
         std::array<std::uint64_t, 2> particles, std::uint64_t seed, std::uint64_t threads)
          -> std::expected<std::tuple<std::vector<VerdictRow>, Counts, std::vector<std::size_t>>, Error> {
        // A fresh process sizes its pool first; 0 keeps the pool as it is.
        if (threads > 0) {
          // Comes before the evidence is built, so the work below runs on a pool of the requested
          // size; if the pool cannot be built, the call ends with that error.
          if (auto built = parallel::build_global_pool(static_cast<std::size_t>(threads)); !built) {
            return std::unexpected(built.error());
          }
        }
        auto config = config_of(strategy, blocking, particles);
        if (!config) return std::unexpected(config.error());
        auto evidence = evidence_of(ids, sensors, noises, rows, *config);
        if (!evidence) return std::unexpected(evidence.error());
        // The pool is made from the evidence and its member order is returned with the verdicts,
        // so a caller can see which tracklets took part and in what order.
        const CandidatePool pool = candidate_pool(*evidence, {});
        auto scored = generate_and_score_pairs(pool, *evidence, *config, seed);
        if (!scored) return std::unexpected(scored.error());
        auto [verdicts, counts] = scored_rows(*scored);
        return std::tuple{verdicts, counts, pool.members};
      },
      "(verdicts, counts, pool order) of the pair stage over every fitted tracklet.");
  // The exchange stores the new limit and returns the previous one in a single step. A caller can
  // keep the result and pass it back to undo the change; until then the limit holds for the whole
  // process.
  static PyMethodDef* work_limit = function(
      "set_pair_scoring_work_limit", {"units"},
      [](std::uint64_t units) -> std::uint64_t { return nv::detail::pair_scoring_work_limit_override.exchange(units); },
      "Sets the pair scoring's work budget (0 restores the shipped one); returns the setting it replaces.");
  // Works like the work limit above: the value replaced is returned so that it can be restored,
  // and the setting outlasts the call.
  static PyMethodDef* memory_budget = function(
      "set_evidence_memory_budget", {"bytes"},
      [](std::uint64_t bytes) -> std::uint64_t { return nv::detail::evidence_memory_budget_override.exchange(bytes); },
      "Sets the memory budget of the grouping evidence's clouds (0 restores the machine's); returns the setting it "
      "replaces.");
  static PyMethodDef* held = function(
      "grouping_cloud_bytes", {"ids", "sensors", "noises", "observations", "strategy", "blocking", "particles"},
      [](std::vector<std::string> ids, std::vector<std::string> sensors, std::vector<double> noises,
         std::vector<std::vector<std::vector<double>>> rows, std::vector<double> strategy, std::vector<double> blocking,
         std::array<std::uint64_t, 2> particles) -> std::expected<std::tuple<std::uint64_t, std::uint64_t>, Error> {
        auto made = tracklets_of(ids, sensors, noises, rows);
        if (!made) return std::unexpected(made.error());
        auto config = config_of(strategy, blocking, particles);
        if (!config) return std::unexpected(config.error());
        // Uses the library's own evidence builder and not evidence_of, so the bytes counted are
        // those a real grouping would hold. The tracklets are moved in and not used again.
        auto stage = build_grouping_evidence(std::move(*made), *config, {}, std::nullopt, false);
        if (!stage) return std::unexpected(stage.error());
        std::uint64_t hypotheses = 0;
        // Both the list and its entries are optional. A missing list or a tracklet without a cloud
        // adds nothing: clouds of 10 and 5 hypotheses with one gap between them give 15.
        if (stage->evidence.hypothesis_clouds)
          for (const auto& cloud : *stage->evidence.hypothesis_clouds)
            if (cloud) hypotheses += cloud->hypotheses.size();
        return std::tuple{held_cloud_bytes(stage->evidence), hypotheses};
      },
      "(bytes the clouds and prepared clouds of one grouping's evidence hold, hypotheses in its clouds).");
  static PyMethodDef* grouping = function(
      "group_tracklet_rows",
      {"ids", "sensors", "noises", "observations", "strategy", "blocking", "particles", "seeded", "screen_budget"},
      [](std::vector<std::string> ids, std::vector<std::string> sensors, std::vector<double> noises,
         std::vector<std::vector<std::vector<double>>> rows, std::vector<double> strategy, std::vector<double> blocking,
         std::array<std::uint64_t, 2> particles, std::size_t seeded, std::uint64_t screen_budget)
          -> std::expected<std::tuple<std::string, std::size_t, std::string, std::vector<std::string>, std::size_t>,
                           Error> {
        const std::size_t n = ids.size();
        // Keeps the range of seeded tracklets inside the list. The value n is allowed and leaves
        // nothing to screen.
        if (seeded > n) return std::unexpected(Error::invalid_argument("tracklet lists differ in length"));
        auto made = tracklets_of(ids, sensors, noises, rows);
        if (!made) return std::unexpected(made.error());
        auto config = config_of(strategy, blocking, particles);
        if (!config) return std::unexpected(config.error());
        const std::vector<Tracklet> tracklets = std::move(*made);
        // Turns an outcome into text, empty on success. Failures of the grouping calls are
        // therefore part of the result and do not end the wrapper, unlike bad input rows.
        const auto message = [](const auto& outcome) { return outcome ? std::string() : outcome.error().message(); };
        auto batch = group_candidate_spans(tracklets, *config);
        // A failed batch counts as zero spans; its message, returned first, tells this apart from
        // a batch that found none.
        const std::size_t batch_spans = batch ? batch->report.spans.size() : 0;
        UCTTrackletGrouper grouper(*config);
        // Receives a copy of the leading tracklets, since the constant list is still needed for
        // the screens.
        auto seed = grouper.seed(std::vector<Tracklet>(tracklets.begin(), tracklets.begin() + seeded));
        std::vector<std::string> screens;
        // Changed only after the batch and the seed have run, so they work under the old budget
        // and the screens alone under the new one. Both branches yield the setting in force
        // before, which makes the later restore correct even if nothing was changed.
        const std::uint64_t before = screen_budget != 0
                                         ? nv::detail::evidence_memory_budget_override.exchange(screen_budget)
                                         : nv::detail::evidence_memory_budget_override.load();
        // Each remaining tracklet is screened in turn and a failure does not stop the loop. With
        // five tracklets and seeded = 3 there are two messages, for indices 3 and 4.
        for (std::size_t t = seeded; t < n; ++t) screens.push_back(message(grouper.screen(tracklets[t])));
        // Put back at once, because the budget is shared by the whole process and would otherwise
        // affect later calls.
        nv::detail::evidence_memory_budget_override.store(before);
        // The final number is read after all screens, so it shows how many tracklets the grouper
        // holds once failed screens are accounted for.
        return std::tuple{message(batch), batch_spans, message(seed), screens, grouper.tracklets().size()};
      },
      "(batch grouping's error or '', its span count, the grouper seed's error or '' over the first `seeded` "
      "tracklets, each later screen's error or '' under `screen_budget` (0 keeps the budget), tracklets pooled).");
  // The stored flag means off, so the argument is negated on the way in and the old value on the
  // way out. If the flag was false, passing false stores true and returns true, meaning that the
  // bounds were on.
  static PyMethodDef* reach = function(
      "set_particle_reach_bounds", {"enabled"},
      [](bool enabled) -> bool { return !nv::detail::particle_reach_bounds_off.exchange(!enabled); },
      "Turns the particle comparison's reach bounds on or off; returns the setting it replaces.");
  static PyMethodDef* completed = function(
      "generate_score_and_complete",
      {"ids", "sensors", "noises", "observations", "strategy", "blocking", "particles", "hash_seed"},
      [](std::vector<std::string> ids, std::vector<std::string> sensors, std::vector<double> noises,
         std::vector<std::vector<std::vector<double>>> rows, std::vector<double> strategy, std::vector<double> blocking,
         std::array<std::uint64_t, 2> particles, std::uint64_t seed)
          -> std::expected<std::tuple<std::vector<VerdictRow>, Counts, std::vector<std::size_t>>, Error> {
        auto config = config_of(strategy, blocking, particles);
        if (!config) return std::unexpected(config.error());
        auto evidence = evidence_of(ids, sensors, noises, rows, *config);
        if (!evidence) return std::unexpected(evidence.error());
        const CandidatePool pool = candidate_pool(*evidence, {});
        auto scored = generate_and_score_pairs(pool, *evidence, *config, seed);
        if (!scored) return std::unexpected(scored.error());
        // Completion works on the scored pairs in place and its return value only reports success.
        // The rows must therefore be taken after it; taken before, they would lack the completed
        // pairs.
        if (auto done = complete_withheld_pairs(*scored, pool, *evidence, *config); !done) {
          return std::unexpected(done.error());
        }
        auto [verdicts, counts] = scored_rows(*scored);
        return std::tuple{verdicts, counts, pool.members};
      },
      "(verdicts, counts, pool order) of the pair stage followed by withheld-pair completion.");
  static PyMethodDef* verify = function(
      "verify_merge",
      {"ids", "sensors", "noises", "observations", "particles", "a_members", "b_members", "anchors", "gate_chi2",
       "max_pairs", "with_clouds", "threads"},
      [](std::vector<std::string> ids, std::vector<std::string> sensors, std::vector<double> noises,
         std::vector<std::vector<std::vector<double>>> rows, std::array<std::uint64_t, 2> particles,
         std::vector<std::size_t> a_members, std::vector<std::size_t> b_members, std::array<std::size_t, 2> anchors,
         double gate, std::uint64_t max_pairs, bool with_clouds, std::uint64_t threads) -> std::expected<int, Error> {
        static const bool resolver = (data::install_table_path_resolver(), true);
        (void)resolver;
        // A fresh process sizes its pool first; 0 keeps the pool as it is.
        if (threads > 0) {
          if (auto built = parallel::build_global_pool(static_cast<std::size_t>(threads)); !built) {
            return std::unexpected(built.error());
          }
        }
        // The strategy row only satisfies config_of: tag 3 with 16 is a valid strategy, and the
        // zeros select no blocking. The verification gets its gate and pair limit from the caller,
        // so what matters here is the particle sampling.
        auto config =
            config_of(std::vector<double>{3.0, 16.0, 0.0, 0.0, 0.0, 0.0}, std::vector<double>(9, 0.0), particles);
        if (!config) return std::unexpected(config.error());
        auto evidence = evidence_of(ids, sensors, noises, rows, *config);
        if (!evidence) return std::unexpected(evidence.error());
        // Only the range of the indices is checked, for both sides alike. A member without a fit
        // is let through, unlike in the pair wrappers.
        for (auto list : {a_members, b_members})
          for (std::size_t i : list)
            if (i >= ids.size()) return std::unexpected(Error::invalid_argument("a member names no tracklet"));
        // The clouds are built in any case and then dropped as a whole list, so the same tracklets
        // can be verified with and without them.
        if (!with_clouds) evidence->hypothesis_clouds.reset();
        // The two anchors are passed separately from the member lists, one for side a and one for
        // side b; they are tracklet indices, not positions within the lists.
        auto outcome =
            verify_merge_by_joint_fit(*evidence, a_members, b_members, anchors[0], anchors[1], gate, max_pairs);
        if (!outcome) return std::unexpected(outcome.error());
        return static_cast<int>(*outcome);
      },
      "The joint-fit verification outcome (0 verified .. 4 contradicted) of merging two member lists.");
  // Checks the summary with chosen rates in place of fitted ones, so the result depends on the
  // rows and three given numbers and not on a fit.
  static PyMethodDef* summary = function(
      "motion_summary", {"observations", "fit_rates", "fit_declination"},
      [](std::vector<std::vector<double>> rows, std::array<double, 2> rates,
         double declination) -> std::expected<std::tuple<bool, double, double>, Error> {
        std::vector<Observation> observations;
        for (const auto& r : rows) {
          // Ten entries are required so that the rows have the same shape as elsewhere, though the
          // observer velocity in the last three is not read here.
          if (r.size() != 10) return std::unexpected(Error::invalid_argument("an observation row has 10 entries"));
          const ModifiedJulianDate epoch = epoch_of(r[0], r[1]);
          TopocentricElements angles;
          // NaN leaves an angle absent here, whereas tracklet_of stores the angles as they come.
          // Observations with missing angles can thus be tried.
          if (!std::isnan(r[2])) angles.right_ascension = r[2];
          if (!std::isnan(r[3])) angles.declination = r[3];
          CartesianState origin{epoch, {r[4], r[5], r[6]}, std::nullopt, std::nullopt, ReferenceFrame::TEME};
          observations.push_back(
              Observation::create(Sensor{}, TopocentricState(angles, origin, epoch, ReferenceFrame::TEME)));
        }
        // Only the two rates and the declination are filled in; the remaining fields keep their
        // defaults.
        TrackletFit fit;
        fit.right_ascension_rate = rates[0];
        fit.declination_rate = rates[1];
        fit.declination = declination;
        auto m = motion_summary(observations, fit);
        if (!m) return std::unexpected(m.error());
        return std::tuple{m->has_cadence, m->median_cadence, m->max_apparent_rate};
      },
      "(has cadence, median cadence, largest apparent rate) of observation rows and fit rates.");
  static PyMethodDef* threads = function(
      "pool_thread_count", {}, [] { return parallel::thread_count(); }, "Threads of the work-stealing pool.");
  // The functions are added in sequence, and the first failure stops the rest.
  return add_function(m, eligible) && add_function(m, one) && add_function(m, pairs) && add_function(m, groups) &&
         add_function(m, stage) && add_function(m, work_limit) && add_function(m, memory_budget) &&
         add_function(m, held) && add_function(m, grouping) && add_function(m, reach) && add_function(m, threads) &&
         add_function(m, summary) && add_function(m, completed) && add_function(m, verify);
}

// Registers the hypothesis-stage wrappers and, through fill_clouds and fill_pair_stage, the other
// two groups. The wrappers here go from a fit row to the admissible region, its particles and the
// hypotheses promoted from them, so each step can be compared by itself.
bool fill_uct_pairs(PyObject* m) {
  // The digits of the index in the base are mirrored about the point: 6 in base 2 is 110, which
  // becomes 0.011, or 0.375.
  static PyMethodDef* halton = function(
      "halton_radical_inverse", {"index", "base"},
      [](std::uint64_t index, std::uint64_t base) { return radical_inverse(index, base); },
      "The radical inverse of the index in the base.");
  static PyMethodDef* intervals = function(
      "ar_intervals", {"fit", "bounds", "mu", "ranges"},
      [](const FitRow& row, const BoundsRow& bounds, double mu,
         std::vector<double> ranges) -> std::expected<std::tuple<std::array<double, 2>, std::array<double, 2>, bool,
                                                                 std::vector<std::optional<std::array<double, 2>>>>,
                                                      Error> {
        auto fit = fit_of(row);
        if (!fit) return std::unexpected(fit.error());
        // One geometry is built per call and serves all the queries below, so they share the same
        // fit, bounds and gravitational parameter.
        AdmissibleRegionGeometry geometry(*fit, bounds_of(bounds), mu);
        const RangeInterval interval = geometry.range_interval();
        // Narrowing starts from the interval found above. Returning both lets a caller see what
        // the curvature limit removes.
        const RangeInterval narrowed = geometry.narrowed(interval);
        std::vector<std::optional<std::array<double, 2>>> rates;
        for (double rho : ranges) {
          auto r = geometry.range_rate_interval(rho);
          // A range without an allowed range-rate interval gives None in its place, so the output
          // has one entry per requested range.
          rates.push_back(r ? std::optional(std::array<double, 2>{r->low, r->high}) : std::nullopt);
        }
        return std::tuple{std::array<double, 2>{interval.low, interval.high},
                          std::array<double, 2>{narrowed.low, narrowed.high}, geometry.gate_on(), rates};
      },
      "(range interval, curvature-narrowed interval, gate on, range-rate interval per range).");
  static PyMethodDef* admissible = function(
      "ar_admissible", {"fit", "bounds", "mu", "points"},
      [](const FitRow& row, const BoundsRow& bounds, double mu,
         std::vector<std::array<double, 2>> points) -> std::expected<std::vector<std::array<bool, 2>>, Error> {
        auto fit = fit_of(row);
        if (!fit) return std::unexpected(fit.error());
        AdmissibleRegionGeometry geometry(*fit, bounds_of(bounds), mu);
        std::vector<std::array<bool, 2>> out;
        // The two tests are made independently for each point, so a point can pass one and fail
        // the other; neither result hides the other.
        for (const auto& p : points)
          out.push_back({geometry.is_admissible(p[0], p[1]), geometry.curvature_consistent(p[0], p[1])});
        return out;
      },
      "(admissible, curvature consistent) per (range, range rate) point.");
  static PyMethodDef* region = function(
      "admissible_region", {"fit", "bounds", "sampling", "counts", "mu"},
      [](const FitRow& row, const BoundsRow& bounds, const std::string& kind, std::array<std::uint64_t, 2> counts,
         double mu) -> std::expected<std::vector<AdmissibleRegionParticle>, Error> {
        auto fit = fit_of(row);
        if (!fit) return std::unexpected(fit.error());
        auto s = sampling_of(kind, counts);
        if (!s) return std::unexpected(s.error());
        // The sampling is parsed before the region is computed, and only its particles are
        // returned.
        return admissible_region_range_bounds(*fit, bounds_of(bounds), *s, mu).particles;
      },
      "The particles (range, range rate, weight) of the fit's admissible region.");
  static PyMethodDef* hypothesize = function(
      "hypothesize", {"fit", "bounds", "sampling", "counts", "mu"},
      [](const FitRow& row, const BoundsRow& bounds, const std::string& kind, std::array<std::uint64_t, 2> counts,
         double mu) -> std::expected<std::vector<HypothesisRow>, Error> {
        auto fit = fit_of(row);
        if (!fit) return std::unexpected(fit.error());
        auto s = sampling_of(kind, counts);
        if (!s) return std::unexpected(s.error());
        // Runs the whole path from fit to cloud in one call, with the same kinds of sampling as
        // the region wrapper, so the particles and the hypotheses can be set side by side.
        return cloud_rows(hypothesize_state_from_tracklet_fit(HypothesisSettings{bounds_of(bounds), *s, mu}, *fit));
      },
      "The hypothesis cloud of one fit as (epoch, state, covariance entries, weight, frame) rows.");
  static PyMethodDef* promote = function(
      "promote_particles", {"fit", "particles", "range_sigma", "range_rate_sigma"},
      [](const FitRow& row, std::vector<AdmissibleRegionParticle> particles, double range_sigma,
         double range_rate_sigma) -> std::expected<std::vector<HypothesisRow>, Error> {
        auto fit = fit_of(row);
        if (!fit) return std::unexpected(fit.error());
        // Takes particles of the type that admissible_region returns, so its output can be fed in
        // directly or replaced by hand-made ones. The two sigmas are given by the caller.
        return cloud_rows(angles_only_state_hypothesis(*fit, particles, range_sigma, range_rate_sigma));
      },
      "The hypotheses promoted from the given particles.");
  static PyMethodDef* plane = function(
      "orbit_plane_spread", {"hypotheses"},
      [](std::vector<HypothesisRow> rows) -> std::expected<std::optional<std::tuple<Vec3, double>>, Error> {
        // The rows are parsed one by one without a cloud epoch, since only the hypotheses
        // themselves enter the spread.
        std::vector<Hypothesis> hypotheses;
        for (const auto& r : rows) {
          auto h = hypothesis_of_row(r);
          if (!h) return std::unexpected(h.error());
          hypotheses.push_back(std::move(*h));
        }
        auto spread = hypothesis_orbit_plane_spread(hypotheses);
        // Hypotheses that give no spread yield None; an error is kept for rows that cannot be
        // parsed.
        if (!spread) return std::optional<std::tuple<Vec3, double>>{};
        return std::optional(std::tuple{Vec3{spread->first.x(), spread->first.y(), spread->first.z()}, spread->second});
      },
      "(mean orbit-plane normal, largest angle from it) of the hypotheses, or None.");
  // The cloud and pair-stage groups are registered first. A failure in either returns false before
  // the functions of this block are added.
  return fill_clouds(m) && fill_pair_stage(m) && add_function(m, halton) && add_function(m, intervals) &&
         add_function(m, admissible) && add_function(m, region) && add_function(m, hypothesize) &&
         add_function(m, promote) && add_function(m, plane);
}

}  // namespace nv::py
