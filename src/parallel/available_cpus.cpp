/*
 * Counts the CPUs the calling thread may run on, then lowers that count to the CPU quota of its
 * control groups. The affinity mask gives the starting count. The membership text names the
 * process's groups, and each relevant group is looked up under the possible mount points and
 * followed up to the mount, keeping the smallest quota found. Missing or unparsable control files
 * count as no limit, so the affinity count then stands.
 */
#include "parallel/available_cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace nv::parallel {

namespace {

// The first whitespace-separated words of a small control file.
std::vector<std::string> words_of(const std::filesystem::path& file) {
  // A file that cannot be opened yields an empty list, which the callers treat as no quota.
  std::ifstream in(file);
  std::vector<std::string> words;
  std::string word;
  while (words.size() < 4 && in >> word) words.push_back(word);
  return words;
}

// The whole word must parse as a finite value above zero, so both "max" and "-1" come back as
// nothing, which is how an unlimited quota is recognised.
std::optional<double> positive_number(const std::string& text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value) || value <= 0) return std::nullopt;
  return value;
}

// "quota period" of cpu.max ("max" when unlimited).
std::optional<double> unified_quota(const std::filesystem::path& dir) {
  // "200000 100000" gives 2.0 CPUs; "max 100000" gives nothing.
  const auto w = words_of(dir / "cpu.max");
  if (w.size() < 2) return std::nullopt;
  const auto quota = positive_number(w[0]), period = positive_number(w[1]);
  if (!quota || !period) return std::nullopt;
  return *quota / *period;
}

// cpu.cfs_quota_us is -1 when unlimited.
std::optional<double> cpu_controller_quota(const std::filesystem::path& dir) {
  const auto q = words_of(dir / "cpu.cfs_quota_us"), p = words_of(dir / "cpu.cfs_period_us");
  if (q.empty() || p.empty()) return std::nullopt;
  const auto quota = positive_number(q[0]), period = positive_number(p[0]);
  if (!quota || !period) return std::nullopt;
  return *quota / *period;
}

// The smallest quota over the group at `group` (a path from the hierarchy's root) and every
// group above it, up to the hierarchy mounted at `mount`. A container sees its own group as
// "/", with the container's limit at the mount itself.
template <class Read>
std::optional<double> smallest_up_the_tree(const std::filesystem::path& mount, std::string_view group, Read read) {
  std::error_code ec;
  if (!std::filesystem::is_directory(mount, ec)) return std::nullopt;
  std::vector<std::string> parts;
  std::stringstream in{std::string(group)};
  for (std::string part; std::getline(in, part, '/');) {
    if (part.empty() || part == ".") continue;
    // A path that climbs out of the mount cannot be located beneath it, so the whole lookup is
    // given up.
    if (part == "..") return std::nullopt;
    parts.push_back(part);
  }
  std::optional<double> smallest;
  // Runs from the full path down to depth 0, the mount itself: "/a/b" reads mount/a/b, mount/a,
  // then mount. The decrement inside the condition lets the unsigned counter reach 0 without
  // wrapping in the body.
  for (std::size_t depth = parts.size() + 1; depth-- > 0;) {
    std::filesystem::path dir = mount;
    for (std::size_t i = 0; i < depth; ++i) dir /= parts[i];
    if (auto quota = read(dir)) smallest = smallest ? std::min(*smallest, *quota) : *quota;
  }
  return smallest;
}

}  // namespace

std::optional<double> cgroup_cpu_quota(const std::filesystem::path& root, std::string_view membership) {
  std::optional<double> smallest;
  auto keep = [&](std::optional<double> quota) {
    if (quota) smallest = smallest ? std::min(*smallest, *quota) : *quota;
  };
  std::stringstream lines{std::string(membership)};
  for (std::string line; std::getline(lines, line);) {
    // "hierarchy-id:controllers:path"; the unified hierarchy is "0::path".
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    // Only the first two colons separate fields, so a group path may itself contain colons. Lines
    // with fewer are skipped.
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string_view group = std::string_view(line).substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      keep(smallest_up_the_tree(root, group, unified_quota));
      // The unified hierarchy may be mounted below the root beside the per-controller ones; a
      // mount that is absent contributes nothing.
      keep(smallest_up_the_tree(root / "unified", group, unified_quota));
      continue;
    }
    std::stringstream names{controllers};
    bool cpu = false;
    // Names are compared whole, so "cpuset" or "cpuacct" alone does not select the line.
    for (std::string name; std::getline(names, name, ',');) cpu = cpu || name == "cpu";
    if (!cpu) continue;
    for (const char* mount : {"cpu", "cpu,cpuacct", "cpuacct,cpu"})
      keep(smallest_up_the_tree(root / mount, group, cpu_controller_quota));
  }
  return smallest;
}

std::optional<std::uint64_t> available_cpu_count() {
  std::uint64_t cpus = 0;
  // The mask grows until it holds every CPU the kernel knows of.
  for (int size = 1024; size <= (1 << 20) && cpus == 0; size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) return std::nullopt;
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    // EINVAL here means the mask is smaller than the kernel's, so the loop retries with double the
    // size; other errors give up after freeing the set.
    if (::sched_getaffinity(0, bytes, set) == 0) {
      cpus = static_cast<std::uint64_t>(CPU_COUNT_S(bytes, set));
    } else if (errno != EINVAL) {
      CPU_FREE(set);
      return std::nullopt;
    }
    CPU_FREE(set);
  }
  if (cpus == 0) return std::nullopt;
  std::ifstream in("/proc/self/cgroup");
  const std::string membership((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The quota is rounded up and kept at 1 or more: with 8 CPUs, 1.5 gives 2, 0.25 gives 1, and 16
  // leaves 8.
  if (auto quota = cgroup_cpu_quota("/sys/fs/cgroup", membership))
    cpus = std::min(cpus, std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(*quota))));
  return cpus;
}

}  // namespace nv::parallel
