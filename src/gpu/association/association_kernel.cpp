/*
 * Scores observation and satellite pairs in a compute shader and returns the candidates it
 * reports. gpu_association_score checks the input against its counts and the device limits,
 * uploads it once, then dispatches with a guessed result capacity and reads back only the
 * candidate count. If the count exceeds the capacity it enlarges the result buffers and runs
 * again; otherwise it copies the records out and decode_candidates checks them. Unsuitable input
 * or size is reported as NotTaken, and a device that misbehaves as DeviceError.
 */
#include "gpu/association/association_kernel.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "gpu/detail/association.hpp"
#include "gpu/shader_sources.hpp"
#include "log/log.hpp"

namespace nv::gpu {

namespace detail {
// Zero means no override. Another value replaces the usual first capacity, so a small one brings
// on the retry path with little data.
std::atomic<std::uint64_t> association_initial_max_results{0};
}  // namespace detail

namespace {

// Must equal the workgroup size in the shader, since the number of groups is worked out from it.
constexpr std::uint64_t WORKGROUP_SIZE = 256;
// Four 32-bit words per record, for observations and results alike; decode_candidates steps
// through the results by the same four.
constexpr std::uint64_t META_BYTES = 16;
constexpr std::uint64_t SCORE_BYTES = 8;
constexpr std::uint32_t CONFIDENCE_HIGH = 2;

DeviceFailure not_taken(std::string why) { return DeviceFailure{DeviceFailure::Kind::NotTaken, std::move(why)}; }

DeviceFailure device_error(std::string why) {
  // Adds the device's own last message when there is one, so the text shows what was attempted and
  // what the device said.
  std::string last = last_device_error();
  if (!last.empty()) why += ": " + last;
  return DeviceFailure{DeviceFailure::Kind::DeviceError, std::move(why)};
}

FamilyLayout association_family(const GpuContext&) {
  FamilyLayout desc;
  desc.bind_group_layout_label = "association_bind_group_layout";
  // Six inputs, three outputs and the parameters. The buffer list of the compute pass in
  // gpu_association_score must follow this order.
  desc.bindings = {BindingKind::ReadOnlyStorage,  BindingKind::ReadOnlyStorage,  BindingKind::ReadOnlyStorage,
                   BindingKind::ReadOnlyStorage,  BindingKind::ReadOnlyStorage,  BindingKind::ReadOnlyStorage,
                   BindingKind::ReadWriteStorage, BindingKind::ReadWriteStorage, BindingKind::ReadWriteStorage,
                   BindingKind::Uniform};
  desc.pipeline_layout_label = "association_pipeline_layout";
  // The only pipeline of the family, which is why the pass uses pipelines[0].
  desc.pipelines.push_back(
      PipelineEntry{"association_shader", association_source(), "association_pipeline", "association_score"});
  return desc;
}

FamilyCell association_cell(&association_family);

// Clamps instead of wrapping, so an oversized product still looks too large to a limit check.
// Wrapped, 2^32 × 2^32 would give 0 and read as "no pairs".
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

template <class T>
std::span<const std::byte> bytes_of(std::span<const T> values) {
  // A view, not a copy: the values must stay alive while the bytes are in use.
  return std::as_bytes(values);
}

// The candidates in the two read-back buffers; a DeviceError when they do not hold `count`
// records or a record names a pair or grade outside the run.
DeviceResult<std::vector<AssociationCandidateRecord>> decode_candidates(std::span<const std::uint32_t> meta,
                                                                        std::span<const std::uint32_t> scores,
                                                                        std::uint64_t count, std::uint64_t n_obs,
                                                                        std::uint64_t n_sats) {
  // Checked before anything is indexed: a record takes four words of meta and two of scores.
  if (meta.size() < count * 4 || scores.size() < count * 2)
    return std::unexpected(device_error("the GPU read-back holds fewer association candidates than produced"));
  std::vector<AssociationCandidateRecord> out(count);
  for (std::uint64_t k = 0; k < count; ++k) {
    AssociationCandidateRecord& r = out[k];
    r.observation = meta[4 * k];
    r.satellite = meta[4 * k + 1];
    r.confidence = meta[4 * k + 2];
    // A score arrives as two 32-bit words, for record 3 words 6 and 7. Copying the bytes avoids
    // reading a double through a pointer to 32-bit integers.
    std::memcpy(&r.score, scores.data() + 2 * k, sizeof(double));
    // Callers can use both numbers as indices into their inputs. One bad record rejects the whole
    // result, as the others come from the same run.
    if (r.observation >= n_obs || r.satellite >= n_sats || r.confidence > CONFIDENCE_HIGH)
      return std::unexpected(device_error("the GPU association returned a candidate outside its inputs"));
  }
  return out;
}

}  // namespace

const ComputeFamily* association_pipeline(const GpuContext& context) { return association_cell.get(context); }

std::uint64_t association_initial_max_results(std::uint64_t observations, std::uint64_t total_pairs) {
  // An override is still held between 1 and the pair count.
  if (const std::uint64_t forced = detail::association_initial_max_results.load(); forced != 0)
    return std::max<std::uint64_t>(1, std::min(total_pairs, forced));
  // Room for 256 candidates per observation, but at least 4096, and never more than there are
  // pairs. 10 observations with 1000 satellites give 4096, 100 with 1000 give 25600, and 2 with 50
  // give 100. The floor of 1 avoids an empty buffer.
  const std::uint64_t standard = std::max<std::uint64_t>(4096, saturating_product(256, observations));
  return std::max<std::uint64_t>(1, std::min(total_pairs, standard));
}

// Sizes in binding order, inputs before results. The four-byte counter and the 32-byte parameter
// block are left out.
std::vector<std::uint64_t> association_buffer_sizes(std::uint64_t observations, std::uint64_t collections,
                                                    std::uint64_t states, std::uint64_t max_results) {
  return {saturating_product(observations, META_BYTES),
          saturating_product(observations, ASSOCIATION_OBS_STRIDE * 8),
          saturating_product(collections, ASSOCIATION_COLLECTION_STRIDE * 8),
          saturating_product(states, ASSOCIATION_STATE_STRIDE * 8),
          saturating_product(states, 4),
          12 * 8,
          saturating_product(max_results, META_BYTES),
          saturating_product(max_results, SCORE_BYTES)};
}

DeviceResult<std::vector<AssociationCandidateRecord>> gpu_association_score(const GpuContext& context,
                                                                            const AssociationKernelInput& input) {
  if (!context.shader_f64) return std::unexpected(not_taken("the device offers no 64-bit shader floats"));
  const std::uint64_t n_obs = input.observation_meta.size(), n_sats = input.n_sats;
  // The buffers are flat arrays, so their lengths must be whole multiples that agree with each
  // other. States must divide evenly among the satellites: with 3 satellites, 6 states pass and 7
  // fail. The n_sats test also guards the remainder against division by zero.
  if (input.observation_data.size() != n_obs * ASSOCIATION_OBS_STRIDE ||
      input.collection_data.size() % ASSOCIATION_COLLECTION_STRIDE != 0 ||
      input.state_valid.size() * ASSOCIATION_STATE_STRIDE != input.state_data.size() ||
      (n_sats > 0 && input.state_valid.size() % n_sats != 0))
    return std::unexpected(not_taken("the association inputs do not match their counts"));
  const std::uint64_t n_collections = input.collection_data.size() / ASSOCIATION_COLLECTION_STRIDE;
  const std::uint64_t total = saturating_product(n_obs, n_sats);
  // Nothing to score is a success with no candidates, and the group arithmetic below relies on
  // total being at least 1.
  if (total == 0) return std::vector<AssociationCandidateRecord>{};
  if (total > ASSOCIATION_MAX_PAIRS)
    return std::unexpected(not_taken("the association pairs exceed the kernel's 32-bit pair index"));
  std::uint64_t max_results = association_initial_max_results(n_obs, total);
  // Checked with the first capacity, before any buffer is created; the retry below repeats it for
  // the larger one.
  if (!fits_device_limits(context,
                          association_buffer_sizes(n_obs, n_collections, input.state_valid.size(), max_results), total))
    return std::unexpected(not_taken("the association inputs exceed the device's limits"));
  const ComputeFamily* family = association_pipeline(context);
  if (family == nullptr) return std::unexpected(not_taken("the association kernel did not build"));

  // The counter may already be above zero from earlier work, so failures are detected as a change
  // from this value.
  const std::uint64_t errors_before = device_error_count();
  const Buffer meta = create_input_buffer(context, "association_observation_meta", bytes_of(input.observation_meta));
  const Buffer data = create_input_buffer(context, "association_observation_data", bytes_of(input.observation_data));
  const Buffer collections =
      create_input_buffer(context, "association_collection_data", bytes_of(input.collection_data));
  const Buffer states = create_input_buffer(context, "association_state_data", bytes_of(input.state_data));
  const Buffer valid = create_input_buffer(context, "association_state_valid", bytes_of(input.state_valid));
  const Buffer thresholds =
      create_input_buffer(context, "association_thresholds", bytes_of(std::span<const double>(input.thresholds)));
  if (device_error_count() != errors_before || meta.get() == nullptr || states.get() == nullptr)
    return std::unexpected(device_error("the device refused the association inputs"));

  // Rounds up so that a partly filled last group still runs: 1000 pairs need 1255 / 256 = 4
  // groups, or 1024 invocations.
  const std::uint64_t groups = (total + WORKGROUP_SIZE - 1) / WORKGROUP_SIZE;
  const auto groups_x =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(groups, MAX_COMPUTE_WORKGROUPS_PER_DIMENSION));
  // Groups beyond the limit for one dimension fold into further rows: 100000 groups become 65535
  // by 2. The grid can be larger than needed, never smaller.
  const auto groups_y = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (groups + groups_x - 1) / groups_x));
  const std::array<std::byte, 4> zero{};
  // The inputs are uploaded once and reused. The result buffers are rebuilt on each turn because
  // their capacity changes, and the counter because it must start from zero again.
  while (true) {
    Buffer result_meta = create_output_buffer(context, "association_result_meta", max_results * META_BYTES);
    Buffer result_scores = create_output_buffer(context, "association_result_scores", max_results * SCORE_BYTES);
    Buffer result_count = create_output_buffer_holding(context, "association_result_count", zero);
    // The narrowing casts lose nothing: both counts and max_results are at most total, which was
    // held to ASSOCIATION_MAX_PAIRS above.
    const std::array<std::uint32_t, 8> fields{static_cast<std::uint32_t>(n_obs),
                                              static_cast<std::uint32_t>(n_sats),
                                              static_cast<std::uint32_t>(total),
                                              static_cast<std::uint32_t>(max_results),
                                              groups_x,
                                              0,
                                              0,
                                              0};
    Buffer params =
        create_uniform_buffer(context, "association_params", bytes_of(std::span<const std::uint32_t>(fields)));
    Buffer count_staging = create_staging_buffer(context, "association_result_count_staging", 4);
    if (device_error_count() != errors_before || result_meta.get() == nullptr || result_scores.get() == nullptr)
      return std::unexpected(device_error("the device refused the association result buffers"));
    const ComputePass pass{"association_pass",
                           family->pipelines[0],
                           family->layout,
                           "association_bind_group",
                           {&meta, &data, &collections, &states, &valid, &thresholds, &result_meta, &result_scores,
                            &result_count, &params},
                           DispatchFold{groups_x, groups_y, 0}};
    const ReadBack count_read{&result_count, &count_staging};
    // Only the counter is read back here, as the amount worth copying is not known before the run
    // ends.
    auto words = run_passes(context, "association_encoder", std::span(&pass, 1), std::span(&count_read, 1));
    if (!words) return std::unexpected(words.error());
    if (words->empty() || (*words)[0].empty())
      return std::unexpected(device_error("the GPU read-back of the association count is empty"));
    const std::uint64_t count = (*words)[0][0];
    // The count can be larger than the buffers, which is how an overflow shows; the records of
    // that run are then dropped.
    if (count > max_results) {
      if (max_results < total) {
        // Doubles up to the pair count, so the loop must end. With 10000 pairs and 9000 candidates
        // the capacity goes 4096, 8192, 10000.
        max_results = std::min(total, 2 * max_results);
        if (!fits_device_limits(
                context, association_buffer_sizes(n_obs, n_collections, input.state_valid.size(), max_results), total))
          return std::unexpected(not_taken("the association candidates exceed the device's limits"));
        NV_WARN(ASSOCIATION_LOG_TARGET, "GPU association candidate buffer overflow, retrying with max_results={}",
                max_results);
        continue;
      }
      // The capacity already equals the pair count, so a larger buffer cannot help and the count
      // itself is taken as a device error.
      return std::unexpected(DeviceFailure{
          DeviceFailure::Kind::DeviceError,
          fmt::format("GPU association produced {} candidates, exceeding total pair count {}", count, total)});
    }
    // Returns before staging buffers of zero bytes would be created.
    if (count == 0) return std::vector<AssociationCandidateRecord>{};
    // Sized by the count and not the capacity, so unused space is not copied back. The count is at
    // most max_results here, so the copy stays inside the result buffers.
    Buffer meta_staging = create_staging_buffer(context, "association_result_meta_staging", count * META_BYTES);
    Buffer score_staging = create_staging_buffer(context, "association_result_score_staging", count * SCORE_BYTES);
    const std::array<ReadBack, 2> reads{ReadBack{&result_meta, &meta_staging},
                                        ReadBack{&result_scores, &score_staging}};
    // A submission without compute passes: it only copies the two result buffers, which still hold
    // the output of the run above.
    auto records = run_passes(context, "association_readback_encoder", {}, reads);
    if (!records) return std::unexpected(records.error());
    // Both buffers must have come back before they are indexed below.
    if (records->size() != 2) return std::unexpected(device_error("the GPU read-back of the candidates failed"));
    return decode_candidates((*records)[0], (*records)[1], count, n_obs, n_sats);
  }
}

}  // namespace nv::gpu
