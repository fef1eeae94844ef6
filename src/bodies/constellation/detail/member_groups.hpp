// How a population is split between the batch propagators: which members each batch takes, the
// one batch-integrator group of members that agree on their integration settings, and the
// process-wide tables the numerical stages read, loaded before the workers start.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bodies/batch_integrator/batch_integrator.hpp"
#include "bodies/satellite/satellite.hpp"
#include "catalogs/tle_catalog.hpp"
#include "elements/ephemeris.hpp"
#include "propagation/xp_batch/batch_xp.hpp"
#include "time/modified_julian_date.hpp"

namespace nv::detail {

using MemberRef = std::pair<const std::string*, const Satellite*>;
// A set of member keys, on the member table's own keyed hash.
using KeySet = std::unordered_set<std::string, SeededKeyHash>;

// A classic element set (types 0 and 2) with its SGP4/SDP4 record.
bool sgp4_member(const Satellite& s);
// An extended-theory element set with a TLE of any other type.
bool xp_member(const Satellite& s);
// A Cartesian state integrated with Gauss-Jackson 8 and no classic element set.
bool vector_member(const Satellite& s);
// A Cartesian state integrated with Gauss-Jackson 8, whatever else the member holds.
bool gauss_jackson_vector(const Satellite& s);

// Whether two members may share one batch-integrator run: the settings that change the force
// model's terms or the step must agree; tolerances, tides, adaptive gravity and the priorities
// are taken from the group's first member unchecked.
bool same_batch_settings(const IntegratorSettings& a, const IntegratorSettings& b);

// The one batch group of `vectors` (in their order): the first vector's settings and every
// vector that agrees with them, each entry keyed by its member key. Nothing for no vectors.
std::optional<BatchIntegrator> batch_integrator_group(const std::vector<MemberRef>& vectors);

// The extended-theory batch of `members`, keyed by member key.
xp::BatchXP xp_batch(const std::vector<MemberRef>& members);

// The Sun table and then the Moon table (a failure stops the loading and is otherwise ignored:
// members that need them report their own errors), then the Earth models the force model reads,
// so that no worker of the numerical stages builds them.
void prepare_numerical_stages();

// The arc reaches from at or before `start` to at or after `end`, epochs compared as stored.
bool arc_covers(const Ephemeris& arc, const ModifiedJulianDate& start, const ModifiedJulianDate& end);

double seconds_since(std::chrono::steady_clock::time_point t0);

}  // namespace nv::detail
