/*
 * Lets tests force rare paths by changing process-wide variables of the library, many of them
 * atomics that the library's own code reads later. Most hooks store a single value. Others first
 * look up a kernel by name, walk the registry of loaded tables, pack two numbers into one word, or
 * alter an HTTP client after it is built. Because the state belongs to the process, a value set by
 * one test can reach the next one unless it is put back.
 */
#include "test_hooks.hpp"

#include <mutex>
#include <vector>

#include "data/detail/download_claim_wait.hpp"
#include "eop/detail/table_cell.hpp"
#include "events/close_approach/detail/screen_path.hpp"
#include "events/probability_of_collision/detail/disk_kernel.hpp"
#include "gpu/detail/association.hpp"
#include "gpu/detail/conjunction_screen.hpp"
#include "gpu/detail/device_request.hpp"
#include "gpu/detail/gj8_propagation.hpp"
#include "gpu/detail/gj8_density.hpp"
#include "gpu/detail/read_back.hpp"
#include "gpu/detail/sgp4_dispatch.hpp"
#include "gpu/detail/xp_fused.hpp"
#include "propagation/sgp4_batch/detail/kernel.hpp"
#include "scheduling/detail/hard_band_refresh.hpp"
#include "scheduling/detail/local_search_budget.hpp"
#include "scheduling/detail/local_search_pruning.hpp"

namespace nv::data::detail {

// The one definition of the access struct HttpClient befriends.
struct HttpClientAccess {
  // The member is private, so this struct, named as a friend, is the way in.
  static void trust_only(HttpClient& client, std::string ca_file) { client.ca_file_ = std::move(ca_file); }
};

}  // namespace nv::data::detail

namespace nv::testing {

void set_download_claim_wait_for_testing(std::chrono::milliseconds wait) {
  data::detail::download_claim_wait_ms.store(wait.count());
}

std::expected<std::shared_ptr<data::HttpClient>, std::string> build_http_client_trusting_for_testing(
    std::string ca_file) {
  auto client = data::HttpClient::build();
  // A failed build skips the change and is returned with its error untouched. The first star opens
  // the expected, the second the shared pointer.
  if (client) data::detail::HttpClientAccess::trust_only(**client, std::move(ca_file));
  return client;
}

void forget_loaded_tables_for_testing() {
  std::vector<eop::detail::ForgettableCell*> cells;
  {
    // Copied, not held: a cell registers itself while holding its own lock.
    eop::detail::LoadedCells& loaded = eop::detail::loaded_cells();
    std::lock_guard lock(loaded.mutex);
    cells = loaded.cells;
  }
  // Runs after the registry's lock is released. A thread registering a cell holds that cell's lock
  // and waits for the registry; holding the registry here while waiting for the cell would leave
  // both stuck. Cells registered after the copy are not visited.
  for (eop::detail::ForgettableCell* cell : cells) cell->forget();
}

bool force_sgp4_kernel_for_testing(std::string_view name) {
  const sgp4::detail::KernelTable* k = name.empty() ? nullptr : sgp4::detail::kernel_named(name);
  // A null pointer would also mean "no forced kernel", so an unknown name returns before the store
  // and leaves the earlier choice in place.
  if (!name.empty() && k == nullptr) return false;
  sgp4::detail::forced_kernel.store(k, std::memory_order_release);
  return true;
}

bool force_pc_disk_kernel_for_testing(std::string_view name) {
  const pc::detail::DiskKernel* k = name.empty() ? nullptr : pc::detail::disk_kernel_named(name);
  if (!name.empty() && k == nullptr) return false;
  pc::detail::forced_disk_kernel.store(k, std::memory_order_relaxed);
  return true;
}

void set_gpu_read_back_deadline_for_testing(std::chrono::milliseconds deadline) {
  gpu::detail::read_back_deadline.store(deadline);
}

void fail_next_gpu_mapping_for_testing() { gpu::detail::fail_next_mapping.store(true); }

void set_xp_fused_chunk_bytes_for_testing(std::uint64_t bytes) { gpu::detail::xp_fused_chunk_bytes.store(bytes); }

void set_sgp4_dispatch_bytes_for_testing(std::uint64_t bytes) { gpu::detail::sgp4_dispatch_bytes.store(bytes); }

void break_next_xp_fused_binding_for_testing() { gpu::detail::xp_fused_wrong_binding.store(true); }

std::array<double, 3> xp_fused_timings_for_testing() {
  // The lock is held until the returned array is built, so the three times belong to one batch.
  std::lock_guard lock(gpu::detail::xp_fused_timings_mutex);
  const gpu::XpFusedTimings& t = gpu::detail::xp_fused_last_timings;
  return {t.upload, t.dispatch, t.read_back};
}

void set_conjunction_result_cap_for_testing(std::uint32_t records) {
  gpu::detail::conjunction_result_cap.store(records);
}
void set_conjunction_initial_max_results_for_testing(std::uint32_t records) {
  gpu::detail::conjunction_initial_max_results.store(records);
}
void set_association_initial_max_results_for_testing(std::uint64_t records) {
  gpu::detail::association_initial_max_results.store(records);
}
void corrupt_next_conjunction_index_for_testing() { gpu::detail::conjunction_corrupt_next_index.store(true); }
void break_next_conjunction_binding_for_testing() { gpu::detail::conjunction_wrong_binding.store(true); }

void scan_every_pair_for_testing(bool every_pair) { nv::detail::scan_every_pair.store(every_pair); }

void set_gpu_device_request_deadline_for_testing(std::chrono::milliseconds deadline) {
  gpu::detail::device_request_deadline.store(deadline);
}
// This hook and the next only switch their flag on; no hook here switches it off again.
void ignore_gpu_device_answer_for_testing() { gpu::detail::ignore_device_answer.store(true); }
void hide_gpu_shader_f64_for_testing() { gpu::detail::hide_shader_f64.store(true); }
void set_gj8_chunk_steps_for_testing(std::uint32_t first, std::uint32_t rest) {
  // Both counts travel in one atomic word, `first` in the high half, so a reader cannot pair
  // values from two calls: 2 and 5 give 2·2³² + 5 = 8589934597. The widening comes before the
  // shift because shifting a 32-bit value by 32 is undefined. A `rest` of 0 stores 0 whatever
  // `first` is.
  gpu::detail::gj8_chunk_steps_override.store(rest == 0 ? 0 : (std::uint64_t{first} << 32) | rest);
}

void break_next_gj8_binding_for_testing() { gpu::detail::gj8_break_next_binding.store(true); }

void set_gj8_density_fold_width_for_testing(std::uint32_t groups) {
  // Zero is translated here, so the variable receives the standard width itself and not a marker
  // for it.
  gpu::detail::gj8_density_fold_width.store(groups == 0 ? 65535 : groups);
}

void set_local_search_pruning_for_testing(bool enabled) { detail::local_search_pruning.store(enabled); }
void set_hard_band_narrow_refresh_for_testing(bool enabled) { detail::hard_band_narrow_refresh.store(enabled); }
void set_local_search_work_limit_for_testing(std::uint64_t units) {
  detail::local_search_work_limit_override.store(units);
}

}  // namespace nv::testing
