/*
 * Puts together the WGSL text of the propagation kernel for its drag variants: none, density
 * table, or density computed in the kernel. Each source is the force library, then a drag piece,
 * then the main kernel, with the workgroup size substituted last. The two pieces written here
 * define the same function with the same signature, so either fits the same place.
 */
#include "gpu/gj8_gpu/gj8_sources.hpp"

#include "gpu/shader_sources.hpp"
#include "gpu/shaders/embedded.hpp"

namespace nv::gpu {

// Keeps the full parameter list though it reads none of it, so the NrlmEpoch type must still be
// declared in the joined source.
const std::string_view GJ8_NO_DRAG_PIECE = R"wgsl(
fn nrlm_drag_accel(pos_teme: vec3<f64>, vel_teme: vec3<f64>, rot_ds: array<ds, 9>, epoch: NrlmEpoch, cd: f32,
                   am_drag: f32, omega_earth: f32, r_eq: f64, epoch_idx: u32, sat_idx: u32) -> vec3<f64> {
    return vec3<f64>(f64(0.0));
}
)wgsl";

// Densities lie satellite by satellite. With total_n_steps 1009 and 41 start-up epochs there are
// 1000 + 41 = 1041 per satellite, so satellite 2, epoch 5 reads entry 2087. total_n_steps must be
// at least 9, or the unsigned subtraction wraps. An epoch past the table gives zero drag. The
// velocity is only rotated into the Earth-fixed axes, so the Earth's spin is subtracted to get the
// speed relative to the air, and the transpose turns the result back.
const std::string_view GJ8_TABLE_DRAG_PIECE = R"wgsl(
fn nrlm_drag_accel(pos_teme: vec3<f64>, vel_teme: vec3<f64>, rot_ds: array<ds, 9>, epoch: NrlmEpoch, cd: f32,
                   am_drag: f32, omega_earth: f32, r_eq: f64, epoch_idx: u32, sat_idx: u32) -> vec3<f64> {
    let pec_steps = gj8_params.total_n_steps - 9u;
    let epochs = gj8_params.startup_epoch_count + pec_steps;
    if (epochs == 0u || epoch_idx >= epochs) {
        return vec3<f64>(f64(0.0));
    }
    let rho = gj8_density_table[sat_idx * epochs + epoch_idx];
    if (rho == f64(0.0)) {
        return vec3<f64>(f64(0.0));
    }
    let m = ds_rot_to_f64(rot_ds);
    let r_itrf = mat3_mul_f64_vec3(m, pos_teme);
    let v_itrf = mat3_mul_f64_vec3(m, vel_teme);
    let w = f64(omega_earth);
    let v_rel = v_itrf - vec3<f64>(-w * r_itrf.y, w * r_itrf.x, f64(0.0));
    let speed = f64_norm(v_rel);
    if (speed == f64(0.0)) {
        return vec3<f64>(f64(0.0));
    }
    // kg/m^3 x m^2/kg x km/s x km/s gives 1e3 x km/s^2.
    let a_itrf = f64(-0.5) * rho * f64(cd) * f64(am_drag) * f64(1000.0) * speed * v_rel;
    return mat3_transpose_mul_f64_vec3(m, a_itrf);
}
)wgsl";

namespace {

std::string assemble(TwoProduct product, std::string_view drag_piece) {
  // The substitution runs on the joined text, so it reaches every piece.
  return substitute_gj8_workgroup_size(
      join_sources(join_sources(gj8_force_library(product), drag_piece), shaders::gj8_wgsl));
}

}  // namespace

// The drag pieces below take the epoch record from the shared piece; the fused one has it in its
// preface.
std::string gj8_no_drag_source(TwoProduct product) {
  return assemble(product, join_sources(shaders::nrlmsise_epoch_wgsl, GJ8_NO_DRAG_PIECE));
}

std::string gj8_nrlmsise_source(TwoProduct product) {
  return assemble(product, join_sources(shaders::nrlmsise_epoch_wgsl, GJ8_TABLE_DRAG_PIECE));
}

std::expected<std::string, NrlmsiseShaderError> gj8_nrlmsise_fused_source(TwoProduct product) {
  // A failed build is handed to the caller before anything is assembled. The shared epoch piece is
  // not joined here, because WGSL rejects a second declaration of the same name.
  auto piece = build_gj8_fused_drag_piece();
  if (!piece) return std::unexpected(piece.error());
  return assemble(product, *piece);
}

}  // namespace nv::gpu
