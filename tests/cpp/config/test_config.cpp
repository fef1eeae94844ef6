// Mapping of "configs.toml" onto the configuration record, and the scenario key tables.
#include <gtest/gtest.h>

#include "config/config_file.hpp"
#include "elements/scenario_record_keys.hpp"

using nv::config::parse_config_text;

namespace {
constexpr const char* kGpuTable = "[gpu]\nsgp4_work_items = 1\nxp_work_items = 2\n";
// Eleven of the twelve required keys: low_fdoa is left out, so that a test can append its own
// value for it or use the text as it stands to provoke a missing key.
constexpr const char* kAssociation12 =
    "high_range = 5\nmedium_range = 50\nlow_range = 500\nhigh_range_rate = 1e-4\nmedium_range_rate = 1e-3\n"
    "low_range_rate = 1e-2\nhigh_angle_rate = 1e-8\nmedium_angle_rate = 1e-7\nlow_angle_rate = 1e-6\n"
    "high_fdoa = 0.5\nmedium_fdoa = 5\n";
}  // namespace

TEST(ConfigFile, AcceptedForms) {
  auto empty = parse_config_text("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->gpu || empty->association || empty->xp_cache_budget_bytes || empty->max_thread_count);

  // The three bytes in front are the UTF-8 byte order mark, which must not become part of the
  // first key or table header.
  auto gpu = parse_config_text(std::string("\xEF\xBB\xBF") + kGpuTable);
  ASSERT_TRUE(gpu.has_value()) << gpu.error();
  EXPECT_EQ(gpu->gpu->sgp4_work_items, 1u);
  EXPECT_EQ(gpu->gpu->integrator_work_items, 4000u);
  EXPECT_FALSE(gpu->gpu->benchmarked_thread_count);

  // Inline table, dotted keys and a positional array mean the same. In the array the last three
  // places, after three strings and the number 8, are the SGP4, XP and integrator work items.
  auto forms = {
      std::string("gpu = { sgp4_work_items = 1, xp_work_items = 2, integrator_work_items = 9 }"),
      std::string("gpu.sgp4_work_items = 1\ngpu.xp_work_items = 2\ngpu.integrator_work_items = 9"),
      std::string("gpu = [\"2026\", \"card\", \"metal\", 8, 1, 2, 9]"),
  };
  for (const auto& text : forms) {
    auto c = parse_config_text(text);
    ASSERT_TRUE(c.has_value()) << text << ": " << c.error();
    EXPECT_EQ(c->gpu->xp_work_items, 2u);
    EXPECT_EQ(c->gpu->integrator_work_items, 9u);
  }
  // The seventh place may be missing and then takes the default of 4000, like the missing key in a
  // table.
  auto six = parse_config_text("gpu = [\"a\", \"b\", \"c\", 8, 1, 2]");
  ASSERT_TRUE(six.has_value());
  EXPECT_EQ(six->gpu->integrator_work_items, 4000u);

  auto assoc = parse_config_text(std::string("[association]\n") + kAssociation12 + "low_fdoa = 50\nunknown = \"x\"\n");
  ASSERT_TRUE(assoc.has_value()) << assoc.error();
  EXPECT_EQ(assoc->association->high_range, 5.0);  // integer read as float
  EXPECT_EQ(assoc->association->low_fdoa_hz, 50.0);
  auto array = parse_config_text("association = [5, 50, 500, 1e-4, 1e-3, 1e-2, 1e-8, 1e-7, 1e-6, 0.5, 5, 50]");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->association->medium_angle_rate, 1e-7);

  // An unknown table name is ignored and not refused, so a spelling mistake leaves gpu unset
  // without an error.
  auto misspelt = parse_config_text("[gpus]\nsgp4_work_items = 1\n");
  ASSERT_TRUE(misspelt.has_value());
  EXPECT_FALSE(misspelt->gpu);
  auto zero = parse_config_text("xp_cache_budget_bytes = 0");
  ASSERT_TRUE(zero.has_value());
  // Zero is a value of its own and must stay distinct from an absent key, which leaves the
  // optional empty.
  EXPECT_EQ(zero->xp_cache_budget_bytes, 0u);
}

TEST(ConfigFile, RejectedDocuments) {
  // Types are strict: a byte budget may not be negative, 5e4 is refused because it is a float even
  // though its value is whole, and a quoted number stays a string. The date and time value makes
  // its document fail although both required work-item keys are present.
  const std::string rejected[] = {
      "xp_cache_budget_bytes = -1",
      "xp_cache_budget_bytes = 5e4",
      "max_thread_count = \"8\"",
      std::string("[association]\n") + kAssociation12,  // eleven keys
      "[gpu]\nsgp4_work_items = 1\n",                   // xp_work_items missing
      "gpu = [\"a\", \"b\", \"c\", 8, 1]",              // ends before the sixth value
      "[gpu]\nsgp4_work_items = 1\nxp_work_items = 2\ngenerated = 2026-01-01T00:00:00Z\n",
      "association = [5, 50]",
      "not toml at all = = =",
  };
  for (const auto& text : rejected) EXPECT_FALSE(parse_config_text(text).has_value()) << text;
  // TOML has nan and inf; a cutoff that is not finite would gate every residual the same way.
  for (const char* value : {"nan", "inf", "-inf"}) {
    const auto parsed = parse_config_text(std::string("[association]\n") + kAssociation12 + "low_fdoa = " + value);
    ASSERT_FALSE(parsed.has_value()) << value;
    // NaN is written in the message's own spelling, while the infinities appear as they do in
    // TOML. The text names both the table and the member at fault.
    EXPECT_EQ(parsed.error(), std::string("invalid value for key `association`: low_fdoa must be finite; got ") +
                                  (value == std::string("nan") ? "NaN" : value));
  }
  auto array = parse_config_text("association = [5, 50, 500, 1e-4, 1e-3, 1e-2, nan, 1e-7, 1e-6, 0.5, 5, 50]");
  ASSERT_FALSE(array.has_value());
  // The array form has no keys in the text, yet the message still names the member, found from its
  // place: the seventh value is high_angle_rate.
  EXPECT_EQ(array.error(), "invalid value for key `association`: high_angle_rate must be finite; got NaN");
}

TEST(ScenarioKeys, ExactMatchesOnly) {
  using namespace nv::scenario_keys;
  // One key is the beginning of the other, so a lookup that compared only a prefix would mix up
  // fields 3 and 4. Capitals and trailing spaces count as differences as well.
  EXPECT_EQ(separation_record_field("delta_v"), 3u);
  EXPECT_EQ(separation_record_field("delta_v_frame"), 4u);
  EXPECT_EQ(separation_record_field("delta_"), IGNORED_KEY);
  EXPECT_EQ(maneuver_event_field("epoch"), 1u);
  EXPECT_EQ(maneuver_event_field("Epoch"), IGNORED_KEY);
  EXPECT_EQ(launch_scenario_report_field("endgame"), 12u);
  EXPECT_EQ(launch_scenario_report_field("kind "), IGNORED_KEY);
  EXPECT_EQ(SEPARATION_RECORD.size(), 7u);
  EXPECT_EQ(LAUNCH_SCENARIO_REPORT.size(), 13u);
}

// ---- the process-wide configuration: loaded once, with its warnings (each case in a child
// process, since the load and the warnings happen once per process) ----------------------

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/gpu_thresholds.hpp"
#include "log/log.hpp"
#include "parallel/available_cpus.hpp"
#include "parallel/pool.hpp"

namespace {

// The log sink is a plain function and cannot carry state, so the records live in a function-local
// static that capture and the checks both reach.
std::vector<std::string>& warnings() {
  static std::vector<std::string> records;
  return records;
}

void capture(nv::log::Level level, std::string_view target, std::string_view message) {
  // Filtering by level and target keeps unrelated log lines out, since the tests compare the exact
  // number of warnings.
  if (level == nv::log::Level::Warn && target == "norvane::config") warnings().emplace_back(message);
}

// The directory name contains the process id, and a child started by EXPECT_EXIT has another id
// than its parent. A test that writes its file beforehand therefore computes the path in the
// parent and captures it, while the missing-file test may call this again in its lambda because
// both of its calls run in the child.
std::filesystem::path scratch(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("nv-config-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir / name;
}

// Runs in the child: exits 0 when `check` holds, else prints the warnings and exits 1.
template <class Check>
[[noreturn]] void child(const std::string& configs, Check check) {
  // Sink, level and environment variable must all be in place before check runs, because the first
  // use of the configuration reads the path, loads the file and logs its warnings, and later uses
  // do not repeat that.
  nv::log::install_sink(capture);
  nv::log::set_max_level(nv::log::Level::Warn);
  ::setenv("NORVANE_CONFIGS", configs.c_str(), 1);
  bool ok = check();
  if (!ok)
    for (const auto& w : warnings()) std::fprintf(stderr, "warning: %s\n", w.c_str());
  std::fflush(stderr);
  // _Exit skips static destructors, exit handlers and the flushing of streams, which is why stderr
  // is flushed by hand just before.
  std::_Exit(ok ? 0 : 1);
}

bool starts(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

TEST(ConfigProcess, MissingFileIsSilentAndThresholdWarningComesOnce) {
  EXPECT_EXIT(child(scratch("absent.toml").string(),
                    [] {
                      const auto& first = nv::config::config_file();
                      // Sampled before the thresholds are asked for: loading a missing file logs
                      // nothing, and the single warning comes from the first gpu_thresholds_config
                      // call.
                      bool silent = warnings().empty();
                      bool none = nv::config::gpu_thresholds_config() == nullptr &&
                                  nv::config::gpu_thresholds_config() == nullptr;
                      // The advice names what the user can do: there is no tuning command.
                      return !first && silent && none && warnings().size() == 1 &&
                             warnings()[0] == "GPU threshold config not found at " + scratch("absent.toml").string() +
                                                  ". Using hardcoded defaults. Add a `gpu` table to the configuration "
                                                  "file (`sgp4_work_items`, `xp_work_items`, `integrator_work_items`) "
                                                  "to tune the thresholds for your hardware.";
                    }),
              ::testing::ExitedWithCode(0), "");
}

TEST(ConfigProcess, EmptyPathIsAbsentAndSilent) {
  EXPECT_EXIT(child("", [] { return !nv::config::config_file() && warnings().empty(); }), ::testing::ExitedWithCode(0),
              "");
}

TEST(ConfigProcess, DirectoryGivesOneReadWarning) {
  auto dir = scratch("as_dir");
  std::filesystem::create_directories(dir);
  EXPECT_EXIT(child(dir.string(),
                    [dir] {
                      // The second call shows that a failed load is remembered too; trying again
                      // would log a second warning.
                      bool absent = !nv::config::config_file() && !nv::config::config_file();
                      return absent && warnings().size() == 1 &&
                             warnings()[0] ==
                                 "Failed to read config at " + dir.string() + ": Is a directory (os error 21)";
                    }),
              ::testing::ExitedWithCode(0), "");
}

// What is not a regular file is refused unread, with one read warning: a FIFO without a writer
// blocked the first user of the configuration for ever (SIGINT included), /dev/zero read until
// memory ran out. The alarm ends a child that hangs all the same, failing the case.
TEST(ConfigProcess, FifoAndDeviceAreRefusedUnreadWithOneWarning) {
  auto fifo = scratch("pipe.toml");
  // A pipe left over from an earlier run would make mkfifo fail, since it does not replace an
  // existing file.
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<std::string, std::string> cases[] = {
      {fifo.string(), "not a regular file (FIFO)"},
      {"/dev/zero", "not a regular file (character device)"},
  };
  for (const auto& [path, reason] : cases) {
    EXPECT_EXIT(child(path,
                      [path, reason] {
                        ::alarm(10);
                        bool absent = !nv::config::config_file() && !nv::config::config_file();
                        return absent && warnings().size() == 1 &&
                               warnings()[0] == "Failed to read config at " + path + ": " + reason;
                      }),
                ::testing::ExitedWithCode(0), "")
        << path;
  }
}

TEST(ConfigProcess, NonUtf8IsAReadWarningNotAParseWarning) {
  auto path = scratch("latin1.toml");
  // The byte e9 followed by a line break is not valid UTF-8. It stands inside a TOML comment, so
  // the setting itself is well formed, and the failure must come from reading the text and not
  // from parsing it.
  std::ofstream(path) << "xp_cache_budget_bytes = 1 # caf\xe9\n";
  EXPECT_EXIT(child(path.string(),
                    [path] {
                      return !nv::config::config_file() && warnings().size() == 1 &&
                             starts(warnings()[0], "Failed to read config at " + path.string() + ": ");
                    }),
              ::testing::ExitedWithCode(0), "");
}

TEST(ConfigProcess, ParseFailureDiscardsTheWholeFileAndNamesItInBothWarnings) {
  auto path = scratch("bad.toml");
  // The gpu table is complete, but association has only one of its twelve keys. That one error
  // also costs the valid table, so the thresholds come back null.
  std::ofstream(path) << "[gpu]\nsgp4_work_items = 1\nxp_work_items = 2\n[association]\nhigh_range = 5\n";
  EXPECT_EXIT(child(path.string(),
                    [path] {
                      bool absent = !nv::config::config_file();
                      bool none = nv::config::gpu_thresholds_config() == nullptr;
                      return absent && none && warnings().size() == 2 &&
                             starts(warnings()[0], "Failed to parse config at " + path.string() + ": ") &&
                             starts(warnings()[1], "GPU threshold config not found at " + path.string());
                    }),
              ::testing::ExitedWithCode(0), "");
}

TEST(ConfigProcess, LoadedOnceAndThreadCountWarningOnce) {
  auto path = scratch("good.toml");
  // A benchmarked count of 0 cannot equal a real thread count, so the warning appears on whatever
  // machine runs the test. The temporary stream closes at the end of the statement, before the
  // child opens the file.
  std::ofstream(path) << "[gpu]\nsgp4_work_items = 7\nxp_work_items = 2\nbenchmarked_thread_count = 0\n";
  EXPECT_EXIT(child(path.string(),
                    [path] {
                      // Besides the value 7, the same pointer must come back after the file has
                      // been emptied and the variable redirected, which rules out a second load.
                      // The file has no association table, so high_range is the built-in 5.0.
                      const auto* first = nv::config::gpu_thresholds_config();
                      std::ofstream(path) << "";  // edits after the load take effect in the next process
                      ::setenv("NORVANE_CONFIGS", "/nonexistent", 1);
                      const auto* second = nv::config::gpu_thresholds_config();
                      return first && first == second && second->sgp4_work_items == 7 &&
                             second->integrator_work_items == 4000 && warnings().size() == 1 &&
                             starts(warnings()[0], "Current thread count (") &&
                             warnings()[0].ends_with(
                                 ") differs from benchmarked thread count (0). GPU thresholds may be inaccurate. "
                                 "Update the `gpu` table of the configuration file (`benchmarked_thread_count` and "
                                 "the work-item thresholds) for optimal results.") &&
                             nv::config::association_config().high_range == 5.0;
                    }),
              ::testing::ExitedWithCode(0), "");
}

TEST(GpuThresholds, BuiltInValuesGrowWithTheSquareRootOfTheParallelism) {
  struct Case {
    std::optional<std::uint64_t> n;
    std::uint64_t sgp4, integrator;
  };
  // The factor is the square root rounded up, times 50000 for SGP4 and 4000 for the integrator: 4
  // gives 2 and 100000, 5 gives 3 and 150000, 17 gives 5 and 250000. An unknown count behaves like
  // 1.
  const Case cases[] = {
      {std::nullopt, 50'000, 0}, {1, 50'000, 4'000},    {2, 100'000, 8'000},   {4, 100'000, 8'000},
      {5, 150'000, 12'000},      {16, 200'000, 16'000}, {17, 250'000, 20'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nv::config::default_sgp4_gpu_threshold(c.n), c.sgp4) << c.n.value_or(0);
    if (c.n) {
      EXPECT_EQ(nv::config::default_integrator_gpu_threshold(*c.n), c.integrator) << *c.n;
    }
  }
}

TEST(ConfigProcess, ThresholdsFallBackOnlyWithoutAGpuTable) {
  auto path = scratch("sgp4_only.toml");
  // The 0 has to survive as a threshold and must not be read as an unset value that calls for the
  // built-in one.
  std::ofstream(path) << "[gpu]\nsgp4_work_items = 0\nxp_work_items = 2\n";
  // A table without integrator_work_items gives a flat 4000, whatever the thread count.
  EXPECT_EXIT(child(path.string(),
                    [] {
                      return nv::config::sgp4_gpu_threshold() == 0 && nv::config::integrator_gpu_threshold() == 4000 &&
                             warnings().empty();
                    }),
              ::testing::ExitedWithCode(0), "");
  // Without a table the batch SGP4 threshold follows the CPUs the process may run on, not the
  // CPUs of the machine: here an affinity mask of one CPU.
  EXPECT_EXIT(child(scratch("absent.toml").string(),
                    [] {
                      cpu_set_t all, one;
                      CPU_ZERO(&one);
                      if (::sched_getaffinity(0, sizeof all, &all) != 0) return false;
                      // The first CPU of the current mask is taken instead of CPU 0, which the
                      // process may not be allowed to use. The narrowed mask ends with the child.
                      for (int c = 0; c < CPU_SETSIZE; ++c)
                        if (CPU_ISSET(c, &all)) {
                          CPU_SET(c, &one);
                          break;
                        }
                      if (::sched_setaffinity(0, sizeof one, &one) != 0) return false;
                      // One CPU gives the built-in 50000. The integrator threshold follows the
                      // pool's thread count instead, so it is compared through the function and
                      // not with a fixed number. Both fall back, yet the missing table is reported
                      // once.
                      return nv::parallel::available_cpu_count() == 1u && nv::config::sgp4_gpu_threshold() == 50'000 &&
                             nv::config::integrator_gpu_threshold() ==
                                 nv::config::default_integrator_gpu_threshold(nv::parallel::thread_count()) &&
                             warnings().size() == 1;
                    }),
              ::testing::ExitedWithCode(0), "");
}

TEST(AvailableCpus, TheSmallestQuotaOfTheGroupAndItsAncestorsApplies) {
  const auto root = scratch("cgroup_tree");
  std::filesystem::remove_all(root);
  auto put = [&](const std::filesystem::path& relative, const std::string& text) {
    std::filesystem::create_directories((root / relative).parent_path());
    std::ofstream(root / relative) << text;
  };
  // Unified hierarchy: the service's parent limits it to 1.5 CPUs, the service itself not at all.
  put("cpu.max", "max 100000\n");
  put("system.slice/cpu.max", "150000 100000\n");
  put("system.slice/app.service/cpu.max", "max 100000\n");
  // The cpu controller's hierarchy as a container sees it: its own group is the mount.
  put("cpu,cpuacct/cpu.cfs_quota_us", "200000\n");
  put("cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  put("unlimited/cpu/cpu.cfs_quota_us", "-1\n");
  put("unlimited/cpu/cpu.cfs_period_us", "100000\n");
  put("bad/cpu.max", "lots 100000\n");
  struct Case {
    const char* membership;
    std::optional<double> quota;
  };
  // The service takes 150000/100000 = 1.5 from its parent slice, while the root group has no
  // limit. A path with .. gives no quota although it would lead to a limited group, and neither
  // does an unreadable number. /docker/abc does not exist under the cpu mount, so the mount's own
  // 2.0 applies. With both hierarchies listed the result is 1.5, not 2.0.
  const Case cases[] = {
      {"0::/system.slice/app.service\n", 1.5},
      {"0::/\n", std::nullopt},
      {"0::/system.slice/../system.slice\n", std::nullopt},
      {"0::/bad\n", std::nullopt},
      {"4:cpu,cpuacct:/docker/abc\n3:memory:/docker/abc\n", 2.0},
      {"3:memory:/docker/abc\n", std::nullopt},
      {"4:cpu,cpuacct:/docker/abc\n0::/system.slice/app.service\n", 1.5},
      {"not a membership line", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(nv::parallel::cgroup_cpu_quota(root, c.membership), c.quota) << c.membership;
  EXPECT_EQ(nv::parallel::cgroup_cpu_quota(root / "unlimited", "2:cpu:/\n"), std::nullopt);
  // Mutated and truncated membership lines and quota files end in a quota or none, never a
  // non-positive or non-finite one.
  std::mt19937 rng(11);
  const std::string seeds[] = {"0::/system.slice/app.service\n", "4:cpu,cpuacct:/docker/abc\n0::/\n"};
  const std::string quotas[] = {"150000 100000\n", "max 100000\n", "200000\n"};
  for (int round = 0; round < 200; ++round) {
    std::string membership = seeds[round % 2];
    std::string quota = quotas[round % 3];
    for (std::string* text : {&membership, &quota}) {
      // An empty text would make the remainder below a division by zero.
      if (text->empty()) continue;
      const std::size_t at = rng() % text->size();
      switch (rng() % 3) {
        case 0:
          (*text)[at] = static_cast<char>(rng() % 256);
          break;
        case 1:
          text->resize(at);
          break;
        default:
          // The literal has eight characters, so the remainder by 8 does not reach its terminating
          // null. They are separators and signs that matter to paths and numbers.
          text->insert(at, 1, "/:.,-0 \n"[rng() % 8]);
          break;
      }
    }
    // The same text goes into both hierarchies, so each reader also meets the other's format. This
    // overwrites the tree set up above, so the fixed cases have to run before this loop.
    put("system.slice/cpu.max", quota);
    put("cpu,cpuacct/cpu.cfs_quota_us", quota);
    const auto got = nv::parallel::cgroup_cpu_quota(root, membership);
    if (got) EXPECT_TRUE(std::isfinite(*got) && *got > 0) << membership << " | " << quota;
  }
  EXPECT_EQ(nv::parallel::cgroup_cpu_quota(root / "missing", "0::/\n"), std::nullopt);
}
