// How many CPUs this process can keep busy: the CPUs its affinity mask allows, capped by a CPU
// quota of its control group. A container limited to two CPUs on a 64-CPU host sees two.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace nv::parallel {

// The smallest CPU quota (quota / period, in CPUs, possibly fractional) that applies to a
// process whose /proc/<pid>/cgroup text is `membership`, read from the control-group tree
// mounted at `root`: "cpu.max" of the unified hierarchy and "cpu.cfs_quota_us" with
// "cpu.cfs_period_us" of the cpu controller's hierarchy, over the process's group and every
// group above it. Nothing when no quota applies or none can be read.
std::optional<double> cgroup_cpu_quota(const std::filesystem::path& root, std::string_view membership);

// The CPUs in this process's affinity mask, capped by its control-group quota rounded up (at
// least 1); nothing when the affinity cannot be read.
std::optional<std::uint64_t> available_cpu_count();

}  // namespace nv::parallel
