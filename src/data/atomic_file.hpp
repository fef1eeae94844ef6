// Whole-file replacement through a uniquely named temporary sibling and a rename, so that a
// reader sees either the old or the new complete content. Temporaries are named
// ".{name}.{pid}.{counter}.{uuid}.tmp"; ones left behind by a crashed writer are swept once
// they are an hour old. A replaced file keeps its permission bits.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "data/data_file_error.hpp"

namespace nv::data {

// The last path component as text, or "norvane" when the path has none.
std::string file_name_or_default(const std::filesystem::path& path);

// A fresh temporary path beside `path`, unique across threads and processes.
std::filesystem::path temp_sibling_path(const std::filesystem::path& path);

// Deletes the target's temporaries that are at least 3600 s old. Never fails.
void sweep_orphaned_temp_files(const std::filesystem::path& path);

// Replaces the file without flushing to stable storage.
std::expected<void, IoError> atomic_file_write(const std::filesystem::path& path, std::span<const char> bytes);

// Replaces the file and flushes the content and the directory entry to stable storage before
// returning, so the new content survives a power loss.
std::expected<void, IoError> replace_file_durably(const std::filesystem::path& path, std::span<const char> bytes);

// ::open, retried while a signal interrupts it: the descriptor, or -1 with errno set.
int open_retrying(const std::filesystem::path& path, int flags, unsigned mode = 0);

// A version-4 UUID from the calling thread's generator, 36 lower-case characters.
std::string random_uuid_v4();

}  // namespace nv::data
