/*
 * Implements the calls that choose the data directory, obtain one file, load everything, and tell
 * whether newer files wait on disk. load_data_files works in two phases: one thread per selected
 * file runs ensure_managed_file, and only if that phase reports no error do two more threads read
 * the tables into memory. Each worker writes its outcome into its own record, which the caller
 * reads only after joining it, so the records need no lock. Expected failures come back as
 * DataFileError, while a thread that cannot start or a variable that cannot be set throws.
 */
#include "data/data_functions.hpp"

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/format.hpp"
#include "data/data_dir.hpp"
#include "data/detail/preload.hpp"
#include "data/ensure.hpp"
#include "data/environment.hpp"
#include "data/file_stamp.hpp"
#include "data/loaded_tables.hpp"
#include "log/log.hpp"

namespace nv::data {

namespace {

constexpr const char* LOG_TARGET = "norvane::data";

// A caller that catches this must still join the threads it has already started, because
// destroying a joinable std::thread terminates the process.
std::thread spawn(auto&& body) {
  try {
    return std::thread(std::forward<decltype(body)>(body));
  } catch (const std::system_error& error) {
    // Reaches Python as PanicException.
    throw std::runtime_error(fmt::format("failed to spawn thread: {}", error.what()));
  }
}

// The data directory, created with its parents. Its failure names the path: the operating
// system's text alone ("Not a directory") does not say which one.
std::expected<void, DataFileError> create_dir(const std::filesystem::path& dir) {
  // data_dir returns an empty path when its variable is set but empty; that stands for the current
  // directory, so there is nothing to create.
  if (dir.empty()) return {};
  std::error_code ec;
  const std::string shown = nv::format_debug_string(dir.string());
  // Tested up front so that the message can say what is in the way. If exists itself fails it
  // returns false, and create_directories then reports the error.
  if (std::filesystem::exists(dir, ec) && !std::filesystem::is_directory(dir, ec)) {
    IoError error = IoError::from_errno(ENOTDIR);
    error.text = fmt::format("data directory {} exists and is not a directory", shown);
    return std::unexpected(DataFileError::from_io(std::move(error)));
  }
  ec.clear();
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    IoError error = IoError::from_error_code(ec);
    error.text = fmt::format("data directory {} cannot be created: {}", shown, error.text);
    return std::unexpected(DataFileError::from_io(std::move(error)));
  }
  return {};
}

// Why `filename` is not a relative file name inside the data directory, or nothing. A NUL would
// cut the name short where the operating system reads it, and "" would name the directory.
std::optional<std::string_view> refused_file_name(std::string_view filename) {
  if (filename.empty()) return "is empty";
  if (filename.find('\0') != std::string_view::npos) return "contains a NUL character";
  const std::filesystem::path name{std::string(filename)};
  // Joining a path with a root onto the data directory would discard the directory, so
  // ensure_data_file needs this refusal before its join.
  if (name.is_absolute() || name.has_root_name() || name.has_root_directory()) return "leaves the data directory";
  // Judged by whole components: "a/../b" is refused although it would stay inside, while "a..b"
  // passes.
  for (const auto& part : name)
    if (part == "..") return "leaves the data directory";
  return std::nullopt;
}

}  // namespace

// Picks the largest unit whose whole part is at least 1 and prints the fraction exactly: 1,500,000
// ns splits into 1 and 500,000 and gives "1.5ms". A negative duration counts as zero and gives
// "0ns".
std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  auto render = [](std::uint64_t whole, std::uint64_t frac, int digits, const char* unit) {
    std::string text = std::to_string(whole);
    if (frac != 0) {
      // Padding to the unit's width keeps the fraction's leading zeros: 1,050,000 ns leaves
      // 50,000, padded to "050000" and trimmed to "05", which gives "1.05ms".
      std::string f = fmt::format("{:0{}}", frac, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      text += "." + f;
    }
    return text + unit;
  };
  if (ns >= 1'000'000'000) return render(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return render(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return render(ns / 1'000, ns % 1'000, 3, "\u00b5s");
  return render(ns, 0, 0, "ns");
}

std::expected<void, DataFileError> set_data_dir(const std::string& path) {
  // The environment keeps C strings, so a NUL would silently cut the directory short; an empty
  // path would make every later resolution the current directory.
  if (path.find('\0') != std::string::npos)
    return std::unexpected(DataFileError::from_io(IoError::invalid_data(
        fmt::format("data directory {} contains a NUL character", nv::format_debug_string(path)))));
  if (path.empty())
    return std::unexpected(DataFileError::from_io(IoError::invalid_data("data directory must not be empty")));
  // Created before the variables change, so a failure here leaves the previous directory in force.
  if (auto created = create_dir(path); !created) return created;
  // Both names get the same value, so code that reads either one finds this directory.
  if (!env_set("NORVANE_ASSET_DIRECTORY", path) || !env_set("NORVANE_DATA_DIR", path))
    throw std::runtime_error("failed to set the data directory variables");
  return {};
}

std::expected<std::filesystem::path, DataFileError> ensure_data_file(std::string_view filename, bool force_update,
                                                                     bool blocking) {
  // Only managed names go through a fetch or refresh. Another name just gets its path inside the
  // data directory, and whether that file exists is not checked.
  if (const auto* row = find_managed_file(filename)) {
    auto holder = std::make_shared<ClientHolder>();
    return ensure_managed_file(holder, *row, force_update, data_auto_update_enabled(), blocking);
  }
  if (const auto refused = refused_file_name(filename))
    return std::unexpected(DataFileError::from_io(
        IoError::invalid_data(fmt::format("file name {} {}", nv::format_debug_string(filename), *refused))));
  const auto dir = data_dir();
  if (auto created = create_dir(dir); !created) return std::unexpected(created.error());
  return dir / std::filesystem::path{std::string(filename)};
}

std::expected<void, DataFileError> load_data_files(bool force_update, bool blocking) {
  const auto started = std::chrono::steady_clock::now();
  const auto dir = data_dir();
  NV_INFO(LOG_TARGET, "loading data files (force_update={}, refresh_mode={}, dir={})", force_update ? "true" : "false",
          blocking ? "Blocking" : "Background", path_text(dir));
  const bool auto_update = data_auto_update_enabled();
  // Shared by all download jobs; the copy captured in each lambda keeps it alive while that job
  // runs.
  auto holder = std::make_shared<ClientHolder>();

  struct Job {
    const ManagedDataFile* row;
    std::optional<std::expected<std::filesystem::path, DataFileError>> result;
    bool panicked = false;
    std::thread thread;
  };
  // Held by unique_ptr so that the address a worker writes through stays the same when the vector
  // grows.
  std::vector<std::unique_ptr<Job>> jobs;
  for (const auto& row : managed_files()) {
    // Required rows always run. An optional row runs when forced, or in a blocking call if its
    // file is already on disk: SOLFSMY.TXT is brought up to date once present, but not fetched
    // unasked.
    const bool selected =
        row.required || force_update || (blocking && row.refresh_on_stale && modified_time(dir / row.name).has_value());
    if (selected) jobs.push_back(std::make_unique<Job>(Job{&row, std::nullopt, false, {}}));
  }
  for (auto& job : jobs) {
    Job* j = job.get();
    try {
      j->thread = spawn([=] {
        // An exception that left the thread function would terminate the process, so it becomes a
        // flag that is checked after the join.
        try {
          j->result = ensure_managed_file(holder, *j->row, force_update, auto_update, blocking);
        } catch (...) {
          j->panicked = true;
        }
      });
    } catch (...) {
      // The running threads write into jobs owned by this call, so they must finish before the
      // exception unwinds it.
      for (auto& started_job : jobs)
        if (started_job->thread.joinable()) started_job->thread.join();
      throw;
    }
  }
  // Jobs are joined in table order, so of several failures the one returned is the earliest in the
  // table, not the earliest in time. The loop goes on after a failure because each thread has to
  // be joined.
  std::optional<DataFileError> first_error;
  for (auto& job : jobs) {
    job->thread.join();
    if (job->panicked) {
      // Unlike a returned error, an exception fails the call even for an optional row.
      if (!first_error) first_error = DataFileError::from_io(IoError::other("download thread panicked"));
      continue;
    }
    if (job->result && !job->result->has_value()) {
      const auto& error = job->result->error();
      if (job->row->required) {
        if (!first_error) first_error = error;
      } else {
        NV_WARN(LOG_TARGET, "optional download failed: {}: {}", job->row->name, error.to_string());
      }
    }
  }
  if (first_error) return std::unexpected(*first_error);

  // The eop preload runs its own four loader threads; the ephemeris preload reads Sun, then Moon.
  struct Preload {
    std::optional<std::string> error;
    bool panicked = false;
  };
  // Shared ownership, because the ephemeris thread may outlive this call and still write to its
  // record.
  auto eop = std::make_shared<Preload>();
  auto ephemeris = std::make_shared<Preload>();
  std::thread eop_thread = spawn([eop] {
    try {
      eop->error = detail::preload_eop_tables();
    } catch (...) {
      eop->panicked = true;
    }
  });
  std::thread ephemeris_thread;
  try {
    ephemeris_thread = spawn([ephemeris] {
      try {
        ephemeris->error = detail::preload_ephemeris_tables();
      } catch (...) {
        ephemeris->panicked = true;
      }
    });
  } catch (...) {
    // Joined before the rethrow, since unwinding would destroy a joinable thread.
    eop_thread.join();
    throw;
  }
  // Waiting for eop first makes its error win when both fail, and lets it be returned without
  // waiting for the Sun and Moon tables.
  eop_thread.join();
  if (eop->panicked || eop->error) {
    ephemeris_thread.detach();  // left to finish on its own
    return std::unexpected(
        DataFileError::preload_failed("eop", eop->panicked ? "preload thread panicked" : *eop->error));
  }
  ephemeris_thread.join();
  if (ephemeris->panicked || ephemeris->error)
    return std::unexpected(DataFileError::preload_failed(
        "ephemeris", ephemeris->panicked ? "preload thread panicked" : *ephemeris->error));
  NV_INFO(LOG_TARGET, "data files ready in {}", format_elapsed(std::chrono::steady_clock::now() - started));
  return {};
}

// Compares each file's time on disk with the time its table was loaded in this process. A table
// not loaded yet is skipped, as is a file whose time cannot be read; an equal time does not count
// as newer.
bool data_refresh_pending() {
  const auto dir = data_dir();
  for (const auto& row : managed_files()) {
    auto loaded = loaded_at_of(row.name);
    if (!loaded) continue;
    auto modified = modified_time(dir / row.name);
    if (modified && *modified > *loaded) return true;
  }
  return false;
}

}  // namespace nv::data
