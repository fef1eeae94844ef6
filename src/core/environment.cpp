/*
 * Reads take a function-local static lock shared and writes take it exclusively, so getenv never
 * overlaps a setenv made here.
 */
#include "core/environment.hpp"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

namespace nv {

namespace {
std::shared_mutex& env_lock() {
  static std::shared_mutex lock;
  return lock;
}
}  // namespace

std::optional<std::string> env_get(const char* name) {
  std::shared_lock guard(env_lock());
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copied before the guard releases, because a later setenv may invalidate the pointer.
  return std::string(value);
}

bool env_set(const char* name, const std::string& value) {
  std::unique_lock guard(env_lock());
  return ::setenv(name, value.c_str(), 1) == 0;
}

}  // namespace nv
