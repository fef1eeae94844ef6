// The SGP4-XP fused kernel: its bindings, the output conversion (lunar-solar and radiation-pressure
// periodic corrections, J2 short-period terms) and the entry point, one invocation per satellite.
#include "gpu/shaders/embedded.hpp"

namespace nv::gpu::shaders {

// Joined with the xp_mode1 library text, which supplies Six, Kep, derivs and newrk4 and reads
// drag_dentbl and tesseral_values bound here; the library's strip regions must be left out, as
// they take slots 0 and 1 of group 0 too. run_phase needs each satellite's epochs ascending: with
// minutes -10, 0 and 5 the search stops at index 1, so the forward phase emits 1 and 2 and the
// backward phase 0. A step spans two revolutions (4 pi / n), or 95 minutes in ls_mode 3. Code 7
// leaves that epoch unwritten but the phase goes on; other nonzero codes end the satellite.
const std::string_view xp_fused_wgsl =
    R"wgsl(// SGP4-XP fused kernel: one invocation per satellite integrates the mean elements forward and then
// backward from the element-set epoch, keeps the last two nodes, and writes the TEME state of every
// output epoch the integration front passes.

struct FusedParams {
    n_sats: u32,
    n_epochs: u32,
    _pad0: u32,
    _pad1: u32,
}

@group(0) @binding(0) var<storage, read> fused_seed_rows: array<f64>;
@group(0) @binding(1) var<storage, read> fused_sat_params: array<XPSatMode1Params>;
@group(0) @binding(2) var<storage, read> fused_ls_data: array<vec2<f32>>;
@group(0) @binding(3) var<storage, read> fused_epoch_minutes: array<vec2<f32>>;
@group(0) @binding(4) var<storage, read_write> fused_output: array<vec2<f32>>;
@group(0) @binding(5) var<storage, read_write> fused_errors: array<i32>;
@group(0) @binding(6) var<uniform> fused_params: FusedParams;
@group(0) @binding(7) var<storage, read> drag_dentbl: array<f64>;
@group(0) @binding(8) var<storage, read> tesseral_values: array<f64>;

const M2_VELOCITY_UNIT_KM_S: f64 = 7.905366149846075;
const XP_MAX_STEPS: u32 = 100000000u;

// Integration nodes laid out like a seed row: elements, their rates, the time in minutes.
struct Node {
    y: Six,
    f: Six,
    t: f64,
}

fn ds_in(x: vec2<f32>) -> f64 {
    return f64(x.x) + f64(x.y);
}

fn ds_out(x: f64) -> vec2<f32> {
    let hi = f32(x);
    let lo = f32(x - f64(hi));
    return vec2<f32>(hi, lo);
}

fn epoch_minutes(s: u32, e: u32) -> f64 {
    return ds_in(fused_epoch_minutes[s * fused_params.n_epochs + e]);
}

fn epoch_ls_row(s: u32, e: u32) -> LsRow {
    var row: LsRow;
    let base = (s * fused_params.n_epochs + e) * 14u;
    row.v[0] = ds_in(fused_ls_data[base + 0u]);
    row.v[1] = ds_in(fused_ls_data[base + 1u]);
    row.v[2] = ds_in(fused_ls_data[base + 2u]);
    row.v[3] = ds_in(fused_ls_data[base + 3u]);
    row.v[4] = ds_in(fused_ls_data[base + 4u]);
    row.v[5] = ds_in(fused_ls_data[base + 5u]);
    row.v[6] = ds_in(fused_ls_data[base + 6u]);
    row.v[7] = ds_in(fused_ls_data[base + 7u]);
    row.v[8] = ds_in(fused_ls_data[base + 8u]);
    row.v[9] = ds_in(fused_ls_data[base + 9u]);
    row.v[10] = ds_in(fused_ls_data[base + 10u]);
    row.v[11] = ds_in(fused_ls_data[base + 11u]);
    row.v[12] = ds_in(fused_ls_data[base + 12u]);
    row.v[13] = ds_in(fused_ls_data[base + 13u]);
    return row;
}

// Mean Keplerian elements with M, node and argument of perigee in [0, 2pi).
fn mean_keplerian(y: Six) -> Kep {
    var k = eqnx2kep(y, XP_KE);
    let varpi = k.node + k.w;
    if (abs(varpi) > XP_PI && k.e >= 1.0) {
        k.m = y.v[5] - (varpi - select(-XP_PI, XP_PI, varpi > 0.0));
    }
    k.m = wrap_two_pi(k.m);
    k.node = wrap_two_pi(k.node);
    k.w = wrap_two_pi(k.w);
    return k;
}

fn element_checks(n: f64, k: Kep) -> i32 {
    if (n <= 1e-12) {
        return 9;
    }
    if (abs(k.m) > 1e10) {
        return 6;
    }
    if (k.e >= 1.0) {
        return 4;
    }
    return 0;
}

// [dn, de, di, e dvarpi, sin i dnode, dL] as corrections of the equinoctial elements.
fn to_equinoctial(k: Kep, d: Six) -> Six {
    let varpi = k.node + k.w;
    let f = 1.0 / (1.0 + f64_cos(k.i));
    let scn = f64_sincos(k.node);
    let scv = f64_sincos(varpi);
    return Six(array<f64, 6>(d.v[0], f * (d.v[2] * scn.s + d.v[4] * scn.c), f * (d.v[2] * scn.c - d.v[4] * scn.s),
                             d.v[1] * scv.c - d.v[3] * scv.s, d.v[1] * scv.s + d.v[3] * scv.c, d.v[5]));
}

// First-order short-periodic displacements of one body in harmonics of the eccentric anomaly.
fn perod3(kep: Kep, kq: f64, ko: f64, pqw: vec3<f64>, ea: f64, n: f64) -> Six {
    let e = kep.e;
    let P = pqw.x;
    let Q = pqw.y;
    let W = pqw.z;
    let e2 = e * e;
    let e4 = e2 * e2;
    let beta = f64_sqrt(1.0 - e2);
    let beta2 = beta * beta;
    let sc1 = f64_sincos(ea);
    let sc2 = f64_sincos(2.0 * ea);
    let sc3 = f64_sincos(3.0 * ea);
    let sc4 = f64_sincos(4.0 * ea);
    let c1 = sc1.c;
    let c2 = sc2.c;
    let c3 = sc3.c;
    let c4 = sc4.c;
    let s1 = sc1.s;
    let s2 = sc2.s;
    let s3 = sc3.s;
    let s4 = sc4.s;
    let scw = f64_sincos(kep.w);
    let cw = scw.c;
    let sw = scw.s;
    let sci = f64_sincos(kep.i);
    let t = sci.s / (1.0 + sci.c);
    let es = e * s1;
    let q = kq / n;
    let o = ko / n;
    let P2 = P * P;
    let Q2 = Q * Q;
    let A = 5.0 * (P2 - Q2);
    let B = 5.0 * Q2 - 1.0;
    let C = 5.0 * (P2 - 3.0 * Q2);
    let D = 5.0 * (3.0 * P2 - Q2);
    let G = 5.0 * Q2 - 3.0;
    let H = 3.0 * P2 - 1.0;
    let Z = 3.0 * Q2 - 1.0;
    let F1 = 10.0 * P2 + 1.0 - 5.0 * Q;
    let L5 = A + B * e2;
    let J = 5.0 * e * c1 - (1.0 + e2) * c2 + (e / 3.0) * c3;

    let x1 = ((5.25 * e2 + 0.75 + e4) * A + (5.25 * e2 + 1.0 + 0.75 * e4) * B) * s1
        - es * (0.625 * B * e * (3.0 * e2 + 4.0) + 3.125 * (P2 - Q2) * e * (4.0 * e2 + 3.0))
        - s2 * (0.25 * B * e * (4.0 * e2 + 3.0) + 1.25 * (P2 - Q2) * e * (3.0 * e2 + 4.0))
        + s3 * (A * (3.0 * e2 + 1.0) + B * (3.0 * e2 + e4)) / 12.0 - s4 * (e / 32.0) * L5
        + 2.5 * beta * P * Q * ((e2 + 2.5) * e * c2 - (6.0 * e2 + 1.0) * c1 - (2.0 * e2 + 1.0) * c3 / 3.0 + (e / 8.0) * c4);
    let x2 = ((2.0 * e2 + 3.0) * A + (e2 + 6.0) * B) * (e * beta / 8.0) * c2
        - ((2.0 * e2 + 1.0) * A + (3.0 * e2 + 4.0) * B) * (beta / 4.0) * c1
        - ((2.0 * e2 + 1.0) * A + 3.0 * e2 * B) * (beta / 12.0) * c3 + (e / 32.0) * beta * L5 * c4
        + 10.0 * P * Q * beta2 * ((1.0 + e2) * s1 / 4.0 - 0.625 * e * es + (e / 4.0) * s2 - (1.0 + e2) * s3 / 12.0
                                  + (e / 32.0) * s4);
    let x3 = (q / beta) * W
            * (0.75 * ((2.0 * e2 + 1.0) * P * sw - Q * cw * beta2) * s2
               - 3.0 * e * (0.25 * Q * cw * beta2 + (e2 + 2.75) * P * sw) * s1
               - (e / 4.0) * (P * sw - Q * cw * beta2) * s3 + 0.75 * beta * (Q * sw + P * cw) * J)
        + (1.5 * q / beta) * W * es * (Q * cw * beta2 + (4.0 * e2 + 1.0) * P * sw);
    let x4 = -1.5 * o * Q
            * ((e / 4.0) * c1 * (11.0 * e2 + 65.0 * P2 - 4.0 - 100.0 * P2 * e2 - 15.0 * Q2 + 15.0 * Q2 * e2)
               + 0.125 * c2 * (2.0 - 5.0 * e2 - 4.0 * e4 - 25.0 * P2 + 40.0 * P2 * e2 + 20.0 * P2 * e4 + 5.0 * Q2
                               - 5.0 * Q2 * e2)
               + (e / 12.0) * c3 * (3.0 * e2 - 15.0 * P2 + 5.0 * Q2 - 5.0 * Q2 * e2)
               + (c4 / 32.0) * (15.0 * P2 - e2 - 10.0 * P2 * e2 - 5.0 * Q2 + 5.0 * Q2 * e2))
        + 1.5 * o * P * beta
            * ((e / 4.0) * s1 * (-36.0 - 11.0 * e2 + 65.0 * P2 + 20.0 * P2 * e2 - 15.0 * Q2 - 5.0 * Q2 * e2)
               + 0.125 * es * (20.0 + 45.0 * e2 - 25.0 * P2 - 100.0 * P2 * e2 - 25.0 * Q2 + 75.0 * Q2 * e2)
               + 0.25 * s2 * (1.0 + 7.0 * e2 - 5.0 * P2 - 5.0 * P2 * e2 + 10.0 * Q2 - 20.0 * Q2 * e2)
               + (e / 12.0) * s3 * (15.0 * Q2 + 5.0 * Q2 * e2 - 5.0 * P2 - e2)
               + (s4 / 32.0) * (5.0 * P2 - e2 - 15.0 * Q2 + 5.0 * Q2 * e2));
    let x5 = q * beta
            * ((e / 4.0) * Z * s2 + (1.0 + 0.75 * Q2 - 3.75 * P2 - e2 * H) * s1 - (Q2 - P2) * s3 / 4.0
               + (0.75 * P * Q / beta) * ((6.0 - 11.0 * e2) * c1 + e * (1.0 + e2) * c2 - (2.0 - e2) * c3 / 3.0))
        + 1.5 * q * beta * e * (4.0 * P2 - Q2 - 1.0) * es;
    let x6 = (1.5 * o / beta) * W * (sw * x1 + cw * x2);
    let x14 = (1.5 * o / beta) * W * (cw * x1 - sw * x2);
    let x7 = t * x6 + e * x4 / (1.0 + beta)
        - 3.0 * o
            * (P * (0.25 * ((21.0 * e2 + 3.0 + 4.0 * e4) * C + 3.0 * (21.0 * e2 + 4.0 + 3.0 * e4) * B) * s1
                    - 0.625 * e * (C * (4.0 * e2 + 3.0) + 3.0 * (3.0 * e2 + 4.0) * B) * es
                    - (e / 4.0) * (C * (3.0 * e2 + 4.0) + 3.0 * (4.0 * e2 + 3.0) * B) * s2
                    + ((3.0 * e2 + 1.0) * C + 3.0 * B * (3.0 * e2 + e4)) * s3 / 12.0
                    - (e / 32.0) * (C + 3.0 * e2 * B) * s4)
               + Q * beta
                   * (-0.25 * (G * (3.0 * e2 + 4.0) + D * (6.0 * e2 + 1.0)) * c1
                      + (e / 8.0) * ((e2 + 6.0) * G + (2.0 * e2 + 5.0) * D) * c2
                      - (3.0 * e2 * G + (2.0 * e2 + 1.0) * D) * c3 / 12.0 + (e / 32.0) * (D + e2 * G) * c4));
    let x8 = (1.125 * ko / beta)
        * (4.0 * e * (1.0 - 5.0 * P2) * Q * beta2 * s2
           + Q * (3.0 * e2 - 4.0 + e4 + 5.0 * P2 + 15.0 * P2 * e2 + 5.0 * Q2 - 10.0 * Q2 * e2 + 5.0 * Q2 * e4
                  - 20.0 * P2 * e4) * s1
           + Q * beta2 * (D + G * e2) * s3 / 3.0 + P * beta * ((4.0 * e2 + 1.0) * C + (11.0 * e2 + 4.0) * B) * c1
           - 2.0 * e * beta * P * (C + (e2 + 2.0) * B) * c2 + P * beta * (C + 3.0 * e2 * B) * c3 / 3.0);
    let x10 = (q / beta) * W
            * (0.75 * (Q * sw * beta2 + (2.0 * e2 + 1.0) * P * cw) * s2
               - 3.0 * e * ((e2 + 2.75) * P * cw - (Q / 4.0) * sw * beta2) * s1
               - (e / 4.0) * (Q * sw * beta2 + P * cw) * s3 + 0.75 * beta * (Q * cw - P * sw) * J)
        + (1.5 * q / beta) * W * es * ((4.0 * e2 + 1.0) * P * cw - Q * sw * beta2);
    let x11 = 1.5 * o * beta
        * (e * beta * P * ((4.0 * e2 + 1.0) * C / 2.0 - 2.0 * B) * c1
           - 0.125 * beta * P * ((2.0 * e2 + 1.0) * C - (3.0 * e2 + 2.0) * B) * c2 + (e / 6.0) * beta * P * C * c3
           - beta * P * (C + e2 * B) * c4 / 32.0 + 0.625 * Q * (F1 * (3.0 * e2 + 4.0) - D * (4.0 * e2 + 3.0)) * es
           + (e / 4.0) * Q * (-24.0 - 4.0 * e2 + 90.0 * P2 + 50.0 * P2 * e2 + 10.0 * Q2 - 10.0 * Q2 * e2) * s1
           + (Q / 4.0) * (8.0 * e2 - 1.0 - 10.0 * P2 + 5.0 * Q2 - 25.0 * P2 * e2 + 10.0 * Q2 * e2) * s2
           + (e / 12.0) * Q * (3.0 * D - (e2 + 3.0) * F1 + 3.0 - 3.0 * e2 + 15.0 * P2 - 10.0 * Q2 + 5.0 * Q2 * e2) * s3
           + (Q / 32.0) * (e2 * F1 - D) * s4);
    let x12 = 2.25 * q * beta * P * Q * ((3.0 * e2 + 2.0) * s1 - e * s2 + (2.0 - e2) * s3 / 9.0)
        - 7.5 * q * e * beta * P * Q * es
        + 0.25 * q * beta2 * ((6.0 * Q2 - 3.0 * P2 - 1.0) * e * c2 + 3.0 * (P2 - 5.0 * Q2 + 4.0 / 3.0) * c1 - (Q2 - P2) * c3);
    let x13 = e * x5 / (1.0 + beta) - 5.25 * q * (beta2 * Q2 + (4.0 * e2 + 1.0) * P2 - e2 - 2.0 / 3.0) * es
        - 7.0 * q
            * (0.375 * ((2.0 * e2 + 1.0) * P2 - beta2 * Q2 - e2) * s2
               - 1.5 * e * (0.25 * beta2 * Q2 + (e2 + 2.75) * P2 - 0.25 * e2 - 1.0) * s1
               - (e / 24.0) * (3.0 * P2 - 3.0 * beta2 * Q2 - e2) * s3 + 0.75 * beta * P * Q * J)
        + t * x3;
    let x15 = -3.0 * kq
        * (1.5 * beta * P * Q * s2 - 3.0 * e * beta * P * Q * s1 - e * H * c1 + 0.25 * (Z * e2 + 3.0 * (P2 - Q2)) * c2);
    return Six(array<f64, 6>(x15 - x8, x12 - x11, x10 + x14, x5 + e * t * x3 + x4 + e * t * x6, x6 + x3, x7 + x13));
}

fn lsper(kep: Kep, n: f64, ls: LsRow, ea: f64) -> Six {
    let g = getlsparams(kep, ls, n);
    return six_add(perod3(kep, g.ks, g.ks_ars, g.sun_pqw, ea, n), perod3(kep, g.km, g.km_arm, g.moon_pqw, ea, n));
}

// [dL, dn, dchi, dpsi, daf, dag] of radiation pressure at eccentric anomaly E.
fn radper(kep: Kep, ls: LsRow, n: f64, rp_coeff: f64, big_e: f64) -> Six {
    let a = kep.a;
    let e = kep.e;
    let sci = f64_sincos(kep.i);
    let si = sci.s;
    let ci = sci.c;
    let terms = getrpterms(kep, ls, ci, si);
    let f = rp_acceleration(ls, rp_coeff);
    let beta = f64_sqrt(1.0 - e * e);
    let d = n * n * a;
    let sc1 = f64_sincos(big_e);
    let sc2 = f64_sincos(2.0 * big_e);
    let ff = (1.0 - e * e / 2.0) * sc1.s - (e / 4.0) * sc2.s;
    let gg = (e / 4.0) * sc2.c - sc1.c;
    let e1 = f / (d * beta);
    let h = e1 * (ff * terms.ws + gg * beta * terms.wc);
    let i2 = e1 * (ff * terms.wc - gg * beta * terms.ws);
    let j = (e / 2.0) * sc1.s;
    let k = (beta / d) * f * (terms.sp * (j - sc2.s / 4.0) + (sc2.c / 4.0 - e * sc1.c) * terms.sq / beta);
    let dl = h * si / (1.0 + ci) + (5.0 / d) * f * (terms.sp * ff + gg * beta * terms.sq) + e * k / (beta + 1.0);
    let dn = (3.0 / (n * a)) * f * (terms.sp * sc1.c + beta * terms.sq * sc1.s);
    let scn = f64_sincos(kep.node);
    let dchi = (scn.s * i2 + scn.c * h) / (1.0 + ci);
    let dpsi = (scn.c * i2 - scn.s * h) / (1.0 + ci);
    let g = e * h * si / (1.0 + ci) + k;
    let c = -(beta / d) * f * ((sc2.s / 4.0 - j) * terms.sq + sc2.c * terms.sp / 4.0);
    let scv = f64_sincos(kep.node + kep.w);
    return Six(array<f64, 6>(dl, dn, dchi, dpsi, c * scv.c - g * scv.s, c * scv.s + g * scv.c));
}

struct Sandper {
    r: f64,
    dr: f64,
    di: f64,
    du: f64,
    drdot: f64,
    drnudot: f64,
    dnode: f64,
}

// The first-order J2 short-period corrections.
fn m2_sandper(kep: Kep, sin_nu: f64, cos_nu: f64, beta: f64) -> Sandper {
    let a = kep.a;
    let e = kep.e;
    let w = kep.w;
    let n = XP_KE / (a * f64_sqrt(a));
    let p = a * (1.0 - e * e);
    let sci = f64_sincos(kep.i);
    let c = sci.c;
    let s = sci.s;
    let c2 = c * c;
    let t = 0.0002706566708882875 / p;
    let t2 = t / p;
    let nu = wrap_two_pi(f64_atan2(sin_nu, cos_nu));
    let u = w + nu;
    let r = p / (1.0 + e * cos_nu);
    let rho = a / r;
    let f = 1.0 / (1.0 + beta);
    let lambda = nu - kep.m + e * sin_nu;
    let c3 = 3.0 * c2 - 1.0;
    let sc2u = f64_sincos(2.0 * u);
    let s2u = sc2u.s;
    let c2u = sc2u.c;
    let scwu = f64_sincos(w + u);
    let sc2un = f64_sincos(2.0 * u + nu);
    let dr = t * ((1.0 - c2) * c2u - c3 * (2.0 / (beta * rho) + 1.0 + f * e * cos_nu));
    let kk = t2 * (3.0 * c2u + e * (3.0 * scwu.c + sc2un.c));
    let di = s * c * kk;
    let du = t2 * (e * ((2.0 - 5.0 * c2) * scwu.s - c2 * sc2un.s) + 0.5 * (1.0 - 7.0 * c2) * s2u
                   - 3.0 * (1.0 - 5.0 * c2) * lambda + (cos_nu + f * e) * (1.0 - beta) * c3 * sin_nu);
    let drdot = beta * ((1.0 / (beta * (1.0 - e * e)) + f * rho * rho) * c3 * t * e * n * sin_nu
                        - 2.0 * rho * rho * n * t * (1.0 - c2) * s2u);
    let drnudot = beta * (a * n * rho * s * s * kk - rho * rho * n * dr);
    let dnode = -c * t2 * (6.0 * lambda - 3.0 * s2u - e * (sc2un.s + 3.0 * scwu.s));
    return Sandper(r, dr, di, du, drdot, drnudot, dnode);
}

// Cubic Hermite interpolation of the six elements between two nodes.
fn hermite(left: Node, right: Node, interval: f64, x: f64, h00: f64, h10: f64, h11: f64) -> Six {
    var y: Six;
    y.v[0] = left.y.v[0] * h00 + left.f.v[0] * interval * h10 + right.y.v[0] * (1.0 - h00)
        + right.f.v[0] * interval * h11;
    y.v[1] = left.y.v[1] * h00 + left.f.v[1] * interval * h10 + right.y.v[1] * (1.0 - h00)
        + right.f.v[1] * interval * h11;
    y.v[2] = left.y.v[2] * h00 + left.f.v[2] * interval * h10 + right.y.v[2] * (1.0 - h00)
        + right.f.v[2] * interval * h11;
    y.v[3] = left.y.v[3] * h00 + left.f.v[3] * interval * h10 + right.y.v[3] * (1.0 - h00)
        + right.f.v[3] * interval * h11;
    y.v[4] = left.y.v[4] * h00 + left.f.v[4] * interval * h10 + right.y.v[4] * (1.0 - h00)
        + right.f.v[4] * interval * h11;
    y.v[5] = left.y.v[5] * h00 + left.f.v[5] * interval * h10 + right.y.v[5] * (1.0 - h00)
        + right.f.v[5] * interval * h11;
    return y;
}

// Writes the TEME state of epoch e at tau minutes from the bracket; 0, or the code of the epoch.
fn emit_epoch(s: u32, e: u32, tau: f64, left: Node, right: Node, p: XPSatMode1Params) -> i32 {
    var y: Six;
    if (abs(tau - right.t) < 1e-10) {
        y = right.y;
    } else {
        let interval = right.t - left.t;
        let x = (tau - left.t) / interval;
        let xm = x - 1.0;
        let h00 = xm * xm * (2.0 * x + 1.0);
        let h10 = x * xm * xm;
        let h11 = x * x * xm;
        y = hermite(left, right, interval, x, h00, h10, h11);
        if (!(y.v[0] > 0.0)) {
            y = six_axpy(left.y, x, six_axpy(right.y, -1.0, left.y));
        }
    }
    let kep = mean_keplerian(y);
    let check = element_checks(y.v[0], kep);
    if (check != 0) {
        return check;
    }
    var corrected = y;
    let include_rp = !negligible(p.rp_coeff);
    if (p.ls_mode != 3u || include_rp) {
        let ls = epoch_ls_row(s, e);
        let ea = finde(kep.e, kep.m).ea;
        if (p.ls_mode != 3u) {
            corrected = six_add(corrected, to_equinoctial(kep, lsper(kep, y.v[0], ls, ea)));
        }
        if (include_rp) {
            let d = radper(kep, ls, y.v[0], p.rp_coeff, ea);
            corrected.v[0] = corrected.v[0] + d.v[1];
            corrected.v[1] = corrected.v[1] + d.v[2];
            corrected.v[2] = corrected.v[2] + d.v[3];
            corrected.v[3] = corrected.v[3] + d.v[4];
            corrected.v[4] = corrected.v[4] + d.v[5];
            corrected.v[5] = corrected.v[5] + d.v[0];
        }
    }
    let ck = mean_keplerian(corrected);
    let check2 = element_checks(corrected.v[0], ck);
    if (check2 != 0) {
        return check2;
    }
    let sol = finde(ck.e, ck.m);
    let ecc = ck.e;
    let beta = f64_sqrt(1.0 - ecc * ecc);
    let sce = f64_sincos(sol.ea);
    let sin_nu = beta * sce.s / sol.one_minus;
    let cos_nu = (sce.c - ecc) / sol.one_minus;
    let sp = m2_sandper(ck, sin_nu, cos_nu, beta);
    let nu = wrap_two_pi(f64_atan2(sin_nu, cos_nu));
    let node = ck.node + sp.dnode;
    let u = wrap_two_pi(nu + ck.w + sp.du);
    let inc = ck.i + sp.di;
    let rr = sp.r + sp.dr;
    if (rr <= 0.0) {
        return 7;
    }
    let n = corrected.v[0];
    let a = ck.a;
    let rdot = (ecc * a * n * sin_nu / beta + sp.drdot) / XP_KE;
    let rnudot = (n * a * a * beta / sp.r + sp.drnudot) / XP_KE;
    let scu = f64_sincos(u);
    let sco = f64_sincos(node);
    let sci = f64_sincos(inc);
    let su = scu.s;
    let cu = scu.c;
    let so = sco.s;
    let co = sco.c;
    let si = sci.s;
    let ci = sci.c;
    let uv = vec3<f64>(cu * co - su * ci * so, cu * so + su * ci * co, su * si);
    let vv = vec3<f64>(-su * co - cu * ci * so, cu * ci * co - su * so, cu * si);
    let pos = (rr * XP_EARTH_RADIUS_KM) * uv;
    let vel = M2_VELOCITY_UNIT_KM_S * (rdot * uv + rnudot * vv);
    let base = (s * fused_params.n_epochs + e) * 6u;
    fused_output[base + 0u] = ds_out(pos.x);
    fused_output[base + 1u] = ds_out(pos.y);
    fused_output[base + 2u] = ds_out(pos.z);
    fused_output[base + 3u] = ds_out(vel.x);
    fused_output[base + 4u] = ds_out(vel.y);
    fused_output[base + 5u] = ds_out(vel.z);
    return 0;
}

struct PhaseOut {
    code: i32,
    radius_fault: bool,
}

// Integrates from the seed in direction d (+1 forward, -1 backward) and emits every epoch the
// front passes.
fn run_phase(s: u32, seed: Node, p: XPSatMode1Params, d: f64) -> PhaseOut {
    var out = PhaseOut(0, false);
    let n_epochs = i32(fused_params.n_epochs);
    // The epochs are ascending: a binary search finds the first one not before the element epoch.
    var lo = 0;
    var hi = n_epochs;
    while (lo < hi) {
        let mid = (lo + hi) / 2;
        if (epoch_minutes(s, u32(mid)) >= 0.0) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    var cursor: i32 = select(lo - 1, lo, d > 0.0);
    if (cursor >= n_epochs) {
        cursor = -1;
    }
    if (cursor < 0) {
        return out;
    }
    let step = select(-1, 1, d > 0.0);
    var left = seed;
    var right = seed;
    var steps = 0u;
    loop {
        // Emission: every epoch the front has reached.
        loop {
            if (cursor < 0 || cursor >= n_epochs) {
                break;
            }
            let tau = epoch_minutes(s, u32(cursor));
            if (abs(tau) > abs(right.t)) {
                break;
            }
            let code = emit_epoch(s, u32(cursor), tau, left, right, p);
            if (code == 7) {
                out.radius_fault = true;
            } else if (code != 0) {
                out.code = code;
                return out;
            }
            cursor = cursor + step;
        }
        if (cursor < 0 || cursor >= n_epochs) {
            return out;
        }
        steps = steps + 1u;
        if (steps > XP_MAX_STEPS) {
            out.code = 203;
            return out;
        }
        var h: f64;
        if (p.ls_mode == 3u) {
            h = 95.0;
        } else {
            h = 12.566370614359172 / right.y.v[0];
        }
        h = h * d;
        if (!(abs(h) > 0.0 && abs(h) < 1e300)) {
            out.code = 201;
            return out;
        }
        let next = newrk4(h, right.y, right.f, right.t, p);
        if (next.code != 0) {
            out.code = next.code;
            return out;
        }
        let t1 = right.t + h;
        let rates = derivs(next.y, p, t1);
        if (rates.code != 0) {
            out.code = rates.code;
            return out;
        }
        left = right;
        right = Node(next.y, rates.rates, t1);
    }
    // Reached only when the device cut the loop short (software adapters cap the loop iterations
    // of one invocation): the epochs left are not written, so the satellite must fail.
    out.code = 204;
    return out;
}

@compute @workgroup_size(64, 1, 1)
fn xp_fused(@builtin(global_invocation_id) gid: vec3<u32>) {
    let s = gid.x;
    if (s >= fused_params.n_sats) {
        return;
    }
    if (fused_params.n_epochs == 0u) {
        fused_errors[s] = 0;
        return;
    }
    let p = fused_sat_params[s];
    var seed: Node;
    let b = s * 13u;
    seed.y = Six(array<f64, 6>(fused_seed_rows[b], fused_seed_rows[b + 1u], fused_seed_rows[b + 2u],
                               fused_seed_rows[b + 3u], fused_seed_rows[b + 4u], fused_seed_rows[b + 5u]));
    seed.f = Six(array<f64, 6>(fused_seed_rows[b + 6u], fused_seed_rows[b + 7u], fused_seed_rows[b + 8u],
                               fused_seed_rows[b + 9u], fused_seed_rows[b + 10u], fused_seed_rows[b + 11u]));
    seed.t = fused_seed_rows[b + 12u];
    let forward = run_phase(s, seed, p, 1.0);
    if (forward.code != 0) {
        fused_errors[s] = forward.code;
        return;
    }
    let backward = run_phase(s, seed, p, -1.0);
    if (backward.code != 0) {
        fused_errors[s] = backward.code;
        return;
    }
    fused_errors[s] = select(0, 7, forward.radius_fault || backward.radius_fault);
}
)wgsl";

}  // namespace nv::gpu::shaders
