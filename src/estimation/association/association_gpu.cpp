/*
 * Associates whole observation collections with a constellation by scoring observation-satellite
 * pairs on a GPU and finishing the assignment on the host. Distinct epochs are numbered, satellite
 * states and TEME observations are packed into flat arrays, and the kernel returns graded
 * candidates. Each collection's candidates then go through assign_one_to_one, and the residuals of
 * retained pairs are computed on the host. Array positions tie the stages together, so the packing
 * order must hold from the first array to the last lookup. A batch the device path declines is
 * reported apart from one that fails with an error.
 */
#include "estimation/association/association_gpu.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "config/config_file.hpp"
#include "estimation/observation/observer_velocity.hpp"
#include "estimation/tracklets/association.hpp"
#include "gpu/association/association_kernel.hpp"
#include "log/log.hpp"
#include "parallel/cancel.hpp"
#include "parallel/pool.hpp"

namespace nv {
namespace {

namespace mask = gpu::association_mask;
using Clock = std::chrono::steady_clock;

// The flag separates a batch the device path declined from one that failed; only failed() supplies
// an error.
GpuAssociationFailure not_taken() { return GpuAssociationFailure{true}; }

GpuAssociationFailure failed(Error error) { return GpuAssociationFailure{false, std::move(error)}; }

// Null unless there is a device, its shaders support 64-bit floats, which the packed doubles need,
// and the association pipeline can be had.
const gpu::GpuContext* association_context() {
  auto context = gpu::device_for_path(false);
  if (!context || !(*context)->shader_f64) return nullptr;
  return gpu::association_pipeline(**context) == nullptr ? nullptr : *context;
}

// The fields are compared as stored, without conversion, so one instant written in two time
// systems takes two epoch numbers and its states are looked up twice.
auto stored_key(const ModifiedJulianDate& epoch) {
  return std::tuple(epoch.days(), epoch.nanoseconds(), static_cast<int>(epoch.time_system()));
}

void put3(std::vector<double>& data, std::size_t at, const CartesianVector& v) {
  data[at] = v.x;
  data[at + 1] = v.y;
  data[at + 2] = v.z;
}

// The kernel's record of one observation already in TEME: its mask and its 24 values.
std::expected<std::uint32_t, Error> pack_observation(const Observation& teme, std::vector<double>& data,
                                                     std::size_t at) {
  const TopocentricElements& e = teme.topocentric_state.elements();
  const CartesianState& origin = teme.topocentric_state.origin_state();
  std::uint32_t bits = 0;
  // Slots from `at`: 0-2 observer position, 3-5 its velocity, 6-8 second origin position, 9-11 its
  // velocity, 12-14 direction, 15-20 the channels below, 21 TDOA, 22 FDOA, 23 transmission
  // frequency. Absent values keep the caller's zeros, and a clear mask bit is what tells them from
  // a measured zero.
  put3(data, at, origin.position);
  // A ground site given by position alone moves with the Earth, as on the CPU; the kernel never
  // associates an observation whose observer still has no velocity.
  std::optional<CartesianVector> velocity = origin.velocity;
  if (!velocity) {
    // A failed completion is no error here: the velocity bit stays clear and the rest of the batch
    // goes on.
    if (auto moving = observer_with_velocity(origin)) velocity = moving->velocity;
  }
  if (velocity) {
    bits |= mask::OBSERVER_VELOCITY;
    put3(data, at + 3, *velocity);
  }
  // The order fixes the slots, since entry k is written to at + 15 + k: range is entry 2 and lands
  // in slot 17.
  const std::pair<const std::optional<double>*, std::uint32_t> channels[] = {{&e.right_ascension, mask::RA},
                                                                             {&e.declination, mask::DEC},
                                                                             {&e.range, mask::RANGE},
                                                                             {&e.range_rate, mask::RANGE_RATE},
                                                                             {&e.right_ascension_rate, mask::RA_RATE},
                                                                             {&e.declination_rate, mask::DEC_RATE}};
  for (std::size_t k = 0; k < std::size(channels); ++k) {
    if (!*channels[k].first) continue;
    bits |= channels[k].second;
    data[at + 15 + k] = **channels[k].first;
  }
  if (e.right_ascension && e.declination) {
    // The unit vector needs both angles, in radians: right ascension 0 and declination 0 give (1,
    // 0, 0), and a declination of pi/2 gives (0, 0, 1) up to rounding.
    bits |= mask::DIRECTION;
    const double ra = *e.right_ascension, dec = *e.declination;
    put3(data, at + 12, {std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra), std::sin(dec)});
  }
  if (const auto& signal = teme.signal_measurement) {
    bits |= mask::SIGNAL;
    CartesianState second = signal->second_origin_state;
    // The second origin carries a frame of its own, so it is converted separately to share TEME
    // with the first; a failed conversion fails the batch.
    if (second.reference_frame != ReferenceFrame::TEME) {
      auto converted = second.to_reference_frame(ReferenceFrame::TEME, PerformancePriority::Balanced);
      if (!converted) return std::unexpected(converted.error());
      second = std::move(*converted);
    }
    put3(data, at + 6, second.position);
    if (second.velocity) {
      bits |= mask::SECONDARY_VELOCITY;
      put3(data, at + 9, *second.velocity);
    }
    if (signal->tdoa) {
      bits |= mask::TDOA;
      data[at + 21] = *signal->tdoa;
    }
    if (signal->fdoa) {
      bits |= mask::FDOA;
      data[at + 22] = *signal->fdoa;
    }
    if (signal->transmission_frequency) {
      bits |= mask::TX_FREQ;
      data[at + 23] = *signal->transmission_frequency;
    }
  }
  return bits;
}

// Four families of three cutoffs, each from high to low, so family f and grade g sit at 3f + g:
// the low angular rate cutoff is at 3 * 2 + 2 = 8. They come from the same configuration that
// grade_residual uses by default.
std::array<double, 12> kernel_thresholds() {
  const config::AssociationConfig& c = config::association_config();
  return {c.high_range,        c.medium_range,   c.low_range,       c.high_range_rate,
          c.medium_range_rate, c.low_range_rate, c.high_angle_rate, c.medium_angle_rate,
          c.low_angle_rate,    c.high_fdoa_hz,   c.medium_fdoa_hz,  c.low_fdoa_hz};
}

// The kernel's codes rise with quality, the reverse of the order grade_residual assumes for enum
// codes, so they must be mapped and not cast. Codes other than 2 and 1 become Low.
AssociationConfidence confidence_of(std::uint32_t code) {
  return code == 2   ? AssociationConfidence::High
         : code == 1 ? AssociationConfidence::Medium
                     : AssociationConfidence::Low;
}

}  // namespace

bool gpu_association_available() { return association_context() != nullptr; }

std::expected<std::vector<CollectionAssociationReport>, GpuAssociationFailure> associate_collections_gpu(
    const Constellation& constellation, const std::vector<ObservationCollection>& collections) {
  const Clock::time_point started = Clock::now();
  const gpu::GpuContext* context = association_context();
  if (context == nullptr) return std::unexpected(not_taken());
  const std::vector<std::string> ids = association_member_ids(constellation);
  const std::size_t n_sats = ids.size();

  // Distinct epochs as stored, numbered in order of first appearance.
  std::map<std::tuple<std::int64_t, std::int64_t, int>, std::uint32_t> epoch_number;
  std::vector<ModifiedJulianDate> epochs;
  std::vector<std::uint32_t> collection_epoch(collections.size());
  std::uint64_t n_obs = 0;
  for (std::size_t c = 0; c < collections.size(); ++c) {
    // epochs.size() is read before the insertion, so the number equals the position at which a new
    // epoch is then stored. Collections at epochs A, B, A get 0, 1, 0 and share two sets of
    // states.
    const auto [at, added] =
        epoch_number.try_emplace(stored_key(collections[c].epoch), static_cast<std::uint32_t>(epochs.size()));
    if (added) epochs.push_back(collections[c].epoch);
    collection_epoch[c] = at->second;
    n_obs += collections[c].observations.size();
  }

  // With no satellites there is nothing to score, so each collection builds its report from an
  // empty state list, without the device.
  if (n_sats == 0) {
    std::vector<CollectionAssociationReport> reports;
    for (const ObservationCollection& collection : collections) {
      auto report = collection.associate_with_states({});
      if (!report) return std::unexpected(failed(std::move(report.error())));
      reports.push_back(std::move(*report));
    }
    return reports;
  }
  std::uint64_t total = 0;
  // The product is checked for overflow before it meets the limit, because a wrapped count could
  // look small enough. Both cases are errors, whereas buffers too large for the device only
  // decline the batch.
  if (__builtin_mul_overflow(n_obs, static_cast<std::uint64_t>(n_sats), &total))
    return std::unexpected(failed(Error::invalid_argument("association work item count overflowed usize")));
  if (total > gpu::ASSOCIATION_MAX_PAIRS)
    return std::unexpected(failed(Error::invalid_argument(fmt::format(
        "association work item count {} exceeds GPU dispatch limit {}", total, gpu::ASSOCIATION_MAX_PAIRS))));
  // Every buffer, the first candidate capacity included, must fit the device before anything of
  // the size of the batch is built on the host.
  const std::uint64_t n_states = static_cast<std::uint64_t>(epochs.size()) * n_sats;
  if (!gpu::fits_device_limits(*context,
                               gpu::association_buffer_sizes(n_obs, collections.size(), n_states,
                                                             gpu::association_initial_max_results(n_obs, total)),
                               total))
    return std::unexpected(not_taken());

  // States, epoch-major, in parallel over the epochs; an epoch past the first failing one need
  // not be looked up, since the first failure in epoch order names the error.
  std::vector<double> state_data(n_states * gpu::ASSOCIATION_STATE_STRIDE, 0.0);
  std::vector<std::uint32_t> state_valid(n_states, 0);
  // Starts one past the last epoch, meaning no failure, and from then on only decreases.
  std::atomic<std::size_t> first_failed{epochs.size()};
  auto gathered = parallel::map(epochs.size(), [&](std::size_t e) -> std::optional<Error> {
    for (std::size_t s = 0; s < n_sats; ++s) {
      // Only epochs after a known failure give up; an earlier one carries on because its own error
      // would take precedence. A stale relaxed read costs some extra lookups but does not change
      // which error is reported.
      if (e > first_failed.load(std::memory_order_relaxed)) return std::nullopt;
      if (parallel::stop_requested()) return Error::failure("interrupted");
      auto state = association_target_states_next(constellation, ids, s, epochs[e]);
      if (!state) {
        std::size_t seen = first_failed.load();
        // Lowers first_failed to the minimum. A failed exchange reloads seen, so the loop ends
        // once e is stored or an equal or lower epoch is found: after 7, epoch 3 replaces it and a
        // later 5 leaves it alone.
        while (e < seen && !first_failed.compare_exchange_weak(seen, e)) {
        }
        return std::move(state.error());
      }
      // With 100 satellites, epoch 2 and satellite 5 take record 205. Each task writes only the
      // records of its own epoch, so the shared vectors need no lock.
      const std::size_t at = (e * n_sats + s) * gpu::ASSOCIATION_STATE_STRIDE;
      put3(state_data, at, state->position);
      put3(state_data, at + 3, state->velocity);
      // The velocity is copied either way; this flag records whether the state really had one.
      state_valid[e * n_sats + s] = state->has_velocity ? 1 : 0;
    }
    return std::nullopt;
  });
  for (auto& error : gathered)
    if (error) return std::unexpected(failed(std::move(*error)));

  // Observations in packing order: collections in order, observations in collection order.
  std::vector<std::array<std::uint32_t, 4>> meta;
  std::vector<double> data(n_obs * gpu::ASSOCIATION_OBS_STRIDE, 0.0);
  std::vector<Observation> teme;
  std::vector<std::size_t> first_of(collections.size());
  std::vector<double> collection_data;
  meta.reserve(n_obs);
  teme.reserve(n_obs);
  collection_data.reserve(collections.size() * gpu::ASSOCIATION_COLLECTION_STRIDE);
  for (std::size_t c = 0; c < collections.size(); ++c) {
    const ObservationCollection& collection = collections[c];
    // Collections of 3 and 2 observations start at 0 and 3, so observation 1 of the second is
    // teme[4].
    first_of[c] = teme.size();
    for (std::size_t i = 0; i < collection.observations.size(); ++i) {
      auto copy = collection.observations[i].to_teme();
      if (!copy) return std::unexpected(failed(std::move(copy.error())));
      // teme.size() is the number of observations packed so far, so the copy must be appended only
      // after this call. That keeps data, meta and teme aligned on one observation number.
      auto bits = pack_observation(*copy, data, teme.size() * gpu::ASSOCIATION_OBS_STRIDE);
      if (!bits) return std::unexpected(failed(std::move(bits.error())));
      // The collection, the observation's place in it, the mask and the epoch number. The first
      // two are read back after scoring to route candidates.
      meta.push_back({static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(i), *bits, collection_epoch[c]});
      teme.push_back(std::move(*copy));
    }
    const CartesianVector& p = collection.sensor_position;
    const CartesianVector& b = collection.sensor_direction;
    // The acceptance cone is stored as the cosine of its half angle, so 60 degrees becomes 0.5.
    collection_data.insert(collection_data.end(),
                           {p.x, p.y, p.z, b.x, b.y, b.z, std::cos(collection.acceptance_half_angle())});
  }
  log::write(log::Level::Info, gpu::ASSOCIATION_LOG_TARGET,
             "Prepared GPU association input for {} observations, {} satellites, {} epochs in {:.3}s", n_obs, n_sats,
             epochs.size(), std::chrono::duration<double>(Clock::now() - started).count());

  const gpu::AssociationKernelInput input{
      meta, data, collection_data, state_data, state_valid, kernel_thresholds(), static_cast<std::uint32_t>(n_sats)};
  auto candidates = gpu::gpu_association_score(*context, input);
  if (!candidates) {
    // A device that did not take the job declines the batch; other device failures end it with
    // their message.
    if (candidates.error().kind == gpu::DeviceFailure::Kind::NotTaken) return std::unexpected(not_taken());
    return std::unexpected(failed(Error::invalid_argument(candidates.error().message)));
  }

  // The assignment per collection. Candidates come back in the device's slot order; ordering them
  // by observation, then satellite, before the assignment's stable sort by score makes the
  // outcome independent of it.
  std::vector<std::vector<AssignmentCandidate>> per_collection(collections.size());
  // A candidate names its observation by its number in the whole batch; meta turns that into the
  // collection and the position within it, which the assignment and claimed work on.
  for (const gpu::AssociationCandidateRecord& r : *candidates)
    per_collection[meta[r.observation][0]].push_back(
        {confidence_of(r.confidence), r.score, meta[r.observation][1], r.satellite});
  std::vector<CollectionAssociationReport> reports;
  reports.reserve(collections.size());
  for (std::size_t c = 0; c < collections.size(); ++c) {
    std::vector<AssignmentCandidate>& offered = per_collection[c];
    std::ranges::sort(offered, [](const AssignmentCandidate& a, const AssignmentCandidate& b) {
      return std::tie(a.observation, a.satellite) < std::tie(b.observation, b.satellite);
    });
    const ObservationCollection& collection = collections[c];
    std::vector<bool> claimed(collection.observations.size(), false);
    std::vector<ObservationAssociation> accepted;
    // The positions returned refer to offered as sorted above, so it must not be reordered while
    // the picks are read.
    for (const std::size_t k : assign_one_to_one(offered, collection.observations.size(), n_sats)) {
      const AssignmentCandidate& pick = offered[k];
      // The same lookup as the kernel's state: only retained pairs pay for a full state.
      auto state = association_target_states_next(constellation, ids, pick.satellite, collection.epoch);
      if (!state) return std::unexpected(failed(std::move(state.error())));
      const Observation& observation = teme[first_of[c] + pick.observation];
      // The residual is computed from the TEME copy that was packed, while the confidence stays
      // the kernel's and is not graded again.
      auto residual = residual_against_state(observation, state->state);
      if (!residual) return std::unexpected(failed(std::move(residual.error())));
      claimed[pick.observation] = true;
      accepted.push_back({std::move(*residual), observation.id, ids[pick.satellite], pick.confidence});
    }
    // Orphans are cloned from the collection's own observations, not from the TEME copies, so they
    // keep the form in which they were supplied.
    reports.push_back(report_from_accepted(collection.observations, std::move(accepted), claimed));
  }
  return reports;
}

}  // namespace nv
