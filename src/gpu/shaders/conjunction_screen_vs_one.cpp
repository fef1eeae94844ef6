// The one-against-members close-approach screen: one thread per member against one external
// satellite on the same knot grid. The result record and the Hermite refinement come from
// conjunction_common.cpp (`conjunction_screen_vs_one_source` joins them).
#include "gpu/shaders/embedded.hpp"

namespace nv::gpu::shaders {

// Screens each member against a single external satellite, one member per x id. Members whose
// radius band cannot come within the threshold of the external band return at once. The rest step
// through the knot intervals, carrying the end of one interval over as the start of the next, and
// flagged intervals are refined on the cubic before a record is appended. Both knot buffers must
// hold the same times, because they are subtracted knot by knot.
const std::string_view conjunction_screen_vs_one_wgsl = R"wgsl(// One-against-members conjunction screen (32-bit floats)
const WORKGROUP_SIZE: u32 = 256u;

struct Params {
    n_sats: u32,
    n_knots: u32,
    knot_step_seconds: f32,
    user_threshold_sq: f32,
    max_results: u32,
    external_min_r: f32,
    external_max_r: f32,
    _pad: u32,
}

// Knot-major: member s, knot k, component c at (k * n_sats + s) * 6 + c.
@group(0) @binding(0) var<storage, read> knots: array<f32>;
// The external satellite, knot after knot: k * 6 + c.
@group(0) @binding(1) var<storage, read> external_knots: array<f32>;
@group(0) @binding(2) var<storage, read> radius_bounds: array<f32>;
@group(0) @binding(3) var<storage, read_write> results: array<GPUCloseApproach>;
@group(0) @binding(4) var<storage, read_write> result_count: atomic<u32>;
@group(0) @binding(5) var<uniform> params: Params;

fn relative_position(k: u32, s: u32) -> vec3<f32> {
    let base = (k * params.n_sats + s) * 6u;
    let e = k * 6u;
    return vec3<f32>(knots[base] - external_knots[e], knots[base + 1u] - external_knots[e + 1u],
                     knots[base + 2u] - external_knots[e + 2u]);
}

fn relative_velocity(k: u32, s: u32) -> vec3<f32> {
    let base = (k * params.n_sats + s) * 6u + 3u;
    let e = k * 6u + 3u;
    return vec3<f32>(knots[base] - external_knots[e], knots[base + 1u] - external_knots[e + 1u],
                     knots[base + 2u] - external_knots[e + 2u]);
}

@compute @workgroup_size(WORKGROUP_SIZE)
fn conjunction_screen_vs_one(@builtin(global_invocation_id) gid: vec3<u32>) {
    let member = gid.x;
    if (member >= params.n_sats) {
        return;
    }
    let threshold = sqrt(params.user_threshold_sq);
    let r_min = radius_bounds[2u * member];
    let r_max = radius_bounds[2u * member + 1u];
    if (r_min > params.external_max_r + threshold || params.external_min_r > r_max + threshold) {
        return;
    }

    let step = params.knot_step_seconds;
    let half_step = 0.5 * step;
    var dr0 = relative_position(0u, member);
    var dv0 = relative_velocity(0u, member);
    for (var k = 0u; k + 1u < params.n_knots; k = k + 1u) {
        let dr1 = relative_position(k + 1u, member);
        let dv1 = relative_velocity(k + 1u, member);
        let c0 = dot(dr0, dv0);
        let c1 = dot(dr1, dv1);
        let d0 = length(dr0);
        let d1 = length(dr1);
        // Straight-line reach at each knot, widened by the cubic's bend: the relative motion
        // curves within one interval at the perigee of an eccentric orbit.
        let bend = interval_bend(dr0, dv0, dr1, dv1, step);
        let flagged = (c0 <= 0.0 && c1 >= 0.0) || d0 <= threshold + length(dv0) * half_step + bend ||
                      d1 <= threshold + length(dv1) * half_step + bend;
        if (flagged) {
            let w0 = dot(dv0, dv0);
            var tau0 = 0.5;
            if (w0 > 1e-20) {
                tau0 = clamp(-c0 / (w0 * step), 0.0, 1.0);
            }
            var found = newton_refine(dr0, dv0, dr1, dv1, step, tau0);
            if (d0 < found.y) {
                found = vec2<f32>(0.0, d0);
            }
            if (d1 < found.y) {
                found = vec2<f32>(1.0, d1);
            }
            if (found.y * found.y <= params.user_threshold_sq) {
                let slot = atomicAdd(&result_count, 1u);
                if (slot < params.max_results) {
                    results[slot] = GPUCloseApproach(member, 0u, (f32(k) + found.x) * step, found.y);
                }
            }
        }
        dr0 = dr1;
        dv0 = dv1;
    }
}
)wgsl";

}  // namespace nv::gpu::shaders
