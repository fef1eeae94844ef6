/*
 * Runs a diagnostic kernel once and turns the sixteen floats it leaves behind into a verdict.
 * run_ds_selftest builds the pipeline, writes the operands, dispatches one workgroup and reads the
 * buffer back; judge_ds_diag then works on the copied values alone. A failed build or read-back
 * returns a default DsSelfTest, whose ran and exact are both false.
 */
#include "gpu/ds_selftest.hpp"

#include <cstring>

#include "gpu/compute_pipeline.hpp"
#include "gpu/shaders/embedded.hpp"
#include "gpu/submission.hpp"
#include "log/log.hpp"

namespace nv::gpu {

namespace {

constexpr std::string_view TARGET = "norvane::gpu";

bool library_cases_right(const std::array<float, 16>& s) {
  const float accum_hi = 1.0010000467300415f;
  // Uses the float 1.0e-5f widened, not the double 1.0e-5: their difference, times 100, is about
  // 2.5e-11 and would swamp the 1e-13 tolerance.
  const double accum_expected = 1.0 + 100.0 * static_cast<double>(1.0e-5f);
  const double accum = static_cast<double>(s[4]) + static_cast<double>(s[5]);
  return s[0] == 1.0f && s[1] == 9.313225746154785e-10f && s[2] == 1.0e-3f && s[3] == 0.0f && s[4] == accum_hi &&
         std::abs(accum - accum_expected) < 1e-13 && s[6] == 1.0e-10f && s[7] == 0.0f;
}

}  // namespace

DsSelfTest judge_ds_diag(const std::array<float, 16>& slots) {
  DsSelfTest test;
  test.ran = true;
  test.slots = slots;
  // With p = 1 + 2^-11, a fused fma(a, a, -p) keeps the 2^-24 term; a product rounded before the
  // add gives 0.
  test.fma_fused = slots[11] == TWO_PRODUCT_ERROR;
  const bool split_right = slots[13] == TWO_PRODUCT_ERROR;
  // Split is taken only when fma is not fused and the split slot is right. If both are wrong, Fma
  // stays as a nominal choice and exact turns false.
  test.chosen = test.fma_fused || !split_right ? TwoProduct::Fma : TwoProduct::Split;
  test.exact = library_cases_right(slots) && (test.fma_fused || split_right);
  return test;
}

DsSelfTest run_ds_selftest(const GpuContext& context) {
  FamilyLayout desc;
  desc.bind_group_layout_label = "ds_diag_bind_group_layout";
  desc.bindings = {BindingKind::ReadWriteStorage};
  desc.pipeline_layout_label = "ds_diag_pipeline_layout";
  desc.pipelines.push_back(PipelineEntry{"ds_diag_shader", ds_kernel_source(shaders::ds_diag_wgsl, TwoProduct::Fma),
                                         "ds_diag_pipeline", "ds_diag_main"});
  const std::unique_ptr<ComputeFamily> family = build_family(context, desc);
  if (!family) {
    NV_WARN(TARGET, "[norvane gpu] the double-single self-test did not compile; double-single kernels not offered");
    return DsSelfTest{};
  }

  std::array<float, 16> input{};
  input[8] = TWO_PRODUCT_FACTOR;
  input[9] = TWO_PRODUCT_FACTOR;
  Buffer diag(context.api, nullptr, 0);
  {
    WGPUBufferDescriptor descriptor = WGPU_BUFFER_DESCRIPTOR_INIT;
    descriptor.label = WGPUStringView{"ds_diag", 7};
    // CopyDst lets the queue write the operands, CopySrc lets the result go to the staging buffer.
    descriptor.usage = WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst | WGPUBufferUsage_CopySrc;
    descriptor.size = sizeof(input);
    diag = Buffer(context.api, context.api->DeviceCreateBuffer(context.device, &descriptor), sizeof(input));
    context.api->QueueWriteBuffer(context.queue, diag.get(), 0, input.data(), sizeof(input));
  }
  Buffer staging = create_staging_buffer(context, "ds_diag_staging", sizeof(input));
  const ComputePass pass{"ds_diag_pass", family->pipelines[0], family->layout, "ds_diag_bind_group",
                         {&diag},        DispatchFold{1, 1, 1}};
  const ReadBack read{&diag, &staging};
  auto words = run_passes(context, "ds_diag_encoder", std::span(&pass, 1), std::span(&read, 1));
  // The size check keeps the memcpy below from reading past a short result.
  if (!words || words->empty() || (*words)[0].size() < 16) {
    NV_WARN(TARGET,
            "[norvane gpu] the double-single self-test failed on the device; double-single kernels not offered");
    return DsSelfTest{};
  }
  std::array<float, 16> slots{};
  std::memcpy(slots.data(), (*words)[0].data(), sizeof(slots));
  DsSelfTest test = judge_ds_diag(slots);
  NV_INFO(TARGET, "[norvane gpu] double-single self-test: fma {}, products by {}, library {}",
          test.fma_fused ? "fused" : "not fused", test.chosen == TwoProduct::Fma ? "fma" : "split",
          test.exact ? "exact" : "NOT exact");
  return test;
}

}  // namespace nv::gpu
