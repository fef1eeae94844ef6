/*
 * Works out where the data files live and which files are managed. data_dir reads the environment
 * anew and falls through from the explicit overrides to a per-user directory and then to a
 * relative one. The resolver given to the table loaders calls it whenever it runs, so a directory
 * changed at run time reaches them as well. The managed files form one static table, so spans and
 * row pointers handed out stay valid for the whole run.
 */
#include "data/data_dir.hpp"

#include <array>
#include <optional>
#include <string>

#include "data/environment.hpp"
#include "eop/detail/text_lines.hpp"
#include "eop/table_path.hpp"

namespace nv::data {

namespace {

using std::chrono::seconds;

constexpr seconds DAY{86'400};

// Public sources of each file. Sun and Moon come from the Horizons service as geocentric
// J2000 state vectors (km, km/day) at one-day steps in TDB, which is the layout the
// vector-table reader expects.
#define NV_HORIZONS_VECTORS(body)                                                              \
  "https://ssd.jpl.nasa.gov/api/horizons.api?format=text&COMMAND=%27" body                     \
  "%27&OBJ_DATA=%27NO%27&MAKE_EPHEM=%27YES%27&EPHEM_TYPE=%27VECTORS%27&CENTER=%27500%40399%27" \
  "&REF_PLANE=%27FRAME%27&REF_SYSTEM=%27J2000%27&VEC_TABLE=%272%27&VEC_LABELS=%27NO%27"        \
  "&OUT_UNITS=%27KM-D%27&TIME_TYPE=%27TDB%27&CSV_FORMAT=%27NO%27"                              \
  "&START_TIME=%272000-01-01%27&STOP_TIME=%272060-01-01%27&STEP_SIZE=%271%20d%27"

// The two flags at the end of a row are refresh_on_stale and required. The Sun and Moon rows are
// required but not refreshed when stale; the last two rows are optional, so load_data_files only
// logs a warning when their download returns an error.
constexpr std::array<ManagedDataFile, 8> MANAGED_FILES{{
    {DAY, "finals.1980", "NORVANE_DATA_URL_FINALS_1980", "https://datacenter.iers.org/data/7/finals.all", true, true},
    {DAY, "finals.2000", "NORVANE_DATA_URL_FINALS_2000", "https://datacenter.iers.org/data/9/finals2000A.all", true,
     true},
    {7 * DAY, "tai-utc.dat", "NORVANE_DATA_URL_TAI_UTC", "https://maia.usno.navy.mil/ser7/tai-utc.dat", true, true},
    {30 * DAY, "moon.441", "NORVANE_DATA_URL_MOON_441", NV_HORIZONS_VECTORS("301"), false, true},
    {30 * DAY, "sun.441", "NORVANE_DATA_URL_SUN_441", NV_HORIZONS_VECTORS("10"), false, true},
    {DAY, "space-weather.csv", "NORVANE_DATA_URL_SW_ALL", "https://celestrak.org/SpaceData/SW-All.csv", true, true},
    {DAY, "SOLFSMY.TXT", "NORVANE_DATA_URL_SOLFSMY", "https://sol.spacenvironment.net/JB2008/indices/SOLFSMY.TXT", true,
     false},
    {DAY, "DTCFILE.TXT", "NORVANE_DATA_URL_DTC", "https://sol.spacenvironment.net/JB2008/indices/DTCFILE.TXT", true,
     false},
}};

#undef NV_HORIZONS_VECTORS

std::optional<std::filesystem::path> home_dir() {
  if (auto home = env_get("HOME")) return std::filesystem::path(*home);
  if (auto profile = env_get("USERPROFILE")) return std::filesystem::path(*profile);
  return std::nullopt;
}

// The base without the "norvane" part. With HOME=/home/u and no XDG_DATA_HOME, Linux gets
// /home/u/.local/share; an empty result sends data_dir to its relative fallback.
std::optional<std::filesystem::path> user_data_dir() {
#if defined(__APPLE__)
  if (auto home = home_dir()) return *home / "Library" / "Application Support";
  return std::nullopt;
#elif defined(_WIN32)
  // An empty value counts as unset, since it would turn the result into a relative path.
  if (auto local = env_get("LOCALAPPDATA"); local && !local->empty()) return std::filesystem::path(*local);
  return std::nullopt;
#else
  // A relative XDG_DATA_HOME is invalid by its own convention and is ignored.
  if (auto xdg = env_get("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') return std::filesystem::path(*xdg);
  if (auto home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
#endif
}

}  // namespace

std::filesystem::path data_dir() {
  // set_data_dir writes both variables, so its choice is found by this first test.
  if (auto asset = env_get("NORVANE_ASSET_DIRECTORY")) return std::filesystem::path(*asset);
  if (auto legacy = env_get("NORVANE_DATA_DIR")) return std::filesystem::path(*legacy);
  if (auto base = user_data_dir()) return *base / "norvane";
  return std::filesystem::path(".norvane");
}

void install_table_path_resolver() {
  // The lambda captures nothing, so no directory is fixed at the time of installation.
  eop::set_table_path_resolver([](std::string_view file_name) { return data_dir() / file_name; });
}

std::span<const ManagedDataFile> managed_files() { return MANAGED_FILES; }

// Returns a pointer into the static table, which the caller must not free, or null for a name that
// is not managed.
const ManagedDataFile* find_managed_file(std::string_view name) {
  for (const auto& row : MANAGED_FILES)
    if (row.name == name) return &row;
  return nullptr;
}

// For display only: once a byte has been replaced, the text no longer names the same file.
std::string path_text(const std::filesystem::path& path) { return eop::detail::lossy_utf8(path.native()); }

std::string file_name_text(const std::filesystem::path& path) {
  return eop::detail::lossy_utf8(path.filename().native());
}

}  // namespace nv::data
