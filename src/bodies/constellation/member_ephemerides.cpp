// Report arcs for every member: the same batching as the cache walk, but always in TEME, on
// copies of the members, and with every member's outcome (arc or failure text) returned.
#include "bodies/constellation/member_ephemerides.hpp"

#include <chrono>

#include "bodies/constellation/detail/member_groups.hpp"
#include "log/log.hpp"
#include "parallel/pool.hpp"
#include "propagation/sgp4_batch/batch_sgp4.hpp"

namespace nv {
namespace {

using detail::KeySet;

// Covers as stored in the cache (raw epoch comparison), for serving without propagation.
bool cache_covers_window(const Satellite& s, const ModifiedJulianDate& start, const ModifiedJulianDate& end) {
  return s.ephemeris && detail::arc_covers(s.ephemeris->get(), start, end);
}

// Serves only to choose whether to warn. A frame recorded on the cache window settles the
// question; without one, the members are searched for a covering arc whose first knot is not in
// TEME.
bool non_teme_cache_covers(const Constellation& c, const ModifiedJulianDate& start, const ModifiedJulianDate& end) {
  const ConstellationCacheWindow& w = c.cache_window;
  if (!w.start || !w.end || start < *w.start || *w.end < end) return false;
  if (w.reference_frame) return *w.reference_frame != ReferenceFrame::TEME;
  for (const auto& [key, member] : c.members)
    if (cache_covers_window(member, start, end) && member.ephemeris->get().knots.frame(0) != ReferenceFrame::TEME)
      return true;
  return false;
}

// All or nothing: one member without a covering arc gives up the whole list, so cached and fresh
// arcs are never mixed in one answer.
std::optional<std::vector<std::pair<std::string, MemberEphemeris>>> served_from_cache(const Constellation& c,
                                                                                      const ModifiedJulianDate& start,
                                                                                      const ModifiedJulianDate& end) {
  const ConstellationCacheWindow& w = c.cache_window;
  if (!w.start || !w.end || start < *w.start || *w.end < end) return std::nullopt;
  if (w.reference_frame && *w.reference_frame != ReferenceFrame::TEME) return std::nullopt;
  if (!w.reference_frame) {
    // An empty list is an answer, unlike nullopt, which sends the caller off to propagate.
    if (c.members.empty()) return std::vector<std::pair<std::string, MemberEphemeris>>{};
    for (const auto& [key, member] : c.members)
      if (member.ephemeris && !member.ephemeris->get().knots.empty() &&
          member.ephemeris->get().knots.frame(0) != ReferenceFrame::TEME)
        return std::nullopt;
  }
  std::vector<std::pair<std::string, MemberEphemeris>> served;
  for (const auto& [key, member] : c.members) {
    if (!cache_covers_window(member, start, end)) return std::nullopt;
    served.emplace_back(key, *member.ephemeris);
  }
  return served;
}

// Keeps the arc by moving it and flattens the typed error to its text, the form report entries
// carry.
std::expected<Ephemeris, std::string> entry_of(std::expected<Ephemeris, PropagationError> outcome) {
  if (outcome) return std::move(*outcome);
  return std::unexpected(outcome.error().to_string());
}

// Batch-integrator entries for the Gauss-Jackson vectors of `integrated`; under Auto a failed or
// short arc is left out (and logged) so that the member is propagated on its own afterwards.
void batch_integrator_entries(const std::vector<detail::MemberRef>& integrated, const ModifiedJulianDate& start,
                              const ModifiedJulianDate& end, TimeSpan step, DevicePreference device,
                              std::vector<MemberEphemerisOutcome>& entries, KeySet& handled) {
  std::vector<detail::MemberRef> vectors;
  for (auto ref : integrated)
    if (detail::gauss_jackson_vector(*ref.second)) vectors.push_back(ref);
  // Holds only the vectors that agree with the first one's settings. The others produce no result
  // here, never reach `handled`, and so fall to the caller's remainder.
  std::optional<BatchIntegrator> batch = detail::batch_integrator_group(vectors);
  if (!batch || batch->empty()) return;
  log::write(log::Level::Info, CONSTELLATION_LOG_TARGET,
             "Dispatching {} vectors for report ephemeris via BatchIntegrator (device={})", batch->size(),
             device == DevicePreference::GPU ? "GPU" : "Auto");
  const auto t0 = std::chrono::steady_clock::now();
  auto results = batch->propagate_ephemeris(start, end, step, ReferenceFrame::TEME, device);
  log::write(log::Level::Info, CONSTELLATION_LOG_TARGET, "BatchIntegrator computed {} report ephemerides in {:.3f}s",
             batch->size(), detail::seconds_since(t0));
  for (auto& [key, result] : results) {
    // Three cases: a failed run keeps its own error text, an arc that covers the window is moved
    // out, and an arc that stops short is turned into a failure.
    std::expected<Ephemeris, std::string> outcome =
        !result ? entry_of(std::move(result))
        : detail::arc_covers(*result, start, end)
            ? std::expected<Ephemeris, std::string>(std::move(*result))
            : std::unexpected(std::string("BatchIntegrator ephemeris did not cover requested window"));
    // With an explicit GPU request the failure is the member's final entry, since no other
    // propagator will run. Otherwise the `continue` leaves the key out of `handled`, which is what
    // sends the member to the per-member pass.
    if (!outcome && device != DevicePreference::GPU) {
      log::write(log::Level::Debug, CONSTELLATION_LOG_TARGET, "BatchIntegrator failed for {}: {}", key,
                 outcome.error());
      continue;
    }
    // The key must be copied into the set before the next line moves it away.
    handled.insert(key);
    entries.emplace_back(std::move(key), std::move(outcome));
  }
}

}  // namespace

// Splits the members three ways, runs the two TLE batches, then takes the integrated members
// through the batch integrator and, for what is left, one by one on the pool. Entries come out in
// that order of stages, not in member order, so a caller must match them by key.
std::vector<MemberEphemerisOutcome> build_member_ephemerides(const ConstellationMembers& members,
                                                             const ModifiedJulianDate& start,
                                                             const ModifiedJulianDate& end, TimeSpan step,
                                                             DevicePreference device) {
  std::vector<std::pair<std::string, const SGP4*>> gp;
  std::vector<detail::MemberRef> xp_group;
  std::vector<detail::MemberRef> integrated;
  for (const auto& [key, member] : members) {
    // The last branch takes whatever the first two refuse, so no member is lost from the split.
    if (detail::sgp4_member(member))
      gp.emplace_back(key, &*member.sgp4);
    else if (detail::xp_member(member))
      xp_group.emplace_back(&key, &member);
    else
      integrated.emplace_back(&key, &member);
  }
  log::write(log::Level::Info, CONSTELLATION_LOG_TARGET, "Ephemeris dispatch: {} GP, {} XP, {} integrator satellites",
             gp.size(), xp_group.size(), integrated.size());

  std::vector<MemberEphemerisOutcome> entries;
  entries.reserve(members.size());
  if (!gp.empty())
    for (auto& result : sgp4::BatchSGP4::create(gp).propagate(start, end, step, device, ReferenceFrame::TEME))
      entries.emplace_back(std::move(result.satellite_id), entry_of(std::move(result.outcome)));
  if (!xp_group.empty())
    for (auto& result : detail::xp_batch(xp_group).propagate(start, end, step, ReferenceFrame::TEME, device))
      entries.emplace_back(std::move(result.satellite_id), entry_of(std::move(result.outcome)));
  // Returning here spares a population of TLE members the loading of the Sun, Moon and Earth
  // tables.
  if (integrated.empty()) return entries;

  detail::prepare_numerical_stages();
  KeySet handled;
  // A CPU request skips the batch, so `handled` stays empty and each integrated member goes to the
  // per-member pass.
  if (device != DevicePreference::CPU) batch_integrator_entries(integrated, start, end, step, device, entries, handled);

  std::vector<detail::MemberRef> rest;
  for (auto pair : integrated)
    if (!handled.contains(*pair.first)) rest.push_back(pair);
  // An explicit GPU request does not fall back to the per-member pass: members the batch did not
  // take, for example those with other settings, get a failure entry.
  if (device == DevicePreference::GPU) {
    for (auto [key, member] : rest)
      entries.emplace_back(*key, std::unexpected(std::string("explicit GPU propagation did not handle satellite")));
    return entries;
  }
  // One preset slot per member lets each worker write only its own index, so the vector needs no
  // lock but must not be resized meanwhile. The initial error is a placeholder that both branches
  // below overwrite.
  std::vector<std::expected<Ephemeris, std::string>> outcomes(rest.size(), std::unexpected(std::string()));
  parallel::for_each(rest.size(), [&](std::size_t i) {
    // A copy, so the report never disturbs the member's cache or integrator state.
    Satellite copy = rest[i].second->copy_for_window(start, end);
    auto window = copy.propagate_window(start, end, step, ReferenceFrame::TEME);
    if (!window) {
      outcomes[i] = std::unexpected(window.error().to_string());
      return;
    }
    // Copied out, because the local satellite copy ends with this call.
    outcomes[i] = **window;
  });
  for (std::size_t i = 0; i < rest.size(); ++i) entries.emplace_back(*rest[i].first, std::move(outcomes[i]));
  return entries;
}

// Tries the cache first, then propagates every member under Auto; a failure becomes an entry of
// its own and does not spoil the list. Nothing is written back, so a later call that the cache
// cannot serve does the work again.
std::vector<std::pair<std::string, MemberEphemeris>> member_ephemerides_over_window(const Constellation& c,
                                                                                    const ModifiedJulianDate& start,
                                                                                    const ModifiedJulianDate& end,
                                                                                    TimeSpan step) {
  if (auto served = served_from_cache(c, start, end)) return std::move(*served);
  if (non_teme_cache_covers(c, start, end))
    log::write(log::Level::Warn, CONSTELLATION_LOG_TARGET,
               "Constellation {} ephemeris cache covers the report window but is not in TEME; the bulk-ephemeris / "
               "plot / coverage / placement reports return TEME, so the covering non-TEME cache is not served and the "
               "window is re-propagated in TEME and discarded on every call. Re-cache the constellation in "
               "ReferenceFrame::TEME to serve it directly.",
               c.id);
  std::vector<std::pair<std::string, MemberEphemeris>> list;
  for (auto& [key, outcome] : build_member_ephemerides(c.members, start, end, step, DevicePreference::Auto)) {
    if (outcome)
      list.emplace_back(std::move(key), std::move(*outcome));
    else
      list.emplace_back(std::move(key), MemberEphemerisFailed{std::move(outcome.error())});
  }
  return list;
}

}  // namespace nv
