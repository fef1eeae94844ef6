// The pieces both close-approach screens are assembled with: the result record, the bend of a
// knot interval's relative cubic and the refinement of a flagged interval on that cubic.
#include "gpu/shaders/embedded.hpp"

namespace nv::gpu::shaders {

// Gives a screen kernel its record type and the maths for one knot interval; it has no entry point
// or bindings. A screen first calls interval_bend to widen its coarse test, then newton_refine,
// which evaluates the cubic and its derivative through hermite_position and hermite_rate. Tau runs
// from 0 to 1 across the interval, while velocities stay per second, hence the factor step on each
// tangent.
const std::string_view conjunction_common_wgsl = R"wgsl(// Close-approach record and Hermite refinement (32-bit floats)
struct GPUCloseApproach {
    sat_i: u32,
    sat_j: u32,
    tca_offset_seconds: f32,
    min_dist: f32,
}

// Cubic Hermite relative position at t in [0, 1] with tangents scaled by the step.
fn hermite_position(dr0: vec3<f32>, dv0: vec3<f32>, dr1: vec3<f32>, dv1: vec3<f32>, step: f32, t: f32) -> vec3<f32> {
    let t2 = t * t;
    let t3 = t2 * t;
    let h00 = 2.0 * t3 - 3.0 * t2 + 1.0;
    let h10 = t3 - 2.0 * t2 + t;
    let h01 = -2.0 * t3 + 3.0 * t2;
    let h11 = t3 - t2;
    return dr0 * h00 + dv0 * (h10 * step) + dr1 * h01 + dv1 * (h11 * step);
}

// Its derivative in t (km per unit t).
fn hermite_rate(dr0: vec3<f32>, dv0: vec3<f32>, dr1: vec3<f32>, dv1: vec3<f32>, step: f32, t: f32) -> vec3<f32> {
    let t2 = t * t;
    let d00 = 6.0 * t2 - 6.0 * t;
    let d10 = 3.0 * t2 - 4.0 * t + 1.0;
    let d01 = -6.0 * t2 + 6.0 * t;
    let d11 = 3.0 * t2 - 2.0 * t;
    return dr0 * d00 + dv0 * (d10 * step) + dr1 * d01 + dv1 * (d11 * step);
}

// The most the interval's relative cubic bends away from the tangent line at a knot within half
// a step: half its largest acceleration times the half step squared. The acceleration is linear
// in time, so its values at the two knots bound it.
fn interval_bend(dr0: vec3<f32>, dv0: vec3<f32>, dr1: vec3<f32>, dv1: vec3<f32>, step: f32) -> f32 {
    let chord = 6.0 * (dr1 - dr0);
    let at0 = chord - step * (4.0 * dv0 + 2.0 * dv1);
    let at1 = step * (2.0 * dv0 + 4.0 * dv1) - chord;
    return max(length(at0), length(at1)) / 8.0;
}

// Newton steps on the Hermite curve from tau0: (best tau, best separation).
fn newton_refine(dr0: vec3<f32>, dv0: vec3<f32>, dr1: vec3<f32>, dv1: vec3<f32>, step: f32, tau0: f32) -> vec2<f32> {
    var tau = tau0;
    var best = length(hermite_position(dr0, dv0, dr1, dv1, step, tau));
    var best_tau = tau;
    for (var iteration = 0u; iteration < 10u; iteration = iteration + 1u) {
        let p = hermite_position(dr0, dv0, dr1, dv1, step, tau);
        let v = hermite_rate(dr0, dv0, dr1, dv1, step, tau);
        let vv = dot(v, v);
        if (vv < 1e-20) {
            break;
        }
        let d_tau = -dot(p, v) / vv;
        let distance = length(p);
        if (distance < best) {
            best = distance;
            best_tau = tau;
        }
        if (abs(d_tau) < 1e-6) {
            break;
        }
        tau = clamp(tau + d_tau, 0.0, 1.0);
    }
    let last = length(hermite_position(dr0, dv0, dr1, dv1, step, tau));
    if (last < best) {
        best = last;
        best_tau = tau;
    }
    return vec2<f32>(best_tau, best);
}
)wgsl";

}  // namespace nv::gpu::shaders
