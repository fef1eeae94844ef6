// Field keys of the scenario records read from scenario-artifact JSON. A key identifies a
// field only when it matches exactly (same bytes, same case); every other key maps to
// kIgnoredKey, whose value the reader skips without error.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace nv::scenario_keys {

// The largest size_t value, which no index into the tables below can equal.
inline constexpr std::size_t IGNORED_KEY = static_cast<std::size_t>(-1);

// Positions are the field numbers that field_index returns: "parent_id" is 0, "epoch" 2 and
// "child_state_at_separation" 6. Reordering or inserting a name renumbers the fields, so code that
// acts on the numbers must change with it. The array size must match the list too: too few names
// would leave empty entries at the end, and an empty key would match one.
inline constexpr std::array<std::string_view, 7> SEPARATION_RECORD = {"parent_id",
                                                                      "child_id",
                                                                      "epoch",
                                                                      "delta_v",
                                                                      "delta_v_frame",
                                                                      "parent_state_at_separation",
                                                                      "child_state_at_separation"};

// Indices belong to their own table: "epoch" is 1 here but 2 in SEPARATION_RECORD.
inline constexpr std::array<std::string_view, 3> MANEUVER_EVENT = {"satellite_id", "epoch", "delta_v"};

// Field numbers run from 0 for "kind" to 12 for "endgame".
inline constexpr std::array<std::string_view, 13> LAUNCH_SCENARIO_REPORT = {"kind",
                                                                            "launch_epoch",
                                                                            "injection_epoch",
                                                                            "tail_end_epoch",
                                                                            "intercept_epoch",
                                                                            "departure_delta_v",
                                                                            "closing_speed",
                                                                            "transfer_burn_epochs",
                                                                            "settle_epoch",
                                                                            "staged",
                                                                            "departure_burn_duration",
                                                                            "propellant_consumed",
                                                                            "endgame"};

// The position of `key` in the record's field order, or kIgnoredKey.
template <std::size_t N>
constexpr std::size_t field_index(const std::array<std::string_view, N>& keys, std::string_view key) {
  // A linear search that returns the first match, so names within a table must be unique for each
  // to be reachable. "delta_v" does not match "delta_v_frame", because whole strings are compared.
  for (std::size_t i = 0; i < N; ++i)
    if (keys[i] == key) return i;
  return IGNORED_KEY;
}

// Being constexpr, these wrappers can also be evaluated at compile time, for example in a case
// label.
constexpr std::size_t separation_record_field(std::string_view key) { return field_index(SEPARATION_RECORD, key); }
constexpr std::size_t maneuver_event_field(std::string_view key) { return field_index(MANEUVER_EVENT, key); }
constexpr std::size_t launch_scenario_report_field(std::string_view key) {
  return field_index(LAUNCH_SCENARIO_REPORT, key);
}

}  // namespace nv::scenario_keys
