// Test-only entry points to the numerical integrators, for the Python tests that compare them
// with independent references before the public integrator class exists. The force is written
// here: a point mass plus the J2 zonal term, with an evaluation counter.
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bindings/core/callable.hpp"
#include "bindings/core/module.hpp"
#include "propagation/integrator/integrator.hpp"

namespace nv::py {
namespace {

// mu [km³/s²], J2, equatorial radius [km]; a position below `fail_radius` [km] fails with
// EphemerisUnavailable so that error paths can be driven from Python.
struct J2Force final : ForceModel {
  // The defaults describe an Earth point mass. With j2 at 0 the zonal term is skipped, and with
  // fail_radius at 0 the failure test cannot fire, since a norm is not below zero.
  double mu = 398600.4415;
  double j2 = 0.0;
  double radius = 6378.1363;
  double fail_radius = 0.0;
  // Borrowed pointer into the Setup that made this model; null switches counting off.
  long* evaluations = nullptr;

  // The result depends on position alone: settings, epoch, velocity and satellite properties are
  // ignored, so changing the mass does not change this force.
  std::expected<Eigen::Vector3d, PropagationError> acceleration(const IntegratorSettings&, const ModifiedJulianDate&,
                                                                const Eigen::Vector3d& r, const Eigen::Vector3d&,
                                                                const SatellitePhysicalProperties&, double) override {
    // Counting comes before the radius check, so an evaluation that fails is still counted.
    if (evaluations) ++*evaluations;
    const double n = r.norm();
    if (n < fail_radius) return std::unexpected(PropagationError{PropagationErrorKind::EphemerisUnavailable, "Sun"});
    // At r = (7000, 0, 0) km this gives about -8.135e-3 km/s² along x.
    Eigen::Vector3d a = -mu / (n * n * n) * r;
    if (j2 != 0.0) {
      // z2 is the squared sine of the latitude, 0 on the equator and 1 over a pole. On the equator
      // the factor 5 * z2 - 1 is -1, so the pull grows; over a pole the z factor is 5 - 3 = 2, so
      // it weakens. With J2 = 1.08262668e-3 at (7000, 0, 0) km the extra term is about -1.1e-5
      // km/s² along x.
      const double z2 = r.z() * r.z() / (n * n);
      const double k = 1.5 * j2 * mu * radius * radius / std::pow(n, 5);
      a += Eigen::Vector3d(k * r.x() * (5 * z2 - 1), k * r.y() * (5 * z2 - 1), k * r.z() * (5 * z2 - 3));
    }
    return a;
  }
  // Identity keeps the Earth-fixed axes on the integration axes at every epoch, in line with the
  // J2 term, which takes the z axis of the given position as the pole.
  std::expected<Eigen::Matrix3d, PropagationError> earth_fixed_rotation(const ModifiedJulianDate&) override {
    return Eigen::Matrix3d::Identity();
  }
};

// Owns the parameters and the counter that its force models refer to. It has to stay at one
// address and outlive the integrator, so each entry point declares it first and it is destroyed
// last.
struct Setup {
  std::vector<double> force;  // mu, j2, radius, fail_radius
  // Shared by every model the factory makes and not reset between propagations. It is a plain
  // long, so one Setup belongs to one thread.
  long evaluations = 0;

  ForceModelFactory factory() {
    // Capturing this means that copying or moving the Setup afterwards would leave the factory
    // pointing at the old object.
    return [this] {
      auto f = std::make_unique<J2Force>();
      // The list may stop early: {mu, j2} sets those two and keeps the default radius and
      // fail_radius. Values past the fourth are ignored.
      if (force.size() > 0) f->mu = force[0];
      if (force.size() > 1) f->j2 = force[1];
      if (force.size() > 2) f->radius = force[2];
      if (force.size() > 3) f->fail_radius = force[3];
      f->evaluations = &evaluations;
      return f;
    };
  }
};

// Starts from the balanced preset, so settings not overwritten here keep its values. method is
// cast unchecked and must be a valid IntegratorType number; the Gauss-Jackson entry points below
// pass 2.
IntegratorSettings settings_from(int method, double step, double atol, double rtol) {
  IntegratorSettings s = IntegratorSettings::balanced();
  s.integrator_type = static_cast<IntegratorType>(method);
  s.step_size = step;
  s.absolute_tolerance = atol;
  s.relative_tolerance = rtol;
  return s;
}

// Kinds without a case come back as "other", so a test that must tell a further kind apart needs a
// case here.
std::string kind_name(PropagationErrorKind kind) {
  using enum PropagationErrorKind;
  switch (kind) {
    case VelocityRequired:
      return "VelocityRequired";
    case StateConversion:
      return "StateConversion";
    case EphemerisUnavailable:
      return "EphemerisUnavailable";
    case EOPUnavailable:
      return "EOPUnavailable";
    case InvalidStepSize:
      return "InvalidStepSize";
    case SatelliteDecayed:
      return "SatelliteDecayed";
    case SatelliteEscaped:
      return "SatelliteEscaped";
    case InvalidManeuver:
      return "InvalidManeuver";
    default:
      return "other";
  }
}

// (error kind or "", display text, [x, y, z, vx, vy, vz], epoch days, epoch nanoseconds).
using Result = std::tuple<std::string, std::string, std::vector<double>, std::int64_t, std::int64_t>;

// On failure the state list is empty and both epoch numbers are 0, so callers test the kind string
// before reading the state.
Result result_of(const std::expected<CartesianState, PropagationError>& r) {
  if (!r) return {kind_name(r.error().kind), r.error().to_string(), {}, 0, 0};
  const auto& p = r->position;
  // A state without velocity is reported with a default-constructed one, which keeps the list six
  // values long.
  const auto v = r->velocity.value_or(CartesianVector{});
  return {"", "", {p.x, p.y, p.z, v.x, v.y, v.z}, r->epoch.days(), r->epoch.nanoseconds()};
}

// Builds a TEME state at a TT epoch. Fewer than three values throw from at(); three to five give a
// position without assigning a velocity, and values past the sixth are ignored.
CartesianState state_from(std::int64_t days, std::int64_t ns, const std::vector<double>& s) {
  CartesianState c;
  c.epoch = ModifiedJulianDate(days, ns, TimeSystem::TT);
  c.position = {s.at(0), s.at(1), s.at(2)};
  if (s.size() >= 6) c.velocity = CartesianVector{s[3], s[4], s[5]};
  c.reference_frame = ReferenceFrame::TEME;
  return c;
}

SatellitePhysicalProperties properties_from(double mass) {
  SatellitePhysicalProperties p;
  p.mass = mass;
  return p;
}

}  // namespace

bool fill_integrator(PyObject* m) {
  // CPython keeps a pointer to the PyMethodDef for the life of the function object, so each
  // definition is held in a static. The initialiser runs once, even if the module is filled again.
  static PyMethodDef* tableau = function(
      "integrator_dp54_tableau", {},
      [] {
        const auto& t = dormand_prince_tableau();
        std::vector<std::vector<double>> a;
        // The method is explicit, so row i has only the i entries left of the diagonal: row 0 is
        // empty and row 6 has six.
        for (int i = 0; i < 7; ++i) a.emplace_back(t.a[i].begin(), t.a[i].begin() + i);
        return std::make_tuple(std::vector<double>(t.c.begin(), t.c.end()), a,
                               std::vector<double>(t.e.begin(), t.e.end()));
      },
      "(c, a rows, error weights) of the Dormand-Prince tableau.");
  static PyMethodDef* coefficients = function(
      "integrator_gj8_coefficients", {},
      [] {
        // Stormer and Adams-Bashforth are the explicit predictors for position and velocity;
        // Cowell and Adams-Moulton are the matching implicit correctors.
        const auto& k = gj8_coefficients();
        return std::make_tuple(std::vector<double>(k.stormer.begin(), k.stormer.end()),
                               std::vector<double>(k.adams_bashforth.begin(), k.adams_bashforth.end()),
                               std::vector<double>(k.cowell.begin(), k.cowell.end()),
                               std::vector<double>(k.adams_moulton.begin(), k.adams_moulton.end()));
      },
      "(Stormer, Adams-Bashforth, Cowell, Adams-Moulton) ordinate coefficients.");
  static PyMethodDef* default_step = function(
      "integrator_default_step", {"position", "velocity", "ceiling"},
      [](std::vector<double> r, std::vector<double> v, double ceiling) {
        return default_integration_step_seconds({r.at(0), r.at(1), r.at(2)}, {v.at(0), v.at(1), v.at(2)}, ceiling);
      },
      "The default integration step [s] of a state under a ceiling.");
  static PyMethodDef* propagate = function(
      "integrator_propagate",
      {"method", "step_size", "atol", "rtol", "force", "days", "nanoseconds", "state", "offsets", "corrector", "mass"},
      [](int method, double step, double atol, double rtol, std::vector<double> force, std::int64_t days,
         std::int64_t ns, std::vector<double> state, std::vector<double> offsets, int corrector, double mass) {
        Setup setup{force};
        Integrator integrator(settings_from(method, step, atol, rtol), setup.factory());
        integrator.set_corrector_form(static_cast<CorrectorForm>(corrector));
        const CartesianState initial = state_from(days, ns, state);
        std::vector<Result> out;
        std::vector<long> evaluations;
        // Each offset counts from the initial epoch, not from the previous target, and every call
        // gets the same initial state. Only the integrator carries anything over. Offsets {600,
        // 1200, NaN, 1200} give three results, the last one after the history is cleared.
        for (double offset : offsets) {
          // A NaN offset empties the warm-start history between calls.
          if (std::isnan(offset)) {
            integrator.invalidate_gj8_cache();
            continue;
          }
          auto r = integrator.propagate_to_epoch(initial.epoch + TimeSpan::from_seconds(offset), initial,
                                                 properties_from(mass));
          // A failed call is recorded like any other and the loop goes on with the same
          // integrator.
          out.push_back(result_of(r));
          // The totals are running ones: 120 then 150 means the second call cost 30 evaluations.
          evaluations.push_back(setup.evaluations);
        }
        return std::make_tuple(out, evaluations);
      },
      "Propagate one initial state to each offset [s] in turn with one integrator: (results, cumulative force "
      "evaluations after each call).");
  static PyMethodDef* chain = function(
      "integrator_propagate_from",
      {"step_size", "force", "days", "nanoseconds", "first_state", "first_offset", "second_state", "second_start",
       "second_offset", "second_mass"},
      [](double step, std::vector<double> force, std::int64_t days, std::int64_t ns, std::vector<double> first,
         double first_offset, std::vector<double> second, double second_start, double second_offset,
         double second_mass) {
        Setup setup{force};
        Integrator integrator(settings_from(2, step, 1e-10, 1e-8), setup.factory());
        const CartesianState a = state_from(days, ns, first);
        CartesianState b = state_from(days, ns, second);
        // The second state is first given the first epoch and then shifted, so its own target lies
        // second_start + second_offset after that epoch: 600 and 300 end at 900 s.
        b.epoch = a.epoch + TimeSpan::from_seconds(second_start);
        auto r1 =
            integrator.propagate_to_epoch(a.epoch + TimeSpan::from_seconds(first_offset), a, properties_from(1000.0));
        // Read before the second call, so that the shared counter can be split into a cost for
        // each run.
        const long first_evaluations = setup.evaluations;
        auto r2 = integrator.propagate_to_epoch(b.epoch + TimeSpan::from_seconds(second_offset), b,
                                                properties_from(second_mass));
        return std::make_tuple(result_of(r1), result_of(r2), first_evaluations, setup.evaluations - first_evaluations);
      },
      "Gauss-Jackson 8 with one integrator: a first state to its offset, then a second state (given at "
      "second_start seconds after the first epoch) to its offset: (first, second, evaluations of each).");
  static PyMethodDef* burn = function(
      "integrator_burn",
      {"method", "step_size", "force", "days", "nanoseconds", "state", "target_offset", "burn", "frame", "mass"},
      [](int method, double step, std::vector<double> force, std::int64_t days, std::int64_t ns,
         std::vector<double> state, double target_offset, std::vector<double> b, int frame, double mass) {
        Setup setup{force};
        Integrator integrator(settings_from(method, step, 1e-12, 1e-12), setup.factory());
        const CartesianState initial = state_from(days, ns, state);
        FiniteBurn fb;
        fb.direction = {b.at(0), b.at(1), b.at(2)};
        fb.thrust = b.at(3);
        fb.isp = b.at(4);
        // This mass belongs to the burn and is passed separately from the mass in the satellite
        // properties.
        fb.initial_mass = b.at(5);
        fb.duration = b.at(6);
        // The start offset counts from the initial epoch: a start of 600 s with a duration of 120
        // s ends at 720 s.
        fb.start = initial.epoch + TimeSpan::from_seconds(b.at(7));
        fb.frame = static_cast<ReferenceFrame>(frame);
        auto r = integrator.propagate_with_finite_burn(initial.epoch + TimeSpan::from_seconds(target_offset), initial,
                                                       properties_from(mass), fb);
        return result_of(r);
      },
      "Propagate through one finite burn: burn = (dx, dy, dz, thrust N, isp s, initial mass kg, duration s, "
      "start offset s).");
  static PyMethodDef* walk = function(
      "integrator_walk", {"step_size", "force", "state", "edge_offset", "step_magnitude", "backward"},
      [](double step, std::vector<double> force, std::vector<double> state, double edge_offset, double step_magnitude,
         bool backward) {
        Setup setup{force};
        Integrator integrator(settings_from(2, step, 1e-10, 1e-8), setup.factory());
        const CartesianState initial = state_from(60000, 0, state);
        // This entry needs six state values, because the velocity is dereferenced directly.
        const IntegrationState start{initial.position.to_eigen(), initial.velocity->to_eigen(), initial.epoch};
        std::vector<CartesianState> out;
        auto r = integrator.state_at_signed_offset(initial.epoch + TimeSpan::from_seconds(edge_offset), start,
                                                   step_magnitude, backward, properties_from(1000.0), out);
        std::vector<double> offsets;
        // Offsets are signed, negative for samples before the initial epoch. They are collected
        // whether or not the walk succeeded, so samples stored before an error are still returned.
        for (const auto& s : out) offsets.push_back((s.epoch - initial.epoch).in_seconds());
        return std::make_tuple(r ? std::string() : r.error().to_string(), offsets, out.capacity());
      },
      "Dense Gauss-Jackson walk: (error text or '', sample offsets [s], reserved capacity).");
  static PyMethodDef* threads = function(
      "integrator_threads", {"count"},
      [](int count) {
        // Each thread owns its integrator; results must equal the serial ones bit for bit.
        const CartesianState initial = state_from(60000, 0, {7000.0, 0.0, 0.0, 0.0, 7.546, 1.0});
        // The outcome depends on i alone: i = 4 uses method 4 % 3 = 1 and a target of 3600 + 240 =
        // 3840 s. The shared initial state is only read.
        auto run = [&](int i) {
          Setup setup{{398600.4415, 1.08262668e-3, 6378.1363}};
          Integrator integrator(settings_from(i % 3, 60.0, 1e-10, 1e-8), setup.factory());
          auto r = integrator.propagate_to_epoch(initial.epoch + TimeSpan::from_seconds(3600.0 + 60 * i), initial,
                                                 properties_from(1000.0));
          // NaN is unequal to itself, so a run that fails in both passes still makes the final
          // comparison false.
          return r ? r->position.x : std::nan("");
        };
        // Sized before any thread starts, so each thread writes its own element and nothing
        // reallocates. A count of 0 compares two empty vectors and returns true.
        std::vector<double> serial(count), parallel(count);
        for (int i = 0; i < count; ++i) serial[i] = run(i);
        std::vector<std::thread> pool;
        // i is captured by value because the loop changes it while threads run; the rest is by
        // reference and stays valid because all threads are joined before the return.
        for (int i = 0; i < count; ++i) pool.emplace_back([&, i] { parallel[i] = run(i); });
        for (auto& t : pool) t.join();
        return serial == parallel;
      },
      "Whether integrators on separate threads reproduce the serial results exactly.");
  // The chain stops at the first function that cannot be added and returns false. A new definition
  // has to be listed here to be visible from Python.
  return add_function(m, tableau) && add_function(m, coefficients) && add_function(m, default_step) &&
         add_function(m, propagate) && add_function(m, chain) && add_function(m, burn) && add_function(m, walk) &&
         add_function(m, threads);
}

}  // namespace nv::py
