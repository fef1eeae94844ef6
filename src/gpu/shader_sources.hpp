// The embedded WGSL sources and the fixed rules that assemble kernels from them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace nv::gpu {

struct ShaderSource {
  std::string_view name;
  std::string_view text;
};

// The shader table in its fixed order (the order enters the pipeline-cache hash). Kernels of other
// areas take their place in the order as they land; the table holds only what is compiled in.
std::span<const ShaderSource> shader_source_table();

// 64-bit FNV-1a over the table: per entry the name, a 0xff byte, the text, a 0xff byte.
std::uint64_t shader_source_hash();

// "A + B": A, one line feed, B; nothing trimmed.
std::string join_sources(std::string_view a, std::string_view b);

// Drops every region from "// @@FUSED_STRIP_BEGIN@@" through the next "// @@FUSED_STRIP_END@@";
// an unmatched begin marker drops the rest of the text.
std::string strip_fused_regions(std::string_view text);

// The 64-bit helpers rewritten to 32 bits: "f64_sqrt" -> "sqrt", then "f64" -> "f32", then
// "lf" -> "f", each over the whole result of the previous step.
std::string to_f32_helpers(std::string_view text);

// How the library forms the exact product a x b = p + e. The fma form is the fast one, but some
// adapters (Mesa's lavapipe among them) lower fma to a multiply and an add, which makes e zero and
// collapses every double-single product; there the split (Veltkamp/Dekker) form is used.
enum class TwoProduct { Fma, Split };

// The double-single library with the chosen product.
std::string ds_library(TwoProduct product);

// A double-single kernel: the library + the kernel text.
std::string ds_kernel_source(std::string_view kernel, TwoProduct product);

// Every "GJ8_WG_SIZE" (the workgroup size of the Gauss-Jackson 8 entry points) replaced by "64".
std::string substitute_gj8_workgroup_size(std::string_view text);

// The head every Gauss-Jackson 8 kernel starts with: the double-single library + the force model.
std::string gj8_force_library(TwoProduct product);

// The association scoring kernel, alone: it works in native 64-bit floats and needs no library.
std::string association_source();

// The close-approach screens: the all-pairs or the one-against-members kernel + the record and
// Hermite refinement both share.
std::string conjunction_screen_source();
std::string conjunction_screen_vs_one_source();

// The 64-bit NRLMSISE-00 model: the coefficient layout + the epoch record + the model text.
std::string nrlmsise_source();

// The fused SGP4-XP kernel: the double-single library + the XP library without its strip regions
// + the fused kernel.
std::string xp_fused_source(TwoProduct product);

}  // namespace nv::gpu
