// The constellation record: membership, ordered views and the cache-window reset.
#include "bodies/constellation/constellation.hpp"

#include "data/atomic_file.hpp"
#include "log/log.hpp"
#include "parallel/pool.hpp"

namespace nv {

Constellation Constellation::create(std::optional<std::string> name) {
  Constellation c;
  c.id = data::random_uuid_v4();
  c.name = std::move(name);
  return c;
}

Constellation Constellation::from_tle_catalog(const TLECatalog& catalog) {
  const std::vector<std::string> keys = catalog.collect_keys();
  log::write(log::Level::Info, CONSTELLATION_LOG_TARGET, "Building constellation from TLE catalog with {} entries",
             keys.size());
  Constellation c = create(catalog.name);
  // Initialising each member's propagator is the cost of a large catalogue: it runs on the pool,
  // and only the insertions stay in order on this thread.
  std::vector<Satellite> satellites = parallel::map(keys.size(), [&](std::size_t i) {
    Satellite satellite = Satellite::from_tle(catalog.entries.at(keys[i]));
    satellite.id = keys[i];
    return satellite;
  });
  c.members.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) c.members.insert_or_assign(keys[i], std::move(satellites[i]));
  log::write(log::Level::Info, CONSTELLATION_LOG_TARGET, "Constellation built with {} satellites from TLE catalog",
             c.members.size());
  return c;
}

std::optional<Satellite> Constellation::get_satellite(const std::string& satellite_id) const {
  auto it = members.find(satellite_id);
  if (it == members.end()) return std::nullopt;
  return it->second.clone();
}

void Constellation::add_satellite(std::string satellite_id, Satellite satellite) {
  members.insert_or_assign(std::move(satellite_id), std::move(satellite));
  reset_cache_window();
}

std::optional<Satellite> Constellation::remove_satellite(const std::string& satellite_id) {
  auto node = members.extract(satellite_id);
  if (node.empty()) return std::nullopt;
  reset_cache_window();
  return std::move(node.mapped());
}

void Constellation::reset_cache_window() {
  cache_window = {};
  frame_flip_snapshot.reset();
}

std::vector<std::string> Constellation::sorted_keys() const { return sorted_text_keys(members); }

std::vector<std::pair<const std::string*, const Satellite*>> Constellation::member_refs() const {
  std::vector<std::pair<const std::string*, const Satellite*>> refs;
  refs.reserve(members.size());
  for (const auto& [key, satellite] : members) refs.emplace_back(&key, &satellite);
  return refs;
}

}  // namespace nv
