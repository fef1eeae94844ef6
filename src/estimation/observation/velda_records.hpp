// External observation records in the VELDA schema, one per detection, and their conversion
// into TEME observations. Field names are the records' dictionary keys; angles are degrees
// (rates degrees per second), altitudes and ranges km, range rates km/s, TDOA s, frequencies Hz.
// Fields marked as read only are carried so a reader can convert every key it is given; the
// builders drop them.
#pragma once

#include <optional>
#include <string>

namespace nv {

struct VeldaOpticalRecord {
  std::string id;
  std::optional<std::string> satellite_id;
  std::string telescope_id;
  std::string epoch;
  std::optional<std::string> creation_epoch;   // read only
  double right_ascension = 0.0;                // deg
  double declination = 0.0;                    // deg
  std::optional<double> right_ascension_rate;  // deg/s
  std::optional<double> declination_rate;      // deg/s
  double sensor_latitude = 0.0;                // deg
  double sensor_longitude = 0.0;               // deg
  double sensor_altitude = 0.0;                // km
  double angular_noise = 0.0;                  // deg
  std::optional<double> angular_rate_noise;    // deg/s
};

struct VeldaRadarRecord {
  std::string id;
  std::optional<std::string> satellite_id;
  std::string antenna_id;
  std::string epoch;
  std::optional<std::string> creation_epoch;         // read only
  std::optional<double> range;                       // km; the path over both legs when bistatic
  std::optional<double> range_rate;                  // km/s
  std::optional<double> range_noise;                 // km
  std::optional<double> range_rate_noise;            // km/s
  std::optional<double> right_ascension;             // deg
  std::optional<double> declination;                 // deg
  std::optional<double> right_ascension_rate;        // deg/s
  std::optional<double> declination_rate;            // deg/s
  std::optional<double> angular_noise;               // deg
  std::optional<double> angular_rate_noise;          // deg/s
  double sensor_latitude = 0.0;                      // deg
  double sensor_longitude = 0.0;                     // deg
  double sensor_altitude = 0.0;                      // km
  std::optional<double> secondary_sensor_latitude;   // deg
  std::optional<double> secondary_sensor_longitude;  // deg
  std::optional<double> secondary_sensor_altitude;   // km
};

struct VeldaDoaRecord {
  std::string id;
  std::optional<std::string> satellite_id;
  std::string primary_antenna_id;
  std::string secondary_antenna_id;  // read only
  std::string epoch;
  std::optional<std::string> creation_epoch;  // read only
  double tdoa = 0.0;                          // s
  double tdoa_noise = 0.0;                    // s
  std::optional<double> fdoa;                 // Hz
  std::optional<double> fdoa_noise;           // Hz
  std::optional<double> frequency;            // Hz
  std::optional<double> snr;                  // read only
  double primary_sensor_latitude = 0.0;       // deg
  double primary_sensor_longitude = 0.0;      // deg
  double primary_sensor_altitude = 0.0;       // km
  double secondary_sensor_latitude = 0.0;     // deg
  double secondary_sensor_longitude = 0.0;    // deg
  double secondary_sensor_altitude = 0.0;     // km
};

struct VeldaRfRecord {
  std::string id;
  std::optional<std::string> satellite_id;
  std::string antenna_id;
  std::string epoch;
  std::optional<std::string> creation_epoch;  // read only
  std::optional<double> range_rate;           // km/s
  std::optional<double> range_rate_noise;     // km/s
  std::optional<double> frequency;            // read only
  std::optional<double> bandwidth;            // read only
  std::optional<double> frequency_shift;      // read only
  std::optional<double> snr;                  // read only
  double sensor_latitude = 0.0;               // deg
  double sensor_longitude = 0.0;              // deg
  double sensor_altitude = 0.0;               // km
};

// The first value of a record that no detection can have, as the refusal text that names the
// field and the record's id ("declination of observation 'o1' is outside -90 to 90 deg (95)"):
// a value that is not finite, a negative range, path length, noise or frequency, a latitude or
// declination beyond 90 degrees, or a site altitude outside the Earth's neighbourhood. Nothing
// when every value the conversion uses is possible; fields read but not used are not checked.
// A noise of zero passes: readers of the sensor take a noise that is not positive as unknown.
std::optional<std::string> velda_record_refusal(const VeldaOpticalRecord& record);
std::optional<std::string> velda_record_refusal(const VeldaRadarRecord& record);
std::optional<std::string> velda_record_refusal(const VeldaDoaRecord& record);
std::optional<std::string> velda_record_refusal(const VeldaRfRecord& record);

// Noise given to a channel that a record measures without reporting its noise.
inline constexpr double VELDA_DEFAULT_RANGE_NOISE = 0.1;                      // km
inline constexpr double VELDA_DEFAULT_RANGE_RATE_NOISE = 0.001;               // km/s
inline constexpr double VELDA_DEFAULT_ANGULAR_NOISE = 8.726646259971648e-06;  // rad (0.0005 deg)

}  // namespace nv
