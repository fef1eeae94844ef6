/*
 * Keeps a driver blob on disk next to a sidecar file that holds the shader table's hash, and hands
 * the blob back only while that hash still matches. write_pipeline_cache and read_pipeline_cache
 * share the hash format, and their order of file accesses makes a half-finished save look stale.
 * File problems end in an empty result or a debug line, not in an error for the caller.
 */
#include "gpu/pipeline_cache.hpp"

#include "core/environment.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>

#include <fmt/format.h>

#include "data/atomic_file.hpp"
#include "gpu/gpu_context.hpp"
#include "gpu/shader_sources.hpp"
#include "log/log.hpp"

namespace nv::gpu {

namespace {

constexpr std::string_view TARGET = "norvane::gpu";

// An empty file gives an empty string, which differs from the empty optional for a file that
// cannot be opened.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  // Text of white space only has no first character to keep; without this return, substr would
  // throw for a start of npos.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::filesystem::path pipeline_cache_directory() {
  if (auto cache = env_get("XDG_CACHE_HOME")) return std::filesystem::path(*cache) / "norvane";
  if (auto home = env_get("HOME")) return std::filesystem::path(*home) / ".cache" / "norvane";
  return fmt::format("/tmp/norvane-cache-{}", getuid());
}

std::string pipeline_cache_file_name(std::uint32_t vendor_id, std::uint32_t device_id) {
  return fmt::format("wgpu_pipeline_cache_vulkan_{}_{}", vendor_id, device_id);
}

// Zero padding keeps the width fixed, so 0xab becomes 00000000000000ab and hashes can be compared
// as text.
std::string format_shader_hash(std::uint64_t hash) { return fmt::format("{:016x}", hash); }

std::optional<std::string> read_pipeline_cache(const std::filesystem::path& cache_path,
                                               const std::filesystem::path& sidecar_path) {
  // The sidecar comes first, so a stale or unlabelled blob is not even loaded.
  const std::optional<std::string> sidecar = read_file(sidecar_path);
  if (!sidecar) return std::nullopt;
  if (trimmed(*sidecar) != format_shader_hash(shader_source_hash())) {
    NV_DEBUG(TARGET, "[norvane gpu] shader source hash changed — discarding pipeline cache at {}", cache_path.string());
    return std::nullopt;
  }
  return read_file(cache_path);
}

void write_pipeline_cache(const std::filesystem::path& cache_path, const std::filesystem::path& sidecar_path,
                          std::string_view blob) {
  std::error_code ignored;
  // A failure here needs no handling of its own, since the file writes below then fail and are
  // logged.
  std::filesystem::create_directories(cache_path.parent_path(), ignored);
  ::chmod(cache_path.parent_path().c_str(), 0700);
  const std::string digits = format_shader_hash(shader_source_hash());
  auto written = data::atomic_file_write(cache_path, std::span<const char>(blob.data(), blob.size()));
  // The sidecar is written only after the blob succeeded. If the process stops in between after a
  // shader change, the old hash remains and the new blob is discarded on reading; the reverse
  // order could label an old blob with the new hash.
  if (written) written = data::atomic_file_write(sidecar_path, std::span<const char>(digits.data(), digits.size()));
  if (!written) {
    NV_DEBUG(TARGET, "[norvane gpu] pipeline cache save failed at {}: {}", cache_path.string(), written.error().text);
  }
}

void save_pipeline_cache(const GpuContext& context) {
  // The implementation's C API exposes no pipeline-cache object to take a blob from, so a context
  // never has a cache path and there is nothing to save; write_pipeline_cache is the step that
  // follows once it does.
  if (!context.pipeline_cache_path || !context.shader_hash_path) return;
}

}  // namespace nv::gpu
