/*
 * Checks how an observation becomes predicted values, weights, partial derivatives and residuals,
 * and how light time enters them. The helpers build states at one shared epoch and observations
 * whose set elements, plus an optional second-site payload, decide which channels the model
 * produces. The light-time solver is tested alone first, then through the measurement partials,
 * which are compared with differences of the model's own predictions. The remaining tests pin
 * singular geometries, exact error messages, record identity, debug text and the checks made
 * before a residual is formed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "estimation/observation/light_time.hpp"
#include "estimation/observation/measurement_model.hpp"
#include "estimation/observation/observation_residual.hpp"

namespace {

using nv::CartesianState;
using nv::CartesianVector;
using nv::MeasurementChannel;
using nv::ModifiedJulianDate;
using nv::Observation;
using nv::ReferenceFrame;

const ModifiedJulianDate EPOCH(60000, 0, nv::TimeSystem::UTC);

// The default frame is inertial. Each state carries EPOCH, so a residual test that needs
// mismatched epochs has to overwrite the field itself.
CartesianState state(Eigen::Vector3d r, Eigen::Vector3d v, ReferenceFrame frame = ReferenceFrame::TEME) {
  return {EPOCH, CartesianVector::from_eigen(r), CartesianVector::from_eigen(v), std::nullopt, frame};
}

const CartesianState OBSERVER = state({6378.0, 100.0, 500.0}, {-0.007, 0.46, 0.0});
const CartesianState SECOND = state({-1200.0, 6200.0, 900.0}, {-0.45, -0.09, 0.0});

// The same numbers stand for states of an Earth-fixed frame when `frame` is one.
CartesianState in_frame(const CartesianState& s, ReferenceFrame frame) {
  // Only the label changes; no rotation is applied. The coordinates stay those of the argument,
  // which is left untouched.
  CartesianState out = s;
  out.reference_frame = frame;
  return out;
}

Observation observation(nv::TopocentricElements elements, bool bistatic, bool light_time = true,
                        ReferenceFrame frame = ReferenceFrame::TEME) {
  nv::Sensor sensor;
  // The observer state and the topocentric state get the same frame label, and so does the second
  // site below, so one observation never mixes frames.
  auto o = Observation::create(sensor, nv::TopocentricState(elements, in_frame(OBSERVER, frame), EPOCH, frame));
  o.light_time_correction = light_time;
  // The payload holds the second site, a TDOA, an FDOA and a carrier frequency. With all of them
  // set it adds two channels, which is why the bistatic case below expects 8 rows and not 6.
  if (bistatic) o.signal_measurement = nv::SignalMeasurement{in_frame(SECOND, frame), 1e-4, 25.0, 2.2e9};
  return o;
}

// Sets all six elements so that each has a channel. The debug-text test also spells these numbers
// out, so changing one here means changing the expected text there.
nv::TopocentricElements every_element() {
  nv::TopocentricElements e;
  e.right_ascension = 0.3;
  e.declination = 0.2;
  e.range = 1500.0;
  e.range_rate = 1.0;
  e.right_ascension_rate = 1e-3;
  e.declination_rate = 1e-3;
  return e;
}

}  // namespace

// The closed form against a fixed-point iteration of |ρ − v τ| = c τ.
TEST(LightTime, ClosedFormMatchesIteration) {
  const Eigen::Vector3d v(0.0, 3.0747, 0.0);
  // The position is perpendicular to the velocity, so τ = ρ/√(c² − v²), about 7.4e-12 s more than
  // ρ/c. The tolerance of 1e-13 s resolves that, and also tells the third argument's 3.0747 km/s
  // from the second's 3.0, a difference of about 3.5e-13 s: the light time follows the third
  // argument.
  auto g = nv::light_time_linear_geometry({42164.0, 0.0, 0.0}, {0.0, 3.0, 0.0}, v);
  ASSERT_TRUE(g && *g);
  EXPECT_NEAR((*g)->light_time, 0.1406439651067, 1e-13);
  for (const Eigen::Vector3d& rho :
       {Eigen::Vector3d(7000.0, -300.0, 2000.0), Eigen::Vector3d(-40000.0, 9000.0, 10.0)}) {
    for (const Eigen::Vector3d& vel : {Eigen::Vector3d(5.0, 6.0, -1.0), Eigen::Vector3d(-5.0, -6.0, 1.0)}) {
      auto solved = nv::light_time_linear_geometry(rho, vel, vel);
      ASSERT_TRUE(solved && *solved);
      double tau = 0.0;
      // Each pass shrinks the error by about v/c, here near 3e-5, so 50 passes are far more than
      // enough to settle at rounding level.
      for (int i = 0; i < 50; ++i) tau = (rho - vel * tau).norm() / nv::SPEED_OF_LIGHT_KM_S;
      EXPECT_NEAR((*solved)->light_time, tau, 1e-15);
    }
  }
  // At the speed of light there is no solution; the flagged geometry falls back to the identity.
  const Eigen::Vector3d c(nv::SPEED_OF_LIGHT_KM_S, 0.0, 0.0);
  auto none = nv::light_time_linear_geometry({7000.0, 0.0, 0.0}, c, c);
  // The outer result succeeds while the inner optional is empty: having no geometry to return is
  // not reported as an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto identity = nv::retarded_geometry(true, {7000.0, 0.0, 0.0}, c, c);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->light_time, 0.0);
  const Eigen::Vector3d nan(NAN, 0.0, 0.0);
  EXPECT_EQ(nv::retarded_geometry(true, {7000.0, 0.0, 0.0}, nan, nan).error().message(),
            "retarded satellite state is not finite");
  // The same NaN velocities are accepted when the correction is off, so the finite check applies
  // only when light time is asked for.
  EXPECT_TRUE(nv::retarded_geometry(false, {7000.0, 0.0, 0.0}, nan, nan));
}

TEST(MeasurementModel, WeightsFollowNoisesAndDeclinationFactor) {
  nv::TopocentricElements e;
  e.right_ascension = 1.0;
  e.declination = std::numbers::pi / 2;
  e.range = 1000.0;
  auto o = observation(e, false);
  o.sensor.angular_noise = 1e-5;
  o.sensor.range_noise = 0.0;
  auto m = nv::measurement_vector(o);
  ASSERT_EQ(m.size, 3u);
  EXPECT_EQ(m.channels[0], MeasurementChannel::RightAscension);
  // Right ascension is weighted by cos²(declination)/noise². At the pole the cosine squared is
  // practically zero and is held at 1e-12, so the weight is 1e-12/1e-10 = 0.01 instead of
  // vanishing.
  EXPECT_NEAR(m.weights[0], 1e-12 / 1e-10, 1e-12);
  EXPECT_NEAR(m.weights[1], 1e10, 1e-2);
  // A range noise of zero gives unit weight, not a division by zero.
  EXPECT_EQ(m.weights[2], 1.0);
  // A payload with an FDOA but no carrier frequency adds only the TDOA channel.
  auto b = observation(e, true);
  b.signal_measurement->transmission_frequency.reset();
  auto mb = nv::measurement_vector(b);
  ASSERT_EQ(mb.size, 4u);
  EXPECT_EQ(mb.channels[3], MeasurementChannel::Tdoa);
}

// Each row of H equals the central difference of the predicted value, with and without light
// time, monostatic and bistatic, in an inertial frame and in an Earth-fixed one (where the light
// time is solved with the inertial velocities).
TEST(MeasurementModel, PartialsMatchCentralDifferences) {
  const Eigen::Vector3d r(4000.0, 5500.0, 3000.0), v(-5.5, 3.0, 3.5);
  for (ReferenceFrame frame : {ReferenceFrame::TEME, ReferenceFrame::ITRF}) {
    for (bool bistatic : {false, true}) {
      for (bool light_time : {false, true}) {
        auto o = observation(every_element(), bistatic, light_time, frame);
        auto p = nv::measurement_partials(o, state(r, v, frame), true);
        ASSERT_TRUE(p) << p.error().message();
        // A channel missing from the model would otherwise go unnoticed, because the loops below
        // run only over the rows that exist.
        ASSERT_EQ(p->size, bistatic ? 8u : 6u);
        // Values alone skip the light-time Jacobians, never the values: the same bits either way.
        auto values_only = nv::measurement_partials(o, state(r, v, frame), false);
        ASSERT_TRUE(values_only);
        for (std::size_t i = 0; i < p->size; ++i) EXPECT_EQ(values_only->values[i], p->values[i]) << i;
        for (int j = 0; j < 6; ++j) {
          // Velocity steps large enough that the light-time part of the angle rows (τ/r, about 1e-6)
          // stands well above the rounding of the angles.
          const double h = j < 3 ? 1e-3 : 1e-2;
          Eigen::Matrix<double, 6, 1> x;
          x << r, v;
          // x is a concrete matrix, so auto makes two independent copies, and stepping one leaves
          // the other and x unchanged.
          auto plus = x, minus = x;
          plus(j) += h;
          minus(j) -= h;
          auto fp = nv::measurement_partials(o, state(plus.head<3>(), plus.tail<3>(), frame), false);
          auto fm = nv::measurement_partials(o, state(minus.head<3>(), minus.tail<3>(), frame), false);
          ASSERT_TRUE(fp && fm);
          // Differencing needs values alone, and a call that did not ask for partials must leave
          // them empty.
          EXPECT_FALSE(fp->partials.has_value());
          for (std::size_t i = 0; i < p->size; ++i) {
            const double numeric = (fp->values[i] - fm->values[i]) / (2 * h);
            const double analytic = (*p->partials)(static_cast<Eigen::Index>(i), j);
            // The tolerance is one part in a million of the numeric slope, with the slope floored
            // at 1e-6. An entry that should be zero may therefore differ by about 1e-12, while a
            // slope of 1e-4 is held to about 1e-10.
            EXPECT_NEAR(analytic, numeric, 1e-6 * std::max(std::abs(numeric), 1e-9 * 1e3) + 1e-14)
                << "channel " << i << " column " << j << " bistatic " << bistatic << " light time " << light_time
                << " frame " << nv::reference_frame_name(frame);
          }
        }
      }
    }
  }
}

TEST(MeasurementModel, SingularGeometriesAndErrors) {
  nv::TopocentricElements angles;
  angles.right_ascension = 0.0;
  angles.declination = 0.0;
  auto o = observation(angles, false, false);
  // Straight along +z from the observer both horizontal components are exactly zero, so right
  // ascension has no defined direction.
  const Eigen::Vector3d up = OBSERVER.position.to_eigen() + Eigen::Vector3d(0.0, 0.0, 900.0);
  auto p = nv::measurement_partials(o, state(up, {0.0, 0.0, 1.0}), true);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->values[0], 0.0);
  // The partials are zeroed at this singularity rather than divided by a zero horizontal distance,
  // and the call still succeeds.
  EXPECT_TRUE(p->partials->isZero());
  auto with_rate = o;
  auto e = angles;
  e.right_ascension_rate = 0.0;
  with_rate.topocentric_state = nv::TopocentricState(e, OBSERVER, EPOCH, ReferenceFrame::TEME);
  // Same geometry, but the right ascension rate divides by the squared horizontal distance, so
  // asking for that channel fails instead of yielding zero.
  EXPECT_EQ(nv::measurement_partials(with_rate, state(up, {0.0, 0.0, 1.0}), true).error().message(),
            "RA rate singularity: satellite near observer zenith/nadir");
  // The light-time-off RA row of a target 7000 km along x.
  auto ra = nv::measurement_partials(
      o, state(OBSERVER.position.to_eigen() + Eigen::Vector3d(7000.0, 0, 0), OBSERVER.velocity->to_eigen()), true);
  ASSERT_TRUE(ra);
  // The slope of right ascension along y is x/(x² + y²), which is 1/7000 per km for a target 7000
  // km out along x.
  EXPECT_NEAR((*ra->partials)(0, 1), 1.0 / 7000.0, 1e-18);
  // A coincident second sensor fails even without a bistatic channel.
  nv::TopocentricElements range;
  range.range = 1.0;
  auto b = observation(range, true);
  b.signal_measurement->tdoa.reset();
  EXPECT_EQ(nv::measurement_partials(b, SECOND, false).error().message(), "satellite too close to second sensor");
  EXPECT_EQ(nv::measurement_partials(o, OBSERVER, false).error().message(),
            "satellite too close to observer or state not finite");
  // A range-only observation never solves the light time.
  auto r = observation(range, false);
  auto bad = state({7000.0, 1.0, 2.0}, {NAN, 0.0, 0.0});
  EXPECT_TRUE(nv::measurement_partials(r, bad, false));
  // The angles-only observation was built with the correction off. Switching it on makes the
  // angles depend on the velocity, so the NaN that the range-only case ignores is now an error.
  EXPECT_EQ(nv::measurement_partials(o.with_light_time_correction(true), bad, false).error().message(),
            "retarded satellite state is not finite");
}

TEST(ObservationRecord, IdsCopiesAndDebugText) {
  auto a = observation(every_element(), false);
  auto b = Observation::create(a.sensor, a.topocentric_state);
  ASSERT_EQ(a.id.size(), 36u);
  // A version 4 UUID has 36 characters, the version digit at index 14 and one of 8, 9, a or b at
  // index 19.
  EXPECT_EQ(a.id[14], '4');
  EXPECT_NE(std::string("89ab").find(a.id[19]), std::string::npos);
  EXPECT_NE(a.id, b.id);
  // The with_ methods keep the id, since they describe the same observation, while each create
  // call draws a new one.
  EXPECT_EQ(a.with_visual_magnitude(3.0).id, a.id);
  EXPECT_EQ(a.with_visual_magnitude(3.0).with_visual_magnitude(std::nullopt).visual_magnitude, std::nullopt);
  // The generated id is replaced by a fixed one so that the text can be compared literally.
  a.id = "obs-1";
  a.sensor.id = "s";
  a.visual_magnitude = 12.5;
  const std::string text = a.debug_string();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("Observation { id: \"obs-1\", sensor: Sensor { id: \"s\"", 0), 0u);
  EXPECT_NE(text.find(", light_time_correction: true, signal_measurement: None, observed_satellite_id: None, "
                      "expected_satellite_id: None, visual_magnitude: Some(12.5), radar_cross_section: None }"),
            std::string::npos);
  EXPECT_NE(
      text.find("topocentric_state: TopocentricState { elements: TopocentricElements { range: Some(1500.0), "
                "range_rate: Some(1.0), right_ascension: Some(0.3), declination: Some(0.2), "
                "right_ascension_rate: Some(0.001), declination_rate: Some(0.001) }, origin_state: CartesianState"),
      std::string::npos);
  auto with_payload = a.with_signal_measurement(nv::SignalMeasurement{SECOND, std::nullopt, 1.0, std::nullopt});
  EXPECT_NE(with_payload.debug_string().find("signal_measurement: Some(SignalMeasurement { second_origin_state: "
                                             "CartesianState {"),
            std::string::npos);
  EXPECT_NE(with_payload.debug_string().find("tdoa: None, fdoa: Some(1.0), transmission_frequency: None })"),
            std::string::npos);
}

TEST(ObservationResidual, EpochAndGeometryChecks) {
  nv::TopocentricElements e;
  e.range = 100.0;
  auto o = observation(e, false);
  auto target = state({7000.0, 0.0, 0.0}, {0.0, 7.5, 0.0});
  // The same instant in another time system is still another epoch as stored.
  auto tai = target;
  // TAI is 37 s ahead of UTC at this date, so these nanoseconds name the same instant as EPOCH.
  tai.epoch = ModifiedJulianDate(60000, 37'000'000'000, nv::TimeSystem::TAI);
  EXPECT_EQ(nv::residual_against_state(o, tai).error().message(), "observation and expected state epochs must match");
  // The observer's own state as the prediction gives a range of exactly zero, which is refused
  // before any residual is formed.
  EXPECT_EQ(nv::residual_against_state(o, OBSERVER).error().message(),
            "expected observation range is non-positive (0 km) at " + EPOCH.to_string() + " (bad geometry)");
  auto far = state({INFINITY, 0.0, 0.0}, {0.0, 7.5, 0.0});
  EXPECT_EQ(nv::residual_against_state(o, far).error().message(), "expected observation range is non-finite (inf) at " +
                                                                      EPOCH.to_string() +
                                                                      " (diverged prediction or bad ephemeris)");
  EXPECT_TRUE(nv::residual_against_state(o, target));
  EXPECT_EQ(nv::tdoa_closure_distance({1, 0, 0}, {0, 0, 0}, {-1, 0, 0}, 1.0), 0.0);
}
