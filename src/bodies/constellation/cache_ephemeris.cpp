// Caching every member's arc over one window: classic element sets go through the SGP4 batch,
// extended-theory sets through the XP batch, Gauss-Jackson vectors through the batch integrator
// when a device path is wanted, and the rest member by member on the pool over one shared
// force-epoch cache. The previous frame's arcs are kept so flipping back is free.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>

#include "bodies/constellation/constellation.hpp"
#include "bodies/constellation/detail/member_groups.hpp"
#include "bodies/force_model/force_epoch_cache.hpp"
#include "core/allocation_failure.hpp"
#include "gpu/gpu_context.hpp"
#include "log/log.hpp"
#include "parallel/pool.hpp"
#include "propagation/integrator/single_step.hpp"
#include "propagation/sgp4_batch/batch_sgp4.hpp"
#include "propagation/window_order.hpp"
#include "propagation/work_limits.hpp"

namespace nv {
namespace {

constexpr std::uint64_t SNAPSHOT_CAP_BYTES = 67108864;
// Epochs this close (s) are one instant: the batch integrator's own test of a state at the start.
constexpr double SAME_EPOCH_S = 1e-9;
// Room (s) over the step that two neighbouring knots of a request grid may keep.
constexpr double GRID_SLACK_S = 1e-6;

using detail::KeySet;

using detail::seconds_since;
using MemberSlots = std::vector<std::pair<const std::string*, Satellite*>>;

void set_cache(Constellation& c, const std::string& key, Ephemeris ephemeris) {
  auto it = c.members.find(key);
  if (it != c.members.end()) it->second.ephemeris = SharedEphemeris(std::move(ephemeris));
}

bool snapshot_matches(const Constellation& c, const FrameFlipSnapshot& s, const ModifiedJulianDate& start,
                      const ModifiedJulianDate& end, TimeSpan step, ReferenceFrame frame, DevicePreference device) {
  if (s.reference_frame != frame || s.start != start || s.end != end || s.step != step || s.device != device)
    return false;
  if (s.ephemerides.size() != c.members.size()) return false;
  for (const auto& [key, member] : c.members)
    if (!s.ephemerides.contains(key)) return false;
  return true;
}

// A failure that says the device did not take the work rather than anything of the member.
bool device_declined(const PropagationError& error) {
  return error.kind == PropagationErrorKind::GpuUnavailable ||
         error.kind == PropagationErrorKind::GpuUnsupportedSetting;
}

std::string device_text(DevicePreference device) {
  if (device == DevicePreference::GPU) return "GPU";
  if (device == DevicePreference::Auto) return fmt::format("{} CPU cores (auto)", parallel::thread_count());
  return fmt::format("{} CPU cores", parallel::thread_count());
}

// Every member's arc and checkpoint, the window and the frame-flip snapshot as they were before
// a caching call: a call that fails part-way (out of memory, a stop request) puts them back, so
// no member is left with a half-replaced arc and the window never names arcs the members lack.
// Holding the previous arcs also keeps any stage from writing into their memory.
struct CacheRollback {
  struct Member {
    Satellite* satellite;
    std::optional<SharedEphemeris> ephemeris;
    std::optional<IntegrationCheckpoint> checkpoint;
  };
  std::vector<Member> members;
  ConstellationCacheWindow window;
  std::optional<FrameFlipSnapshot> snapshot;

  explicit CacheRollback(Constellation& c) : window(c.cache_window), snapshot(c.frame_flip_snapshot) {
    members.reserve(c.members.size());
    for (auto& [key, member] : c.members) members.push_back({&member, member.ephemeris, member.integration_checkpoint});
  }
  void restore(Constellation& c) {
    for (Member& m : members) {
      m.satellite->ephemeris = std::move(m.ephemeris);
      m.satellite->integration_checkpoint = std::move(m.checkpoint);
    }
    c.cache_window = std::move(window);
    c.frame_flip_snapshot = std::move(snapshot);
  }
};

// n whole steps of `step_ns` as a span, saturating at the epoch range.
TimeSpan steps_span(std::uint64_t n, std::int64_t step_ns) {
  if (step_ns <= 0) return {};
  const unsigned __int128 limit = static_cast<unsigned __int128>(MAX_EPOCH_DAYS) * NANOSECONDS_PER_DAY;
  if (n > limit / static_cast<unsigned __int128>(step_ns)) return {MAX_EPOCH_DAYS, 0};
  const unsigned __int128 total = static_cast<unsigned __int128>(n) * static_cast<unsigned __int128>(step_ns);
  return {static_cast<std::int64_t>(total / NANOSECONDS_PER_DAY),
          static_cast<std::int64_t>(total % NANOSECONDS_PER_DAY)};
}

// The per-epoch force data shared by the members integrated one by one. Its step is the finest
// default integration step among them, and its grid runs through the first Cartesian member's
// start epoch, beginning at least four steps before both that epoch and the window, so that
// member's integration epochs land on cached samples.
std::shared_ptr<const ForceEpochCache> shared_force_cache(const MemberSlots& members, const ModifiedJulianDate& start,
                                                          const ModifiedJulianDate& end) {
  // Only members whose state carries a velocity count here.
  std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> states;
  for (auto [key, member] : members) {
    const auto& state = member->cartesian_state;
    if (state && state->velocity) states.emplace_back(state->position.to_eigen(), state->velocity->to_eigen());
  }
  const double step = shared_force_cache_step_seconds(states, members.front().second->integrator.settings().step_size);

  ModifiedJulianDate cache_start = start;
  const auto anchor =
      std::find_if(members.begin(), members.end(), [](const auto& m) { return m.second->cartesian_state.has_value(); });
  if (anchor != members.end()) {
    const ModifiedJulianDate& epoch = anchor->second->cartesian_state->epoch;
    // Without the tables to convert the window start, the cache simply starts at it.
    if (auto start_here = start.to_system(epoch.time_system())) {
      const double d = (epoch - *start_here).in_seconds();
      std::uint64_t n = 4;
      if (d > 0.0) {
        const double steps = std::ceil(d / step) + 4.0;
        n = steps >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                            : static_cast<std::uint64_t>(steps);
      }
      cache_start = epoch.sub_span(steps_span(n, rounded_step_nanoseconds(step)));
    }
  }
  return build_force_epoch_cache(cache_start, end, step);
}

void attach_force_cache(const MemberSlots& members, const std::shared_ptr<const ForceEpochCache>& cache) {
  for (auto [key, member] : members) {
    Integrator& integrator = member->integrator.get();
    integrator.set_shared_context(cache);
    integrator.invalidate_gj8_cache();
  }
}

// Whether the member's state is given at the window's start, the same instant in any time system.
bool starts_at(const Satellite& member, const ModifiedJulianDate& start) {
  const auto offset = member.cartesian_state->epoch.difference(start);
  return offset && std::abs(offset->in_seconds()) <= SAME_EPOCH_S;
}

// Whether the arc holds the window on its request grid: no two neighbouring knots further apart
// than one step. The batch integrator keeps a state given before the window as its first knot and
// goes on from start + step, and a cache interpolated across that gap is kilometres off.
bool arc_on_request_grid(const Ephemeris& arc, TimeSpan step) {
  const EphemerisKnots& knots = arc.knots;
  const double widest = step.in_seconds() + GRID_SLACK_S;
  for (std::size_t k = 1; k < knots.size(); ++k) {
    const auto gap = knots.epoch(k).difference(knots.epoch(k - 1));
    if (!gap || !(gap->in_seconds() <= widest)) return false;
  }
  return true;
}

// Gauss-Jackson vectors given at the window's start that agree on their settings, in one batch;
// arcs that cover the window on its grid become the members' caches and their keys join
// `handled`, the others are left for the CPU stage, which integrates every member from its own
// epoch onto the grid. A vector given at another epoch is left to that stage at once: the batch
// would give it no usable arc (the device declines it, the batch's CPU path leaves a gap).
void batch_integrator_stage(Constellation& c, const ModifiedJulianDate& start, const ModifiedJulianDate& end,
                            TimeSpan step, ReferenceFrame frame, DevicePreference device, KeySet& handled) {
  // Members an earlier stage handled are left out so that none is propagated twice.
  std::vector<detail::MemberRef> vectors;
  for (const auto& [key, member] : c.members)
    if (!handled.contains(key) && detail::vector_member(member) && starts_at(member, start))
      vectors.emplace_back(&key, &member);
  std::optional<BatchIntegrator> batch = detail::batch_integrator_group(vectors);
  if (!batch || batch->empty()) return;
  log::write(log::Level::Info, CONSTELLATION_LOG_TARGET,
             "Dispatching {} vectors for numerical propagation via BatchIntegrator (device={})", batch->size(),
             device == DevicePreference::GPU ? "GPU" : "Auto");
  const auto t_batch = std::chrono::steady_clock::now();
  std::size_t populated = 0;
  for (auto& [key, outcome] : batch->propagate_ephemeris(start, end, step, frame, device)) {
    if (!outcome) {
      log::write(log::Level::Debug, CONSTELLATION_LOG_TARGET, "BatchIntegrator failed for {}: {}", key,
                 outcome.error().to_string());
    } else if (!detail::arc_covers(*outcome, start, end) || !arc_on_request_grid(*outcome, step)) {
      log::write(log::Level::Debug, CONSTELLATION_LOG_TARGET,
                 "BatchIntegrator arc for {} did not cover requested window", key);
    } else {
      set_cache(c, key, std::move(*outcome));
      handled.insert(key);
      ++populated;
    }
  }
  log::write(log::Level::Info, CONSTELLATION_LOG_TARGET, "BatchIntegrator populated {} / {} satellites in {:.3f}s",
             populated, batch->size(), seconds_since(t_batch));
}

// What no batch handled, each member's own window propagation on the pool, all of them reading
// one force-epoch cache. Under an explicit GPU preference too: what the device path did not take
// (a setting it does not support, a window it declines) is no failure of the member, and the
// CPU gives it the answer it would have had.
void leftover_stages(Constellation& c, const ModifiedJulianDate& start, const ModifiedJulianDate& end, TimeSpan step,
                     ReferenceFrame frame, bool purge_on_fail, const KeySet& handled,
                     std::vector<std::pair<std::string, PropagationError>>& purged, std::size_t& failures) {
  MemberSlots rest;
  for (auto& [key, member] : c.members)
    if (!handled.contains(key)) rest.emplace_back(&key, &member);
  if (rest.empty()) return;
  attach_force_cache(rest, shared_force_cache(rest, start, end));
  // Detached however the stage ends, an escaping allocation failure included.
  struct Detach {
    const MemberSlots& rest;
    ~Detach() { attach_force_cache(rest, nullptr); }
  } detach{rest};
  log::write(log::Level::Info, CONSTELLATION_LOG_TARGET,
             "Dispatching {} vectors for numerical propagation with {} CPU cores", rest.size(),
             parallel::thread_count());
  const auto t_batch = std::chrono::steady_clock::now();
  std::vector<std::optional<PropagationError>> failed(rest.size());
  parallel::for_each(rest.size(), [&](std::size_t i) {
    if (auto done = rest[i].second->propagate_window(start, end, step, frame); !done)
      failed[i] = std::move(done.error());
  });
  log::write(log::Level::Info, CONSTELLATION_LOG_TARGET, "Propagated {} satellites numerically in {:.3f}s", rest.size(),
             seconds_since(t_batch));
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (!failed[i]) continue;
    ++failures;
    if (purge_on_fail) purged.emplace_back(*rest[i].first, std::move(*failed[i]));
  }
}

}  // namespace

std::optional<FrameFlipSnapshot> Constellation::make_frame_flip_snapshot() const {
  const ConstellationCacheWindow& w = cache_window;
  if (!w.start || !w.end || !w.step || !w.reference_frame || !w.device) return std::nullopt;
  std::uint64_t bytes = 0;
  for (const auto& [key, member] : members) {
    if (!member.ephemeris) return std::nullopt;
    // What the arcs really hold: 48 bytes of position and velocity per knot of a batch arc.
    const std::uint64_t size = member.ephemeris->get().knots.data_bytes();
    bytes = size > std::numeric_limits<std::uint64_t>::max() - bytes ? std::numeric_limits<std::uint64_t>::max()
                                                                     : bytes + size;
  }
  if (bytes > SNAPSHOT_CAP_BYTES) {
    log::write(log::Level::Debug, CONSTELLATION_LOG_TARGET,
               "constellation frame-flip snapshot dropped: {} bytes over the {}-byte cap ({} members); the reverse "
               "flip will re-propagate instead of restoring (#1067)",
               bytes, SNAPSHOT_CAP_BYTES, members.size());
    return std::nullopt;
  }
  FrameFlipSnapshot snapshot{*w.step, *w.start, *w.end, *w.reference_frame, *w.device, {}};
  for (const auto& [key, member] : members) snapshot.ephemerides.emplace(key, *member.ephemeris);
  return snapshot;
}

std::optional<std::string> Constellation::window_refusal(const ModifiedJulianDate& start, const ModifiedJulianDate& end,
                                                         TimeSpan step) const {
  const auto span = end.difference(start);
  return window_size_refusal(window_epoch_count(span ? span->in_seconds() : 0.0, step.in_seconds()), members.size());
}

std::optional<std::string> Constellation::device_refusal(DevicePreference device) const {
  if (device != DevicePreference::GPU || gpu::gpu_context() != nullptr) return std::nullopt;
  return PropagationError{PropagationErrorKind::GpuUnavailable, ""}.to_string();
}

std::expected<void, std::string> Constellation::cache_ephemeris(const ModifiedJulianDate& start,
                                                                const ModifiedJulianDate& end, TimeSpan step,
                                                                std::optional<ReferenceFrame> requested_frame,
                                                                bool purge_on_fail, DevicePreference device,
                                                                std::vector<PurgedMember>* removed) {
  const ReferenceFrame frame = requested_frame.value_or(ReferenceFrame::TEME);
  // As a single satellite's window: a grid that does not advance, or runs backwards, gives no
  // arcs, and is refused before any member is touched (with the purge it would remove them all).
  if (const double step_seconds = step.in_seconds(); !std::isfinite(step_seconds) || !(step_seconds > 0.0))
    return std::unexpected(invalid_step_size(step_seconds).to_string());
  if (auto reversed = window_order_refusal(start, end)) return std::unexpected(std::move(*reversed));
  if (auto refusal = window_refusal(start, end, step)) return std::unexpected(std::move(*refusal));
  if (auto refusal = device_refusal(device)) return std::unexpected(std::move(*refusal));
  if (frame_flip_snapshot && snapshot_matches(*this, *frame_flip_snapshot, start, end, step, frame, device)) {
    std::optional<FrameFlipSnapshot> leaving = make_frame_flip_snapshot();
    FrameFlipSnapshot restoring = std::move(*frame_flip_snapshot);
    for (auto& [key, ephemeris] : restoring.ephemerides) members.at(key).ephemeris = std::move(ephemeris);
    cache_window = {restoring.start, restoring.end, step, frame, device};
    frame_flip_snapshot = std::move(leaving);
    return {};
  }

  const auto t0 = std::chrono::steady_clock::now();
  CacheRollback rollback(*this);
  std::vector<std::pair<std::string, PropagationError>> purged;
  std::size_t failures = 0;
  try {
    const auto span = end.difference(start);
    const std::uint64_t epochs = window_epoch_count(span ? span->in_seconds() : 0.0, step.in_seconds());
    allocating(
        [&] {
          return fmt::format("the ephemeris arcs of {} satellites over {} epochs ({} states)", members.size(), epochs,
                             epochs * members.size());
        },
        [&] { cache_stages(start, end, step, frame, purge_on_fail, device, purged, failures); });
  } catch (...) {
    rollback.restore(*this);
    throw;
  }
  if (parallel::stop_requested()) {
    rollback.restore(*this);
    return std::unexpected(PropagationError::interrupted().to_string());
  }
  // Committed: the purges (deferred so that no member moved while the stages ran), then the
  // window, which names arcs every member holds: a member that failed and stayed keeps an arc of
  // another window (or none), so the window is then left unset and the screens re-cache.
  for (auto& [key, error] : purged) {
    auto node = members.extract(key);
    if (node && removed) removed->push_back({key, std::move(node.mapped()), std::move(error)});
  }
  const std::size_t kept_failures = purge_on_fail ? 0 : failures;
  if (kept_failures == 0) {
    cache_window = {start, end, step, frame, device};
  } else {
    cache_window = {};
    log::write(log::Level::Warn, CONSTELLATION_LOG_TARGET,
               "{} of {} satellites failed to propagate; the cache window is left unset", kept_failures,
               members.size());
  }
  const double step_seconds = static_cast<double>(step.days) * 86400.0 + static_cast<double>(step.nanoseconds) * 1e-9;
  log::write(log::Level::Info, CONSTELLATION_LOG_TARGET,
             "Propagated {} satellites from {} to {} at {:.1f}s step in {:.3f}s", members.size() - kept_failures, start,
             end, step_seconds, seconds_since(t0));
  return {};
}

void Constellation::cache_stages(const ModifiedJulianDate& start, const ModifiedJulianDate& end, TimeSpan step,
                                 ReferenceFrame frame, bool purge_on_fail, DevicePreference device,
                                 std::vector<std::pair<std::string, PropagationError>>& purged, std::size_t& failures) {
  if (cache_window.reference_frame != frame) frame_flip_snapshot = make_frame_flip_snapshot();
  log::write(log::Level::Info, CONSTELLATION_LOG_TARGET, "Dispatching {} satellites for ephemeris propagation",
             members.size());
  KeySet handled;
  std::vector<std::pair<std::string, const SGP4*>> tles;
  // The member of each batch entry: results come back in input order, and no member leaves the
  // table while the stages run, so each result goes to its member without a lookup by key.
  std::vector<Satellite*> tle_members;
  for (auto& [key, member] : members)
    if (detail::sgp4_member(member)) {
      tles.emplace_back(key, &*member.sgp4);
      tle_members.push_back(&member);
      handled.insert(key);
    }
  if (!tles.empty()) {
    log::write(log::Level::Info, CONSTELLATION_LOG_TARGET, "Dispatching {} TLEs for SGP4 propagation with {}",
               tles.size(), device_text(device));
    const auto t_batch = std::chrono::steady_clock::now();
    auto results = sgp4::BatchSGP4::create(tles).propagate(start, end, step, device, frame);
    // A member to be purged stays handled, so no later stage propagates it again.
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (results[i].outcome) {
        tle_members[i]->ephemeris = SharedEphemeris(std::move(*results[i].outcome));
        continue;
      }
      ++failures;
      if (purge_on_fail) purged.emplace_back(results[i].satellite_id, std::move(results[i].outcome.error()));
    }
    log::write(log::Level::Info, CONSTELLATION_LOG_TARGET, "Propagated {} TLEs with SGP4 in {:.3f}s", tles.size(),
               seconds_since(t_batch));
  }

  // Every handled key is a member's, so the sizes tell whether any member is left.
  std::vector<detail::MemberRef> xp_members;
  if (handled.size() < members.size())
    for (const auto& [key, member] : members)
      if (!handled.contains(key) && detail::xp_member(member)) {
        xp_members.emplace_back(&key, &member);
        handled.insert(key);
      }
  if (!xp_members.empty()) {
    log::write(log::Level::Info, CONSTELLATION_LOG_TARGET, "Dispatching {} TLEs for XP propagation with {}",
               xp_members.size(), device_text(device));
    const auto t_batch = std::chrono::steady_clock::now();
    const std::size_t dispatched = xp_members.size();
    auto results = detail::xp_batch(xp_members).propagate(start, end, step, frame, device);
    // What the device declined or could not run (a frame it does not output, a failing device)
    // is no failure of the members: the CPU batch gives them their answers.
    std::vector<detail::MemberRef> declined;
    std::vector<std::size_t> declined_at;
    for (std::size_t i = 0; i < results.size() && i < xp_members.size(); ++i)
      if (!results[i].outcome && device_declined(results[i].outcome.error())) {
        declined.push_back(xp_members[i]);
        declined_at.push_back(i);
      }
    if (!declined.empty()) {
      auto on_cpu = detail::xp_batch(declined).propagate(start, end, step, frame, DevicePreference::CPU);
      for (std::size_t k = 0; k < on_cpu.size() && k < declined_at.size(); ++k)
        results[declined_at[k]] = std::move(on_cpu[k]);
    }
    xp_members.clear();
    for (auto& result : results) {
      if (result.outcome) {
        set_cache(*this, result.satellite_id, std::move(*result.outcome));
        continue;
      }
      ++failures;
      if (purge_on_fail) {
        log::write(log::Level::Warn, CONSTELLATION_LOG_TARGET, "XP cache_ephemeris failed for {}; purging: {}",
                   result.satellite_id, result.outcome.error().to_string());
        purged.emplace_back(result.satellite_id, std::move(result.outcome.error()));
      } else {
        log::write(log::Level::Warn, CONSTELLATION_LOG_TARGET, "XP cache_ephemeris failed for {}: {}",
                   result.satellite_id, result.outcome.error().to_string());
      }
    }
    log::write(log::Level::Info, CONSTELLATION_LOG_TARGET, "Propagated {} TLEs with XP in {:.3f}s", dispatched,
               seconds_since(t_batch));
  }

  if (handled.size() < members.size()) {
    detail::prepare_numerical_stages();
    if (device != DevicePreference::CPU) batch_integrator_stage(*this, start, end, step, frame, device, handled);
    leftover_stages(*this, start, end, step, frame, purge_on_fail, handled, purged, failures);
  }
}

}  // namespace nv
