// Test-only entry points to the pieces of the extended semi-analytic theory, so the Python tests
// can compare each piece with an independent reference.
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "bindings/core/callable.hpp"
#include "bindings/core/module.hpp"
#include "propagation/xp/constants.hpp"
#include "propagation/xp/core.hpp"
#include "propagation/xp/derivs.hpp"
#include "propagation/xp/drag.hpp"
#include "propagation/xp/rp.hpp"
#include "propagation/xp/ls_rp.hpp"
#include "propagation/xp/tesseral.hpp"
#include "propagation/sgp4/sgp4.hpp"
#include "propagation/xp/mode2.hpp"
#include "propagation/xp/xp_entry.hpp"

namespace nv::py {
namespace {

using namespace nv::xp;

// context: [epoch_ds50, ls_mode, drag_coeff, rp_coeff, resonance_type]
XpForceContext context_from(const std::array<double, 5>& c) {
  // Builds the force context from five plain numbers. The sidereal angle and the on/off flags are
  // derived here and not passed in, so a test cannot set up a flag that disagrees with its
  // coefficient.
  XpForceContext ctx;
  ctx.epoch_ds50 = c[0];
  ctx.theta_base = greenwich_sidereal_angle(c[0]);
  // The mode and the resonance type arrive as doubles because the array has one element type. The
  // cast drops any fraction, so 2.9 would become 2.
  ctx.ls_mode = static_cast<std::int32_t>(c[1]);
  ctx.drag_coeff = c[2];
  ctx.rp_coeff = c[3];
  ctx.resonance_type = static_cast<std::int32_t>(c[4]);
  ctx.drag_on = exponent_bits_set(c[2]);
  ctx.rp_on = exponent_bits_set(c[3]);
  // Type 0 means no resonance; any other value, negative ones included, switches the resonance
  // terms on.
  ctx.resonance_on = ctx.resonance_type != 0;
  return ctx;
}

// Python lists have no fixed length, while the theory's functions take fixed arrays. A short list
// is padded with zeros and a long one is cut: with N = 3, {7, 8} gives {7, 8, 0} and {1, 2, 3, 4}
// gives {1, 2, 3}. Neither case is an error, so a test must supply the right length itself.
template <std::size_t N>
std::array<double, N> fixed(const std::vector<double>& v) {
  std::array<double, N> a{};
  for (std::size_t i = 0; i < N && i < v.size(); ++i) a[i] = v[i];
  return a;
}

// (kind, text) of a store operation; empty on success.
std::string store_text(const std::expected<void, nv::Error>& r) { return r ? "" : r.error().message(); }

// (rows, |t| of row 1, |t| of the last row) of one table.
std::tuple<std::int64_t, double, double> table_span(const IntegDataStore& store) {
  const std::int64_t k = stored_rows(store);
  // Reads the time from column 12 of a row. A row that cannot be retrieved gives NaN and not an
  // error, so the span can still be reported.
  auto t_of = [&](std::int64_t r) {
    auto row = retrieveintegdata(r, store);
    return row ? (*row)[12] : std::nan("");
  };
  // Rows are numbered from 1, so row k is the last one. An empty table gives (0, NaN, NaN), and a
  // table with one row gives the same time twice.
  return {k, k ? t_of(1) : std::nan(""), k ? t_of(k) : std::nan("")};
}

// Propagators held by the test module under small integer handles (the module cannot take the
// main module's objects), so a test can query one and look at its tables in turn.
std::vector<SGP4>& held() {
  // Created on first use and kept until the process ends. The functions here only append, so a
  // handle, which is an index, stays valid. A reference to an element does not: the next push_back
  // may move the elements.
  static std::vector<SGP4> propagators;
  return propagators;
}

SGP4XP& xp_of(std::uint64_t handle) {
  static SGP4XP none;
  // The bounds test has to come first, since the second half indexes the vector. With two
  // propagators held, handles 0 and 1 are looked up and handle 2 goes to the fallback.
  if (handle >= held().size() || !held()[handle].xp()) return none;
  return *held()[handle].xp();
}

}  // namespace

// These functions work on the propagators in held(), so their effects carry over from one Python
// call to the next. A test creates a propagator with xp_new and passes its handle to the others.
bool fill_xp_cache(PyObject* m) {
  static PyMethodDef* make = function(
      "xp_new", {"line1", "line2"},
      [](std::string l1, std::string l2) -> std::expected<std::uint64_t, std::string> {
        // Nothing is appended until both parsing and construction have succeeded, so a failed call
        // uses up no handle.
        auto tle = TLE::parse_entry(std::nullopt, l1, l2);
        if (!tle) return std::unexpected(tle.error().message());
        auto p = SGP4::from_tle(*tle);
        if (!p) return std::unexpected(p.error().to_string());
        held().push_back(std::move(*p));
        // The new element is the last one, so its index is its handle: the first propagator gets
        // 0, the second 1.
        return held().size() - 1;
      },
      "Build an SGP4 propagator and return its handle.");
  static PyMethodDef* tables = function(
      "xp_tables", {"propagator"},
      [](std::uint64_t p) {
        auto& xp = xp_of(p);
        auto span = [](const std::shared_ptr<IntegDataStore>& s) {
          // A table that does not exist is shown as (0, 0.0, 0.0), while one that exists but is
          // empty has NaN times from table_span, so a test can tell them apart.
          return s ? table_span(*s) : std::tuple<std::int64_t, double, double>{0, 0.0, 0.0};
        };
        return std::make_tuple(span(xp.forward_rows), span(xp.backward_rows), stored_rows(*xp.forward_aux_rows),
                               stored_rows(*xp.backward_aux_rows), xp.retained_rows);
      },
      "((rows, t first, t last) forward, the same backward, forward aux rows, backward aux rows, retained rows).");
  // Changes the held propagator itself, so the value applies to later queries on the same handle
  // until it is set again.
  static PyMethodDef* retain = function(
      "xp_set_retained_rows", {"propagator", "rows"},
      [](std::uint64_t p, std::int64_t rows) { xp_of(p).retained_rows = rows; },
      "Set how many rows an integration writes back (-1: all, and direct integration).");
  static PyMethodDef* minutes = function(
      "xp_state_at_minutes", {"propagator", "tsince"},
      [](std::uint64_t p, double tsince) {
        auto s = xp_of(p).state_at_minutes(tsince);
        // Failure keeps the shape of the result, with a text and two zero vectors, so a test must
        // look at the text before it uses the numbers.
        if (!s) return std::make_tuple(s.error().to_string(), std::array<double, 3>{}, std::array<double, 3>{});
        return std::make_tuple(std::string(), s->first, s->second);
      },
      "(error text, position km, velocity km/s) at minutes from the epoch.");
  static PyMethodDef* mode2 = function(
      "xp_mode2", {"propagator", "tsince"},
      [](std::uint64_t p, double tsince) {
        // Runs on the same held object as xp_state_at_minutes and returns the same tuple shape, so
        // a test can set the two results side by side.
        auto s = xp_mode2_integrate(xp_of(p), tsince);
        if (!s) return std::make_tuple(s.error().to_string(), std::array<double, 3>{}, std::array<double, 3>{});
        return std::make_tuple(std::string(), s->position, s->velocity);
      },
      "Direct integration to minutes from the epoch: (error text, position km, velocity km/s).");
  static PyMethodDef* clone = function(
      "xp_clone", {"propagator"},
      [](std::uint64_t p) {
        // `at` throws for an unknown handle, where xp_of would fall back to its shared object. The
        // copy is a separate local, so it does not depend on the vector's storage when the
        // push_back below makes that grow.
        const SGP4 copy = held().at(p);
        held().push_back(copy);
        return held().size() - 1;
      },
      "Copy a held propagator; the handle of the copy.");
  // Needs no propagator: the text depends only on the code and the time, so a test can check the
  // wording without provoking the failure.
  static PyMethodDef* text = function(
      "xp_integration_error_text", {"code", "tsince"},
      [](int code, double tsince) { return xp_integration_error(code, tsince).to_string(); },
      "The query error of an integration code.");
  static PyMethodDef* budget = function(
      "xp_budget_bytes", {}, [] { return xp_budget_bytes(); }, "The process-wide budget.");
  return add_function(m, make) && add_function(m, tables) && add_function(m, retain) && add_function(m, minutes) &&
         add_function(m, mode2) && add_function(m, clone) && add_function(m, text) && add_function(m, budget);
}

// Registers the functions on single pieces of the theory, after those that work on held
// propagators. Apart from that first group, they keep nothing between calls.
bool fill_xp(PyObject* m) {
  // A failure in the first group ends the whole registration, before any definition below is
  // built.
  if (!fill_xp_cache(m)) return false;
  static PyMethodDef* gmst = function(
      "xp_gmst", {"ds50"}, [](double ds50) { return greenwich_sidereal_angle(ds50); },
      "Sidereal angle of the theory, radians.");
  static PyMethodDef* lsdata = function(
      "xp_lsdata", {"ds50"}, [](double ds50) { return getlsdata(ds50, EARTH_RADIUS_KM); },
      "The 14 Sun and Moon values.");
  static PyMethodDef* kep = function(
      "xp_eqnx2kep", {"state"}, [](std::vector<double> s) { return eqnx2kep(fixed<6>(s), KE); }, "Keplerian elements.");
  static PyMethodDef* kepler = function(
      "xp_finde", {"e", "mean_anomaly"},
      [](double e, double m) {
        auto r = finde(e, m);
        return std::make_tuple(r.eccentric_anomaly, r.one_minus_e_cos_e);
      },
      "(E, 1 - e cos E).");
  static PyMethodDef* terms = function(
      "xp_term", {"name", "kep", "ds50", "n"},
      [](std::string name, std::vector<double> kv, double ds50, double n) -> std::expected<RateVector, std::string> {
        const Kep k = fixed<6>(kv);
        // The Sun and Moon values are computed for any name, though gdotz does not take them, so
        // its result does not depend on ds50.
        const LsData ls = getlsdata(ds50, EARTH_RADIUS_KM);
        if (name == "gdotz") return gdotz(k, n);
        if (name == "lsdotz") return lsdotz(k, ls, n);
        if (name == "lsrate") return lsrate(k, ls, n);
        return std::unexpected("unknown term " + name);
      },
      "One perturbation-rate vector: gdotz, lsdotz or lsrate.");
  static PyMethodDef* derivs = function(
      "xp_derivs", {"state", "context", "t"},
      [](std::vector<double> sv, std::vector<double> c,
         double t) -> std::tuple<std::string, XpState, Rates7, Rates7, double> {
        // The context is a named local and not a temporary because n_first is read from it after
        // the evaluation, on success and on failure alike.
        XpForceContext ctx = context_from(fixed<5>(c));
        auto d = xp_derivs(fixed<6>(sv), ctx, standard_functions(), t);
        // The rates are value-initialised on failure, so the error text is what separates a failed
        // evaluation from one whose rates are zero.
        if (!d) return {d.error().message(), {}, {}, {}, ctx.n_first};
        return {"", d->state_rate, d->drag_rates, d->rp_rates, ctx.n_first};
      },
      "(error text, state rate, drag rates, rp rates, n_first).");
  static PyMethodDef* step = function(
      "xp_newrk4", {"h", "y0", "t0", "context"},
      [](double h, std::vector<double> yv, double t0, std::vector<double> c) {
        const XpState y0 = fixed<6>(yv);
        XpDerivEnv env;
        env.context = context_from(fixed<5>(c));
        // The integrator takes the derivative at the start as part of its starting point, so it
        // has to be evaluated before the step, at the same y0 and t0.
        const XpState f0 = xp_derivs_into(env, y0, t0);
        const XpState y = newrk4(h, {y0, f0, t0}, env);
        // Neither call returns an error of its own; both report through `env`. The flag and text
        // are therefore read after the step and cover the first derivative as well as the step.
        return std::make_tuple(y, env.error_flag, env.error ? env.error->message() : std::string());
      },
      "(state at t0 + h, error flag, error text).");
  static PyMethodDef* store = function(
      "xp_store_script", {"ops", "rows", "values"},
      [](std::vector<std::string> ops, std::vector<std::int64_t> rows, std::vector<double> values) {
        // One store lives through the whole script, so each operation sees what the earlier ones
        // left. The next call starts with a new store.
        IntegDataStore s;
        std::vector<std::tuple<std::string, double, std::int64_t, std::int64_t, std::int64_t, std::int64_t>> out;
        // Stops at the shortest of the three lists, so surplus entries are ignored and the output
        // may be shorter than `ops`.
        for (std::size_t i = 0; i < ops.size() && i < rows.size() && i < values.size(); ++i) {
          const std::string& op = ops[i];
          const std::int64_t row = rows[i];
          const double value = values[i];
          std::string err;
          double got = 0;
          // Any other name counts as a read, so a misspelt "save" would run as a get.
          if (op == "save") {
            // The whole row holds one value, so its first element is enough to identify it: a get
            // that finds a row saved with 7 reports 7.
            std::vector<double> r(ROW_STRIDE, value);
            err = store_text(saveintegdata(r, row, s));
          } else {
            auto r = retrieveintegdata(row, s);
            if (r)
              got = (*r)[0];
            else
              err = r.error().message();
          }
          // The bounds are recorded after every operation, failed ones included, so a test can
          // follow how the store's window moves step by step.
          out.emplace_back(err, got, s.lo, s.hi, s.rows, s.offset);
        }
        return out;
      },
      "Run save/get operations on one store: per operation (error, first value read, lo, hi, rows, offset).");
  static PyMethodDef* budget = function(
      "xp_budget_from", {"environment", "configured", "meminfo", "cgroup_v2", "cgroup_v1", "threads"},
      [](std::optional<std::string> env, std::optional<std::uint64_t> cfg, std::string mi, std::string v2,
         std::string v1, std::uint64_t threads) {
        // Every source is an argument and none is read from the machine here, so a test can
        // describe a host of its choice. The environment and configured values may be absent, the
        // rest are required.
        return budget_from({env, cfg, mi, v2, v1, static_cast<std::size_t>(threads)});
      },
      "The budget rule on explicit sources.");
  static PyMethodDef* init = function(
      "xp_initialise", {"line1", "line2"},
      [](std::string l1, std::string l2) -> std::expected<std::map<std::string, std::vector<double>>, std::string> {
        auto tle = TLE::parse_entry(std::nullopt, l1, l2);
        if (!tle) return std::unexpected(tle.error().message());
        auto xp = SGP4XP::initialise(*tle);
        // An element set that parses but cannot be initialised gives a normal result with an
        // "error" key, while lines that do not parse give an error. A test can thus tell the two
        // stages apart.
        if (!xp) return std::map<std::string, std::vector<double>>{{"error", {}}};
        const auto& c = xp->force_context;
        auto row = retrieveintegdata(1, *xp->forward_rows);
        // Flags and integers become doubles, so that every entry has one type. The context order
        // is not the input order of context_from: the resonance type is third here and fifth
        // there, and the list has seven values against five.
        return std::map<std::string, std::vector<double>>{
            {"seed", *xp->seed_row},
            {"aux", *xp->seed_aux_row},
            {"row1", std::vector<double>(row->begin(), row->end())},
            {"context",
             {c.epoch_ds50, c.theta_base, double(c.resonance_type), double(c.ls_mode), double(c.drag_on),
              double(c.rp_on), c.n_first}}};
      },
      "Initialise an element set from two lines: seed row, aux seed, forward row 1, context; {'error': []} on "
      "failure.");
  static PyMethodDef* density = function(
      "xp_log_density", {"height_km", "exospheric_temperature_k"},
      [](double h, double temp) { return grid_log_density(h, temp); }, "Log10 density (g/cm³) of the drag grid.");
  static PyMethodDef* activity = function(
      "xp_solar_activity", {"ds50"},
      [](double d) {
        auto a = solar_activity(d);
        return std::make_tuple(a.flux, a.geomagnetic, a.semiannual_phase, a.day_of_year, a.year_length);
      },
      "(flux, geomagnetic index, semiannual phase, day of year, year length).");
  static PyMethodDef* drag = function(
      "xp_sdrag", {"kep", "sun", "n", "drag_coeff", "epoch_ds50", "t"},
      [](std::vector<double> kv, std::vector<double> sv, double n, double b, double ep, double t) {
        // The span below only views these three numbers, so the array has to stay alive throughout
        // the call.
        const auto sun = fixed<3>(sv);
        // The status is returned next to the rates and not turned into an error, so a test sees
        // both.
        auto r = sdrag(fixed<6>(kv), std::span<const double, 3>(sun), n, b, ep, t);
        return std::make_tuple(r.rates, r.status);
      },
      "(six drag rates, status).");
  // Copies the grid into a vector of its own, so nothing Python does with the list can reach the
  // table.
  static PyMethodDef* density_table = function(
      "xp_density_table", {}, [] { return std::vector<double>(drag_density_table.begin(), drag_density_table.end()); },
      "The drag grid in its stored order.");
  static PyMethodDef* rpterms = function(
      "xp_getrpterms", {"kep", "ds50"},
      [](std::vector<double> kv, double ds50) {
        const Kep k = fixed<6>(kv);
        // Cosine and sine are taken from the same k[2] that is passed in `k`, so the three
        // arguments describe one angle. The function takes them ready-made, and a caller must keep
        // them in step.
        return getrpterms(k, getlsdata(ds50, EARTH_RADIUS_KM), std::cos(k[2]), std::sin(k[2]));
      },
      "[S·P, S·Q, -(S·W) sin w, -(S·W) cos w].");
  static PyMethodDef* shadow = function(
      "xp_shadow", {"e", "p", "sun_p", "sun_q"},
      [](double e, double p, double b1, double b2) {
        auto s = shadow_crossing(e, p, b1, b2);
        return std::make_tuple(s.entry, s.exit);
      },
      "(entry, exit) true anomalies of the shadow crossing.");
  static PyMethodDef* rp = function(
      "xp_rpdotz", {"kep", "ds50", "rp_coeff"},
      [](std::vector<double> kv, double ds50, double c) {
        return rpdotz(fixed<6>(kv), getlsdata(ds50, EARTH_RADIUS_KM), c);
      },
      "Radiation-pressure rates [L', n', chi', psi', af', ag', e'].");
  static PyMethodDef* rpper = function(
      "xp_radper", {"kep", "ds50", "n", "rp_coeff", "eccentric_anomaly"},
      [](std::vector<double> kv, double ds50, double n, double c, double big_e) {
        return radper(fixed<6>(kv), getlsdata(ds50, EARTH_RADIUS_KM), n, c, big_e);
      },
      "Short-periodic displacements [dL, dn, dchi, dpsi, daf, dag].");
  static PyMethodDef* table = function(
      "xp_tesseral_table", {"resonance_type", "e", "i", "length"},
      [](std::int32_t type, double e, double i, std::uint64_t length) {
        // Building at the eccentricity comes first, because the inclination step fills in the
        // table that this call creates.
        auto t = build_tesseral_table(type, e);
        fill_inclination_functions(t, static_cast<std::size_t>(length), i);
        // The type is read back out of the finished table and not echoed from the argument, so a
        // test can check that the table carries it correctly.
        return std::make_tuple(tesseral_table_type(t), t);
      },
      "(type read back, table) built at e and filled at i for positions below length.");
  // The table is an argument, so a test can pass one from xp_tesseral_table or one it has altered.
  // The type comes separately, and the caller has to pass the one the table was built for.
  static PyMethodDef* resonance = function(
      "xp_tesral", {"kep", "resonance_type", "table", "theta"},
      [](std::vector<double> k, std::int32_t type, std::vector<double> table, double theta) {
        return tesral(fixed<6>(k), type, table, theta);
      },
      "The resonance rate vector.");
  // The index is signed, so a test can also ask for a negative position.
  static PyMethodDef* reads = function(
      "xp_table_read", {"table", "index", "unit32"},
      [](std::vector<double> table, std::int64_t index, bool unit32) {
        return unit32 ? tdbl(table, index) : tget(table, index);
      },
      "tget (unit32 false) or tdbl (true); None when the read fails.");
  static PyMethodDef* resonance_type = function(
      "xp_resonance_type", {"n"}, [](double n) { return resonance_type_for(n); }, "Resonance type of a mean motion.");
  // The `budget` here is xp_budget_from, while the variable of that name in fill_xp_cache is
  // xp_budget_bytes. Registration stops at the first failure and returns false.
  return add_function(m, rpterms) && add_function(m, shadow) && add_function(m, rp) && add_function(m, rpper) &&
         add_function(m, density) && add_function(m, activity) && add_function(m, drag) &&
         add_function(m, density_table) && add_function(m, table) && add_function(m, resonance) &&
         add_function(m, reads) && add_function(m, resonance_type) && add_function(m, gmst) &&
         add_function(m, lsdata) && add_function(m, kep) && add_function(m, kepler) && add_function(m, terms) &&
         add_function(m, derivs) && add_function(m, step) && add_function(m, store) && add_function(m, budget) &&
         add_function(m, init);
}

}  // namespace nv::py
