// The association scoring kernel: one invocation per (observation, satellite) pair gates the
// satellite's cached state on the observing collection's field of view, grades the residual-like
// quantities the observation's channels allow against the association cutoffs and appends the
// pairs that pass to a candidate list. Native 64-bit floats; compiled alone, only on devices that
// offer them. The host makes the one-to-one assignment and the final residuals.
#include "gpu/shaders/embedded.hpp"

namespace nv::gpu::shaders {

// Tests every observation-satellite pair on its own and leaves a list of the plausible ones. An
// invocation turns its workgroup and local ids into one pair index, splits that into observation
// and satellite, and picks the state cached for the observation's epoch. Cheap gates come first:
// state validity, observer velocity bit, field of view. Then up to four components are graded in
// turn, namely distance, range rate, angle rates and FDOA, and the first rejection ends the
// invocation. Invocations share only the atomic result counter, which the kernel never resets, so
// it has to be zero before a fresh run.
const std::string_view association_wgsl = R"wgsl(// Association scoring kernel (64-bit floats)
const WORKGROUP_SIZE: u32 = 256u;
const OBS_STRIDE: u32 = 24u;
const COLLECTION_STRIDE: u32 = 7u;
const STATE_STRIDE: u32 = 6u;

const MASK_RA: u32 = 1u;
const MASK_DEC: u32 = 2u;
const MASK_RANGE: u32 = 4u;
const MASK_RANGE_RATE: u32 = 8u;
const MASK_RA_RATE: u32 = 16u;
const MASK_DEC_RATE: u32 = 32u;
const MASK_SIGNAL: u32 = 64u;
const MASK_FDOA: u32 = 128u;
const MASK_TX_FREQ: u32 = 256u;
const MASK_OBSERVER_VELOCITY: u32 = 512u;
const MASK_DIRECTION: u32 = 1024u;
const MASK_SECONDARY_VELOCITY: u32 = 2048u;
const MASK_TDOA: u32 = 4096u;

// A larger code is a better match; the worst graded component decides.
const CONF_LOW: u32 = 0u;
const CONF_MEDIUM: u32 = 1u;
const CONF_HIGH: u32 = 2u;
const CONF_REJECT: u32 = 99u;

const RATE_EPS: f64 = 1.0e-9;
const SPEED_OF_LIGHT_KM_PER_S: f64 = 299792.458;

struct AssociationParams {
    n_observations: u32,
    n_sats: u32,
    total_pairs: u32,
    max_results: u32,
    groups_x: u32,
    _pad0: u32,
    _pad1: u32,
    _pad2: u32,
}

// (collection index, index within the collection, channel mask, epoch index) per observation.
@group(0) @binding(0) var<storage, read> observation_meta: array<vec4<u32>>;
// 24 per observation: observer position and velocity, second sensor position and velocity,
// observed line of sight, RA, Dec, range, range rate, RA rate, Dec rate, TDOA, FDOA, carrier.
@group(0) @binding(1) var<storage, read> observation_data: array<f64>;
// 7 per collection: sensor position, boresight, cosine of the acceptance half-angle.
@group(0) @binding(2) var<storage, read> collection_data: array<f64>;
// 6 per (epoch, satellite), epoch-major: TEME position (km) and velocity (km/s).
@group(0) @binding(3) var<storage, read> state_data: array<f64>;
@group(0) @binding(4) var<storage, read> state_valid: array<u32>;
// Distance, range rate, angle rate and FDOA cutoffs, each high, medium, low.
@group(0) @binding(5) var<storage, read> thresholds: array<f64>;
@group(0) @binding(6) var<storage, read_write> result_meta: array<vec4<u32>>;
@group(0) @binding(7) var<storage, read_write> result_scores: array<f64>;
@group(0) @binding(8) var<storage, read_write> result_count: atomic<u32>;
@group(0) @binding(9) var<uniform> params: AssociationParams;

fn has(mask: u32, bit: u32) -> bool {
    return (mask & bit) != 0u;
}

fn f64_abs(x: f64) -> f64 {
    if (x < f64(0.0)) {
        return -x;
    }
    return x;
}

fn f64_max(a: f64, b: f64) -> f64 {
    if (a > b) {
        return a;
    }
    return b;
}

// No 64-bit hardware root is assumed: a 32-bit seed refined by two Newton steps (each doubles the
// correct digits, 24 -> 48 -> full). Arguments outside the 32-bit range are scaled into it first.
fn f64_sqrt(x: f64) -> f64 {
    if (x <= f64(0.0)) {
        return f64(0.0);
    }
    var v = x;
    var scale = f64(1.0);
    if (v < f64(1.0e-30)) {
        v = v * f64(1.0e60);
        scale = f64(1.0e-30);
    } else if (v > f64(1.0e30)) {
        v = v * f64(1.0e-60);
        scale = f64(1.0e30);
    }
    // A NaN stays NaN, so that a grade of it rejects.
    var y = f64(sqrt(f32(v)));
    if (y <= f64(0.0)) {
        return f64(0.0);
    }
    y = f64(0.5) * (y + v / y);
    y = f64(0.5) * (y + v / y);
    return y * scale;
}

fn dot3(a: vec3<f64>, b: vec3<f64>) -> f64 {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

fn norm3(a: vec3<f64>) -> f64 {
    return f64_sqrt(dot3(a, a));
}

// NaN fails every comparison and so rejects.
fn confidence_for(value: f64, high: f64, medium: f64, low: f64) -> u32 {
    if (value <= high) {
        return CONF_HIGH;
    }
    if (value <= medium) {
        return CONF_MEDIUM;
    }
    if (value <= low) {
        return CONF_LOW;
    }
    return CONF_REJECT;
}

fn load_obs_vec3(obs: u32, offset: u32) -> vec3<f64> {
    let base = obs * OBS_STRIDE + offset;
    return vec3<f64>(observation_data[base], observation_data[base + 1u], observation_data[base + 2u]);
}

fn load_state_vec3(state: u32, offset: u32) -> vec3<f64> {
    let base = state * STATE_STRIDE + offset;
    return vec3<f64>(state_data[base], state_data[base + 1u], state_data[base + 2u]);
}

struct Grade {
    score: f64,
    confidence: u32,
    applied: bool,
    rejected: bool,
}

// Folds one graded component in: a rejection rejects the pair, otherwise the score is the largest
// value and the confidence the worst code.
fn maybe_add_component(value: f64, high: f64, medium: f64, low: f64, grade: Grade) -> Grade {
    var out = grade;
    let code = confidence_for(value, high, medium, low);
    if (code == CONF_REJECT) {
        out.rejected = true;
        return out;
    }
    out.score = f64_max(out.score, value);
    out.confidence = min(out.confidence, code);
    out.applied = true;
    return out;
}

@compute @workgroup_size(256)
fn association_score(@builtin(workgroup_id) workgroup_id: vec3<u32>,
                     @builtin(local_invocation_id) local_invocation_id: vec3<u32>) {
    if (params.total_pairs == 0u || params.n_sats == 0u) {
        return;
    }
    // The grid may hold more workgroups than pairs; a group past the last one would wrap the
    // 32-bit pair index onto pairs another invocation scores.
    let group = workgroup_id.x + workgroup_id.y * params.groups_x;
    if (group > (params.total_pairs - 1u) / WORKGROUP_SIZE) {
        return;
    }
    let pair = group * WORKGROUP_SIZE + local_invocation_id.x;
    if (pair >= params.total_pairs) {
        return;
    }
    let obs = pair / params.n_sats;
    let sat = pair - obs * params.n_sats;

    let info = observation_meta[obs];
    let mask = info.z;
    let state = info.w * params.n_sats + sat;
    if (state_valid[state] == 0u || !has(mask, MASK_OBSERVER_VELOCITY)) {
        return;
    }

    let sat_pos = load_state_vec3(state, 0u);
    let sat_vel = load_state_vec3(state, 3u);

    // Field of view of the observing collection.
    let cbase = info.x * COLLECTION_STRIDE;
    let sensor = vec3<f64>(collection_data[cbase], collection_data[cbase + 1u], collection_data[cbase + 2u]);
    let boresight = vec3<f64>(collection_data[cbase + 3u], collection_data[cbase + 4u], collection_data[cbase + 5u]);
    let cos_half = collection_data[cbase + 6u];
    let los = sat_pos - sensor;
    let los_norm = norm3(los);
    let bore_norm = norm3(boresight);
    if (los_norm <= f64(0.0) || bore_norm <= f64(0.0)) {
        return;
    }
    // Written so that a NaN anywhere in the geometry fails the gate, as it fails the CPU's cone.
    if (!(dot3(los, boresight) / (los_norm * bore_norm) >= cos_half)) {
        return;
    }

    let observer = load_obs_vec3(obs, 0u);
    let observer_vel = load_obs_vec3(obs, 3u);
    let rel = sat_pos - observer;
    let relv = sat_vel - observer_vel;
    let range = norm3(rel);
    if (range <= f64(0.0)) {
        return;
    }
    let range_rate_mono = dot3(rel, relv) / range;

    let base = obs * OBS_STRIDE;
    let signal = has(mask, MASK_SIGNAL);
    var range2 = f64(0.0);
    var rr2 = f64(0.0);
    var has_rr2 = false;
    if (signal) {
        let second = load_obs_vec3(obs, 6u);
        let d2 = sat_pos - second;
        range2 = norm3(d2);
        if (range2 <= f64(0.0)) {
            return;
        }
        if (has(mask, MASK_SECONDARY_VELOCITY)) {
            rr2 = dot3(d2, sat_vel - load_obs_vec3(obs, 9u)) / range2;
            has_rr2 = true;
        }
    }

    let bistatic_range = signal && has(mask, MASK_RANGE);
    var expected_range = range;
    if (bistatic_range) {
        expected_range = range + range2;
    }
    let range_residual = observation_data[base + 17u] - expected_range;

    let angular = has(mask, MASK_RA) || has(mask, MASK_DEC) || has(mask, MASK_RANGE);
    var cross = f64(0.0);
    if (angular) {
        if (bistatic_range) {
            cross = f64_abs(range_residual);
        } else if (has(mask, MASK_DIRECTION)) {
            var r = range;
            if (has(mask, MASK_RANGE)) {
                r = observation_data[base + 17u];
            }
            cross = norm3(load_obs_vec3(obs, 12u) * r - rel);
        } else if (has(mask, MASK_RANGE)) {
            cross = f64_abs(range_residual);
        }
    } else if (has(mask, MASK_TDOA)) {
        // The TDOA residual as a distance across the hyperboloid: c dt over the gradient of the
        // path difference.
        let predicted = (range2 - range) / SPEED_OF_LIGHT_KM_PER_S;
        let residual = observation_data[base + 21u] - predicted;
        let second = load_obs_vec3(obs, 6u);
        let d1 = sat_pos - observer;
        let d2 = sat_pos - second;
        let n1 = norm3(d1);
        let n2 = norm3(d2);
        if (n1 > f64(0.0) && n2 > f64(0.0)) {
            let denom = norm3(d1 / n1 - d2 / n2);
            if (denom > f64(0.0)) {
                cross = SPEED_OF_LIGHT_KM_PER_S * f64_abs(residual) / denom;
            }
        }
    }

    var grade = Grade(f64(0.0), CONF_HIGH, false, false);
    if (has(mask, MASK_RANGE)) {
        grade = maybe_add_component(f64_abs(range_residual), thresholds[0], thresholds[1], thresholds[2], grade);
    } else if (has(mask, MASK_RA) || has(mask, MASK_DEC) || has(mask, MASK_TDOA)) {
        grade = maybe_add_component(f64_abs(cross), thresholds[0], thresholds[1], thresholds[2], grade);
    }
    if (grade.rejected) {
        return;
    }

    if (has(mask, MASK_RANGE_RATE) && (!signal || has_rr2)) {
        var expected_rr = range_rate_mono;
        if (signal) {
            expected_rr = range_rate_mono + rr2;
        }
        let value = f64_abs(observation_data[base + 18u] - expected_rr);
        grade = maybe_add_component(value, thresholds[3], thresholds[4], thresholds[5], grade);
        if (grade.rejected) {
            return;
        }
    }

    let x = rel.x;
    let y = rel.y;
    let z = rel.z;
    let xy2 = x * x + y * y;
    let xy = f64_sqrt(xy2);
    let r2 = xy2 + z * z;
    var rate_sum = f64(0.0);
    var rate_terms = false;
    if (has(mask, MASK_RA_RATE) && xy2 > RATE_EPS) {
        let d = observation_data[base + 19u] - (x * relv.y - y * relv.x) / xy2;
        rate_sum = rate_sum + d * d;
        rate_terms = true;
    }
    if (has(mask, MASK_DEC_RATE) && r2 > RATE_EPS && xy > RATE_EPS) {
        let d = observation_data[base + 20u] - (xy * relv.z - z * (x * relv.x + y * relv.y) / xy) / r2;
        rate_sum = rate_sum + d * d;
        rate_terms = true;
    }
    if (rate_terms) {
        grade = maybe_add_component(f64_sqrt(rate_sum), thresholds[6], thresholds[7], thresholds[8], grade);
        if (grade.rejected) {
            return;
        }
    }

    if (has(mask, MASK_FDOA) && has(mask, MASK_TX_FREQ) && has_rr2) {
        let predicted = observation_data[base + 23u] / SPEED_OF_LIGHT_KM_PER_S * (rr2 - range_rate_mono);
        let value = f64_abs(observation_data[base + 22u] - predicted);
        grade = maybe_add_component(value, thresholds[9], thresholds[10], thresholds[11], grade);
        if (grade.rejected) {
            return;
        }
    }

    if (!grade.applied) {
        return;
    }
    // The counter keeps counting past the capacity, so the host learns how many slots it needs.
    let k = atomicAdd(&result_count, 1u);
    if (k < params.max_results) {
        result_meta[k] = vec4<u32>(obs, sat, grade.confidence, 0u);
        result_scores[k] = grade.score;
    }
}
)wgsl";

}  // namespace nv::gpu::shaders
