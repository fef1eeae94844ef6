// Sun and Moon vector tables: reading the Horizons layout into TEME states at UTC epochs, the
// end at the Earth-orientation coverage, the grid and time line, the errors, and the
// once-only caches of the data directory.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "elements/body_vector_table.hpp"
#include "elements/named_data_files.hpp"
#include "eop_fixtures.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path kSample = fs::path(NORVANE_TEST_DATA) / "datadir";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("nv-body-" + std::to_string(rd()) + std::to_string(::getpid()));
    fs::create_directories(path);
    for (const char* name : {"finals.1980", "tai-utc.dat"}) fs::copy_file(kSample / name, path / name);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path / name, std::ios::binary) << text;
  }
};

// The J2000 samples of the file, as written.
std::vector<std::array<double, 7>> samples(const fs::path& path) {
  std::istringstream in(read_text(path).substr(read_text(path).find("$$SOE") + 6));
  std::vector<std::array<double, 7>> out;
  std::string l1, l2, l3;
  while (std::getline(in, l1) && l1 != "$$EOE") {
    std::getline(in, l2);
    std::getline(in, l3);
    std::array<double, 7> r{};
    std::istringstream(l1) >> r[0];
    std::istringstream(l2) >> r[1] >> r[2] >> r[3];
    std::istringstream(l3) >> r[4] >> r[5] >> r[6];
    out.push_back(r);
  }
  return out;
}

}  // namespace

TEST(BodyVectorTable, ReadsSampleIntoTemeStatesAtUtcEpochs) {
  use_eop_tables_in(kSample);
  for (const char* body : {"sun", "moon"}) {
    const auto file = kSample / (std::string(body) + ".441");
    auto table = nv::load_horizons_vector_table(body, file);
    ASSERT_TRUE(table.has_value()) << table.error().to_string();
    const auto rows = samples(file);
    ASSERT_EQ(table->knots.size(), rows.size()) << body;
    EXPECT_EQ(table->satellite_id, body);
    EXPECT_EQ(table->norad_id, 99999);
    // TDB 2019-01-03 00:00 is UTC 2019-01-02 23:58:50.816022889 (pyerfa: dtdb, tdbtt, tttai, taiutc).
    const auto& first = table->knots.front();
    EXPECT_EQ(first.epoch.time_system(), nv::TimeSystem::UTC);
    EXPECT_EQ(first.epoch.days(), 58485);
    EXPECT_NEAR(static_cast<double>(first.epoch.nanoseconds()), 86330816022888.75, 2000.0);
    for (std::size_t k = 0; k < rows.size(); k += 37) {
      const auto& s = table->knots[k];
      EXPECT_EQ(s.reference_frame, nv::ReferenceFrame::TEME);
      EXPECT_FALSE(s.acceleration.has_value());
      const Eigen::Vector3d r_j2000(rows[k][1], rows[k][2], rows[k][3]);
      const Eigen::Vector3d v_j2000 = Eigen::Vector3d(rows[k][4], rows[k][5], rows[k][6]) / 86400.0;
      // A rotation keeps the norm: 1 mm on the Sun's 1.5e8 km.
      EXPECT_NEAR(s.position.to_eigen().norm(), r_j2000.norm(), 1e-6);
      // TEME differs from J2000 by precession and nutation since 2000: about 0.27 degrees in 2019.
      const double angle = std::acos(s.position.to_eigen().normalized().dot(r_j2000.normalized()));
      EXPECT_GT(angle, 0.002);
      EXPECT_LT(angle, 0.007);
      // The frame-rate term is tiny beside the orbital velocity.
      EXPECT_NEAR(s.velocity->to_eigen().norm(), v_j2000.norm(), 1e-4 * v_j2000.norm());
    }
    ASSERT_TRUE(table->uniform_grid.step_seconds.has_value());
    EXPECT_DOUBLE_EQ(*table->uniform_grid.step_seconds, 86400.0);
    EXPECT_TRUE(table->uniform_grid.is_uniform);
    EXPECT_EQ(table->uniform_grid.start_epoch, first.epoch);
    ASSERT_TRUE(table->continuous_timeline.has_value());
    const auto& line = *table->continuous_timeline;
    EXPECT_TRUE(line.leap_steps.empty());  // no leap second in 2019
    ASSERT_EQ(line.tags_seconds.size(), rows.size());
    EXPECT_NEAR(line.tags_seconds[1] - line.tags_seconds[0], 86400.0, 1e-3);
    EXPECT_NEAR(line.inverse_mean_step, 1.0 / 86400.0, 1e-12);
    ASSERT_TRUE(table->cached_radius_bounds.has_value());
    EXPECT_LT(table->cached_radius_bounds->first, table->cached_radius_bounds->second);
  }
}

TEST(BodyVectorTable, EndsWhereEarthOrientationEndsAndReportsErrors) {
  TempDir dir;
  use_eop_tables_in(dir.path);
  const std::string head = "header text\n$$SOE\n";
  auto record = [](double jd, double km_per_day = 86400.0) {
    std::ostringstream s;
    s.precision(17);
    s << jd << " = A.D. something TDB\r\n 1.0E+08 2.0E+07 -3.0E+06 extra\n " << km_per_day << " 0 0\n";
    return s.str();
  };
  // 2019-12-20 .. 2020-01-05: the sample finals end on 2019-12-31.
  std::string body = head;
  for (int d = 0; d < 17; ++d) body += (d == 3 ? "\n" : "") + record(2458837.5 + d);
  dir.write("cut.441", body + "$$EOE\nfooter\n");
  auto cut = nv::load_horizons_vector_table("sun", dir.path / "cut.441");
  ASSERT_TRUE(cut.has_value()) << cut.error().to_string();
  // Through 2019-12-30 00:00 TDB (UTC MJD 58846.9992): the interpolation stencil needs the day
  // after the next one, and the sample ends on MJD 58848.
  EXPECT_EQ(cut->knots.size(), 11u);
  // No "$$EOE": read to the end of the file. 86 400 km/day is 1 km/s before the rotation.
  dir.write("open.441", head + record(2458837.5) + record(2458838.5));
  auto open = nv::load_horizons_vector_table("sun", dir.path / "open.441");
  ASSERT_TRUE(open.has_value());
  EXPECT_NEAR(open->knots[0].velocity->to_eigen().norm(), 1.0, 1e-3);

  // A table written from before the Earth-orientation data start loads from its first covered
  // record (it failed whole before): 2019-01-03 00:00 TDB, UTC day 58485, the first day whose
  // interpolation stencil the sample (from MJD 58484) holds.
  std::string early = head;
  for (int d = 0; d < 10; ++d) early += record(2458480.5 + d);
  dir.write("early.441", early);
  auto from_early = nv::load_horizons_vector_table("sun", dir.path / "early.441");
  ASSERT_TRUE(from_early.has_value()) << from_early.error().to_string();
  ASSERT_EQ(from_early->knots.size(), 4u);
  EXPECT_EQ(from_early->knots.front_epoch().days(), 58485);
  EXPECT_EQ(from_early->uniform_grid.start_epoch, from_early->knots.front_epoch());
  EXPECT_DOUBLE_EQ(*from_early->uniform_grid.step_seconds, 86400.0);

  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"no section\n" + record(2458837.5) + record(2458838.5), "Ephemeris file missing $$SOE/$$EOE section"},
      {head + record(2458837.5), "Ephemeris file missing $$SOE/$$EOE section"},
      {head + record(2458837.5) + "2458838.5 x\n\n 1 2 3\n 1 2 3\n", "Ephemeris record is invalid"},
      {head + record(2458837.5) + "2458838.5 x\n 1 2\n 1 2 3\n", "Ephemeris record is invalid"},
      {head + record(2458837.5) + "2458838.5 x\n 1 2 3\n", "Ephemeris record is invalid"},
      {head + record(2458837.5) + "JD x\n 1 2 3\n 1 2 3\n", "Ephemeris record is invalid"},
      {head + record(2458000.5) + record(2458001.5),
       "Ephemeris records from MJD 58000.000 to 58001.000 (TDB) all lie outside the Earth-orientation table "
       "(finals.1980, MJD 58484 to 58848)"},
      // A record that breaks the step is refused, even beyond the Earth-orientation coverage,
      // rather than looked up at the first interval.
      {head + record(2458837.5) + record(2458838.5) + record(2458840.5) + record(2458841.5),
       "Ephemeris records are not evenly spaced: record 3 comes 172800 s after the previous one, the table's step is "
       "86400 s"},
      {head + record(2458837.5) + record(2458838.5) + record(2458839.5) + record(2458860.5),
       "Ephemeris records are not evenly spaced: record 4 comes 1814400 s after the previous one, the table's step "
       "is 86400 s"},
      {head + record(2458838.5) + record(2458837.5),
       "Ephemeris records are not evenly spaced: record 2 comes -86400 s after the previous one"},
      {head + record(2458837.5) + record(2458837.5),
       "Ephemeris records are not evenly spaced: record 2 comes 0 s after the previous one"},
      {head + "2458837.5 x\n 1 2 3 \xff\n 1 2 3\n" + record(2458838.5),
       "I/O error while reading ephemeris: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    dir.write("bad.441", c.text);
    auto result = nv::load_horizons_vector_table("sun", dir.path / "bad.441");
    ASSERT_FALSE(result.has_value()) << c.text.substr(0, 40);
    EXPECT_EQ(result.error().to_string(), c.message) << c.text.substr(0, 40);
  }
  // A damaged file of a gigabyte (sparse: no disk used) is refused before it is read.
  dir.write("huge.441", head);
  std::filesystem::resize_file(dir.path / "huge.441", std::uintmax_t{1} << 30);
  auto huge = nv::load_horizons_vector_table("sun", dir.path / "huge.441");
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().to_string(),
            "I/O error while reading ephemeris: file is 1073741824 bytes, above the 67108864-byte limit for reference "
            "tables");
  auto missing = nv::load_horizons_vector_table("sun", dir.path / "absent.441");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "I/O error while reading ephemeris: No such file or directory (os error 2)");
  // Something other than a file in the table's place is refused unread: a pipe without a writer
  // would otherwise block the load for ever.
  ASSERT_EQ(::mkfifo((dir.path / "pipe.441").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.path / "dir.441");
  const std::pair<const char*, const char*> others[] = {
      {"pipe.441", "I/O error while reading ephemeris: not a regular file (FIFO)"},
      {"dir.441", "I/O error while reading ephemeris: Is a directory (os error 21)"},
  };
  for (const auto& [name, message] : others) {
    auto refused = nv::load_horizons_vector_table("sun", dir.path / name);
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error().to_string(), message);
  }
}

TEST(NamedDataFiles, GetRemembersFailuresPerDirectoryAndLoadRetries) {
  TempDir empty;
  use_eop_tables_in(kSample);  // the vector tables end where these Earth-orientation tables end
  ::setenv("NORVANE_ASSET_DIRECTORY", empty.path.c_str(), 1);
  using namespace nv;
  // Records of their own: the process-wide ones may have been filled by an earlier test.
  data::BodyTableFile sun_file("sun", "sun.441");
  data::BodyTableFile moon_file("moon", "moon.441");
  NamedDataFile sun_table(sun_file);
  NamedDataFile moon_table(moon_file);
  EXPECT_EQ(ephemeris_cache_get(sun_table), nullptr);
  fs::copy_file(kSample / "sun.441", empty.path / "sun.441");
  EXPECT_EQ(ephemeris_cache_get(sun_table), nullptr);  // the failed path is not read again
  EXPECT_FALSE(sun_table.loaded_at().has_value());
  fs::remove(empty.path / "sun.441");
  auto failed = ephemeris_cache_load(sun_table);  // load reports and retries every time
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(std::holds_alternative<nv::EphemerisError::Io>(failed.error().value));
  EXPECT_TRUE(failed.error().to_string().starts_with("I/O error while reading ephemeris: "));
  // The text an unavailable body reports names the file, where it was read and why it failed.
  EXPECT_EQ(ephemeris_table_unavailable_text(sun_table),
            "sun.441 at " + (empty.path / "sun.441").string() +
                ": I/O error while reading ephemeris: No such file or directory (os error 2)");

  ::setenv("NORVANE_ASSET_DIRECTORY", kSample.c_str(), 1);  // another directory: tried again
  auto sun = ephemeris_cache_get(sun_table);
  ASSERT_NE(sun, nullptr);
  const auto loaded_at = sun_table.loaded_at();
  ASSERT_TRUE(loaded_at.has_value());
  ::setenv("NORVANE_ASSET_DIRECTORY", empty.path.c_str(), 1);
  EXPECT_EQ(ephemeris_cache_get(sun_table), sun);  // loaded once, kept for the process
  EXPECT_TRUE(ephemeris_cache_load(sun_table).has_value());
  EXPECT_EQ(sun_table.loaded_at(), loaded_at);

  // Two threads loading an empty record end with one table.
  ::setenv("NORVANE_ASSET_DIRECTORY", kSample.c_str(), 1);
  std::expected<void, nv::EphemerisError> a, b;
  std::thread ta([&] { a = ephemeris_cache_load(moon_table); });
  std::thread tb([&] { b = ephemeris_cache_load(moon_table); });
  ta.join();
  tb.join();
  EXPECT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(moon_table.table(), nullptr);
  EXPECT_EQ(ephemeris_cache_get(moon_table), moon_table.table());
  ::unsetenv("NORVANE_ASSET_DIRECTORY");
}
