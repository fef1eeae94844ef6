// A population of satellites keyed by satellite id, with the metadata of the last
// population-wide ephemeris cache, and the walks that bring every member to one epoch.
//
// Members are held by value: a satellite handed in is copied and one handed out is a copy
// (sharing the member's cached ephemeris). Every membership change clears the cache window,
// since the window describes arcs of exactly the members that were cached together.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bodies/satellite/satellite.hpp"
#include "catalogs/tle_catalog.hpp"
#include "core/reference_frame.hpp"
#include "elements/cartesian_state.hpp"
#include "elements/ephemeris.hpp"
#include "enums/core_options.hpp"
#include "propagation/propagation_error.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

inline constexpr std::string_view CONSTELLATION_LOG_TARGET = "norvane::bodies::constellation";

// Which window, grid, frame and device the members' cached arcs were last built for; every
// field is independent and absent until a caching call or a declaration sets it.
struct ConstellationCacheWindow {
  std::optional<ModifiedJulianDate> start;
  std::optional<ModifiedJulianDate> end;
  std::optional<TimeSpan> step;
  std::optional<ReferenceFrame> reference_frame;
  std::optional<DevicePreference> device;
};

// Arcs kept from the previous cache frame so that switching back to it needs no propagation.
struct FrameFlipSnapshot {
  TimeSpan step;
  ModifiedJulianDate start;
  ModifiedJulianDate end;
  ReferenceFrame reference_frame = ReferenceFrame::TEME;
  DevicePreference device{};
  std::unordered_map<std::string, SharedEphemeris, SeededKeyHash> ephemerides;
};

// Keyed by satellite id; the keyed hash makes the walk order differ between tables, so every
// ordered view sorts the ids itself.
using ConstellationMembers = std::unordered_map<std::string, Satellite, SeededKeyHash>;
using MemberStates = std::unordered_map<std::string, CartesianState, SeededKeyHash>;

// A member a caching call removed for its failure: its key, its record as it was, and the failure.
struct PurgedMember {
  std::string key;
  Satellite satellite;
  PropagationError error;
};

struct Constellation {
  std::string id;  // version-4 UUID, fixed for the life of the record
  std::optional<std::string> name;
  ConstellationMembers members;
  ConstellationCacheWindow cache_window;
  std::optional<FrameFlipSnapshot> frame_flip_snapshot;

  // Fresh id, no members, unset window.
  static Constellation create(std::optional<std::string> name = std::nullopt);
  // One member per catalogue entry, keyed (and identified) by the catalogue key whatever the
  // element set's name; an element set without a propagator still gives a member.
  static Constellation from_tle_catalog(const TLECatalog& catalog);

  // A copy sharing the member's cached ephemeris, or nothing for an absent id.
  std::optional<Satellite> get_satellite(const std::string& satellite_id) const;
  // Stores the satellite (replacing any member under the id) and clears the cache window.
  void add_satellite(std::string satellite_id, Satellite satellite);
  // The removed member; the cache window is cleared only when one was removed.
  std::optional<Satellite> remove_satellite(const std::string& satellite_id);
  void reset_cache_window();

  // Ids sorted by their bytes, a proper prefix first.
  std::vector<std::string> sorted_keys() const;
  // (id, member) pairs in table order.
  std::vector<std::pair<const std::string*, const Satellite*>> member_refs() const;

  // The refusal text when the window's grid over every member passes the bounds of
  // work_limits.hpp; nothing otherwise.
  std::optional<std::string> window_refusal(const ModifiedJulianDate& start, const ModifiedJulianDate& end,
                                            TimeSpan step) const;
  // "No GPU is available for propagation" when the caller asks for the GPU explicitly and the
  // process has none; nothing otherwise. A missing device is no member's failure, so caching
  // refuses the request as a whole rather than failing (or purging) every member.
  std::optional<std::string> device_refusal(DevicePreference device) const;
  // Propagates every member over [start, end] at `step` in `frame` (TEME when absent) and keeps
  // each result as the member's cache; a member's failure never reaches the caller: the member
  // keeps its previous cache, or is removed with `purge_on_fail`. Records the window only when
  // every member left holds an arc of this call (a failure without the purge leaves it unset).
  // A step that is not positive, or an end before the start, is refused before anything is
  // touched. The call as a whole fails only for a window past the bounds or an explicit GPU
  // request without a GPU (both refused before any work) and for a stop request; then, as when
  // an allocation failure escapes, every member's arc, the window and the frame-flip snapshot
  // are left as they were. With `removed` given, the members the purge removes are handed
  // there (in no particular order) instead of being dropped.
  std::expected<void, std::string> cache_ephemeris(const ModifiedJulianDate& start, const ModifiedJulianDate& end,
                                                   TimeSpan step, std::optional<ReferenceFrame> frame,
                                                   bool purge_on_fail, DevicePreference device,
                                                   std::vector<PurgedMember>* removed = nullptr);
  // The current caches shared by reference, or nothing when the window is incomplete, a member
  // has no cache or the states exceed the size cap.
  std::optional<FrameFlipSnapshot> make_frame_flip_snapshot() const;

  // Why the members' cached arcs cannot serve association over [first, last] (compared as
  // stored): the cache is not in TEME, or some members' arcs do not span the range; nothing when
  // they can.
  std::optional<std::string> members_missing_teme_cache(const ModifiedJulianDate& first,
                                                        const ModifiedJulianDate& last) const;

 private:
  // The propagation stages of cache_ephemeris; the members to purge are collected with their
  // failures, not erased.
  void cache_stages(const ModifiedJulianDate& start, const ModifiedJulianDate& end, TimeSpan step, ReferenceFrame frame,
                    bool purge_on_fail, DevicePreference device,
                    std::vector<std::pair<std::string, PropagationError>>& purged, std::size_t& failures);

 public:
  // Every member's TEME state at `epoch`, computed in parallel; members whose propagation
  // fails are logged and left out. Never fails as a whole.
  MemberStates states_at_epoch(const ModifiedJulianDate& epoch) const;
  // The same rotated to `target` with one transform built for the epoch; fails (before any
  // member is propagated) only when that transform cannot be built.
  std::expected<MemberStates, std::string> states_at_epoch_in_frame(const ModifiedJulianDate& epoch,
                                                                    ReferenceFrame target) const;
};

}  // namespace nv
