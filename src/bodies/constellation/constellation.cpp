// The constellation record: membership, ordered views and the cache-window reset.
#include "bodies/constellation/constellation.hpp"

#include "data/atomic_file.hpp"
#include "log/log.hpp"

namespace nv {

Constellation Constellation::create(std::optional<std::string> name) {
  Constellation c;
  c.id = data::random_uuid_v4();
  c.name = std::move(name);
  return c;
}

Constellation Constellation::from_tle_catalog(const TLECatalog& catalog) {
  log::write(log::Level::Info, CONSTELLATION_LOG_TARGET, "Building constellation from TLE catalog with {} entries",
             catalog.entries.size());
  Constellation c = create(catalog.name);
  // The catalogue is walked in its own order: the member table has its own keyed order, so
  // sorting the keys first and looking each up again would only cost time. Building the members
  // on the pool is slower still, since moving the large member records dominates their setup.
  c.members.reserve(catalog.entries.size());
  for (const auto& [key, tle] : catalog.entries) {
    auto [slot, inserted] = c.members.insert_or_assign(key, Satellite::from_tle(tle));
    slot->second.id = key;
  }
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
