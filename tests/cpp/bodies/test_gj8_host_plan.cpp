// The host plan of batch Gauss-Jackson 8 on the GPU (no device needed): step and start-up window,
// force epochs and grid, output epochs, DIRECT and PAIRS sampling, chunk size and the environment
// switches, the CPU density contexts, and the decoding of read-back rows into ephemerides.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bodies/batch_integrator/gj8_epoch_record.hpp"
#include "bodies/batch_integrator/gj8_host_plan.hpp"
#include "gpu/gj8_gpu/gj8_propagation.hpp"
#include "gpu/gj8_gpu/gj8_sample_output.hpp"
#include "bodies/batch_integrator/gpu_output_assembly.hpp"
#include "eop_fixtures.hpp"
#include "propagation/integrator/single_step.hpp"

namespace {

using namespace nv;
using namespace nv::bodies;

const ModifiedJulianDate START(57754, 0, TimeSystem::UTC);  // 2017-01-01, inside the fixture tables

ModifiedJulianDate at(double seconds) { return gj8_epoch_at(START, seconds); }

RosterEntry entry(std::string id, CartesianVector r, std::optional<CartesianVector> v) {
  RosterEntry e;
  e.satellite_id = std::move(id);
  e.initial_state.epoch = START;
  e.initial_state.position = r;
  e.initial_state.velocity = v;
  return e;
}

const RosterEntry LEO = entry("leo", {7000, 0, 0}, CartesianVector{0, 7.5, 1});

TEST(Gj8HostPlan, StepIsTheRostersSmallestDefaultCappedByOutputStepAndCeiling) {
  const RosterEntry geo = entry("geo", {42164, 0, 0}, CartesianVector{0, 3.07, 0});
  const RosterEntry eccentric = entry("heo", {7000, 0, 0}, CartesianVector{0, 9.5, 0});  // e > 0.1
  const RosterEntry at_rest = entry("still", {7000, 0, 0}, std::nullopt);
  struct Case {
    std::vector<RosterEntry> roster;
    double output_step, ceiling, span, h;
  } cases[] = {
      {{geo}, 300, 240, 86400, 240},            // the ceiling caps the GEO rule's 240
      {{geo}, 60, 240, 86400, 60},              // the output step caps it
      {{geo, LEO}, 300, 240, 86400, 30},        // the smallest member decides
      {{geo, eccentric}, 300, 240, 86400, 15},  // eccentric orbits step at 15 s
      {{geo, at_rest}, 300, 240, 86400, 15},    // no velocity: taken at rest, a fall (e = 1)
      {{LEO}, -20, 240, -86400, -20},           // |output step|, signed with the window
      {{LEO}, NAN, 240, 86400, 30},             // NaN candidates are ignored
      {{}, 120, 240, 86400, 120},               // an empty roster keeps the cap
  };
  for (const Case& c : cases) EXPECT_EQ(gj8_step_seconds(c.roster, c.output_step, c.ceiling, c.span), c.h) << c.h;
  // The sign bit decides: +0 runs forward, -0 backward.
  EXPECT_EQ(gj8_step_seconds({}, 10, 10, 0.0), 10);
  EXPECT_EQ(gj8_step_seconds({}, 10, 10, -0.0), -10);
}

TEST(Gj8HostPlan, WindowMustOutlastTheEightStartupSteps) {
  const double h = 30;
  struct Case {
    double span;
    std::optional<std::uint64_t> n_after;
  } cases[] = {
      {8.5 * h, 1},                   // half a step past the start-up: one step, ten nodes
      {8 * h, std::nullopt},          // exactly eight steps
      {8 * h + 5e-10, std::nullopt},  // within a nanosecond of them
      {7 * h, std::nullopt},          // shorter
      {9 * h, 1},
      {86400, 2872},  // a day at 30 s: 2880 steps in all
      {0, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(gj8_steps_after_startup(c.span, h), c.n_after) << c.span;
  EXPECT_EQ(gj8_steps_after_startup(100, 0), std::nullopt);
  EXPECT_EQ(gj8_steps_after_startup(-8.5 * h, -h), 1u);  // backward windows count the same way
  EXPECT_EQ(gj8_grid_epochs(START, h, 1).size(), 10u);
}

TEST(Gj8HostPlan, ForceEpochsFollowTheStartupStagesAndRoundToNanoseconds) {
  const double h = 1.0 / 3.0;  // stage offsets that are not whole nanoseconds
  const auto epochs = gj8_force_epochs(START, h, 3);
  ASSERT_EQ(epochs.size(), 44u);
  EXPECT_EQ(epochs[0], START);
  const double c[] = {0.2, 0.3, 0.8, 8.0 / 9.0, 1.0};
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 5; ++j) {
      const double offset_ns = std::round((i * h + c[j] * h) * 1e9);
      EXPECT_EQ(epochs[1 + 5 * i + j], ModifiedJulianDate(57754, static_cast<std::int64_t>(offset_ns), TimeSystem::UTC))
          << i << "," << j;
    }
  EXPECT_EQ(epochs[1].nanoseconds(), 66'666'667);  // 0.0666...7 s rounds up
  EXPECT_EQ(epochs[41], at(9 * h));
  EXPECT_EQ(epochs[43], at(11 * h));
  const auto grid = gj8_grid_epochs(START, h, 3);
  ASSERT_EQ(grid.size(), 12u);
  EXPECT_EQ(grid[5], epochs[25]);  // node k is the last stage of start-up step k - 1
  EXPECT_EQ(grid[11], epochs[43]);
  // Backward: offsets run the other way from the start, in its own time system.
  const ModifiedJulianDate tt(57754, 0, TimeSystem::TT);
  EXPECT_EQ(gj8_force_epochs(tt, -10, 1)[1],
            ModifiedJulianDate(57753, 86400'000'000'000 - 2'000'000'000, TimeSystem::TT));
}

TEST(Gj8HostPlan, OutputEpochsRunByTheStepAndEndExactlyAtEnd) {
  const ModifiedJulianDate end = at(250);
  const auto outputs = gj8_output_epochs(START, end, TimeSpan::from_seconds(60));
  ASSERT_TRUE(outputs);
  const std::vector<ModifiedJulianDate> want{START, at(60), at(120), at(180), at(240), end};
  EXPECT_EQ(*outputs, want);
  // An epoch within a nanosecond of end is end itself.
  const auto close = gj8_output_epochs(START, gj8_epoch_at(START, 120 + 1e-9), TimeSpan::from_seconds(60));
  ASSERT_TRUE(close);
  EXPECT_EQ(close->size(), 3u);
  EXPECT_EQ(close->back(), gj8_epoch_at(START, 120 + 1e-9));
}

TEST(Gj8HostPlan, SamplingPlanChoosesDirectPairsOrFull) {
  const double h = 30;
  const auto grid = gj8_grid_epochs(START, h, 11);  // 20 nodes, 0 .. 570 s
  const auto on_nodes = *gj8_output_epochs(START, at(570), TimeSpan::from_seconds(90));
  // Whole multiples of h with drag: one row per output epoch.
  const auto direct = gj8_sampling_plan(on_nodes, grid, START, h, true);
  ASSERT_EQ(direct.kind, Gj8SamplingPlan::Kind::Direct);
  EXPECT_EQ(direct.direct, (std::vector<std::uint32_t>{0, 3, 6, 9, 12, 15, 18, 19}));
  // The same request without drag reads pairs.
  const auto pairs = gj8_sampling_plan(on_nodes, grid, START, h, false);
  ASSERT_EQ(pairs.kind, Gj8SamplingPlan::Kind::Pairs);
  EXPECT_EQ(pairs.pairs.samples, (std::vector<std::uint32_t>{0, 3, 4, 6, 7, 9, 10, 12, 13, 15, 16, 18, 19}));

  // An output step that is not a multiple of h: pairs, and the first and last nodes are listed
  // even when no output epoch needs them.
  const auto off_nodes = *gj8_output_epochs(at(45), at(100), TimeSpan::from_seconds(50));
  const auto plan = gj8_sampling_plan(off_nodes, grid, START, h, true);
  ASSERT_EQ(plan.kind, Gj8SamplingPlan::Kind::Pairs);
  EXPECT_EQ(plan.pairs.samples, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 19}));
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> want{{1, 2}, {3, 4}, {3, 4}};  // 45, 95, 100 s
  EXPECT_EQ(plan.pairs.pairs, want);

  // An output epoch a microsecond and a half off its node is not DIRECT.
  std::vector<ModifiedJulianDate> nearly{START, gj8_epoch_at(START, 60 + 1.5e-6)};
  EXPECT_EQ(gj8_direct_indices(nearly, START, h, grid.size()), std::nullopt);
  nearly[1] = gj8_epoch_at(START, 60 + 0.9e-6);
  EXPECT_EQ(gj8_direct_indices(nearly, START, h, grid.size()), (std::vector<std::uint32_t>{0, 2}));
  // Past the grid: no DIRECT rows; PAIRS clamps to the last node.
  const std::vector<ModifiedJulianDate> beyond{START, at(600)};
  EXPECT_EQ(gj8_direct_indices(beyond, START, h, grid.size()), std::nullopt);
  EXPECT_EQ(gj8_pairs_plan(beyond, grid)->pairs.back(), (std::pair<std::uint32_t, std::uint32_t>{1, 1}));
  EXPECT_EQ(gj8_sampling_plan({}, grid, START, h, false).kind, Gj8SamplingPlan::Kind::Full);
}

TEST(Gj8HostPlan, PairsOnAnUnevenGridSearchForTheBracket) {
  const std::vector<ModifiedJulianDate> grid{at(0), at(10), at(15), at(40), at(41)};
  const std::vector<ModifiedJulianDate> outputs{at(-5), at(12), at(15), at(39), at(50)};
  const auto plan = gj8_pairs_plan(outputs, grid);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->samples, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> want{{0, 0}, {1, 2}, {2, 2}, {2, 3}, {4, 4}};
  EXPECT_EQ(plan->pairs, want);
}

TEST(Gj8HostPlan, CountSwitchesAcceptOnlyPlainPositiveDecimals) {
  const std::pair<std::optional<std::string>, std::optional<std::uint64_t>> cases[] = {
      {"+4", 4},
      {"4", 4},
      {"0", std::nullopt},
      {"-4", std::nullopt},
      {"4x", std::nullopt},
      {" 4", std::nullopt},
      {"4 ", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {std::nullopt, std::nullopt},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt},
      {"0012", 12},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_gpu_count(text), value) << text.value_or("<absent>");
}

TEST(Gj8HostPlan, ChunkSizeFromDeviceLimitAndSwitch) {
  // 10 nodes are 480 bytes of rows and an 8-byte completion word per satellite, and the buffer
  // ends with one more word: ten satellites take 4888 bytes.
  EXPECT_EQ(gj8_chunk_size(4888, 10, std::nullopt), 10u);
  EXPECT_EQ(gj8_chunk_size(4887, 10, std::nullopt), 9u);
  EXPECT_EQ(gj8_chunk_size(4888, 10, "+4"), 4u);
  EXPECT_EQ(gj8_chunk_size(4888, 10, "40"), 10u);  // the switch only lowers
  for (const char* ignored : {"0", "-4", "4x", " 4"}) EXPECT_EQ(gj8_chunk_size(4888, 10, ignored), 10u) << ignored;
  EXPECT_EQ(gj8_chunk_size(100, 10, std::nullopt), 1u);  // never below one satellite
  EXPECT_EQ(gj8_chunk_size(100, 0, std::nullopt), 11u);
}

TEST(Gj8HostPlan, ChunkOutputBufferFitsTheDeviceLimit) {
  // The output of a chunk is bound whole: the largest chunk fits the limit and one satellite more
  // does not. A 128 MiB binding (a common device's) over 501 nodes is where rows alone had fitted
  // 5581 satellites whose completion words then passed the limit.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {std::uint64_t{1} << 27, 501},        {std::uint64_t{1} << 27, 2889},    {std::uint64_t{1} << 27, 9},
      {(std::uint64_t{1} << 31) - 1, 1441}, {std::uint64_t{1} << 30, 100'000}, {4888, 10}};
  for (const auto& [limit, nodes] : cases) {
    const std::uint64_t chunk = gj8_chunk_size(limit, nodes, std::nullopt);
    EXPECT_LE(gpu::gj8_output_buffer_bytes(chunk, nodes), limit) << limit << " " << nodes;
    EXPECT_GT(gpu::gj8_output_buffer_bytes(chunk + 1, nodes), limit) << limit << " " << nodes;
  }
}

TEST(Gj8HostPlan, ChunkOfSampledRowsFitsOneDispatchRow) {
  // A device with a 2 GiB binding holds some 15,000 satellites of a day's 2,889 nodes, whose
  // 1,441 sampled rows each would need 85,000 workgroups of 256 in the sampling pass's one row.
  struct Case {
    std::uint64_t limit, nodes, sampled;
  };
  for (const Case c : {Case{std::uint64_t{1} << 31, 2889, 1441}, Case{std::uint64_t{1} << 31, 2889, 2889},
                       Case{std::uint64_t{1} << 27, 2889, 1441}, Case{std::uint64_t{1} << 33, 100, 100},
                       Case{std::uint64_t{1} << 31, 20'000'000, 20'000'000}}) {
    const std::uint64_t chunk =
        std::min(gj8_chunk_size(c.limit, c.nodes, std::nullopt), gj8_sampled_chunk_cap(c.sampled, 65535));
    EXPECT_GE(chunk, 1u);
    if (chunk > 1) EXPECT_LE(chunk * c.sampled, 65535u * gpu::GJ8_SAMPLE_WORKGROUP_SIZE) << c.limit << " " << c.nodes;
  }
  EXPECT_EQ(gj8_sampled_chunk_cap(0, 65535), std::numeric_limits<std::uint64_t>::max());  // FULL: no sampling pass
}

TEST(Gj8HostPlan, DragSwitchesPickTheModeAndTablePasses) {
  using M = Gj8DragMode;
  const std::optional<std::string> absent;
  struct Case {
    std::optional<std::string> fused, device, passes;
    M mode;
    std::uint32_t n;
  } cases[] = {
      {absent, absent, absent, M::GpuTable, 1}, {absent, absent, "3", M::GpuTable, 3},
      {absent, absent, "+2", M::GpuTable, 2},   {absent, absent, "4", M::GpuTable, 1},
      {absent, absent, "0", M::GpuTable, 1},    {"0", absent, absent, M::GpuTable, 1},
      {"", absent, absent, M::GpuTable, 1},     {"1", absent, absent, M::Fused, 1},
      {"yes", "cpu", "3", M::Fused, 1},         {"false", absent, absent, M::Fused, 1},
      {absent, "cpu", "3", M::CpuTable, 3},     {absent, "CPU", absent, M::GpuTable, 1},
      {absent, "cpu ", absent, M::GpuTable, 1},
  };
  for (const Case& c : cases) {
    const Gj8DragChoice choice = gj8_drag_choice(true, c.fused, c.device, c.passes);
    EXPECT_EQ(choice.mode, c.mode) << c.fused.value_or("-") << "/" << c.device.value_or("-") << "/"
                                   << c.passes.value_or("-");
    EXPECT_EQ(choice.table_passes, c.n) << c.passes.value_or("-");
  }
  EXPECT_EQ(gj8_drag_choice(false, "1", "cpu", "3").mode, M::None);
}

TEST(Gj8HostPlan, DensityContextsRebuildInputsPerDayAndSlotAtTheUtcInstant) {
  use_test_eop_tables();
  // 01:00 to 07:00 UTC every 30 minutes: slots 0, 1 and 2 of one day.
  std::vector<ModifiedJulianDate> epochs;
  for (int k = 0; k <= 12; ++k)
    epochs.push_back(gj8_epoch_at(ModifiedJulianDate(57760, 0, TimeSystem::UTC), 3600.0 + 1800.0 * k));
  std::size_t builds = 0;
  const auto contexts = gj8_density_epoch_contexts(epochs, &builds);
  ASSERT_EQ(contexts.size(), epochs.size());
  EXPECT_EQ(builds, 3u);
  for (std::size_t k = 0; k < epochs.size(); ++k) {
    ASSERT_TRUE(contexts[k].utc_mjd && contexts[k].nrlmsise) << k;
    EXPECT_DOUBLE_EQ(*contexts[k].utc_mjd, 57760 + (3600.0 + 1800.0 * k) / 86400.0);
    const NrlmsiseInputs direct = NrlmsiseInputs::build_for_epoch(*contexts[k].utc_mjd);
    EXPECT_EQ(*contexts[k].nrlmsise, direct.interpolate_at(*contexts[k].utc_mjd)) << k;
  }
  // An epoch kept in TT is rotated at its UTC instant, not at its own day and nanosecond counts.
  const ModifiedJulianDate utc(57760, 43200'000'000'000, TimeSystem::UTC);
  const ModifiedJulianDate tt = *utc.to_system(TimeSystem::TT);
  const ModifiedJulianDate both[] = {utc, tt};
  const auto pair = gj8_density_epoch_contexts(both);
  EXPECT_EQ(pair[1].teme_to_itrf, pair[0].teme_to_itrf);
  EXPECT_EQ(pair[1].teme_to_itrf, gj8_teme_to_itrf_rotation(57760, 43200'000'000'000));
  EXPECT_NE(pair[1].teme_to_itrf, gj8_teme_to_itrf_rotation(tt.days(), tt.nanoseconds()));
  EXPECT_DOUBLE_EQ(*pair[1].utc_mjd, 57760.5);
  // Far outside the space-weather table: a time but no indices.
  const ModifiedJulianDate far[] = {ModifiedJulianDate(40000, 0, TimeSystem::UTC)};
  const auto none = gj8_density_epoch_contexts(far);
  EXPECT_TRUE(none[0].utc_mjd.has_value());
  EXPECT_FALSE(none[0].nrlmsise.has_value());
}

// ---- decoding ------------------------------------------------------------------------------

// Rows of a cubic in time (position) with its exact derivative (velocity): the Hermite
// interpolant reproduces it exactly between any two rows.
std::vector<double> cubic_rows(const std::vector<double>& times, std::size_t satellites) {
  std::vector<double> values;
  for (std::size_t s = 0; s < satellites; ++s)
    for (double t : times) {
      const double p = 7000 + s + 0.5 * t - 1e-3 * t * t + 2e-6 * t * t * t;
      const double v = 0.5 - 2e-3 * t + 6e-6 * t * t;
      values.insert(values.end(), {p, -p, 2 * p, v, -v, 2 * v});
    }
  return values;
}

TEST(Gj8OutputAssembly, RowsAreReadInBoundsOnly) {
  const std::vector<double> values = cubic_rows({0, 10, 20}, 2);
  auto row = read_gpu_output_state(values, 1, 3, 2, at(20));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->position.x, 7001 + 10 - 0.4 + 0.016);
  EXPECT_EQ(row->velocity->z, 2 * (0.5 - 0.04 + 0.0024));
  EXPECT_EQ(row->epoch, at(20));
  EXPECT_EQ(row->reference_frame, ReferenceFrame::TEME);
  EXPECT_FALSE(read_gpu_output_state(values, 1, 3, 3, at(0)));  // one row past the end
  EXPECT_FALSE(read_gpu_output_state(values, 2, 3, 0, at(0)));
  EXPECT_FALSE(read_gpu_output_state(values, SIZE_MAX / 2, 3, 0, at(0)));  // no wrap-around
}

TEST(Gj8OutputAssembly, PairsInterpolateAndAKnotReturnsItsRow) {
  const auto grid = gj8_grid_epochs(START, 10, 1);  // 0 .. 90 s
  const std::vector<ModifiedJulianDate> outputs{at(0), at(15), at(40), at(90)};
  const auto plan = *gj8_pairs_plan(outputs, grid);
  std::vector<double> times;
  for (std::uint32_t k : plan.samples) times.push_back(10.0 * k);
  const std::vector<double> values = cubic_rows(times, 2);
  const std::vector<double> exact = cubic_rows({0, 15, 40, 90}, 2);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    auto state = interpolate_gpu_output_state(values, 1, plan, i, grid, grid.size(), outputs[i]);
    ASSERT_TRUE(state) << i;
    const double* want = exact.data() + (4 + i) * 6;
    EXPECT_NEAR(state->position.x, want[0], 1e-9) << i;
    EXPECT_NEAR(state->velocity->y, want[4], 1e-12) << i;
    EXPECT_EQ(state->epoch, outputs[i]);
  }
  // At a knot the row itself comes back, bit for bit.
  auto knot = interpolate_gpu_output_state(values, 0, plan, 2, grid, grid.size(), outputs[2]);
  EXPECT_EQ(knot->position.x, values[plan.pairs[2].first * 6]);
  // A pair the plan does not hold, or a node past the grid, gives nothing.
  EXPECT_FALSE(interpolate_gpu_output_state(values, 0, plan, 4, grid, grid.size(), outputs[0]));
  EXPECT_FALSE(interpolate_gpu_output_state(values, 0, plan, 3, grid, 9, outputs[3]));
}

TEST(Gj8OutputAssembly, RowsLessThanAnEpsilonApartGiveTheFirstWithItsOwnEpoch) {
  const std::vector<ModifiedJulianDate> grid{at(0), at(0), at(10)};
  Gj8PairsPlan plan{{0, 1, 2}, {{0, 1}}};
  const std::vector<double> values = cubic_rows({0, 5, 10}, 1);
  auto state = interpolate_gpu_output_state(values, 0, plan, 0, grid, 3, at(2));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->epoch, at(0));
  EXPECT_EQ(state->position.x, values[0]);
}

TEST(Gj8OutputAssembly, StoredErrorsAreCopiedOrRecastAsConversionErrors) {
  const PropagationError kept[] = {{PropagationErrorKind::VelocityRequired, ""},
                                   {PropagationErrorKind::GpuUnavailable, ""},
                                   {PropagationErrorKind::StateConversion, "no such frame"},
                                   {PropagationErrorKind::GpuUnsupportedSetting, "drag model Ballistic"}};
  for (const PropagationError& e : kept) EXPECT_EQ(clone_satellite_gpu_error(e), e) << e.to_string();
  const PropagationError recast = clone_satellite_gpu_error(invalid_step_size(-60));
  EXPECT_EQ(recast.kind, PropagationErrorKind::StateConversion);
  EXPECT_EQ(recast.to_string(), "State conversion failed because Integrator step size -60 is not valid");
}

TEST(Gj8OutputAssembly, DecodersKeepStoredErrorsAndOrderAndAgreeOnTheStates) {
  const auto grid = gj8_grid_epochs(START, 10, 3);  // 0 .. 110 s
  const std::vector<ModifiedJulianDate> outputs{at(0), at(20), at(40), at(60)};
  const std::vector<RosterEntry> roster{entry("a", {}, {}), entry("b", {}, {}), entry("c", {}, {}), entry("d", {}, {})};
  std::vector<std::optional<PropagationError>> errors(4);
  errors[1] = PropagationError{PropagationErrorKind::VelocityRequired, ""};
  errors[2] = PropagationError{PropagationErrorKind::StateConversion, "bad frame"};
  std::vector<double> node_times;
  for (int k = 0; k < 12; ++k) node_times.push_back(10.0 * k);
  // A chunk of the last three entries (first index 1).
  const std::span<const RosterEntry> chunk_entries(roster.data() + 1, 3);
  const std::vector<double> full = cubic_rows(node_times, 3);
  GpuChunkDecode chunk{chunk_entries, 1, errors, full, grid, outputs, ReferenceFrame::TEME, PerformancePriority::Speed};
  const auto from_full = assemble_gpu_ephemeris(chunk);

  const std::vector<double> direct = cubic_rows({0, 20, 40, 60}, 3);
  chunk.values = direct;
  const auto from_direct = collect_gpu_ephemerides(chunk);

  const auto plan = *gj8_pairs_plan(outputs, grid);
  std::vector<double> sample_times;
  for (std::uint32_t k : plan.samples) sample_times.push_back(10.0 * k);
  const std::vector<double> sampled = cubic_rows(sample_times, 3);
  chunk.values = sampled;
  const auto from_pairs = collect_interpolated_gpu_ephemerides(chunk, plan);

  for (const auto* results : {&from_full, &from_direct, &from_pairs}) {
    ASSERT_EQ(results->size(), 3u);
    EXPECT_EQ((*results)[0].satellite_id, "b");
    EXPECT_EQ((*results)[0].outcome.error(), *errors[1]);
    EXPECT_EQ((*results)[1].outcome.error(), *errors[2]);
    ASSERT_TRUE((*results)[2].outcome);
    const Ephemeris& e = *(*results)[2].outcome;
    EXPECT_EQ(e.satellite_id, "d");
    EXPECT_EQ(e.norad_id, 99999);
    ASSERT_EQ(e.knots.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_EQ(e.knots[k].epoch, outputs[k]);
      EXPECT_NEAR(e.knots[k].position.x, direct[(2 * 4 + k) * 6], 1e-9) << k;
    }
    EXPECT_TRUE(e.uniform_grid.usable());
  }

  // FULL: an output epoch past the grid has no state.
  const std::vector<ModifiedJulianDate> too_far{at(0), at(200)};
  chunk.values = full;
  chunk.outputs = too_far;
  EXPECT_EQ(assemble_gpu_ephemeris(chunk)[2].outcome.error().kind, PropagationErrorKind::InsufficientData);
  // A target the states cannot reach fails each satellite with the conversion's text.
  chunk.outputs = outputs;
  chunk.target = ReferenceFrame::RIC;
  const auto ric = collect_interpolated_gpu_ephemerides(chunk, plan);
  EXPECT_EQ(ric[2].outcome.error().kind, PropagationErrorKind::StateConversion);
  EXPECT_EQ(ric[0].outcome.error(), *errors[1]);
}

}  // namespace
