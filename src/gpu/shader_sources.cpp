/*
 * Assembles the WGSL kernel texts from embedded pieces and hashes a table of them so that cached
 * pipelines can be matched to their shaders. Assembly is plain text work: joining pieces, cutting
 * marked regions and replacing fixed strings, with no parsing of WGSL. The double-single library
 * is the shared base of several kernels, and the TwoProduct argument selects how it forms exact
 * products.
 */
#include "gpu/shader_sources.hpp"

#include <array>

#include "core/hash.hpp"
#include "gpu/shaders/embedded.hpp"

namespace nv::gpu {

namespace {

// These strings must match the embedded shader texts character for character. A mismatch raises no
// error: the search finds nothing and the text passes through unchanged.
constexpr std::string_view FUSED_BEGIN = "// @@FUSED_STRIP_BEGIN@@";
constexpr std::string_view FUSED_END = "// @@FUSED_STRIP_END@@";
constexpr std::string_view FMA_PRODUCT = "return two_prod_fma(a, b);";
constexpr std::string_view SPLIT_PRODUCT = "return two_prod_split(a, b);";

// Works left to right and does not search the inserted text again, so a replacement may contain
// the pattern. from must not be empty, as the position would then never advance.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (true) {
    const std::size_t hit = text.find(from, at);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(at, hit - at)).append(to);
    at = hit + from.size();
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

std::span<const ShaderSource> shader_source_table() {
  // The assembled texts, so that the hash covers what is compiled.
  static const std::string conjunction_screen = conjunction_screen_source();
  static const std::string conjunction_screen_vs_one = conjunction_screen_vs_one_source();
  static const std::string nrlmsise = nrlmsise_source();
  // The entries are views, so the assembled strings above have to be static as well; with locals,
  // the table would dangle after the first call.
  static const std::array<ShaderSource, 16> table = {{
      {"association.wgsl", shaders::association_wgsl},
      {"conjunction_screen.wgsl", conjunction_screen},
      {"conjunction_screen_vs_one.wgsl", conjunction_screen_vs_one},
      {"ds_diag.wgsl", shaders::ds_diag_wgsl},
      {"ds_math.wgsl", shaders::ds_math_wgsl},
      {"force_model.wgsl", shaders::force_model_wgsl},
      {"frame_transform.wgsl", shaders::frame_transform_wgsl},
      {"gj8.wgsl", shaders::gj8_wgsl},
      {"nrlmsise.wgsl", nrlmsise},
      // Version tags in place of the inline pieces of the fused drag and the density-table kernel:
      // bump them when those pieces change.
      {"nrlmsise_fast_source", "mixed_precision_f32_density_v1"},
      {"nrlmsise_density_table_shader", "gpu_density_table_v2_f64"},
      // A version tag in place of the inline sample-output kernel: bump it when that kernel changes.
      {"sample_output_shader", "sample_output_v1"},
      {"sgp4_deepspace_ds.wgsl", shaders::sgp4_deepspace_ds_wgsl},
      {"sgp4_nearearth_ds.wgsl", shaders::sgp4_nearearth_ds_wgsl},
      {"xp_mode1.wgsl", shaders::xp_mode1_wgsl},
      {"xp_fused.wgsl", shaders::xp_fused_wgsl},
  }};
  return table;
}

// The order of the table is part of the hash. The byte 0xff cannot occur in UTF-8 text, so it
// marks field ends clearly: name "a" with text "bc" hashes different bytes from "ab" with "c".
std::uint64_t shader_source_hash() {
  std::string bytes;
  for (const ShaderSource& entry : shader_source_table()) {
    bytes.append(entry.name).push_back('\xff');
    bytes.append(entry.text).push_back('\xff');
  }
  return fnv1a64(bytes);
}

// The newline keeps a closing line comment in a from swallowing the first line of b.
std::string join_sources(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + 1 + b.size());
  out.append(a).push_back('\n');
  out.append(b);
  return out;
}

// Copies what lies outside the marker pairs and drops the markers with their contents.
std::string strip_fused_regions(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    const std::size_t begin = text.find(FUSED_BEGIN, at);
    if (begin == std::string_view::npos) {
      out.append(text.substr(at));
      return out;
    }
    out.append(text.substr(at, begin - at));
    const std::size_t end = text.find(FUSED_END, begin + FUSED_BEGIN.size());
    // A begin marker without an end drops the rest of the text.
    if (end == std::string_view::npos) return out;
    at = end + FUSED_END.size();
  }
}

// The order matters: f64_sqrt goes first, as the f64 rule would otherwise turn it into f32_sqrt
// instead of the built-in sqrt. The last step turns literals such as 1.0lf into 1.0f; it is purely
// textual, so it applies to "lf" anywhere.
std::string to_f32_helpers(std::string_view text) {
  return replace_all(replace_all(replace_all(text, "f64_sqrt", "sqrt"), "f64", "f32"), "lf", "f");
}

std::string substitute_gj8_workgroup_size(std::string_view text) { return replace_all(text, "GJ8_WG_SIZE", "64"); }

std::string gj8_force_library(TwoProduct product) {
  return join_sources(ds_library(product), shaders::force_model_wgsl);
}

std::string association_source() { return std::string(shaders::association_wgsl); }

std::string conjunction_screen_source() {
  return join_sources(shaders::conjunction_screen_wgsl, shaders::conjunction_common_wgsl);
}

std::string conjunction_screen_vs_one_source() {
  return join_sources(shaders::conjunction_screen_vs_one_wgsl, shaders::conjunction_common_wgsl);
}

std::string nrlmsise_source() {
  return join_sources(join_sources(shaders::nrlmsise_layout_wgsl, shaders::nrlmsise_epoch_wgsl),
                      shaders::nrlmsise_wgsl);
}

// The marked regions are cut from the xp_mode1 text only; the library and the xp_fused text go in
// whole.
std::string xp_fused_source(TwoProduct product) {
  return join_sources(join_sources(ds_library(product), strip_fused_regions(shaders::xp_mode1_wgsl)),
                      shaders::xp_fused_wgsl);
}

std::string ds_library(TwoProduct product) {
  if (product == TwoProduct::Fma) return std::string(shaders::ds_math_wgsl);
  // Swaps the one return statement that picks the product, so the callers in the library stay the
  // same. Rewording that statement in the shader means updating FMA_PRODUCT too, or the FMA form
  // stays in place.
  return replace_all(shaders::ds_math_wgsl, FMA_PRODUCT, SPLIT_PRODUCT);
}

std::string ds_kernel_source(std::string_view kernel, TwoProduct product) {
  return join_sources(ds_library(product), kernel);
}

}  // namespace nv::gpu
