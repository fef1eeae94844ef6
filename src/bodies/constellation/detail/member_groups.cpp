/*
 * Decides which propagation batch a member belongs to, and builds the integrator and
 * extended-theory batches from lists of member references. The tests read only the member's own
 * TLE type, SGP4 record, Cartesian state and integrator type, and a caller applies them in turn to
 * split a population. The references are bare pointers to key and member, so the member table must
 * stay in place while a list is in use.
 */
#include "bodies/constellation/detail/member_groups.hpp"

#include <cmath>

#include "forces/gravity/earth_model.hpp"
#include "elements/named_data_files.hpp"
#include "elements/ephemeris_span.hpp"

namespace nv::detail {
namespace {

bool classic_tle(const Satellite& s) { return s.tle && (s.tle->ephemeris_type == 0 || s.tle->ephemeris_type == 2); }

}  // namespace

bool sgp4_member(const Satellite& s) { return s.sgp4 && !s.sgp4->xp() && classic_tle(s); }

// An xp() record under a type 0 or 2 TLE passes neither this test nor sgp4_member nor
// vector_member, so a caller needs a fallback branch for it.
bool xp_member(const Satellite& s) { return s.sgp4 && s.sgp4->xp() && s.tle && !classic_tle(s); }

bool gauss_jackson_vector(const Satellite& s) {
  return s.cartesian_state && s.integrator.settings().integrator_type == IntegratorType::GaussJackson8;
}

bool vector_member(const Satellite& s) {
  return (!s.sgp4 || s.sgp4->xp()) && !classic_tle(s) && gauss_jackson_vector(s);
}

bool same_batch_settings(const IntegratorSettings& a, const IntegratorSettings& b) {
  const ForceModelSettings& f = a.force_model;
  const ForceModelSettings& g = b.force_model;
  // Steps are compared with a tolerance: 60 and 60.0000000005 agree, 60 and 60.001 do not.
  return a.integrator_type == b.integrator_type && std::abs(a.step_size - b.step_size) <= 1e-9 &&
         f.gravity_model == g.gravity_model && f.gravity_order == g.gravity_order && f.include_drag == g.include_drag &&
         f.drag_model == g.drag_model && f.use_srp == g.use_srp && f.use_shadow == g.use_shadow &&
         f.ephemeris_source == g.ephemeris_source && f.third_bodies == g.third_bodies;
}

std::optional<BatchIntegrator> batch_integrator_group(const std::vector<MemberRef>& vectors) {
  if (vectors.empty()) return std::nullopt;
  const IntegratorSettings& first = vectors.front().second->integrator.settings();
  BatchIntegrator batch(first);
  // Each vector is compared with the first, not with its neighbours; one that differs is left out
  // of the batch and stays with the caller.
  for (auto [key, member] : vectors)
    // Every vector holds a Cartesian state, so the roster takes it.
    if (same_batch_settings(first, member->integrator.settings())) (void)batch.add_satellite(*member, *key);
  return batch;
}

xp::BatchXP xp_batch(const std::vector<MemberRef>& members) {
  std::vector<std::pair<std::string, const SGP4*>> pairs;
  pairs.reserve(members.size());
  for (auto [key, member] : members) pairs.emplace_back(*key, &*member->sgp4);
  return xp::BatchXP::create(pairs);
}

void prepare_numerical_stages() {
  if (ephemeris_cache_load(SUN_TABLE)) (void)ephemeris_cache_load(MOON_TABLE);
  (void)bodies::egm96_earth_model();
  (void)bodies::egm2008_earth_model();
}

bool arc_covers(const Ephemeris& arc, const ModifiedJulianDate& start, const ModifiedJulianDate& end) {
  return spans_instants(arc.knots, start, end);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace nv::detail
