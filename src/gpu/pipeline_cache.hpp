// The on-disk pipeline cache: a driver blob in the user's cache directory with a sidecar holding
// the hash of the shader table it was built from. It is an optimisation only; nothing here can
// make GPU work fail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nv::gpu {

struct GpuContext;

// XDG_CACHE_HOME/norvane when that variable is set, else HOME/.cache/norvane when HOME is set,
// else a per-user /tmp/norvane-cache-<uid> (a shared /tmp path would let other users swap blobs
// that the driver then loads).
std::filesystem::path pipeline_cache_directory();

// The cache file's name for an adapter: unique per vendor and device, stable across runs.
std::string pipeline_cache_file_name(std::uint32_t vendor_id, std::uint32_t device_id);

// 16 lower-case hexadecimal digits.
std::string format_shader_hash(std::uint64_t hash);

// The blob to hand to the driver: the cache file's bytes when the sidecar holds the running
// build's hash (white space around it ignored); none when either file is missing or the hashes
// differ, since a blob built from other shaders is only a driver's guess to validate.
std::optional<std::string> read_pipeline_cache(const std::filesystem::path& cache_path,
                                               const std::filesystem::path& sidecar_path);

// Writes the blob, then the sidecar, each atomically, in a private (0700) directory. A failure is
// logged at debug level and goes no further.
void write_pipeline_cache(const std::filesystem::path& cache_path, const std::filesystem::path& sidecar_path,
                          std::string_view blob);

// Called after each pipeline family is built; does nothing while the context has no cache.
void save_pipeline_cache(const GpuContext& context);

}  // namespace nv::gpu
