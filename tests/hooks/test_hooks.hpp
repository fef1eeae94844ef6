// Every hook by which tests reach into process-wide state. Compiled only into the test targets
// (the C++ tests and the test-only Python module), never into the shipped module or the core
// library: each hook works through a narrow detail interface of the code it reaches (the
// variable it sets, or an access struct the record befriends). A hook's name ends in
// "_for_testing"; tests/test_hooks_not_shipped.py checks that no such name appears under src/
// nor in the built core library and shipped module.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "data/http_client.hpp"

namespace nv::testing {

// The wait of the download claims (200 s in use); tests shorten it.
void set_download_claim_wait_for_testing(std::chrono::milliseconds wait);

// A client that trusts only the certificates in `ca_file`, for tests against a loopback TLS
// server.
std::expected<std::shared_ptr<data::HttpClient>, std::string> build_http_client_trusting_for_testing(
    std::string ca_file);

// Every loaded reference table is set aside and its cell emptied, so the next use loads from
// the current table paths (the tables of another directory).
void forget_loaded_tables_for_testing();

// Forces the batch SGP4 kernel "baseline", "avx2" or "avx512" ("" restores the run-time
// choice); false when the name is unknown or the processor lacks it.
bool force_sgp4_kernel_for_testing(std::string_view name);

// Forces the Foster disk-integrand kernel "baseline", "avx2" or "avx512" ("" restores the
// run-time choice); false when the name is unknown or the processor lacks it.
bool force_pc_disk_kernel_for_testing(std::string_view name);

// The GPU read-back: its deadline (30 minutes in use) and a mapping failure of the next read-back.
void set_gpu_read_back_deadline_for_testing(std::chrono::milliseconds deadline);
void fail_next_gpu_mapping_for_testing();

// The fused SGP4-XP dispatch: a per-buffer byte limit for its chunking (0 restores the device's),
// and a refused binding in its next dispatch (a device error of that call).
void set_xp_fused_chunk_bytes_for_testing(std::uint64_t bytes);
void break_next_xp_fused_binding_for_testing();
// Seconds of upload, dispatch and read-back of the latest fused batch that completed.
std::array<double, 3> xp_fused_timings_for_testing();

// The SGP4 dispatches: a per-buffer byte limit (0 restores the device's), so a small batch
// needs several dispatches, or none fits.
void set_sgp4_dispatch_bytes_for_testing(std::uint64_t bytes);

// The device request: its deadline (2 minutes in use), an adapter that never hands over its
// device, and an adapter that reads as offering no 64-bit shader floats. Each acts on the context
// the process creates next, so a test sets them in a fresh process before its first GPU use.
void set_gpu_device_request_deadline_for_testing(std::chrono::milliseconds deadline);
void ignore_gpu_device_answer_for_testing();
void hide_gpu_shader_f64_for_testing();

// The conjunction screens: a results-buffer cap and a starting capacity in records (0 restores the
// device's cap and the standard capacity), a member index past the population in the first record
// of the next read-back.
void set_conjunction_result_cap_for_testing(std::uint32_t records);
void set_conjunction_initial_max_results_for_testing(std::uint32_t records);
void corrupt_next_conjunction_index_for_testing();
// A binding the device refuses in the next conjunction-screen dispatch (a validation error).
void break_next_conjunction_binding_for_testing();
// The association kernel: the candidate capacity a run starts from (0 restores the standard one).
void set_association_initial_max_results_for_testing(std::uint64_t records);
// The pair screens of a population: every pair scanned on its own (true) instead of through the
// spatial index of the members' common grid, the reference the indexed screen must agree with.
void scan_every_pair_for_testing(bool every_pair);
// The batch Gauss-Jackson 8 pass: PEC steps of the first and of every later chunk instead of the
// device's (rest 0 restores them), and a refused binding in its next propagation (a device error
// of that call).
void set_gj8_chunk_steps_for_testing(std::uint32_t first, std::uint32_t rest);
void break_next_gj8_binding_for_testing();

// The density-table pass of batch Gauss-Jackson 8: the widest row of workgroups it dispatches
// (0 restores 65535), so a small table folds into two dimensions.
void set_gj8_density_fold_width_for_testing(std::uint32_t groups);

// Local search: skipping the trials that cannot fit (on in use); off compares with the plain scan.
void set_local_search_pruning_for_testing(bool enabled);
// The exact hard-band search searches every remaining cell of a column again after a placement
// (false) instead of only those the placement can change (true, in use).
void set_hard_band_narrow_refresh_for_testing(bool enabled);
// The work budget of a run's local search in units (0 restores the budget of the instance).
void set_local_search_work_limit_for_testing(std::uint64_t units);

}  // namespace nv::testing
