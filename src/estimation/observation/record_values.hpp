// The values an outside detection record may carry. Feeds and databases store NaN and infinity
// in number fields and sometimes a value no detection can have (a declination of 95 degrees, a
// site 7,000 km below the ground, a negative range); passed on, they give an observer at no place
// or a measurement of nothing, and every fit or residual built on it is noise. The readers of
// outside records check each value they use with these rules and refuse the record by the first
// failing field, in the readers' own field order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nv {

// A site's altitude above the WGS-84 ellipsoid: from below the deepest ocean floor (about 11 km)
// to the edge of the Earth's Hill sphere (about 1.5 million km), so that ground stations, ships,
// aircraft and sensors in any Earth orbit pass and a mistyped unit or sign does not.
inline constexpr double RECORD_SITE_MIN_ALTITUDE_KM = -12.0;
inline constexpr double RECORD_SITE_MAX_ALTITUDE_KM = 1.5e6;

// The first refusal among the checks made on one record, in the order they are made. Its texts
// read "{field} of observation '{id}' {what is wrong} ({value})".
class RecordValues {
 public:
  explicit RecordValues(std::string_view observation_id) : id_(observation_id) {}

  // Any finite value (an angle, a rate, a time or frequency difference).
  RecordValues& finite(std::string_view field, std::optional<double> value);
  // Finite and not below zero (a range, a path length, a noise, a frequency).
  RecordValues& non_negative(std::string_view field, std::optional<double> value);
  // Finite and within [-limit, limit] (a latitude or a declination); `bounds` says so in the
  // record's unit ("-90 to 90 deg").
  RecordValues& within(std::string_view field, std::optional<double> value, double limit, std::string_view bounds);
  // Finite and within the site altitudes above [km].
  RecordValues& site_altitude(std::string_view field, std::optional<double> value);

  const std::optional<std::string>& refusal() const { return refusal_; }

 private:
  bool checked(std::string_view field, std::optional<double> value);
  void refuse(std::string_view field, std::string_view what, double value);

  std::string_view id_;
  std::optional<std::string> refusal_;
};

}  // namespace nv
