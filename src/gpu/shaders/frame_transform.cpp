// Rotation of the SGP4 output from TEME into the requested frame, in place on the device, so that
// only final states travel back.
#include "gpu/shaders/embedded.hpp"

namespace nv::gpu::shaders {

// Rotates position and velocity of each satellite and epoch, overwriting six double-single values
// per item. Satellites vary fastest: with 1000 satellites, item 2500 belongs to epoch 2, its state
// starts at 15000 and its matrix at 24. An epoch takes twelve entries, a row-major 3x3 matrix and
// then the Earth's angular velocity. The whole state is copied before the first write, since later
// rows still need the old components.
const std::string_view frame_transform_wgsl = R"wgsl(// TEME to target frame rotation
const FT_WORKGROUP_SIZE: u32 = 256u;

struct FrameTransformParams {
    n_sats: u32,
    n_epochs: u32,
    needs_velocity_correction: u32,
    dispatch_width: u32,
}

@group(0) @binding(0) var<storage, read_write> output: array<ds>;
@group(0) @binding(1) var<storage, read> rotation_matrices: array<ds>;
@group(0) @binding(2) var<uniform> ft_params: FrameTransformParams;

struct DsVec3 {
    x: ds,
    y: ds,
    z: ds,
}

fn rotation_row(base: u32, v: DsVec3) -> ds {
    return ds_add(ds_add(ds_mul(rotation_matrices[base], v.x), ds_mul(rotation_matrices[base + 1u], v.y)),
                  ds_mul(rotation_matrices[base + 2u], v.z));
}

fn rotate(base: u32, v: DsVec3) -> DsVec3 {
    return DsVec3(rotation_row(base, v), rotation_row(base + 3u, v), rotation_row(base + 6u, v));
}

@compute @workgroup_size(FT_WORKGROUP_SIZE)
fn frame_transform(@builtin(global_invocation_id) gid: vec3<u32>,
                   @builtin(local_invocation_index) lid: u32) {
    ds_set_thread_id(lid);
    let k = gid.y * ft_params.dispatch_width + gid.x;
    if (k >= ft_params.n_sats * ft_params.n_epochs) {
        return;
    }
    let o = 6u * k;
    // Items the SGP4 kernel marked invalid keep their NaN.
    let bits = bitcast<u32>(output[o].x);
    if ((bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu) != 0u) {
        return;
    }
    let base = 12u * (k / ft_params.n_sats);
    let r = DsVec3(output[o], output[o + 1u], output[o + 2u]);
    var v = DsVec3(output[o + 3u], output[o + 4u], output[o + 5u]);
    if (ft_params.needs_velocity_correction == 1u) {
        // The rotating frames see the velocity relative to the turning Earth.
        let ox = rotation_matrices[base + 9u];
        let oy = rotation_matrices[base + 10u];
        let oz = rotation_matrices[base + 11u];
        v = DsVec3(ds_sub(v.x, ds_sub(ds_mul(oy, r.z), ds_mul(oz, r.y))),
                   ds_sub(v.y, ds_sub(ds_mul(oz, r.x), ds_mul(ox, r.z))),
                   ds_sub(v.z, ds_sub(ds_mul(ox, r.y), ds_mul(oy, r.x))));
    }
    let rp = rotate(base, r);
    let vp = rotate(base, v);
    output[o] = rp.x;
    output[o + 1u] = rp.y;
    output[o + 2u] = rp.z;
    output[o + 3u] = vp.x;
    output[o + 4u] = vp.y;
    output[o + 5u] = vp.z;
}
)wgsl";

}  // namespace nv::gpu::shaders
