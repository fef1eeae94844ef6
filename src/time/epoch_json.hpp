// JSON forms of epochs and time systems, on the project's JSON reader and writer.
//
// An epoch is written {"days":60000,"nanoseconds":43200000000000,"time_system":"TAI"}. It is
// read from that object (members in any order, unknown members skipped, a repeated member
// refused) or from a [days, nanoseconds, system] array; days and nanoseconds must be 64-bit
// integers, the system its case-sensitive name or {"NAME":null}. The values are normalised,
// so nothing read is out of range.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "json/reader.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

void append_modified_julian_date(std::string& out, const ModifiedJulianDate& epoch);
// From JSON text; a failure carries the reader's position.
json::Result<ModifiedJulianDate> read_modified_julian_date(json::Reader& reader);
// From a parsed tree (no position; a tree cannot hold repeated keys).
json::Result<ModifiedJulianDate> read_modified_julian_date(const nlohmann::json& value);

void append_time_system(std::string& out, TimeSystem system);
json::Result<TimeSystem> read_time_system(json::Reader& reader);
json::Result<TimeSystem> read_time_system(const nlohmann::json& value);

}  // namespace nv
