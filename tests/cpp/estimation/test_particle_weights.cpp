// The pieces of the ensemble filters: seeded streams against an independent transcription
// (tests/support/seeded_streams.py), the weight rules, weighted statistics, index draws against
// numpy's searchsorted of the running sums, regularised resampling, and the member batches.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "bodies/satellite/satellite.hpp"
#include "estimation/filters/member_batches.hpp"
#include "estimation/filters/particle_filter.hpp"
#include "estimation/filters/particle_weights.hpp"
#include "math/splitmix64.hpp"
#include "point_mass_force.hpp"

namespace {

using nv::CartesianState;
using nv::CartesianVector;
using nv::ModifiedJulianDate;
using nv::ReferenceFrame;
using nv::TimeSystem;
using Vectors = std::vector<Eigen::VectorXd>;

// States, observations and cloud epochs in these tests start from this instant, so a forecast or
// batch that also ends at T0 covers no time, and any change to the cloud comes from the filter's
// own rules.
const ModifiedJulianDate T0(58700, 0, TimeSystem::UTC);
constexpr double INF = std::numeric_limits<double>::infinity();

// The length follows the list, so the same helper builds the one-component samples of the
// statistics tests and the five-element member that the batch must refuse.
Eigen::VectorXd vec(std::initializer_list<double> values) {
  Eigen::VectorXd v(static_cast<Eigen::Index>(values.size()));
  Eigen::Index i = 0;
  for (double x : values) v(i++) = x;
  return v;
}

// Position in km, then velocity in km/s: radius about 7000.7 km and speed about 7.59 km/s, a bound
// low orbit that can also be converted to orbital elements.
Eigen::VectorXd leo_vector() { return vec({7000.0, 0.0, 100.0, 0.0, 5.8, 4.9}); }

// The factory builds a fresh `PointMass` whenever it is called, so a satellite made here for a
// single flight follows the same physics as the one handed to the batch.
nv::Satellite point_mass_satellite() {
  nv::Satellite s = nv::Satellite().with_cartesian_state(nv::cartesian_state_from_vector(leo_vector(), T0));
  s.integrator =
      nv::SatelliteIntegrator(nv::IntegratorSettings::balanced(), [] { return std::make_unique<PointMass>(); });
  return s;
}

// The size check has to come first because the loop indexes `got` by the length of `want`. The
// 1e-15 tolerance is a few rounding steps for weights below one.
void expect_weights(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-15) << i;
}

// Equality is exact on purpose: a changed constant, or one draw more or less, shifts everything a
// seeded filter produces.
TEST(SeededStreams, MatchTheTranscriptionBitForBit) {
  std::uint64_t counter = 0;
  // The particle filter's default seed, first stream; then its next three outputs.
  std::uint64_t stream = nv::stream_seed(0x50617274466C7472ull, counter);
  // `stream_seed` takes the counter by reference and moves it on by one, so the next call with the
  // same seed opens a different stream.
  EXPECT_EQ(counter, 1u);
  EXPECT_EQ(stream, 0xa2aeb4fe8259dbf4ull);
  EXPECT_EQ(nv::math::splitmix64_next(stream), 0x62b2c936c7860b30ull);
  EXPECT_EQ(nv::math::splitmix64_next(stream), 0x1a68b707cdcf7872ull);
  EXPECT_EQ(nv::math::splitmix64_next(stream), 0xe82bd7b68dc69c9dull);
  // The fourth stream of seed 42: four normals as two samples of an identity factor.
  counter = 3;
  // A zero mean and an identity factor leave the normals unscaled, so two samples of two
  // components show the first four draws of the stream in order.
  std::uint64_t normals = nv::stream_seed(42, counter);
  const auto samples = nv::draw_gaussian_samples(Eigen::VectorXd::Zero(2), Eigen::MatrixXd::Identity(2, 2), 2, normals);
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0](0), -1.7821958955426132);
  EXPECT_EQ(samples[0](1), -1.7351900181779212);
  EXPECT_EQ(samples[1](0), -0.4554486043188277);
  EXPECT_EQ(samples[1](1), -1.4125179680438886);
  // The call above moved the counter on, so it is set back to 3 to read the same stream again,
  // this time as a uniform.
  counter = 3;
  std::uint64_t uniform = nv::stream_seed(42, counter);
  EXPECT_EQ(nv::math::uniform_from_splitmix64(uniform), 0.19929231649681145);
}

TEST(WeightRules, NormaliseMaskAndTemper) {
  // The second argument is the number of members the result must cover. A zero sum, an infinite
  // entry and a length other than that number each give equal shares, so {1, 3} for four members
  // becomes four quarters.
  expect_weights(nv::normalize_weights({0.0, 0.0}, 2), {0.5, 0.5});
  expect_weights(nv::normalize_weights({1.0, 3.0}, 2), {0.25, 0.75});
  expect_weights(nv::normalize_weights({1.0, 3.0}, 4), {0.25, 0.25, 0.25, 0.25});
  expect_weights(nv::normalize_weights({1.0, INF}, 2), {0.5, 0.5});
  // Survivors are rescaled to sum to one, and share equally if they held no weight between them.
  // With no survivor the two halves remain, and a weight list of another length than the mask
  // gives equal shares over the mask's length, whatever the mask says.
  expect_weights(nv::mask_weights({0.5, 0.5}, {true, false}), {1.0, 0.0});
  expect_weights(nv::mask_weights({0.0, 0.0, 0.5}, {true, true, false}), {0.5, 0.5, 0.0});
  expect_weights(nv::mask_weights({0.5, 0.5}, {false, false}), {0.5, 0.5});
  expect_weights(nv::mask_weights({1.0}, {true, true, false}), {1.0 / 3, 1.0 / 3, 1.0 / 3});
  // Exponent zero switches the likelihood off and returns the prior weights. Log-likelihoods that
  // are all minus infinity leave nothing to normalise, and the result is still a valid pair of
  // halves rather than NaN.
  expect_weights(nv::tempered_reweight({0.2, 0.8}, {-3.0, 1.0}, 0.0, 2), {0.2, 0.8});
  expect_weights(nv::tempered_reweight({0.5, 0.5}, {-INF, -INF}, 1.0, 2), {0.5, 0.5});
  // e^{−1}·0.5 against e^{0}·0.5, and a zero weight stays zero.
  const double a = std::exp(-1.0);
  // Here a = 0.368, so the shares are 0.269 and 0.731. The third member has the largest
  // log-likelihood, 5, but no weight, so it must not affect the scaling of the others either.
  expect_weights(nv::tempered_reweight({0.5, 0.5, 0.0}, {-2.0, 0.0, 5.0}, 0.5, 3), {a / (1 + a), 1 / (1 + a), 0.0});
  // The size is 1/Σw²: eight weights of 0.125 give 1/(8 · 0.015625) = 8, and one member holding
  // everything gives 1. An empty list answers 0 instead of dividing by zero.
  EXPECT_NEAR(nv::effective_sample_size(std::vector<double>(8, 0.125)), 8.0, 1e-12);
  EXPECT_EQ(nv::effective_sample_size({1.0, 0.0, 0.0}), 1.0);
  EXPECT_EQ(nv::effective_sample_size({}), 0.0);
}

TEST(WeightedStatistics, MedianCovarianceAndRobustKernel) {
  // In sorted order the weights are 0.5, 0.3 and 0.2, so the running sum reaches half at the value
  // 1. Without weights the lower of the two middle values is returned: 2 from 1, 2, 3, 4, not 2.5.
  EXPECT_EQ(nv::weighted_median({3.0, 1.0, 2.0}, {0.2, 0.5, 0.3}), 1.0);
  EXPECT_EQ(nv::weighted_median({4.0, 1.0, 3.0, 2.0}, {}), 2.0);
  EXPECT_EQ(nv::weighted_median({4.0, 1.0, 3.0}, {0.0, -1.0, std::nan("")}), 3.0);  // no usable weight
  EXPECT_EQ(nv::weighted_median({}, {}), 0.0);
  // Two particles at ±1 with equal weights: Σ w (x − μ)² = 1, divided by 1 − 0.5.
  const Vectors two{vec({-1.0}), vec({1.0})};
  EXPECT_DOUBLE_EQ(nv::weighted_covariance(two, {0.5, 0.5}, vec({0.0}))(0, 0), 2.0);
  // Weights that don't match the particles give a zero covariance, whereas an empty list, as in
  // the mean below, means equal weights.
  EXPECT_EQ(nv::weighted_covariance(two, {1.0}, vec({0.0}))(0, 0), 0.0);
  EXPECT_EQ(nv::weighted_mean(two, {}), vec({0.0}));
  const Eigen::MatrixXd sigma = Eigen::MatrixXd::Identity(1, 1) * 9.0;
  // One particle has no spread, and mismatched weights can't be used, so both cases hand back the
  // covariance passed in.
  EXPECT_EQ(nv::robust_kernel_matrix({vec({1.0})}, {1.0}, sigma), sigma);
  EXPECT_EQ(nv::robust_kernel_matrix(two, {1.0}, sigma), sigma);
  // Nineteen particles near zero and one far outlier: the kernel follows the tight bulk.
  Vectors cloud;
  for (int k = 0; k < 19; ++k) cloud.push_back(vec({0.01 * (k - 9), 0.0}));
  cloud.push_back(vec({100.0, 0.0}));
  // The outlier pulls the mean to 5 and the plain variance to about 500, while the bulk spans only
  // ±0.09. The bound below therefore asks for a kernel variance under about 0.5.
  const std::vector<double> w(20, 0.05);
  const Eigen::VectorXd mu = nv::weighted_mean(cloud, w);
  const Eigen::MatrixXd p = nv::weighted_covariance(cloud, w, mu);
  const Eigen::MatrixXd b = nv::robust_kernel_matrix(cloud, w, p);
  EXPECT_LT(b(0, 0), 1e-3 * p(0, 0));
  // The second component is zero in every particle, so its covariance is exactly zero and the
  // kernel must keep that value.
  EXPECT_EQ(b(1, 1), p(1, 1));
}

TEST(ResampleIndices, SystematicAndMultinomialMatchSearchsorted) {
  // u = 0.7215081806049702 from stream_seed(7, 0); numpy: searchsorted(cumsum(w), (u + k)/7).
  std::uint64_t counter = 0;
  std::uint64_t stream = nv::stream_seed(7, counter);
  // The positions (u + k)/7 are 0.103, 0.246, 0.389, 0.532, 0.674, 0.817 and 0.960. Against the
  // running sums 0.1, 0.3, 0.6 and 1.0 they select 1, 1, 2, 2, 3, 3, 3.
  EXPECT_EQ(nv::resample_indices({0.1, 0.2, 0.3, 0.4}, 7, nv::ResamplingStrategy::Systematic, stream),
            (std::vector<std::size_t>{1, 1, 2, 2, 3, 3, 3}));
  counter = 0;
  stream = nv::stream_seed(7, counter);
  // The stream is reopened, so the first uniform is again 0.7215 and selects index 3. Multinomial
  // drawing takes a separate uniform for each index, which is why the result isn't sorted.
  EXPECT_EQ(nv::resample_indices({0.1, 0.2, 0.3, 0.4}, 5, nv::ResamplingStrategy::Multinomial, stream),
            (std::vector<std::size_t>{3, 3, 2, 3, 2}));
  // For any u in [0, 1) the second and third positions, (u + 1)/3 and (u + 2)/3, lie above zero,
  // so they must pass the leading zero weight and land on index 1.
  const auto point_mass = nv::resample_indices({0.0, 1.0, 0.0}, 3, nv::ResamplingStrategy::Systematic, stream);
  EXPECT_EQ(point_mass[1], 1u);
  EXPECT_EQ(point_mass[2], 1u);
  const std::uint64_t before = stream;
  EXPECT_EQ(nv::resample_indices({1.0}, 4, nv::ResamplingStrategy::Multinomial, stream),
            (std::vector<std::size_t>(4, 0)));
  EXPECT_EQ(stream, before);  // no uniform consumed
}

TEST(RegularisedResample, SingleParticleSurvivesTheElementRoundTrip) {
  std::uint64_t counter = 0;
  const Vectors one{leo_vector()};
  // Passing an epoch sends the particles through orbital elements and back, and a lone particle
  // with zero covariance gets no kernel noise, so what remains is the conversion error. The norm
  // mixes km and km/s.
  const auto out = nv::regularized_resample(one, {1.0}, Eigen::MatrixXd::Zero(6, 6), 4,
                                            nv::ResamplingStrategy::Systematic, T0, 11, counter);
  ASSERT_EQ(out.size(), 4u);
  for (const auto& x : out) EXPECT_LT((x - one[0]).norm(), 1e-8);
  EXPECT_EQ(counter, 2u);  // the indices and the kernel
}

TEST(RegularisedResample, KeepsTheCloudsVarianceAndIsRepeatable) {
  // A Gaussian cloud in Cartesian coordinates (no epoch): the shrink factors must cancel the
  // kernel's added variance; without them each variance would grow by h² ≈ 19 %.
  std::uint64_t counter = 0;
  std::uint64_t stream = nv::stream_seed(3, counter);
  Eigen::VectorXd sd = vec({1.0, 2.0, 0.5, 1e-3, 2e-3, 5e-4});
  // The factor holds standard deviations, not variances, so the first position component has a
  // variance near 1 km² and the second near 4 km².
  const Vectors cloud = nv::draw_gaussian_samples(leo_vector(), sd.asDiagonal(), 2000, stream);
  const std::vector<double> w(2000, 1.0 / 2000);
  const Eigen::VectorXd mu = nv::weighted_mean(cloud, w);
  const Eigen::MatrixXd p = nv::weighted_covariance(cloud, w, mu);
  // Equal starting counters make both calls open the same two streams, which is what the
  // element-by-element equality below relies on.
  std::uint64_t c1 = 5, c2 = 5;
  const auto out = nv::regularized_resample(cloud, w, p, 2000, nv::ResamplingStrategy::Systematic, std::nullopt, 9, c1);
  const auto again =
      nv::regularized_resample(cloud, w, p, 2000, nv::ResamplingStrategy::Systematic, std::nullopt, 9, c2);
  EXPECT_EQ(c1, 7u);
  ASSERT_EQ(out.size(), 2000u);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], again[i]);
  const Eigen::VectorXd mu_out = nv::weighted_mean(out, w);
  const Eigen::MatrixXd p_out = nv::weighted_covariance(out, w, mu_out);
  // The variance of 2000 samples scatters by about √(2/2000) = 3 %, so 8 % leaves room for chance
  // and still exposes the 19 % growth.
  for (int j = 0; j < 6; ++j) EXPECT_NEAR(p_out(j, j) / p(j, j), 1.0, 0.08) << j;
}

TEST(MemberBatches, ShortMembersFailAloneAndOrderIsKept) {
  const nv::Satellite satellite = point_mass_satellite();
  EXPECT_TRUE(nv::propagate_member_batch(satellite, {}, T0, T0, false, false, "particle").empty());
  Vectors members;
  // Neighbours differ by 100 m and 0.1 m/s at the start, far more than the 1e-6 km tolerance
  // below, so a result stored at another member's index would show.
  for (int k = 0; k < 6; ++k) members.push_back(leo_vector() + vec({0.1 * k, 0.0, 0.0, 0.0, 1e-4 * k, 0.0}));
  // Five elements instead of six. The error text carries the caller's label and the index in the
  // batch, so it must read "particle 3" whatever order the members are flown in.
  members[3] = vec({7000.0, 0.0, 0.0, 0.0, 7.5});
  const ModifiedJulianDate t1 = T0 + nv::TimeSpan::from_seconds(600.0);
  const auto results = nv::propagate_member_batch(satellite, members, T0, t1, false, false, "particle");
  ASSERT_EQ(results.size(), members.size());
  ASSERT_FALSE(results[3].has_value());
  EXPECT_EQ(results[3].error(), "particle 3: cartesian state vector must have at least 6 elements");
  for (std::size_t i : {0u, 1u, 2u, 4u, 5u}) {
    ASSERT_TRUE(results[i].has_value()) << results[i].error();
    nv::Satellite alone = point_mass_satellite().with_cartesian_state(nv::cartesian_state_from_vector(members[i], T0));
    auto state = alone.state_at_epoch_mut(t1, ReferenceFrame::TEME);
    ASSERT_TRUE(state.has_value());
    EXPECT_LT((results[i]->head<3>() - Eigen::Vector3d(state->position.x, state->position.y, state->position.z)).norm(),
              1e-6);
  }
}

TEST(MemberBatches, ResidualsWrapRightAscensionAndReportLengthMismatch) {
  nv::TopocentricElements e;
  e.right_ascension = 0.01;
  e.declination = 0.0;
  const CartesianState observer{T0, CartesianVector{0.0, 0.0, 0.0}, CartesianVector{0.0, 0.0, 0.0}, std::nullopt,
                                ReferenceFrame::TEME};
  nv::Observation o =
      nv::Observation::create(nv::Sensor{}, nv::TopocentricState(e, observer, T0, ReferenceFrame::TEME));
  // With the observer at the origin, right ascension is the angle of the member's position. Light
  // needs 23 ms for 7000 km, and 7.5 km/s over that time would turn the angle by about 2.5e-5 rad,
  // far beyond the 1e-12 tolerance.
  o.light_time_correction = false;
  // A member seen at right ascension 6.28 rad.
  const Vectors members{vec({7000.0 * std::cos(6.28), 7000.0 * std::sin(6.28), 0.0, 0.0, 7.5, 0.0})};
  const auto r = nv::member_residual_batch(members, T0, o, 2, "member");
  ASSERT_TRUE(r[0].has_value()) << r[0].error();
  // The raw difference is 0.01 − 6.28 = −6.27 rad. Adding a full turn gives the short way round,
  // 0.0132 rad.
  EXPECT_NEAR((*r[0])(0), 0.01 - 6.28 + 2.0 * std::numbers::pi, 1e-12);
  EXPECT_NEAR((*r[0])(0), 0.0132, 1e-4);
  // An observation with angles but no range has two residuals, so a caller expecting three gets an
  // error for the member instead of a vector of the wrong length.
  const auto mismatch = nv::member_residual_batch(members, T0, o, 3, "member");
  ASSERT_FALSE(mismatch[0].has_value());
  EXPECT_EQ(mismatch[0].error(), "member 0: observation residual vector length mismatch");
  EXPECT_TRUE(nv::member_residual_batch({}, T0, o, 2, "member").empty());
}

TEST(ParticleFilterForecast, ParticlesPastTheHillRadiusAreReplacedByResampling) {
  auto made = nv::ParticleFilter::create({}, point_mass_satellite());
  ASSERT_TRUE(made.has_value());
  nv::ParticleFilter f = std::move(*made);
  const Eigen::VectorXd far = vec({2.5e6, 0.0, 0.0, 0.0, 0.0, 0.0});
  // The third particle, with weight 0.3, is past the limit. The other three share the remaining
  // 0.7, and resampling must restore four particles with equal weights.
  f.particles =
      Vectors{leo_vector(), leo_vector() + vec({0.2, 0, 0, 0, 0, 0}), far, leo_vector() + vec({0, 0.2, 0, 0, 0, 0})};
  f.weights = {0.1, 0.2, 0.3, 0.4};
  f.cloud_epoch = T0;
  ASSERT_TRUE(f.forecast(T0).has_value());
  ASSERT_EQ(f.particles->size(), 4u);
  for (const auto& x : *f.particles) EXPECT_LT(x.head<3>().norm(), 8000.0);
  expect_weights(f.weights, {0.25, 0.25, 0.25, 0.25});
  // When no particle survives, the first failure is the error and the cloud stays.
  f.particles = Vectors{far, 2.0 * far};
  auto failed = f.forecast(T0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "particle 0: geocentric radius 2.5e6 km is beyond the Earth's Hill radius (1496558.5 km), outside the "
            "regime the measurement model describes");
  EXPECT_EQ(f.particles->size(), 2u);
  EXPECT_EQ((*f.particles)[0], far);
}

// The refusals come in a fixed order: missing epoch, empty cloud, then fewer than two particles.
// Each step below mends one condition to reach the next, and the last check shows that a refused
// update leaves the cloud as it was.
TEST(ParticleFilterUpdate, RefusesWithoutACloudOfTwo) {
  auto f = *nv::ParticleFilter::create({}, point_mass_satellite());
  nv::TopocentricElements e;
  const CartesianState observer{T0, CartesianVector{6378.0, 0.0, 0.0}, CartesianVector{0.0, 0.0, 0.0}, std::nullopt,
                                ReferenceFrame::TEME};
  const nv::Observation o =
      nv::Observation::create(nv::Sensor{}, nv::TopocentricState(e, observer, T0, ReferenceFrame::TEME));
  EXPECT_EQ(f.update(o).error().message(), "cloud has no epoch; forecast before updating");
  f.cloud_epoch = T0;
  EXPECT_EQ(f.update(o).error().message(), "cloud is empty; forecast before updating");
  f.particles = Vectors{leo_vector()};
  EXPECT_EQ(f.update(o).error().message(), "particle filter must have at least two particles");
  EXPECT_EQ(f.particles->size(), 1u);
}

}  // namespace
