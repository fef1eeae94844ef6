// Caching every member's arc over one window: classic element sets go through the SGP4 batch,
// Gauss-Jackson vectors through the batch integrator when a device path is wanted, and the rest
// member by member on the pool. The previous frame's arcs are kept so flipping back is free.
#include <chrono>
#include <limits>
#include <unordered_set>

#include "bodies/batch_integrator/batch_integrator.hpp"
#include "bodies/constellation/constellation.hpp"
#include "log/log.hpp"
#include "parallel/pool.hpp"
#include "propagation/sgp4_batch/batch_sgp4.hpp"

namespace nv {
namespace {

constexpr std::uint64_t SNAPSHOT_CAP_BYTES = 67108864;
constexpr std::uint64_t BYTES_PER_STATE = 120;

using KeySet = std::unordered_set<std::string, SeededKeyHash>;

bool analytic_tle(const Satellite& s) { return s.tle && (s.tle->ephemeris_type == 0 || s.tle->ephemeris_type == 2); }

bool sgp4_member(const Satellite& s) { return s.sgp4.has_value() && analytic_tle(s); }
bool vector_member(const Satellite& s) {
  return !s.sgp4 && (!s.tle || !analytic_tle(s)) && s.cartesian_state &&
         s.integrator.settings().integrator_type == IntegratorType::GaussJackson8;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void set_cache(Constellation& c, const std::string& key, Ephemeris ephemeris) {
  auto it = c.members.find(key);
  if (it != c.members.end()) it->second.ephemeris = SharedEphemeris(std::move(ephemeris));
}

bool covers(const Ephemeris& e, const ModifiedJulianDate& start, const ModifiedJulianDate& end) {
  return !e.states.empty() && e.states.front().epoch <= start && e.states.back().epoch >= end;
}

bool snapshot_matches(const Constellation& c, const FrameFlipSnapshot& s, const ModifiedJulianDate& start,
                      const ModifiedJulianDate& end, TimeSpan step, ReferenceFrame frame, DevicePreference device) {
  if (s.reference_frame != frame || s.start != start || s.end != end || s.step != step || s.device != device) return false;
  if (s.ephemerides.size() != c.members.size()) return false;
  for (const auto& [key, member] : c.members)
    if (!s.ephemerides.contains(key)) return false;
  return true;
}

std::string device_text(DevicePreference device) {
  if (device == DevicePreference::GPU) return "GPU";
  if (device == DevicePreference::Auto) return fmt::format("{} CPU cores (auto)", parallel::thread_count());
  return fmt::format("{} CPU cores", parallel::thread_count());
}

void purge(Constellation& c, const std::string& key) { c.members.erase(key); }

}  // namespace

std::optional<FrameFlipSnapshot> Constellation::make_frame_flip_snapshot() const {
  const ConstellationCacheWindow& w = cache_window;
  if (!w.start || !w.end || !w.step || !w.reference_frame || !w.device) return std::nullopt;
  std::uint64_t bytes = 0;
  for (const auto& [key, member] : members) {
    if (!member.ephemeris) return std::nullopt;
    const std::uint64_t size = member.ephemeris->get().states.size() * BYTES_PER_STATE;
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

void Constellation::cache_ephemeris(const ModifiedJulianDate& start, const ModifiedJulianDate& end, TimeSpan step,
                                    std::optional<ReferenceFrame> requested_frame, bool purge_on_fail,
                                    DevicePreference device) {
  const ReferenceFrame frame = requested_frame.value_or(ReferenceFrame::TEME);
  if (frame_flip_snapshot && snapshot_matches(*this, *frame_flip_snapshot, start, end, step, frame, device)) {
    std::optional<FrameFlipSnapshot> leaving = make_frame_flip_snapshot();
    FrameFlipSnapshot restoring = std::move(*frame_flip_snapshot);
    for (auto& [key, ephemeris] : restoring.ephemerides) members.at(key).ephemeris = std::move(ephemeris);
    cache_window = {restoring.start, restoring.end, step, frame, device};
    frame_flip_snapshot = std::move(leaving);
    return;
  }
  if (cache_window.reference_frame != frame) frame_flip_snapshot = make_frame_flip_snapshot();

  const auto t0 = std::chrono::steady_clock::now();
  log::write(log::Level::Info, CONSTELLATION_LOG_TARGET, "Dispatching {} satellites for ephemeris propagation",
             members.size());
  KeySet handled;
  std::vector<std::pair<std::string, const SGP4*>> tles;
  for (const auto& [key, member] : members)
    if (sgp4_member(member)) {
      tles.emplace_back(key, &*member.sgp4);
      handled.insert(key);
    }
  if (!tles.empty()) {
    log::write(log::Level::Info, CONSTELLATION_LOG_TARGET, "Dispatching {} TLEs for SGP4 propagation with {}",
               tles.size(), device_text(device));
    const auto t_batch = std::chrono::steady_clock::now();
    auto results = sgp4::BatchSGP4::create(tles).propagate(start, end, step, device, frame);
    for (auto& result : results) {
      if (result.outcome) {
        set_cache(*this, result.satellite_id, std::move(*result.outcome));
      } else if (purge_on_fail) {
        purge(*this, result.satellite_id);
        handled.erase(result.satellite_id);
      }
    }
    log::write(log::Level::Info, CONSTELLATION_LOG_TARGET, "Propagated {} TLEs with SGP4 in {:.3f}s", tles.size(),
               seconds_since(t_batch));
  }

  if (device != DevicePreference::CPU) {
    // Members an earlier stage handled are left out so that none is propagated twice.
    std::optional<BatchIntegrator> batch;
    std::vector<std::string> keys;
    for (const auto& [key, member] : members) {
      if (handled.contains(key) || !vector_member(member)) continue;
      const IntegratorSettings& settings = member.integrator.settings();
      if (!batch) batch.emplace(settings.performance_priority, settings.force_model.include_drag);
      if (batch->add_satellite(member)) keys.push_back(key);
    }
    if (batch && !batch->empty()) {
      log::write(log::Level::Info, CONSTELLATION_LOG_TARGET,
                 "Dispatching {} vectors for numerical propagation via BatchIntegrator (device={})", batch->size(),
                 device == DevicePreference::GPU ? "GPU" : "Auto");
      const auto t_batch = std::chrono::steady_clock::now();
      std::size_t populated = 0;
      auto results = batch->propagate_ephemeris(start, end, step, frame, device);
      for (std::size_t i = 0; i < results.size(); ++i) {
        auto& outcome = results[i].outcome;
        if (!outcome) {
          log::write(log::Level::Debug, CONSTELLATION_LOG_TARGET, "BatchIntegrator failed for {}: {}", keys[i],
                     outcome.error().to_string());
        } else if (!covers(*outcome, start, end)) {
          log::write(log::Level::Debug, CONSTELLATION_LOG_TARGET,
                     "BatchIntegrator arc for {} did not cover requested window", keys[i]);
        } else {
          set_cache(*this, keys[i], std::move(*outcome));
          handled.insert(keys[i]);
          ++populated;
        }
      }
      log::write(log::Level::Info, CONSTELLATION_LOG_TARGET, "BatchIntegrator populated {} / {} satellites in {:.3f}s",
                 populated, batch->size(), seconds_since(t_batch));
    }
  }

  std::vector<std::pair<const std::string*, Satellite*>> rest;
  for (auto& [key, member] : members)
    if (!handled.contains(key)) rest.emplace_back(&key, &member);
  if (device == DevicePreference::GPU && !rest.empty()) {
    log::write(log::Level::Warn, CONSTELLATION_LOG_TARGET,
               "{} satellites were not cached because explicit GPU propagation did not handle them", rest.size());
    std::vector<std::string> keys;
    for (auto [key, member] : rest) keys.push_back(*key);
    rest.clear();
    if (purge_on_fail)
      for (const std::string& key : keys) purge(*this, key);
  }
  if (!rest.empty()) {
    log::write(log::Level::Info, CONSTELLATION_LOG_TARGET, "Dispatching {} vectors for numerical propagation with {} CPU cores",
               rest.size(), parallel::thread_count());
    const auto t_batch = std::chrono::steady_clock::now();
    std::vector<char> failed(rest.size(), 0);
    parallel::for_each(rest.size(), [&](std::size_t i) {
      failed[i] = rest[i].second->propagate_window(start, end, step, frame).has_value() ? 0 : 1;
    });
    log::write(log::Level::Info, CONSTELLATION_LOG_TARGET, "Propagated {} satellites numerically in {:.3f}s",
               rest.size(), seconds_since(t_batch));
    if (purge_on_fail) {
      std::vector<std::string> keys;
      for (std::size_t i = 0; i < rest.size(); ++i)
        if (failed[i]) keys.push_back(*rest[i].first);
      for (const std::string& key : keys) purge(*this, key);
    }
  }

  cache_window = {start, end, step, frame, device};
  const double step_seconds = static_cast<double>(step.days) * 86400.0 + static_cast<double>(step.nanoseconds) * 1e-9;
  log::write(log::Level::Info, CONSTELLATION_LOG_TARGET, "Propagated {} satellites from {} to {} at {:.1f}s step in {:.3f}s",
             members.size(), start, end, step_seconds, seconds_since(t0));
}

}  // namespace nv
