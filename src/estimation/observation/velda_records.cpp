// Conversion of external detection records into observations. Every kind shares the same steps:
// the epoch text, the site in TEME at that epoch (the Earth-fixed site at rest, so the TEME state
// carries the rotation velocity), a sensor with permissive constraints and the record's noises.
#include <utility>

#include "core/constants.hpp"
#include "elements/geodetic.hpp"
#include "estimation/observation/observation.hpp"
#include "estimation/observation/record_values.hpp"

namespace nv {

namespace {

using constants::DEG_TO_RAD;

// An absent value stays absent and does not become zero, which would read as a measurement.
std::optional<double> degrees_to_radians(const std::optional<double>& degrees) {
  return degrees ? std::optional<double>(*degrees * DEG_TO_RAD) : std::nullopt;
}

// The reported noise, else the default when the channel is measured, else nothing: a reported
// noise stays on the sensor even when its measurement is absent.
std::optional<double> noise_or_default(const std::optional<double>& reported, bool measured, double fallback) {
  // Presence decides, not size: a reported noise of 0 is kept and does not fall back to the
  // default.
  if (reported) return reported;
  if (measured) return fallback;
  return std::nullopt;
}

// Every failure of a record conversion is a fault of the record (its epoch or its coverage by the
// Earth-orientation tables), so all of them are reported as invalid input.
Error record_error(std::string message) { return Error::invalid_argument(std::move(message)); }

// Reduces the parser's error to its text and reports it again as invalid input.
std::expected<ModifiedJulianDate, Error> record_epoch(const std::string& text) {
  auto epoch = ModifiedJulianDate::from_string_with_suffix(text);
  if (!epoch) return std::unexpected(record_error(epoch.error().to_string()));
  return *epoch;
}

// Takes latitude and longitude in degrees and converts them here; the altitude passes through
// unconverted. The epoch is needed because the TEME position of a fixed site changes as the Earth
// turns.
std::expected<CartesianState, Error> site_in_teme(double latitude_deg, double longitude_deg, double altitude,
                                                  const ModifiedJulianDate& epoch) {
  const GeodeticPosition site = GeodeticPosition::at(latitude_deg * DEG_TO_RAD, longitude_deg * DEG_TO_RAD, altitude);
  auto state = site.state_at_epoch(epoch, ReferenceFrame::TEME);
  if (!state) return std::unexpected(record_error(state.error().message()));
  return std::move(*state);
}

// Builds the observation directly and has no way to report an error, so the record's values must
// have been checked before this point. Angles in `elements` must already be in radians, and
// `origin` must be the TEME state at `epoch`.
Observation assemble(std::string id, std::optional<std::string> satellite_id, Sensor sensor,
                     const TopocentricElements& elements, const CartesianState& origin, const ModifiedJulianDate& epoch,
                     std::optional<SignalMeasurement> payload) {
  Observation observation{std::move(id), std::move(sensor),
                          TopocentricState(elements, origin, epoch, ReferenceFrame::TEME)};
  observation.observed_satellite_id = std::move(satellite_id);
  observation.signal_measurement = std::move(payload);
  return observation;
}

// Sets the id and nothing else; each converter then fills in the noises its record kind supports,
// and the rest keeps the defaults of Sensor.
Sensor record_sensor(std::string id) {
  Sensor sensor;
  sensor.id = std::move(id);
  return sensor;
}

// Wording of the allowed range, passed next to the numeric limit 90.0 in each check; the two must
// be changed together.
constexpr std::string_view DEGREES_90 = "-90 to 90 deg";

// Adds the three checks of one site and returns the same checker, so that a caller can go on
// chaining. The optional parameters let it serve both required coordinates, which convert
// implicitly, and the optional ones of a secondary radar site. No range is given for the
// longitude, only that it be finite.
RecordValues& site(RecordValues& check, std::string_view latitude_key, std::optional<double> latitude,
                   std::string_view longitude_key, std::optional<double> longitude, std::string_view altitude_key,
                   std::optional<double> altitude) {
  return check.within(latitude_key, latitude, 90.0, DEGREES_90)
      .finite(longitude_key, longitude)
      .site_altitude(altitude_key, altitude);
}

// Wraps a refusal text so that a converter can return it directly, whatever the value type of its
// result.
std::unexpected<Error> refused(std::string text) { return std::unexpected(record_error(std::move(text))); }

}  // namespace

// Returns the reason for refusing the record, or nothing when it is accepted. The converter calls
// it before anything else, so the values are judged in the record's own units, with angles still
// in degrees.
std::optional<std::string> velda_record_refusal(const VeldaOpticalRecord& r) {
  RecordValues check(r.id);
  check.finite("right_ascension", r.right_ascension)
      .within("declination", r.declination, 90.0, DEGREES_90)
      .finite("right_ascension_rate", r.right_ascension_rate)
      .finite("declination_rate", r.declination_rate);
  site(check, "sensor_latitude", r.sensor_latitude, "sensor_longitude", r.sensor_longitude, "sensor_altitude",
       r.sensor_altitude)
      .non_negative("angular_noise", r.angular_noise)
      .non_negative("angular_rate_noise", r.angular_rate_noise);
  return check.refusal();
}

// The secondary site is checked field by field, even when it is incomplete. A secondary latitude
// of 95 with no longitude is therefore refused here, although the converter would ignore such a
// partial site.
std::optional<std::string> velda_record_refusal(const VeldaRadarRecord& r) {
  RecordValues check(r.id);
  check.non_negative("range", r.range)
      .finite("range_rate", r.range_rate)
      .non_negative("range_noise", r.range_noise)
      .non_negative("range_rate_noise", r.range_rate_noise)
      .finite("right_ascension", r.right_ascension)
      .within("declination", r.declination, 90.0, DEGREES_90)
      .finite("right_ascension_rate", r.right_ascension_rate)
      .finite("declination_rate", r.declination_rate)
      .non_negative("angular_noise", r.angular_noise)
      .non_negative("angular_rate_noise", r.angular_rate_noise);
  site(check, "sensor_latitude", r.sensor_latitude, "sensor_longitude", r.sensor_longitude, "sensor_altitude",
       r.sensor_altitude);
  site(check, "secondary_sensor_latitude", r.secondary_sensor_latitude, "secondary_sensor_longitude",
       r.secondary_sensor_longitude, "secondary_sensor_altitude", r.secondary_sensor_altitude);
  return check.refusal();
}

std::optional<std::string> velda_record_refusal(const VeldaDoaRecord& r) {
  RecordValues check(r.id);
  // The two differences may have either sign, so they only need to be finite, while the noises and
  // the frequency must not be negative.
  check.finite("tdoa", r.tdoa)
      .non_negative("tdoa_noise", r.tdoa_noise)
      .finite("fdoa", r.fdoa)
      .non_negative("fdoa_noise", r.fdoa_noise)
      .non_negative("frequency", r.frequency);
  site(check, "primary_sensor_latitude", r.primary_sensor_latitude, "primary_sensor_longitude",
       r.primary_sensor_longitude, "primary_sensor_altitude", r.primary_sensor_altitude);
  site(check, "secondary_sensor_latitude", r.secondary_sensor_latitude, "secondary_sensor_longitude",
       r.secondary_sensor_longitude, "secondary_sensor_altitude", r.secondary_sensor_altitude);
  return check.refusal();
}

std::optional<std::string> velda_record_refusal(const VeldaRfRecord& r) {
  RecordValues check(r.id);
  check.finite("range_rate", r.range_rate).non_negative("range_rate_noise", r.range_rate_noise);
  site(check, "sensor_latitude", r.sensor_latitude, "sensor_longitude", r.sensor_longitude, "sensor_altitude",
       r.sensor_altitude);
  return check.refusal();
}

// Takes the record by value so that its strings can be moved into the result. The checks come
// first, then the epoch, which the site state depends on. Right ascension, declination and angular
// noise are plain numbers in this kind, so they are set without a presence test.
std::expected<Observation, Error> Observation::from_velda_optical(VeldaOpticalRecord record) {
  if (auto refusal = velda_record_refusal(record)) return refused(std::move(*refusal));
  auto epoch = record_epoch(record.epoch);
  if (!epoch) return std::unexpected(epoch.error());
  auto origin = site_in_teme(record.sensor_latitude, record.sensor_longitude, record.sensor_altitude, *epoch);
  if (!origin) return std::unexpected(origin.error());

  Sensor sensor = record_sensor(std::move(record.telescope_id));
  // Degrees to radians: 0.001 deg becomes about 1.745e-5 rad. The rate noise has no default, so it
  // stays absent when not reported, even if the record has rates.
  sensor.angular_noise = record.angular_noise * DEG_TO_RAD;
  sensor.angular_rate_noise = degrees_to_radians(record.angular_rate_noise);

  TopocentricElements elements;
  elements.right_ascension = record.right_ascension * DEG_TO_RAD;
  elements.declination = record.declination * DEG_TO_RAD;
  elements.right_ascension_rate = degrees_to_radians(record.right_ascension_rate);
  elements.declination_rate = degrees_to_radians(record.declination_rate);
  return assemble(std::move(record.id), std::move(record.satellite_id), std::move(sensor), elements, *origin, *epoch,
                  std::nullopt);
}

// Almost every measurement is optional in this kind, so the noise of a channel depends on whether
// it was reported and whether the channel was measured. A complete second site is attached as a
// signal payload; without one the payload stays empty.
std::expected<Observation, Error> Observation::from_velda_radar(VeldaRadarRecord record) {
  if (auto refusal = velda_record_refusal(record)) return refused(std::move(*refusal));
  auto epoch = record_epoch(record.epoch);
  if (!epoch) return std::unexpected(epoch.error());
  auto origin = site_in_teme(record.sensor_latitude, record.sensor_longitude, record.sensor_altitude, *epoch);
  if (!origin) return std::unexpected(origin.error());

  // A partial secondary site is ignored: the observation is then monostatic.
  std::optional<SignalMeasurement> payload;
  // All three coordinates must be present, altitude included. Presence is what counts, so a site
  // at latitude 0 and longitude 0 is still used.
  if (record.secondary_sensor_latitude && record.secondary_sensor_longitude && record.secondary_sensor_altitude) {
    auto second = site_in_teme(*record.secondary_sensor_latitude, *record.secondary_sensor_longitude,
                               *record.secondary_sensor_altitude, *epoch);
    // A complete second site that cannot be placed in TEME fails the whole record; it does not
    // fall back to the monostatic case.
    if (!second) return std::unexpected(second.error());
    // Only the second site's state is carried; the time difference, frequency difference and
    // frequency stay empty for radar.
    payload = SignalMeasurement{std::move(*second), std::nullopt, std::nullopt, std::nullopt};
  }

  Sensor sensor = record_sensor(std::move(record.antenna_id));
  // The reported noise is converted from degrees but the default is used as it stands, so the
  // default has to be in radians. One measured angle, right ascension or declination, is enough to
  // bring the default in.
  sensor.angular_noise = noise_or_default(degrees_to_radians(record.angular_noise),
                                          record.right_ascension.has_value() || record.declination.has_value(),
                                          VELDA_DEFAULT_ANGULAR_NOISE);
  // Range and range-rate noises are taken over without conversion, so record and defaults must use
  // the same units as the sensor.
  sensor.range_noise = noise_or_default(record.range_noise, record.range.has_value(), VELDA_DEFAULT_RANGE_NOISE);
  sensor.range_rate_noise =
      noise_or_default(record.range_rate_noise, record.range_rate.has_value(), VELDA_DEFAULT_RANGE_RATE_NOISE);
  // No default here: measured angular rates without a reported noise leave the sensor without a
  // rate noise.
  sensor.angular_rate_noise = degrees_to_radians(record.angular_rate_noise);

  TopocentricElements elements;
  elements.range = record.range;
  elements.range_rate = record.range_rate;
  elements.right_ascension = degrees_to_radians(record.right_ascension);
  elements.declination = degrees_to_radians(record.declination);
  elements.right_ascension_rate = degrees_to_radians(record.right_ascension_rate);
  elements.declination_rate = degrees_to_radians(record.declination_rate);
  return assemble(std::move(record.id), std::move(record.satellite_id), std::move(sensor), elements, *origin, *epoch,
                  std::move(payload));
}

// Both sites are required and are placed at the same epoch. The primary one becomes the
// observation's origin and the secondary one travels in the payload, so swapping them would no
// longer match the sign of the differences.
std::expected<Observation, Error> Observation::from_velda_doa(VeldaDoaRecord record) {
  if (auto refusal = velda_record_refusal(record)) return refused(std::move(*refusal));
  auto epoch = record_epoch(record.epoch);
  if (!epoch) return std::unexpected(epoch.error());
  auto origin = site_in_teme(record.primary_sensor_latitude, record.primary_sensor_longitude,
                             record.primary_sensor_altitude, *epoch);
  if (!origin) return std::unexpected(origin.error());
  auto second = site_in_teme(record.secondary_sensor_latitude, record.secondary_sensor_longitude,
                             record.secondary_sensor_altitude, *epoch);
  if (!second) return std::unexpected(second.error());

  Sensor sensor = record_sensor(std::move(record.primary_antenna_id));
  // Copied as reported, with neither a default nor a unit conversion.
  sensor.tdoa_noise = record.tdoa_noise;
  sensor.fdoa_noise = record.fdoa_noise;

  // The measurement lives wholly in the payload; the topocentric elements passed below are empty,
  // as this kind gives no angles or range.
  SignalMeasurement payload{std::move(*second), record.tdoa, record.fdoa, record.frequency};
  return assemble(std::move(record.id), std::move(record.satellite_id), std::move(sensor), TopocentricElements{},
                  *origin, *epoch, std::move(payload));
}

// The leanest kind: one site and at most a range rate. A record without a range rate is still
// converted, into an observation whose elements are all empty.
std::expected<Observation, Error> Observation::from_velda_rf(VeldaRfRecord record) {
  if (auto refusal = velda_record_refusal(record)) return refused(std::move(*refusal));
  auto epoch = record_epoch(record.epoch);
  if (!epoch) return std::unexpected(epoch.error());
  auto origin = site_in_teme(record.sensor_latitude, record.sensor_longitude, record.sensor_altitude, *epoch);
  if (!origin) return std::unexpected(origin.error());

  Sensor sensor = record_sensor(std::move(record.antenna_id));
  // The default applies only when a range rate was measured. With neither a measurement nor a
  // reported noise the sensor has no range-rate noise.
  sensor.range_rate_noise =
      noise_or_default(record.range_rate_noise, record.range_rate.has_value(), VELDA_DEFAULT_RANGE_RATE_NOISE);

  TopocentricElements elements;
  elements.range_rate = record.range_rate;
  return assemble(std::move(record.id), std::move(record.satellite_id), std::move(sensor), elements, *origin, *epoch,
                  std::nullopt);
}

}  // namespace nv
