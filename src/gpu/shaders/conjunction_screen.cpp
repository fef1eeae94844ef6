// The all-pairs close-approach screen: every unordered pair of N satellites on one knot grid, in
// tiles of 512 satellites so that one row of workgroups covers one tile pair. The result record
// and the Hermite refinement come from conjunction_common.cpp (`conjunction_screen_source` joins
// them).
#include "gpu/shaders/embedded.hpp"

namespace nv::gpu::shaders {

// Finds close approaches among all satellites by giving each invocation one pair and walking that
// pair through the knot intervals. The y id plus tile_pair_offset selects a tile pair of the upper
// triangle, so a large triangle can be split over several dispatches; the x id selects the two
// satellites inside it. Pairs whose radius bands lie too far apart leave early. For the others a
// coarse test flags intervals, and only those are refined and, if within the threshold, appended
// through the shared atomic counter.
const std::string_view conjunction_screen_wgsl = R"wgsl(// All-pairs conjunction screen (32-bit floats)
const WORKGROUP_SIZE: u32 = 256u;

struct Params {
    n_sats: u32,
    n_knots: u32,
    tile_size: u32,
    n_tiles: u32,
    user_threshold_sq: f32,
    max_results: u32,
    knot_step_seconds: f32,
    tile_pair_offset: u32,
}

// Knot-major: satellite s, knot k, component c at (k * n_sats + s) * 6 + c.
@group(0) @binding(0) var<storage, read> knots: array<f32>;
// (r_min, r_max) km per satellite.
@group(0) @binding(1) var<storage, read> radius_bounds: array<f32>;
@group(0) @binding(2) var<storage, read_write> results: array<GPUCloseApproach>;
@group(0) @binding(3) var<storage, read_write> result_count: atomic<u32>;
@group(0) @binding(4) var<uniform> params: Params;

// First tile-pair number of a row of the upper triangle: row * (2n - row + 1) / 2, with the
// halving applied to whichever factor is even so that no intermediate exceeds the result's range.
fn tile_row_start(row: u32, n: u32) -> u32 {
    let width = 2u * n - row + 1u;
    if ((row & 1u) == 0u) {
        return (row / 2u) * width;
    }
    return row * (width / 2u);
}

// (row, column) of a tile pair: the greatest row whose start is at most the index, by bisection
// in integers (a floating-point inverse misplaces the last pairs of large triangles).
fn decode_tile_pair(index: u32, n: u32) -> vec2<u32> {
    var low = 0u;
    var high = n;
    while (low + 1u < high) {
        let mid = low + (high - low) / 2u;
        if (tile_row_start(mid, n) <= index) {
            low = mid;
        } else {
            high = mid;
        }
    }
    return vec2<u32>(low, low + index - tile_row_start(low, n));
}

fn knot_position(k: u32, s: u32) -> vec3<f32> {
    let base = (k * params.n_sats + s) * 6u;
    return vec3<f32>(knots[base], knots[base + 1u], knots[base + 2u]);
}

fn knot_velocity(k: u32, s: u32) -> vec3<f32> {
    let base = (k * params.n_sats + s) * 6u;
    return vec3<f32>(knots[base + 3u], knots[base + 4u], knots[base + 5u]);
}

@compute @workgroup_size(WORKGROUP_SIZE)
fn conjunction_screen(@builtin(global_invocation_id) gid: vec3<u32>) {
    let n_tile_pairs = tile_row_start(params.n_tiles, params.n_tiles);
    let tile_pair = gid.y + params.tile_pair_offset;
    if (tile_pair >= n_tile_pairs) {
        return;
    }
    let tiles = decode_tile_pair(tile_pair, params.n_tiles);
    let local_i = gid.x / params.tile_size;
    let local_j = gid.x % params.tile_size;
    if (tiles.x == tiles.y && local_i >= local_j) {
        return;
    }
    let sat_i = tiles.x * params.tile_size + local_i;
    let sat_j = tiles.y * params.tile_size + local_j;
    if (sat_i >= params.n_sats || sat_j >= params.n_sats) {
        return;
    }

    let threshold = sqrt(params.user_threshold_sq);
    let r_min_i = radius_bounds[2u * sat_i];
    let r_max_i = radius_bounds[2u * sat_i + 1u];
    let r_min_j = radius_bounds[2u * sat_j];
    let r_max_j = radius_bounds[2u * sat_j + 1u];
    if (r_min_i > r_max_j + threshold || r_min_j > r_max_i + threshold) {
        return;
    }

    let step = params.knot_step_seconds;
    let half_step = 0.5 * step;
    var dr0 = knot_position(0u, sat_i) - knot_position(0u, sat_j);
    var dv0 = knot_velocity(0u, sat_i) - knot_velocity(0u, sat_j);
    for (var k = 0u; k + 1u < params.n_knots; k = k + 1u) {
        let dr1 = knot_position(k + 1u, sat_i) - knot_position(k + 1u, sat_j);
        let dv1 = knot_velocity(k + 1u, sat_i) - knot_velocity(k + 1u, sat_j);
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
                    results[slot] = GPUCloseApproach(sat_i, sat_j, (f32(k) + found.x) * step, found.y);
                }
            }
        }
        dr0 = dr1;
        dv0 = dv1;
    }
}
)wgsl";

}  // namespace nv::gpu::shaders
