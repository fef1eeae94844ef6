/*
 * Maps a table's file name to a path through a replaceable resolver guarded by a mutex, or else
 * through environment variables and then a relative directory.
 */
#include "eop/table_path.hpp"

#include "core/environment.hpp"

#include <cstdlib>
#include <mutex>

namespace nv::eop {
namespace {

std::mutex& resolver_mutex() {
  static std::mutex mutex;
  return mutex;
}

TablePathResolver& resolver_slot() {
  static TablePathResolver resolver;
  return resolver;
}

}  // namespace

void set_table_path_resolver(TablePathResolver resolver) {
  std::lock_guard lock(resolver_mutex());
  resolver_slot() = std::move(resolver);
}

std::filesystem::path default_table_path(std::string_view file_name) {
  for (const char* variable : {"NORVANE_ASSET_DIRECTORY", "NORVANE_DATA_DIR"}) {
    // A variable set to an empty string counts as unset.
    if (auto value = env_get(variable); value && !value->empty()) return std::filesystem::path(*value) / file_name;
  }
  return std::filesystem::path(".norvane") / file_name;
}

std::filesystem::path table_path(std::string_view file_name) {
  TablePathResolver resolver;
  {
    // The resolver is copied under the lock and called after its release, so it may itself call
    // set_table_path_resolver without deadlock.
    std::lock_guard lock(resolver_mutex());
    resolver = resolver_slot();
  }
  if (resolver) return resolver(file_name);
  return default_table_path(file_name);
}

}  // namespace nv::eop
