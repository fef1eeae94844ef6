// The batch Gauss-Jackson 8 kernel: one invocation per satellite, eight Dormand-Prince 5(4) steps to
// fill the history, then the fixed-step eighth-order Stormer-Cowell predict-evaluate-correct march.
// Concatenated after ds_math.wgsl, force_model.wgsl and one drag piece.
#include "gpu/shaders/embedded.hpp"

namespace nv::gpu::shaders {

// Integrates one satellite per invocation through a run that may be split into chunks. The first
// chunk builds nine nodes of position, velocity and acceleration from the initial state; later
// chunks load them from startup_buf, in the layout that history_out was written in. The march then
// adds one node and one output row per step, and the invocation ends by saving the ring and a
// completion word. Chunks must therefore run in order, with each saved history handed to the next
// one and output_buf kept between them.
const std::string_view gj8_wgsl = R"wgsl(// Gauss-Jackson 8 propagation kernel (64-bit floats).

struct GJ8Params {
    n_sats: u32,
    n_steps: u32,
    force_flags: u32,
    gravity_degree: u32,
    mu_hi: f32,
    mu_lo: f32,
    r_eq_hi: f32,
    r_eq_lo: f32,
    omega_earth: f32,
    mu_sun_hi: f32,
    mu_sun_lo: f32,
    mu_moon_hi: f32,
    mu_moon_lo: f32,
    srp_pressure_hi: f32,
    srp_pressure_lo: f32,
    au_km_hi: f32,
    au_km_lo: f32,
    earth_radius: f32,
    sun_radius: f32,
    h_hi: f32,
    h_lo: f32,
    gravity_buf_stride: u32,
    chunk_start_step: u32,
    total_n_steps: u32,
    startup_epoch_count: u32,
    do_rk4_startup: u32,
}

@group(0) @binding(0) var<storage, read> startup_buf: array<f64>;
@group(0) @binding(1) var<storage, read_write> output_buf: array<f64>;
@group(0) @binding(2) var<storage, read> gj8_sat_props: array<f32>;
@group(0) @binding(3) var<storage, read_write> history_out: array<f64>;
@group(1) @binding(0) var<storage, read> gj8_epoch_data: array<f32>;
@group(1) @binding(1) var<uniform> gj8_params: GJ8Params;
@group(1) @binding(2) var<storage, read> gj8_weights: array<f32>;
@group(1) @binding(3) var<storage, read_write> nrlm_inline_barrier: atomic<u32>;
@group(1) @binding(4) var<storage, read> gj8_density_table: array<f64>;

const GJ8_EPOCH_FLOATS: u32 = 48u;
const GJ8_STORMER: u32 = 0u;
const GJ8_COWELL: u32 = 18u;
const GJ8_ADAMS_BASHFORTH: u32 = 36u;
const GJ8_ADAMS_MOULTON: u32 = 52u;
const GJ8_DORMAND_PRINCE: u32 = 70u;

// The ground the host integrators stop at: the WGS-84 ellipsoid with both semi-axes 0.2 km
// shorter (6377.937 and 6356.552314245 km). A satellite inside it has decayed, and from that row
// on it is written as zeros, which the host reads as the decay.
fn gj8_below_surface(r: vec3<f64>) -> bool {
    let inverse_a2 = f64(2.4583264272980796e-08);  // 1 / 6377.937^2
    let inverse_b2 = f64(2.474894832406879e-08);  // 1 / 6356.552314245179^2
    return (r.x * r.x + r.y * r.y) * inverse_a2 + r.z * r.z * inverse_b2 < f64(1.0);
}

fn gj8_pair(hi: f32, lo: f32) -> f64 {
    return f64(hi) + f64(lo);
}

fn gj8_weight(index: u32) -> f64 {
    return gj8_pair(gj8_weights[2u * index], gj8_weights[2u * index + 1u]);
}

fn gj8_epoch_pair(e: u32, float_index: u32) -> f64 {
    let at = e * GJ8_EPOCH_FLOATS + float_index;
    return gj8_pair(gj8_epoch_data[at], gj8_epoch_data[at + 1u]);
}

fn gj8_epoch_rotation(e: u32) -> array<ds, 9> {
    let at = e * GJ8_EPOCH_FLOATS;
    var m: array<ds, 9>;
    for (var i = 0u; i < 9u; i++) {
        m[i] = ds(gj8_epoch_data[at + 2u * i], gj8_epoch_data[at + 2u * i + 1u]);
    }
    return m;
}

fn gj8_epoch_vector(e: u32, float_index: u32) -> vec3<f64> {
    return vec3<f64>(gj8_epoch_pair(e, float_index), gj8_epoch_pair(e, float_index + 2u),
                     gj8_epoch_pair(e, float_index + 4u));
}

fn gj8_epoch_nrlm(e: u32) -> NrlmEpoch {
    let at = e * GJ8_EPOCH_FLOATS + 31u;
    var ap: array<f32, 7>;
    for (var i = 0u; i < 7u; i++) {
        ap[i] = gj8_epoch_data[at + 4u + i];
    }
    return NrlmEpoch(gj8_epoch_data[at], gj8_epoch_data[at + 1u], gj8_epoch_data[at + 2u], gj8_epoch_data[at + 3u], ap);
}

// Total acceleration (km/s^2, TEME) of satellite s at density epoch e.
fn gj8_evaluate_forces(pos_teme: vec3<f64>, vel_teme: vec3<f64>, epoch_idx: u32, sat_idx: u32) -> vec3<f64> {
    let rotation = gj8_epoch_rotation(epoch_idx);
    let sun = gj8_epoch_vector(epoch_idx, 18u);
    let moon = gj8_epoch_vector(epoch_idx, 24u);
    let props = 4u * sat_idx;
    let cd = gj8_sat_props[props];
    let am_drag = gj8_sat_props[props + 1u];
    let cr = gj8_sat_props[props + 2u];
    let am_srp = gj8_sat_props[props + 3u];
    let mu = gj8_pair(gj8_params.mu_hi, gj8_params.mu_lo);
    let r_eq = gj8_pair(gj8_params.r_eq_hi, gj8_params.r_eq_lo);
    let mu_sun = gj8_pair(gj8_params.mu_sun_hi, gj8_params.mu_sun_lo);
    let mu_moon = gj8_pair(gj8_params.mu_moon_hi, gj8_params.mu_moon_lo);
    let flags = gj8_params.force_flags;
    // Far from the Earth the high-degree terms fall below the noise of the rest of the model.
    let degree = min(gj8_params.gravity_degree, adaptive_gravity_order(f32(f64_norm(pos_teme))));

    var acc = vec3<f64>(f64(0.0));
    if ((flags & FLAG_GRAVITY) != 0u) {
        acc += pines_gravity(pos_teme, rotation, degree, mu, r_eq, gj8_params.gravity_buf_stride);
    }
    if ((flags & FLAG_SUN_THIRD) != 0u) {
        acc += third_body_accel(pos_teme, sun, mu_sun, mu, r_eq);
    }
    if ((flags & FLAG_MOON_THIRD) != 0u) {
        acc += third_body_accel(pos_teme, moon, mu_moon, mu, r_eq);
    }
    if ((flags & FLAG_TIDES) != 0u) {
        acc += solid_tide_accel(pos_teme, sun, moon, rotation, mu, r_eq, mu_sun, mu_moon);
    }
    if ((flags & FLAG_SRP) != 0u) {
        var lighting = 1.0;
        if ((flags & FLAG_SHADOW) != 0u) {
            lighting = shadow_function(pos_teme, sun, gj8_params.earth_radius, gj8_params.sun_radius);
        }
        acc += srp_accel(pos_teme, sun, cr, am_srp, lighting, gj8_pair(gj8_params.srp_pressure_hi,
                         gj8_params.srp_pressure_lo), gj8_pair(gj8_params.au_km_hi, gj8_params.au_km_lo));
    }
    if ((flags & FLAG_DRAG) != 0u && (flags & FLAG_DRAG_NRLMSISE) != 0u) {
        acc += nrlm_drag_accel(pos_teme, vel_teme, rotation, gj8_epoch_nrlm(epoch_idx), cd, am_drag,
                               gj8_params.omega_earth, r_eq, epoch_idx, sat_idx);
    }
    return acc;
}

fn gj8_write_row(sat: u32, row: u32, r: vec3<f64>, v: vec3<f64>) {
    let at = (sat * gj8_params.total_n_steps + row) * 6u;
    output_buf[at] = r.x;
    output_buf[at + 1u] = r.y;
    output_buf[at + 2u] = r.z;
    output_buf[at + 3u] = v.x;
    output_buf[at + 4u] = v.y;
    output_buf[at + 5u] = v.z;
}

@compute @workgroup_size(GJ8_WG_SIZE)
fn gj8_propagate(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(local_invocation_index) lid: u32) {
    ds_set_thread_id(lid);
    let s = gid.x;
    if (s >= gj8_params.n_sats) {
        return;
    }
    let h = gj8_pair(gj8_params.h_hi, gj8_params.h_lo);
    let h2 = h * h;
    var ring_r: array<vec3<f64>, 9>;
    var ring_v: array<vec3<f64>, 9>;
    var ring_a: array<vec3<f64>, 9>;
    let zero = vec3<f64>(f64(0.0));
    var decayed = false;

    if (gj8_params.do_rk4_startup == 1u) {
        var r = vec3<f64>(startup_buf[6u * s], startup_buf[6u * s + 1u], startup_buf[6u * s + 2u]);
        var v = vec3<f64>(startup_buf[6u * s + 3u], startup_buf[6u * s + 4u], startup_buf[6u * s + 5u]);
        // The Dormand-Prince rows one after another: stage N (2..6) weighs stages 1..N-1 from
        // (N-1)(N-2)/2 on; the solution, taken as a seventh stage whose acceleration opens the next
        // step (first same as last), weighs b1, b2 = 0, b3..b6 from 15 on.
        var tableau: array<f64, 21>;
        for (var c = 0u; c < 15u; c++) {
            tableau[c] = gj8_weight(GJ8_DORMAND_PRINCE / 2u + c);
        }
        tableau[15] = gj8_weight(GJ8_DORMAND_PRINCE / 2u + 15u);
        tableau[16] = f64(0.0);
        for (var c = 17u; c < 21u; c++) {
            tableau[c] = gj8_weight(GJ8_DORMAND_PRINCE / 2u + c - 1u);
        }
        // Stage velocities and accelerations of the current step (index N - 1 for stage N).
        var stage_v: array<vec3<f64>, 7>;
        var stage_a: array<vec3<f64>, 7>;
        // One evaluation site for the whole start-up, so the compiler inlines the force model (and
        // the in-kernel atmosphere) once rather than at every stage: evaluation 0 is the initial
        // state, then six per step (stages 2 to 6 and the step's end point).
        for (var k = 0u; k < 49u; k++) {
            // Step i, stage 2..7; the initial evaluation stands as the end point of no step.
            let i = select((k - 1u) / 6u, 0u, k == 0u);
            let stage = select((k - 1u) % 6u + 2u, 7u, k == 0u);
            var point_r = r;
            var point_v = v;
            var epoch = 0u;
            if (k > 0u) {
                let first = (stage - 1u) * (stage - 2u) / 2u;
                var sum_v = vec3<f64>(f64(0.0));
                var sum_a = vec3<f64>(f64(0.0));
                for (var m = 0u; m + 1u < stage; m++) {
                    sum_v += tableau[first + m] * stage_v[m];
                    sum_a += tableau[first + m] * stage_a[m];
                }
                point_r = r + h * sum_v;
                point_v = v + h * sum_a;
                epoch = 1u + 5u * i + min(stage - 2u, 4u);
            }
            let acc = gj8_evaluate_forces(point_r, point_v, epoch, s);
            if (stage == 7u) {
                let slot = select(i + 1u, 0u, k == 0u);
                r = point_r;
                v = point_v;
                ring_r[slot] = r;
                ring_v[slot] = v;
                ring_a[slot] = acc;
                stage_v[0] = v;
                stage_a[0] = acc;
            } else {
                stage_v[stage - 1u] = point_v;
                stage_a[stage - 1u] = acc;
            }
        }
        for (var k = 0u; k < 9u; k++) {
            decayed = decayed || gj8_below_surface(ring_r[k]);
            if (decayed) {
                ring_r[k] = zero;
                ring_v[k] = zero;
            }
            gj8_write_row(s, k, ring_r[k], ring_v[k]);
        }
    } else {
        for (var p = 0u; p < 9u; p++) {
            let at = 81u * s + 9u * p;
            ring_r[p] = vec3<f64>(startup_buf[at], startup_buf[at + 1u], startup_buf[at + 2u]);
            ring_v[p] = vec3<f64>(startup_buf[at + 3u], startup_buf[at + 4u], startup_buf[at + 5u]);
            ring_a[p] = vec3<f64>(startup_buf[at + 6u], startup_buf[at + 7u], startup_buf[at + 8u]);
        }
        // A satellite that decayed in an earlier chunk left its newest node at zero.
        decayed = gj8_below_surface(ring_r[8]);
    }

    var stormer: array<f64, 9>;
    var cowell: array<f64, 9>;
    var adams_bashforth: array<f64, 8>;
    var adams_moulton: array<f64, 9>;
    for (var j = 0u; j < 9u; j++) {
        stormer[j] = gj8_weight(GJ8_STORMER / 2u + j);
        cowell[j] = gj8_weight(GJ8_COWELL / 2u + j);
        adams_moulton[j] = gj8_weight(GJ8_ADAMS_MOULTON / 2u + j);
        if (j < 8u) {
            adams_bashforth[j] = gj8_weight(GJ8_ADAMS_BASHFORTH / 2u + j);
        }
    }

    var head = 8u;
    var steps_done = 0u;
    for (var step = 0u; step < gj8_params.n_steps; step++) {
        let e = step + gj8_params.startup_epoch_count + gj8_params.chunk_start_step;
        let r_n = ring_r[head];
        let r_before = ring_r[(head + 8u) % 9u];
        let v_n = ring_v[head];
        var sum_stormer = vec3<f64>(f64(0.0));
        var sum_bashforth = vec3<f64>(f64(0.0));
        var sum_cowell = vec3<f64>(f64(0.0));
        var sum_moulton = vec3<f64>(f64(0.0));
        for (var j = 0u; j < 9u; j++) {
            let a = ring_a[(head + 9u - j) % 9u];
            sum_stormer += stormer[j] * a;
            if (j < 8u) {
                sum_bashforth += adams_bashforth[j] * a;
                sum_cowell += cowell[j + 1u] * a;
                sum_moulton += adams_moulton[j + 1u] * a;
            }
        }
        let second_difference = f64(2.0) * r_n - r_before;
        let r_pred = second_difference + h2 * sum_stormer;
        let v_pred = v_n + h * sum_bashforth;
        let a_pred = gj8_evaluate_forces(r_pred, v_pred, e, s);
        let r_corr = second_difference + h2 * (cowell[0] * a_pred + sum_cowell);
        let v_corr = v_n + h * (adams_moulton[0] * a_pred + sum_moulton);
        decayed = decayed || gj8_below_surface(r_corr);
        let r_kept = select(r_corr, zero, decayed);
        let v_kept = select(v_corr, zero, decayed);
        head = (head + 1u) % 9u;
        ring_r[head] = r_kept;
        ring_v[head] = v_kept;
        ring_a[head] = a_pred;
        gj8_write_row(s, 9u + gj8_params.chunk_start_step + step, r_kept, v_kept);
        steps_done += 1u;
    }

    for (var i = 0u; i < 9u; i++) {
        let p = (head + 1u + i) % 9u;
        let at = 81u * s + 9u * i;
        history_out[at] = ring_r[p].x;
        history_out[at + 1u] = ring_r[p].y;
        history_out[at + 2u] = ring_r[p].z;
        history_out[at + 3u] = ring_v[p].x;
        history_out[at + 4u] = ring_v[p].y;
        history_out[at + 5u] = ring_v[p].z;
        history_out[at + 6u] = ring_a[p].x;
        history_out[at + 7u] = ring_a[p].y;
        history_out[at + 8u] = ring_a[p].z;
    }

    // Completion word past the rows: 1 + the PEC steps completed so far, or -1 once any chunk of
    // this satellite ended early. Some software adapters stop every loop of an invocation after a
    // fixed total of iterations and carry on with stale values; a short loop run last (its length
    // read from the parameters so it cannot be unrolled) then ends early too and exposes the cut.
    var probe_done = 0u;
    let probe_len = 3u + (gj8_params.force_flags >> 31u);
    for (var i = 0u; i < probe_len; i++) {
        probe_done += 1u;
    }
    let tail = gj8_params.n_sats * gj8_params.total_n_steps * 6u + s;
    var before = f64(0.0);
    if (gj8_params.do_rk4_startup != 1u) {
        before = output_buf[tail];
    }
    let expected_before = f64(select(gj8_params.chunk_start_step + 1u, 0u, gj8_params.do_rk4_startup == 1u));
    if (before == expected_before && probe_done == probe_len && steps_done == gj8_params.n_steps) {
        output_buf[tail] = f64(gj8_params.chunk_start_step + steps_done + 1u);
    } else {
        output_buf[tail] = f64(-1.0);
    }
}
)wgsl";

}  // namespace nv::gpu::shaders
