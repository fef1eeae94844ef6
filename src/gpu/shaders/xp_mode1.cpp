// The SGP4-XP mean-element integration library: f64 math helpers, the equations of motion with
// their zonal, resonance (all four resonance types), drag, lunar-solar and radiation-pressure
// terms, and the Runge-Kutta step. The fused kernel takes it without its two strip regions.
#include "gpu/shaders/embedded.hpp"

namespace nv::gpu::shaders {

// Turns an equinoctial state into its time derivative and steps it: derivs converts the state to
// Keplerian elements, sums the rates of the enabled terms and rotates them back, mostly through
// add_rotated, whose factor 1 / (1 + cos i) is singular at i = 180 degrees. newrk4 calls derivs at
// 0.375 h, 0.5625 h and 0.78125 h; a nonzero code from a stage, the second included, ends the step
// with y still zero, so check the code first. Its final weights 0.16444, 0.37607 and 0.45949 sum
// to 1. The text reads tesseral_values and drag_dentbl without declaring them, so the text joined
// to it must.
const std::string_view xp_mode1_wgsl =
    R"wgsl(// SGP4-XP mean-element integration library: the f64 math helpers, the equations of motion with
// their zonal, resonance, drag, lunar-solar and radiation-pressure terms, and the Runge-Kutta step.
// WGSL has no f64 transcendental functions, so the helpers below sum their own series.

// @@FUSED_STRIP_BEGIN@@
struct XPMode1Params {
    n_sats: u32,
    n_steps: u32,
    direction: i32,
    _pad0: u32,
}
// @@FUSED_STRIP_END@@

struct XPSatMode1Params {
    ls_mode: u32,
    include_drag: u32,
    include_tesral: u32,
    include_rp: u32,
    resonance_type: i32,
    tesseral_offset: u32,
    tesseral_len: u32,
    _pad2: u32,
    epoch_ds50: f64,
    drag_coeff: f64,
    rp_coeff: f64,
    initial_step: f64,
    tesral_epoch_phase: f64,
}

struct Six {
    v: array<f64, 6>,
}

struct Seven {
    v: array<f64, 7>,
}

struct LsRow {
    v: array<f64, 14>,
}

struct Kep {
    a: f64,
    e: f64,
    i: f64,
    m: f64,
    node: f64,
    w: f64,
}

struct DerivOut {
    rates: Six,
    code: i32,
}

struct DragOut {
    rates: Six,
    code: i32,
}

struct StepOut {
    y: Six,
    code: i32,
}

struct KeplerOut {
    ea: f64,
    one_minus: f64,
}

// y + a x, elementwise (written out: some software adapters cap loop iterations per invocation).
fn six_axpy(y: Six, a: f64, x: Six) -> Six {
    return Six(array<f64, 6>(y.v[0] + a * x.v[0], y.v[1] + a * x.v[1], y.v[2] + a * x.v[2], y.v[3] + a * x.v[3],
                             y.v[4] + a * x.v[4], y.v[5] + a * x.v[5]));
}

fn six_add(y: Six, x: Six) -> Six {
    return Six(array<f64, 6>(y.v[0] + x.v[0], y.v[1] + x.v[1], y.v[2] + x.v[2], y.v[3] + x.v[3], y.v[4] + x.v[4],
                             y.v[5] + x.v[5]));
}

struct SinCos {
    s: f64,
    c: f64,
}

// @@FUSED_STRIP_BEGIN@@
@group(0) @binding(0) var<storage, read_write> mode1_rows: array<f64>;
@group(0) @binding(1) var<uniform> mode1_params: XPMode1Params;

fn mode1_row_read(s: u32, r: u32, c: u32) -> f64 {
    return mode1_rows[(s * mode1_params.n_steps + r) * 13u + c];
}

fn mode1_row_write(s: u32, r: u32, c: u32, x: f64) {
    mode1_rows[(s * mode1_params.n_steps + r) * 13u + c] = x;
}
// @@FUSED_STRIP_END@@

const XP_PI: f64 = 3.141592653589793;
const XP_TWO_PI: f64 = 6.283185307179586;
const XP_HALF_PI: f64 = 1.5707963267948966;
const XP_KE: f64 = 0.07436685995417885;
const XP_KE2: f64 = 0.00553042985944445;
const XP_J2: f64 = 1.08262668355315e-3;
const XP_J3: f64 = -2.53265648533224e-6;
const XP_J4: f64 = -1.619621591367e-6;
const XP_J5: f64 = -2.27296082868698e-7;
const XP_J2_SQUARED: f64 = 1.1720805359412924e-6;
const XP_EARTH_ROT: f64 = 0.0043752690880113;
const XP_EARTH_RADIUS_KM: f64 = 6378.1363;
const XP_BIG: f64 = 1.7976931348623157e308;
const XP_MIN_NORMAL: f64 = 2.2250738585072014e-308;
const XP_DEG: f64 = 0.017453292519943295;

// Zero and subnormal values count as absent (the exponent bits are all zero).
fn negligible(x: f64) -> bool {
    return abs(x) < XP_MIN_NORMAL;
}

fn f64_floor(x: f64) -> f64 {
    return floor(x);
}

fn f64_sqrt(x: f64) -> f64 {
    if (x <= 0.0) {
        return 0.0;
    }
    return sqrt(x);
}

fn f64_exp(x: f64) -> f64 {
    if (x > 709.0) {
        return XP_BIG;
    }
    if (x < -745.0) {
        return 0.0;
    }
    let k = floor(x * 1.4426950408889634 + 0.5);
    let r = (x - k * 0.6931471803691238) - k * 1.9082149292705877e-10;
    var p: f64 = 1.6059043836821613e-10;
    p = p * r + 2.08767569878681e-09;
    p = p * r + 2.505210838544172e-08;
    p = p * r + 2.755731922398589e-07;
    p = p * r + 2.7557319223985893e-06;
    p = p * r + 2.48015873015873e-05;
    p = p * r + 0.0001984126984126984;
    p = p * r + 0.001388888888888889;
    p = p * r + 0.008333333333333333;
    p = p * r + 0.041666666666666664;
    p = p * r + 0.16666666666666666;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    return ldexp(p, i32(k));
}

fn f64_log(x: f64) -> f64 {
    if (!(x > 0.0)) {
        return -XP_BIG;
    }
    if (x > XP_BIG) {
        return 709.8;
    }
    // Brought into the single-precision range for the seed, without loops: some software
    // adapters cap the loop iterations of one invocation.
    var m = x;
    var shift: f64 = 0.0;
    if (m > 1e150) {
        m = ldexp(m, -500);
        shift = shift + 346.57359027997264;
    }
    if (m > 1e75) {
        m = ldexp(m, -250);
        shift = shift + 173.28679513998632;
    }
    if (m > 1e37) {
        m = ldexp(m, -125);
        shift = shift + 86.64339756999316;
    }
    if (m < 1e-150) {
        m = ldexp(m, 500);
        shift = shift - 346.57359027997264;
    }
    if (m < 1e-75) {
        m = ldexp(m, 250);
        shift = shift - 173.28679513998632;
    }
    if (m < 1e-37) {
        m = ldexp(m, 125);
        shift = shift - 86.64339756999316;
    }
    var y = f64(log(f32(m)));
    let e1 = f64_exp(y);
    y = y + 2.0 * (m - e1) / (m + e1);
    let e2 = f64_exp(y);
    y = y + 2.0 * (m - e2) / (m + e2);
    return y + shift;
}

fn f64_pow(x: f64, y: f64) -> f64 {
    if (x <= 0.0) {
        return 0.0;
    }
    return f64_exp(y * f64_log(x));
}

fn f64_cbrt(x: f64) -> f64 {
    if (x == 0.0) {
        return 0.0;
    }
    let ax = abs(x);
    var y = f64_exp(f64_log(ax) / 3.0);
    y = y - (y * y * y - ax) / (3.0 * y * y);
    return select(y, -y, x < 0.0);
}

fn f64_sincos(x: f64) -> SinCos {
    let k = floor(x * 0.6366197723675814 + 0.5);
    var r = x - k * 1.5707963267341256;
    r = r - k * 6.077100506303966e-11;
    r = r - k * 2.0222662487959506e-21;
    let r2 = r * r;
    var s: f64 = -8.22063524662433e-18;
    s = s * r2 + 2.8114572543455206e-15;
    s = s * r2 - 7.647163731819816e-13;
    s = s * r2 + 1.6059043836821613e-10;
    s = s * r2 - 2.505210838544172e-08;
    s = s * r2 + 2.7557319223985893e-06;
    s = s * r2 - 0.0001984126984126984;
    s = s * r2 + 0.008333333333333333;
    s = s * r2 - 0.16666666666666666;
    s = r + r * r2 * s;
    var c: f64 = 4.110317623312165e-19;
    c = c * r2 - 1.5619206968586225e-16;
    c = c * r2 + 4.779477332387385e-14;
    c = c * r2 - 1.1470745597729725e-11;
    c = c * r2 + 2.08767569878681e-09;
    c = c * r2 - 2.755731922398589e-07;
    c = c * r2 + 2.48015873015873e-05;
    c = c * r2 - 0.001388888888888889;
    c = c * r2 + 0.041666666666666664;
    c = c * r2 - 0.5;
    c = 1.0 + r2 * c;
    let q = i32(k - 4.0 * floor(k * 0.25));
    switch q {
        case 0: {
            return SinCos(s, c);
        }
        case 1: {
            return SinCos(c, -s);
        }
        case 2: {
            return SinCos(-s, -c);
        }
        default: {
            return SinCos(-c, s);
        }
    }
}

fn f64_sin(x: f64) -> f64 {
    return f64_sincos(x).s;
}

fn f64_cos(x: f64) -> f64 {
    return f64_sincos(x).c;
}

fn f64_atan(z: f64) -> f64 {
    let az = abs(z);
    let inverted = az > 1.0;
    var t = select(az, 1.0 / az, inverted);
    // Two half-angle reductions bring the argument below tan(pi/16).
    t = t / (1.0 + f64_sqrt(1.0 + t * t));
    t = t / (1.0 + f64_sqrt(1.0 + t * t));
    let t2 = t * t;
    var p: f64 = 0.04;
    p = p * t2 - 0.043478260869565216;
    p = p * t2 + 0.047619047619047616;
    p = p * t2 - 0.05263157894736842;
    p = p * t2 + 0.058823529411764705;
    p = p * t2 - 0.06666666666666667;
    p = p * t2 + 0.07692307692307693;
    p = p * t2 - 0.09090909090909091;
    p = p * t2 + 0.1111111111111111;
    p = p * t2 - 0.14285714285714285;
    p = p * t2 + 0.2;
    p = p * t2 - 0.3333333333333333;
    var r = 4.0 * (t + t * t2 * p);
    if (inverted) {
        r = XP_HALF_PI - r;
    }
    return select(r, -r, z < 0.0);
}

fn f64_atan2(y: f64, x: f64) -> f64 {
    if (x == 0.0) {
        if (y > 0.0) {
            return XP_HALF_PI;
        }
        if (y < 0.0) {
            return -XP_HALF_PI;
        }
        return 0.0;
    }
    if (abs(y) > abs(x)) {
        // Keeps the quotient finite for a tiny x.
        let a = XP_HALF_PI - f64_atan(x / y);
        return select(a, a - XP_PI, y < 0.0);
    }
    let a = f64_atan(y / x);
    if (x > 0.0) {
        return a;
    }
    return select(a - XP_PI, a + XP_PI, y >= 0.0);
}

fn f64_asin(x: f64) -> f64 {
    return f64_atan2(x, f64_sqrt((1.0 - x) * (1.0 + x)));
}

fn f64_acos(x: f64) -> f64 {
    return f64_atan2(f64_sqrt((1.0 - x) * (1.0 + x)), x);
}

fn wrap_two_pi(x: f64) -> f64 {
    var r = x - XP_TWO_PI * floor(x / XP_TWO_PI);
    if (r >= XP_TWO_PI) {
        r = r - XP_TWO_PI;
    }
    if (r < 0.0) {
        r = r + XP_TWO_PI;
    }
    return r;
}

fn wrap_pi(x: f64) -> f64 {
    return wrap_two_pi(x + XP_PI) - XP_PI;
}

fn eqnx2kep(y: Six, k: f64) -> Kep {
    let n = y.v[0];
    let chi = y.v[1];
    let psi = y.v[2];
    let af = y.v[3];
    let ag = y.v[4];
    let a = f64_pow(k / n, 2.0 / 3.0);
    let inc = 2.0 * f64_atan(f64_sqrt(chi * chi + psi * psi));
    var node: f64 = 0.0;
    if (!(negligible(chi) && negligible(psi))) {
        node = f64_atan2(chi, psi);
    }
    let e = f64_sqrt(af * af + ag * ag);
    var varpi: f64 = 0.0;
    if (!(negligible(af) && negligible(ag))) {
        varpi = f64_atan2(ag, af);
    }
    return Kep(a, e, inc, y.v[5] - varpi, node, varpi - node);
}

// Halley's iteration on E - e sin E = M.
fn finde(e: f64, m: f64) -> KeplerOut {
    var big_e = m;
    for (var it = 0; it < 20; it++) {
        let sc = f64_sincos(big_e);
        let se = e * sc.s;
        let f = big_e - se - m;
        let f1 = 1.0 - e * sc.c;
        let d = 2.0 * f1 * f1 - se * f;
        var step: f64;
        if (abs(d) > 1e-30) {
            step = 2.0 * f1 * f / d;
        } else {
            step = f / f1;
        }
        big_e = big_e - step;
        if (abs(step) < 1e-14) {
            break;
        }
    }
    return KeplerOut(big_e, 1.0 - e * f64_cos(big_e));
}

// Zonal harmonics J2 (to second order), J3, J4 and J5, averaged over the mean anomaly.
fn gdotz(kep: Kep, n: f64) -> Six {
    let a = kep.a;
    let e = kep.e;
    let w = kep.w;
    let e2 = e * e;
    let e3 = e2 * e;
    let e4 = e2 * e2;
    let p = a * (1.0 - e2);
    let beta = f64_sqrt(1.0 - e2);
    let beta2 = beta * beta;
    let sci = f64_sincos(kep.i);
    let s = sci.s;
    let c = sci.c;
    let s2 = s * s;
    let s4 = s2 * s2;
    let c2 = c * c;
    let c4 = c2 * c2;
    let p2 = p * p;
    let p3 = p2 * p;
    let p4 = p2 * p2;
    let p5 = p4 * p;
    let k2 = n * XP_J2 / p2;
    let q = n * XP_J2_SQUARED / p4;
    let k3 = 0.375 * n * XP_J3 / p3;
    let k4 = n * XP_J4 / p4;
    let a5 = n * XP_J5 / p5;
    let b5 = -(105.0 / 256.0) * a5 * (1.0 - 10.0 * c2 + 9.0 * c4);
    let d5 = (15.0 / 128.0) * a5 * (1.0 - 14.0 * c2 + 21.0 * c4);
    let g1 = 4.0 - 5.0 * s2;
    let g2 = 14.0 - 15.0 * s2;
    let g3 = 6.0 - 7.0 * s2;
    let h = 1.0 - 1.5 * s2;
    let p5c = 4.0 + 5.0 * c + 5.0 * c2;
    let scw = f64_sincos(w);
    let sw = scw.s;
    let cw = scw.c;
    let sc2w = f64_sincos(2.0 * w);
    let s2w = sc2w.s;
    let c2w = sc2w.c;
    let sc3w = f64_sincos(3.0 * w);
    let s3w = sc3w.s;
    let c3w = sc3w.c;
    let c4w = f64_cos(4.0 * w);
    let sin2i = f64_sin(2.0 * kep.i);
    let four3e2 = 4.0 + 3.0 * e2;

    let edot = -(3.0 / 32.0) * q * s2 * g2 * e * beta2 * s2w - k3 * s * g1 * beta2 * cw
        - (15.0 / 32.0) * k4 * s2 * g3 * e * beta2 * s2w + four3e2 * s * beta2 * d5 * cw
        + e2 * s * beta2 * b5 * c3w;
    let idot = k3 * c * g1 * e * cw + (3.0 / 64.0) * q * sin2i * g2 * e2 * s2w
        + (15.0 / 64.0) * k4 * sin2i * g3 * e2 * s2w - four3e2 * e * c * d5 * cw - e3 * c * b5 * c3w;
    let t = -four3e2 * e * c * d5 * sw - (15.0 / 32.0) * a5 * (7.0 - 21.0 * c2) * e * s2 * c * four3e2 * sw
        - (b5 / 3.0) * c * e3 * s3w + (35.0 / 64.0) * a5 * (5.0 - 9.0 * c2) * s2 * c * e3 * s3w;
    let r = (41.0 * e + 18.0 * e3) * s * d5;
    let v = e * (1.0 + 2.0 * e2) * s * b5 * s3w;
    let u = 4.0 * s * d5 * sw;
    let wdot = (3.0 / 16.0) * q
            * (48.0 - 103.0 * s2 + 53.75 * s4 + e2 * (7.0 - 4.5 * s2 - 5.625 * s4) + 6.0 * beta * h * g1
               - 0.25 * c2w * (2.0 * g2 * s2 - (28.0 - 158.0 * s2 + 135.0 * s4) * e2))
        + 0.75 * k2 * g1
        - (15.0 / 32.0) * k4
            * (16.0 - 62.0 * s2 + 49.0 * s4 + 0.75 * e2 * (24.0 - 84.0 * s2 + 63.0 * s4)
               + c2w * (g3 * s2 - 0.5 * (12.0 - 70.0 * s2 + 63.0 * s4) * e2));
    let ndot = -1.5 * k2 * c
        - 1.5 * q * c
            * (1.5 * beta + 2.25 - s2 * (2.25 * beta + 2.5) + 0.25 * (1.0 + 1.25 * s2) * e2
               + 0.125 * (7.0 - 15.0 * s2) * e2 * c2w)
        + (15.0 / 16.0) * k4 * c * ((4.0 - 7.0 * s2) * (1.0 + 1.5 * e2) - (3.0 - 7.0 * s2) * e2 * c2w);
    let evarpi = e * (wdot + ndot)
        + k3 * sw * (s * e2 * c * p5c / (1.0 + c) + g1 * s - 15.0 * c * e2 * s + 2.0 * e2 * s * (13.0 - 15.0 * s2))
        + e * s * t / (1.0 + c) - e * (r * sw + v) - u;
    let snode = s * ndot - k3 * (15.0 * s2 - 4.0) * e * c * sw + t;
    let ldot = wdot + ndot
        + 1.5 * q
            * (beta * ((1.0 - s2 - 0.625 * s4) * 0.625 * e2 + 1.25 * (1.0 - 2.5 * s2 + 1.625 * s4)
                       + 0.0625 * (1.0 - 2.5 * e2) * s2 * g2 * c2w)
               + h * h * beta2)
        + 1.5 * k2 * h * beta
        + 0.375 * (q / beta)
            * (0.125 * (70.0 - 123.0 * s2 + e2 * (56.0 - 66.0 * s2)) * e2 * s2 * c2w
               + 3.0 * (3.0 - 7.5 * s2 + 5.875 * s4 + e2 * (1.5 - 5.0 * s2 + 7.3125 * s4)
                        - 0.125 * e4 * (1.0 + 5.0 * s2 - 12.625 * s4))
               + (27.0 / 128.0) * e4 * s4 * c4w)
        + (15.0 / 64.0) * k4 * (2.0 - 5.0 * e2) * s2 * g3 * beta * c2w
        - (45.0 / 128.0) * k4 * beta * (8.0 - 40.0 * s2 + 35.0 * s4) * e2
        + k3 * sw
            * (e * s * c * p5c / (1.0 + c) + (1.0 / (1.0 + beta) + 4.0 * beta) * e * g1 * s - 15.0 * c * e * s
               + 2.0 * e * s * (13.0 - 15.0 * s2))
        + s * t / (1.0 + c) - (7.0 * e + 18.0 * e3) * beta * s * d5 * sw - e * u / (1.0 + beta)
        + (1.0 - 2.0 * e2) * e * beta * s * b5 * s3w - r * sw - v;
    return Six(array<f64, 6>(0.0, edot, idot, evarpi, snode, ldot));
}

// ─── Tesseral resonance ───
// The resonant (l, m, p, q) terms of the four resonance types, one after another: type 1 (one
// revolution a day) from 0, type 2 (two) from 21, type 3 (three) from 50, type 4 (one and a
// half) from 69.
var<private> XP_RESONANT_TERMS: array<vec4<i32>, 89> = array<vec4<i32>, 89>(
    vec4<i32>(2, 2, 0, 0),
    vec4<i32>(3, 1, 0, -2),
    vec4<i32>(3, 1, 1, 0),
    vec4<i32>(3, 1, 2, 2),
    vec4<i32>(3, 1, 3, 4),
    vec4<i32>(3, 2, 0, -1),
    vec4<i32>(3, 2, 1, 1),
    vec4<i32>(3, 2, 2, 3),
    vec4<i32>(4, 1, 0, -3),
    vec4<i32>(4, 1, 1, -1),
    vec4<i32>(4, 1, 2, 1),
    vec4<i32>(4, 1, 3, 3),
    vec4<i32>(4, 2, 0, -2),
    vec4<i32>(4, 2, 1, 0),
    vec4<i32>(4, 2, 2, 2),
    vec4<i32>(4, 2, 3, 4),
    vec4<i32>(4, 3, 0, -1),
    vec4<i32>(4, 3, 1, 1),
    vec4<i32>(4, 3, 2, 3),
    vec4<i32>(4, 4, 1, 2),
    vec4<i32>(4, 4, 2, 4),
    vec4<i32>(2, 2, 0, -1),
    vec4<i32>(2, 2, 1, 1),
    vec4<i32>(2, 2, 2, 3),
    vec4<i32>(3, 2, 0, -2),
    vec4<i32>(3, 2, 1, 0),
    vec4<i32>(3, 2, 2, 2),
    vec4<i32>(3, 2, 3, 4),
    vec4<i32>(4, 2, 0, -3),
    vec4<i32>(4, 2, 1, -1),
    vec4<i32>(4, 2, 2, 1),
    vec4<i32>(4, 2, 3, 3),
    vec4<i32>(4, 2, 4, 5),
    vec4<i32>(4, 4, 0, -2),
    vec4<i32>(4, 4, 1, 0),
    vec4<i32>(4, 4, 2, 2),
    vec4<i32>(4, 4, 3, 4),
    vec4<i32>(4, 4, 4, 6),
    vec4<i32>(5, 2, 0, -4),
    vec4<i32>(5, 2, 1, -2),
    vec4<i32>(5, 2, 2, 0),
    vec4<i32>(5, 2, 3, 2),
    vec4<i32>(5, 2, 4, 4),
    vec4<i32>(5, 2, 5, 6),
    vec4<i32>(5, 4, 0, -3),
    vec4<i32>(5, 4, 1, -1),
    vec4<i32>(5, 4, 2, 1),
    vec4<i32>(5, 4, 3, 3),
    vec4<i32>(5, 4, 4, 5),
    vec4<i32>(5, 4, 5, 7),
    vec4<i32>(3, 3, 0, -2),
    vec4<i32>(3, 3, 1, 0),
    vec4<i32>(3, 3, 2, 2),
    vec4<i32>(3, 3, 3, 4),
    vec4<i32>(4, 3, 0, -3),
    vec4<i32>(4, 3, 1, -1),
    vec4<i32>(4, 3, 2, 1),
    vec4<i32>(4, 3, 3, 3),
    vec4<i32>(4, 3, 4, 5),
    vec4<i32>(5, 3, 0, -4),
    vec4<i32>(5, 3, 1, -2),
    vec4<i32>(5, 3, 2, 0),
    vec4<i32>(5, 3, 3, 2),
    vec4<i32>(5, 3, 4, 4),
    vec4<i32>(6, 3, 1, -3),
    vec4<i32>(6, 3, 2, -1),
    vec4<i32>(6, 3, 3, 1),
    vec4<i32>(6, 3, 4, 3),
    vec4<i32>(6, 3, 5, 5),
    vec4<i32>(3, 3, 0, -1),
    vec4<i32>(3, 3, 1, 1),
    vec4<i32>(3, 3, 2, 3),
    vec4<i32>(3, 3, 3, 5),
    vec4<i32>(4, 3, 0, -2),
    vec4<i32>(4, 3, 1, 0),
    vec4<i32>(4, 3, 2, 2),
    vec4<i32>(4, 3, 3, 4),
    vec4<i32>(4, 3, 4, 6),
    vec4<i32>(5, 3, 0, -3),
    vec4<i32>(5, 3, 1, -1),
    vec4<i32>(5, 3, 2, 1),
    vec4<i32>(5, 3, 3, 3),
    vec4<i32>(5, 3, 4, 5),
    vec4<i32>(6, 3, 0, -4),
    vec4<i32>(6, 3, 1, -2),
    vec4<i32>(6, 3, 2, 0),
    vec4<i32>(6, 3, 3, 2),
    vec4<i32>(6, 3, 4, 4),
    vec4<i32>(6, 3, 5, 6)
);

struct Harmonic {
    c: f64,
    s: f64,
}

// Unnormalised C_lm, S_lm of the theory's geopotential for the orders the resonances use.
fn xp_harmonic(l: i32, m: i32) -> Harmonic {
    if (l == 2) {
        if (m == 0) { return Harmonic(-0.00108262668355315, 0.0); }
        if (m == 1) { return Harmonic(-2.41400000000137e-10, 1.54310000000448e-09); }
        if (m == 2) { return Harmonic(1.57446037456404e-06, -9.03803806638557e-07); }
    }
    if (l == 3) {
        if (m == 0) { return Harmonic(2.53265648533224e-06, 0.0); }
        if (m == 1) { return Harmonic(2.19263852916859e-06, 2.68424890296779e-07); }
        if (m == 2) { return Harmonic(3.08989206880511e-07, -2.11437612437343e-07); }
        if (m == 3) { return Harmonic(1.00548778064384e-07, 1.97222559005906e-07); }
    }
    if (l == 4) {
        if (m == 0) { return Harmonic(1.619621591367e-06, 0.0); }
        if (m == 1) { return Harmonic(-5.08799360403833e-07, -4.49144872839336e-07); }
        if (m == 2) { return Harmonic(7.84175859843762e-08, 1.48177868295612e-07); }
        if (m == 3) { return Harmonic(5.92099402629132e-08, -1.20077667633627e-08); }
        if (m == 4) { return Harmonic(-3.98407411766274e-09, 6.5257142537043e-09); }
    }
    if (l == 5) {
        if (m == 2) { return Harmonic(1.05587168390898e-7, -5.23291936216342e-8); }
        if (m == 3) { return Harmonic(-1.49300637492288e-8, -7.09734236889537e-9); }
        if (m == 4) { return Harmonic(-2.29930029012696e-9, 3.86712335850938e-10); }
    }
    if (l == 6 && m == 3) {
        return Harmonic(1.18542072651316e-9, 1.87163685038141e-10);
    }
    return Harmonic(0.0, 0.0);
}

struct TableRead {
    value: f64,
    ok: bool,
}

fn tesseral_read(p: XPSatMode1Params, index: i32) -> TableRead {
    if (index < 0 || u32(index) >= p.tesseral_len) {
        return TableRead(0.0, false);
    }
    return TableRead(tesseral_values[p.tesseral_offset + u32(index)], true);
}

// x / d, or the limit dx where d is exactly zero (circular and equatorial orbits).
fn xp_ratio(x: f64, dx: f64, d: f64) -> f64 {
    if (d != 0.0) {
        return x / d;
    }
    return dx;
}

// Kaula's resonant terms through Lagrange's planetary equations, accumulated in the combinations
// the rate vector needs; zeros when a table read falls outside the satellite's table.
fn tesral(kep: Kep, p: XPSatMode1Params, theta: f64) -> Six {
    var zero = Six(array<f64, 6>(0.0, 0.0, 0.0, 0.0, 0.0, 0.0));
    var first = 0;
    var count = 0;
    switch p.resonance_type {
        case 1: {
            first = 0;
            count = 21;
        }
        case 2: {
            first = 21;
            count = 29;
        }
        case 3: {
            first = 50;
            count = 19;
        }
        case 4: {
            first = 69;
            count = 20;
        }
        default: {
            return zero;
        }
    }
    let a = kep.a;
    let e = kep.e;
    let nk = XP_KE / (a * f64_sqrt(a));
    let beta = f64_sqrt(1.0 - e * e);
    let sci = f64_sincos(kep.i);
    let si = sci.s;
    let ci = sci.c;
    let half_tan = si / (1.0 + ci);
    // a^l for the degrees 2 to 6 of the terms.
    let a2 = a * a;
    let a3 = a2 * a;
    var a_pow = array<f64, 7>(1.0, a, a2, a3, a2 * a2, a3 * a2, a3 * a3);
    var da: f64 = 0.0;
    var de: f64 = 0.0;
    var di: f64 = 0.0;
    var e_varpi: f64 = 0.0;
    var sin_node: f64 = 0.0;
    var dl: f64 = 0.0;
    for (var t = first; t < first + count; t++) {
        let term = XP_RESONANT_TERMS[t];
        let l = term.x;
        let m = term.y;
        let pp = term.z;
        let q = term.w;
        let j = l - 2 * pp;
        let k = j + q;
        let f = tesseral_read(p, 139 + l + 5 * m + 35 * pp);
        let df = tesseral_read(p, 559 + l + 5 * m + 35 * pp);
        let g = tesseral_read(p, 979 + l + 5 * pp + 35 * q);
        let dg = tesseral_read(p, 1399 + l + 5 * pp + 35 * q);
        if (!(f.ok && df.ok && g.ok && dg.ok)) {
            return zero;
        }
        let h = xp_harmonic(l, m);
        let psi = f64(j) * kep.w + f64(k) * kep.m + f64(m) * (kep.node - theta);
        let scp = f64_sincos(psi);
        let cp = scp.c;
        let sp = scp.s;
        let even = ((l - m) % 2) == 0;
        var s: f64;
        var s1: f64;
        if (even) {
            s = h.c * cp + h.s * sp;
            s1 = h.s * cp - h.c * sp;
        } else {
            s = h.c * sp - h.s * cp;
            s1 = h.c * cp + h.s * sp;
        }
        let amp = nk / a_pow[clamp(l, 0, 6)];
        let g_over_e = xp_ratio(g.value, dg.value, e);
        let f_over_sin = xp_ratio(f.value, df.value, si);
        da = da + 2.0 * a * amp * f64(k) * f.value * g.value * s1;
        de = de + beta * amp * f.value * s1 * (f64(q) * g_over_e - f64(k) * e * g.value / (1.0 + beta));
        di = di + amp * g.value * s1 * (f64(j - m) * f_over_sin - f64(j) * f.value * half_tan) / beta;
        sin_node = sin_node + amp * g.value * df.value * s / beta;
        e_varpi = e_varpi + amp * s * (beta * f.value * dg.value + e * g.value * df.value * half_tan / beta);
        dl = dl + amp * s
            * (g.value * df.value * half_tan / beta + f.value * dg.value * beta * e / (1.0 + beta)
               + f64(2 * l + 2) * f.value * g.value);
    }
    return Six(array<f64, 6>(-1.5 * (nk / a) * da, de, di, e_varpi, sin_node, dl));
}

// ─── Drag ───
const XP_ELLIPSOID_E2: f64 = 0.006694398105684548;
const XP_ELLIPSOID_FLATTENING: f64 = 0.003352819752990295;
const XP_WINDOW_FLOOR_KM: f64 = 20.50484668637776;

var<private> XP_GL_NODES: array<f64, 13> = array<f64, 13>(
    0.9841830547185881, 0.9175983992229779, 0.8015780907333099, 0.6423493394403402, 0.44849275103644687,
    0.2304583159551348, 0.0, -0.2304583159551348, -0.44849275103644687, -0.6423493394403402,
    -0.8015780907333099, -0.9175983992229779, -0.9841830547185881);
var<private> XP_GL_WEIGHTS: array<f64, 13> = array<f64, 13>(
    0.04048400476531557, 0.0921214998377288, 0.13887351021978733, 0.17814598076194552, 0.2078160475368885,
    0.22628318026289737, 0.23255155323087393, 0.22628318026289737, 0.2078160475368885, 0.17814598076194552,
    0.13887351021978733, 0.0921214998377288, 0.04048400476531557);
var<private> XP_SOLAR_CYCLES: array<vec3<f64>, 9> = array<vec3<f64>, 9>(
    vec3<f64>(3941.23, 2.10492, 2.85759), vec3<f64>(45065.1, 3.20864, 5.10803), vec3<f64>(1125.51, 1.51623, 2.34156),
    vec3<f64>(11732.2, 2.81733, 3.66706), vec3<f64>(11696.1, 2.15674, 5.01571), vec3<f64>(1367.0, 1.11698, 3.21707),
    vec3<f64>(8881.53, 3.06443, 4.09606), vec3<f64>(3213.79, 2.18364, 3.2952), vec3<f64>(5106.98, 2.10492, 3.6753));
var<private> XP_HEIGHT_BANDS: array<vec3<f64>, 8> = array<vec3<f64>, 8>(
    vec3<f64>(0.0, 1000.0, 2.0), vec3<f64>(10.0, 5.0, 3.0), vec3<f64>(90.0, 2.0, 19.0), vec3<f64>(110.0, 5.0, 29.0),
    vec3<f64>(160.0, 10.0, 39.0), vec3<f64>(400.0, 20.0, 63.0), vec3<f64>(1000.0, 50.0, 93.0),
    vec3<f64>(1500.0, 100.0, 103.0));

fn density_table_at(column: u32, row: u32) -> f64 {
    return drag_dentbl[column * 112u + row];
}

// Log10 density (g/cm^3) at a height (km) and an exospheric temperature (K); 0 below 10 km.
fn grid_log_density(h: f64, temperature: f64) -> f64 {
    // The band index: how many band tops (ascending) lie at or below h.
    var band = 0u;
    band = band + select(0u, 1u, h >= 10.0);
    band = band + select(0u, 1u, h >= 90.0);
    band = band + select(0u, 1u, h >= 110.0);
    band = band + select(0u, 1u, h >= 160.0);
    band = band + select(0u, 1u, h >= 400.0);
    band = band + select(0u, 1u, h >= 1000.0);
    band = band + select(0u, 1u, h >= 1500.0);
    let b = XP_HEIGHT_BANDS[band];
    let jf = floor((h - b.x) / b.y + b.z + 1e-5);
    var j = 112u;
    if (jf < 112.0) {
        j = u32(max(jf, 0.0));
    }
    if (j <= 2u) {
        return 0.0;
    }
    let t = clamp(temperature, 600.0, 2000.0);
    let lower = min(u32((t - 600.0) / 50.0) + 1u, 29u);
    let upper = min(lower + 1u, 29u);
    var frac: f64 = 0.0;
    if (upper != lower) {
        frac = (t - density_table_at(lower, 0u)) / 50.0;
    }
    let h0 = density_table_at(0u, j - 2u);
    let h1 = density_table_at(0u, j - 1u);
    let l0 = density_table_at(lower, j - 2u) + frac * (density_table_at(upper, j - 2u) - density_table_at(lower, j - 2u));
    let l1 = density_table_at(lower, j - 1u) + frac * (density_table_at(upper, j - 1u) - density_table_at(lower, j - 1u));
    return l0 + (h - h0) / (h1 - h0) * (l1 - l0);
}

struct SolarActivity {
    flux: f64,
    geomagnetic: f64,
    semiannual_phase: f64,
    day_of_year: f64,
    year_length: f64,
}

fn solar_activity(d: f64) -> SolarActivity {
    var out = SolarActivity(0.0, 0.0, 0.0, 0.0, 366.0);
    if (d >= 2192.0) {
        // Four-year blocks from 1956, each starting with a leap year.
        let days = i32(floor(d + 1.74e-9)) - 2192;
        let block = days / 1461;
        var rest = days % 1461;
        var year_in_block = 0;
        if (rest >= 366) {
            rest = rest - 366;
            year_in_block = 1 + rest / 365;
            rest = rest % 365;
        }
        let year = 1956 + 4 * block + year_in_block;
        let leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        out.year_length = select(365.0lf, 366.0lf, leap);
        out.day_of_year = f64(rest) + (d - floor(d));
    }
    var p = (d - 25567.0) / 365.2425;
    var cycle = 7;
    if (abs(p) < XP_BIG) {
        var steps = floor(p / 11.0);
        p = p - 11.0 * steps;
        if (p >= 11.0) {
            p = p - 11.0;
            steps = steps + 1.0;
        }
        if (p < 0.0) {
            p = 0.0;
        }
        cycle = cycle + i32(clamp(steps, -1e9, 1e9));
    }
    var row = 0;
    if (cycle == 7) {
        row = 7;
    } else if (cycle > 8) {
        row = 8;
    } else {
        row = ((cycle % 9) + 9) % 9;
    }
    let c = XP_SOLAR_CYCLES[row];
    let phase = p / 11.0;
    let s = (1.0 + 0.01671 * f64_cos(XP_TWO_PI * (p - floor(p)))) / 0.999721;
    out.flux = (c.x * f64_pow(phase, c.y) * f64_pow(1.0 - phase, c.z) + 70.0) * s * s;
    out.geomagnetic = 27.6558 * f64_pow(phase, 0.93682) * f64_pow(1.0 - phase, 0.92198) + 8.0;
    let dy = out.day_of_year / out.year_length;
    out.semiannual_phase =
        dy + (f64_pow((1.0 + f64_sin((360.0 * dy + 342.3) * XP_DEG)) / 2.0, 2.16) - 0.5) * 0.1145;
    return out;
}

// [n', e', i', e w', node', M' - n + w'] averaged over the perigee arc, or a code: 10 when
// 1 - e^2 is too small, 9 when n is not positive.
fn sdrag(kep: Kep, sun_x: f64, sun_y: f64, sun_z: f64, n: f64, b: f64, epoch_ds50: f64, t: f64) -> DragOut {
    var out: DragOut;
    out.code = 0;
    let e = kep.e;
    let inc = kep.i;
    let node = kep.node;
    let w = kep.w;
    if (1.0 - e * e <= 1e-12) {
        out.code = 10;
        return out;
    }
    if (n <= 0.0) {
        out.code = 9;
        return out;
    }
    let a = f64_pow(XP_KE / n, 2.0 / 3.0);
    let beta = f64_sqrt(1.0 - e * e);
    let rp = a * (1.0 - e);
    let sci = f64_sincos(inc);
    let si = sci.s;
    let ci = sci.c;
    let sw = f64_sin(w);
    let hp = (rp - 1.0 + XP_ELLIPSOID_FLATTENING * sw * sw * si * si) * XP_EARTH_RADIUS_KM;
    var window = XP_WINDOW_FLOOR_KM;
    if (hp >= 90.0) {
        let x = min(hp, 900.0);
        window = x * (-3.130124 + x * (0.061710434 + x * (-0.00034111266 + x * (8.7321429e-7
            + x * (-1.122534e-9 + x * (7.1123451e-13 + x * -1.776575e-16))))));
    }
    let window_er = window / XP_EARTH_RADIUS_KM;
    var nu_max = XP_PI;
    if (!(2.0 * a * e <= window_er)) {
        nu_max = f64_acos((e * rp - window_er) / (e * rp + e * window_er));
    }
    let quad = nu_max * 3189068.15 / XP_PI;
    let p = a * (1.0 - e * e);
    let c2 = 0.0002706566708882875 / p;
    let c3 = c2 * (3.0 * ci * ci - 1.0);
    let omega_r = (1.0 - e * e) * XP_EARTH_ROT * beta / n;
    let q_r = omega_r * ci;

    let drag_active = !negligible(b);
    var act = SolarActivity(0.0, 0.0, 0.0, 0.0, 366.0);
    if (drag_active) {
        act = solar_activity(epoch_ds50 + t / 1440.0);
    }
    let sun_dec = f64_asin(clamp(sun_z, -1.0, 1.0));
    let sun_ra = f64_atan2(sun_y, sun_x);
    let scn = f64_sincos(node);
    let sn = scn.s;
    let cn = scn.c;

    var s1: f64 = 0.0;
    var s2: f64 = 0.0;
    var s3: f64 = 0.0;
    var s4: f64 = 0.0;
    var s5: f64 = 0.0;
    var s6: f64 = 0.0;
    var s7: f64 = 0.0;
    var s8: f64 = 0.0;
    var s9: f64 = 0.0;
    for (var k = 0; k < 13; k++) {
        let nu = nu_max * XP_GL_NODES[k];
        let scv = f64_sincos(nu);
        let cv = scv.c;
        let sv = scv.s;
        let u = w + nu;
        let scu = f64_sincos(u);
        let cu = scu.c;
        let su = scu.s;
        let one_e = 1.0 + e * cv;
        let r = p / one_e + c2 * si * si * f64_cos(2.0 * u) - c3 * (1.0 + e * cv / (1.0 + beta) + 2.0 * beta / one_e);
        let sphi = si * su;
        var rho: f64 = 0.0;
        if (drag_active) {
            let cphi = f64_sqrt(max(0.0, 1.0 - sphi * sphi));
            let phi = f64_asin(clamp(sphi, -1.0, 1.0));
            let m = sphi * XP_ELLIPSOID_E2 * cphi;
            let k1 = 1.0 - XP_ELLIPSOID_E2 * cphi * cphi;
            let sp = f64_sin(phi);
            let sq1 = f64_sqrt(1.0 - XP_ELLIPSOID_E2 * sp * sp);
            let tt = m / (k1 + sq1 * (r - sq1));
            let sp2 = f64_sin(phi + f64_atan(tt));
            let sq2 = f64_sqrt(1.0 - XP_ELLIPSOID_E2 * sp2 * sp2);
            var h = (r / f64_sqrt(tt * tt + 1.0) - sq2) * XP_EARTH_RADIUS_KM;
            let phi_g = phi + f64_atan(m / (k1 + sq2 * h / XP_EARTH_RADIUS_KM));
            if (h > 2500.0) {
                rho = 1e-20;
            } else {
                h = max(h, 0.0);
                let ra = f64_atan2(sn * cu + cn * su * ci, cn * cu - sn * su * ci);
                let hour = wrap_two_pi(ra - sun_ra);
                let tau_h = wrap_pi(hour - 0.64577182 + 0.10471976 * f64_sin(hour + 0.75049158));
                let sa = f64_pow(abs(f64_sin(abs(phi + sun_dec) / 2.0)), 2.5);
                let ca = f64_pow(abs(f64_cos((phi - sun_dec) / 2.0)), 2.5);
                let tau = act.semiannual_phase;
                let ch = f64_cos(tau_h / 2.0);
                let temperature = act.geomagnetic + 100.0 * (1.0 - f64_exp(-0.08 * act.geomagnetic)) + 2.41
                    + f64_sin((720.0 * tau + 247.6) * XP_DEG) * act.flux
                        * (0.349 + 0.206 * f64_sin((360.0 * tau + 226.5) * XP_DEG))
                    + (383.0 + 3.32 * act.flux) * (1.0 + 0.31 * (sa + (ca - sa) * ch * ch * ch));
                var log_rho = grid_log_density(h, temperature);
                if (h > 90.0 && h < 300.0) {
                    let cg = f64_cos(phi_g);
                    var delta = f64_sin(XP_TWO_PI * (act.day_of_year + 100.0) / act.year_length) * cg * cg
                        * (h - 90.0) * f64_exp(-0.045 * (h - 90.0)) / 50.0;
                    if (phi_g < 0.0) {
                        delta = -delta;
                    }
                    log_rho = log_rho + delta;
                }
                rho = f64_exp((log_rho + 3.0) * 2.302585092994046);
            }
        }
        let y = 1.0 / one_e;
        let v = f64_sqrt(one_e + e * (e + cv) - 2.0 * q_r + omega_r * omega_r * (1.0 - sphi * sphi) * y * y);
        let g = XP_GL_WEIGHTS[k] * rho * v * y * y;
        s1 = s1 + (e + cv) * g;
        s2 = s2 + one_e * g;
        s3 = s3 + g;
        s4 = s4 + cu * su * y * y * g;
        s5 = s5 + cv * sv * y * y * g;
        s6 = s6 + cu * cu * y * y * g;
        s7 = s7 + sv * y * g;
        s8 = s8 + ((e + cv) + one_e * cv) * y * y * g;
        s9 = s9 + sv * (1.0 - q_r * y * y) * g;
    }
    let c0 = 0.5 * n * a * (1.0 - e * e);
    let bj = b * quad;
    let omega_b = omega_r * c0 * bj;
    out.rates = Six(array<f64, 6>(
        3.0 * bj * n * (0.5 * n * a) * (s2 + e * s1 - q_r * s3),
        bj * c0 * (q_r * s8 - 2.0 * s1),
        -s6 * si * omega_b,
        bj * (c0 * q_r * e * (s4 + s5) - 2.0 * c0 * s9),
        -s4 * omega_b,
        bj * (c0 * q_r * s4 + 2.0 * e * beta * c0 * s7 + (1.0 - beta) * c0 * q_r * s5 - (2.0 * e * c0 / (1.0 + beta)) * s9)));
    return out;
}

// ─── Sun and Moon ───
const XP_ARCSEC: f64 = 4.848136811095359e-6;
const XP_SUN_MASS_RATIO: f64 = 332946.038;
const XP_MOON_MASS_RATIO: f64 = 0.012300034;
const XP_AU_KM: f64 = 149597870.0;

// [0, Moon unit vector, Moon distance, Sun unit vector, Sun distance, Sun distance squared (au^2),
// Sun ecliptic longitude, obliquity, 0, 0] of the theory's analytic series.
fn getlsdata(ds50: f64, radius_km: f64) -> LsRow {
    let t = (ds50 - 18263.5) / 36525.0;
    let t2 = t * t;
    let t3 = t2 * t;
    let g = wrap_two_pi((357.52772333333 + 35999.05034 * t - 0.00016027777777777733 * t2 - 3.3333333333333244e-6 * t3) * XP_DEG);
    let eps = wrap_two_pi((23.4392635861111 - 0.013025380555555521 * t - 1.305555555555552e-7 * t2 + 5.027777777777764e-7 * t3) * XP_DEG);
    let varpi_s = wrap_two_pi((282.938346111111 + 1.719457222222222 * t + 0.0004627777777777765 * t2 + 3.3333333333333244e-6 * t3) * XP_DEG);
    let l = wrap_two_pi((485866.733 + 1717915922.633 * t + 31.31 * t2 + 0.064 * t3) * XP_ARCSEC);
    let lm = wrap_two_pi((785939.157 + 1732564372.598 * t - 5.802 * t2 + 0.019 * t3) * XP_ARCSEC);
    let f = wrap_two_pi((335778.877 + 1739527263.137 * t - 13.257 * t2 + 0.011 * t3) * XP_ARCSEC);
    let dd = wrap_two_pi((1072261.307 + 1602961601.328 * t - 6.891 * t2 + 0.019 * t3) * XP_ARCSEC);
    let es = 0.01670832 - 4.2229e-5 * t - 1.26e-7 * t2;
    let es2 = es * es;
    let es3 = es2 * es;
    let es4 = es2 * es2;
    let es5 = es4 * es;
    let lambda = g + varpi_s + (2.0 * es - 0.25 * es3 + 0.0520833333333333 * es5) * f64_sin(g)
        + (1.25 * es2 - 0.458333333333333 * es4) * f64_sin(2.0 * g)
        + (1.08333333333333 * es3 - 0.671875 * es5) * f64_sin(3.0 * g) + 1.07291666666667 * es4 * f64_sin(4.0 * g)
        + 1.14270833333333 * es5 * f64_sin(5.0 * g);
    let r_au = 1.0 - es * f64_cos(g) - (es2 / 2.0) * (f64_cos(2.0 * g) - 1.0)
        - (3.0 * es3 / 8.0) * (f64_cos(3.0 * g) - f64_cos(g))
        - (es4 / 3.0) * (f64_cos(4.0 * g) - f64_cos(2.0 * g))
        - (5.0 * es5 / 384.0) * (2.0 * f64_cos(g) - 27.0 * f64_cos(3.0 * g) + 25.0 * f64_cos(5.0 * g));
    let lambda_m = lm + (22639.5 * f64_sin(l) - 4586.465 * f64_sin(l - 2.0 * dd) + 2369.912 * f64_sin(2.0 * dd)
        + 769.016 * f64_sin(2.0 * l) - 668.146 * f64_sin(g) - 411.608 * f64_sin(2.0 * f)
        - 211.656 * f64_sin(2.0 * l - 2.0 * dd) - 205.962 * f64_sin(g + l - 2.0 * dd)
        + 191.953 * f64_sin(l + 2.0 * dd) - 165.145 * f64_sin(g - 2.0 * dd) + 147.687 * f64_sin(l - g)
        - 125.154 * f64_sin(dd) - 109.673 * f64_sin(g + l)) * XP_ARCSEC;
    let f_c = f + (22609.07 * f64_sin(l) - 4578.13 * f64_sin(l - 2.0 * dd) + 2373.36 * f64_sin(2.0 * dd)
        + 767.96 * f64_sin(2.0 * l) + 192.72 * f64_sin(l + 2.0 * dd) - 182.36 * f64_sin(g + l - 2.0 * dd)
        - 165.06 * f64_sin(g - 2.0 * dd) - 152.53 * f64_sin(2.0 * l - 2.0 * dd) - 138.76 * f64_sin(g - l)
        - 126.98 * f64_sin(g) - 115.18 * f64_sin(g + l) - 112.79 * f64_sin(dd)) * XP_ARCSEC;
    let q = 1.00000271 - 139.978e-6 * (0.53858 * f64_cos(3.040944319 - 9.253193406 * t)
        + 3.33179 * f64_cos(4.523601504 - 9.242202921 * t) + 0.064043 * f64_cos(3.295762417 - 9.246503573 * t));
    let beta_m = 0.089785955 * q * f64_sin(f_c) - 3.02572e-5 * q * q * q * f64_sin(3.0 * f_c)
        + 1.94e-8 * q * q * q * q * q * f64_sin(5.0 * f_c) - 0.00255045 * f64_sin(f - 2.0 * dd);
    let parallax = (3422.7 + 186.5398 * f64_cos(l) + 34.3117 * f64_cos(l - 2.0 * dd) + 28.2333 * f64_cos(2.0 * dd)
        + 10.1657 * f64_cos(2.0 * l) + 3.0861 * f64_cos(l + 2.0 * dd) + 1.9178 * f64_cos(g - 2.0 * dd)
        + 1.4437 * f64_cos(g + l - 2.0 * dd) + 1.1528 * f64_cos(l - g) + 0.6215 * f64_cos(3.0 * l)
        + 0.6008 * f64_cos(l - 4.0 * dd) + 0.3722 * f64_cos(2.0 * l - 4.0 * dd) + 0.2833 * f64_cos(2.0 * l + 2.0 * dd)
        + 0.2607 * f64_cos(4.0 * dd) + 0.2302 * f64_cos(l - g + 2.0 * dd) + 0.1494 * f64_cos(g + dd)
        + 0.1268 * f64_cos(2.0 * l - g) - 0.1038 * f64_cos(g + 2.0 * l) - 0.1052 * f64_cos(2.0 * f - 2.0 * dd)
        - 0.1093 * f64_cos(l + dd) - 0.1187 * f64_cos(3.0 * l - 2.0 * dd) - 0.2257 * f64_cos(l - g - 2.0 * dd)
        - 0.3 * f64_cos(g + 2.0 * dd) - 0.3039 * f64_cos(2.0 * l - 2.0 * dd) - 0.3997 * f64_cos(g)
        - 0.7136 * f64_cos(l - 2.0 * f) - 0.949 * f64_cos(g + l) - 0.9781 * f64_cos(dd)) * XP_ARCSEC;
    let sce = f64_sincos(eps);
    let ce = sce.c;
    let se = sce.s;
    let scb = f64_sincos(beta_m);
    let cb = scb.c;
    let sb = scb.s;
    let scl = f64_sincos(lambda_m);
    let sin_par = f64_sin(parallax);
    let mx = cb * scl.c / sin_par;
    let my = (ce * cb * scl.s - se * sb) / sin_par;
    let mz = (se * cb * scl.s + ce * sb) / sin_par;
    let rm = f64_sqrt(mx * mx + my * my + mz * mz);
    let scs = f64_sincos(lambda);
    var out: LsRow;
    out.v[0] = 0.0;
    out.v[1] = mx / rm;
    out.v[2] = my / rm;
    out.v[3] = mz / rm;
    out.v[4] = rm;
    out.v[5] = scs.c;
    out.v[6] = ce * scs.s;
    out.v[7] = se * scs.s;
    out.v[8] = r_au * XP_AU_KM / radius_km;
    out.v[9] = r_au * r_au;
    out.v[10] = lambda;
    out.v[11] = eps;
    out.v[12] = 0.0;
    out.v[13] = 0.0;
    return out;
}

struct OrbitFrame {
    p: vec3<f64>,
    q: vec3<f64>,
    w: vec3<f64>,
}

// Perigee, semi-latus and orbit-normal unit vectors.
fn orbit_frame(kep: Kep) -> OrbitFrame {
    let sci = f64_sincos(kep.i);
    let scn = f64_sincos(kep.node);
    let scw = f64_sincos(kep.w);
    let ci = sci.c;
    let si = sci.s;
    let cn = scn.c;
    let sn = scn.s;
    let cw = scw.c;
    let sw = scw.s;
    return OrbitFrame(vec3<f64>(cw * cn - sw * ci * sn, cw * sn + sw * ci * cn, sw * si),
                      vec3<f64>(-sw * cn - cw * ci * sn, -sw * sn + cw * ci * cn, cw * si),
                      vec3<f64>(si * sn, -si * cn, ci));
}

struct LsParams {
    ks: f64,
    ks_ars: f64,
    sun_pqw: vec3<f64>,
    moon_pqw: vec3<f64>,
    km: f64,
    km_arm: f64,
}

fn getlsparams(kep: Kep, ls: LsRow, n: f64) -> LsParams {
    let fr = orbit_frame(kep);
    let sun = vec3<f64>(ls.v[5], ls.v[6], ls.v[7]);
    let moon = vec3<f64>(ls.v[1], ls.v[2], ls.v[3]);
    let ars = kep.a / ls.v[8];
    let arm = kep.a / ls.v[4];
    let ks = n * XP_SUN_MASS_RATIO * ars * ars * ars;
    let km = n * XP_MOON_MASS_RATIO * arm * arm * arm;
    return LsParams(ks, ks * ars, vec3<f64>(dot(sun, fr.p), dot(sun, fr.q), dot(sun, fr.w)),
                    vec3<f64>(dot(moon, fr.p), dot(moon, fr.q), dot(moon, fr.w)), km, km * arm);
}

// Orbit-averaged quadrupole (kq) and octupole (ko) rates of one body at direction (P, Q, W).
fn pert3(kep: Kep, pqw: vec3<f64>, kq: f64, ko: f64) -> Six {
    let e = kep.e;
    let e2 = e * e;
    let beta = f64_sqrt(1.0 - e2);
    let scw = f64_sincos(kep.w);
    let cw = scw.c;
    let sw = scw.s;
    let sci = f64_sincos(kep.i);
    let si = sci.s;
    let ci = sci.c;
    let p = pqw.x;
    let q = pqw.y;
    let wz = pqw.z;
    let p2 = p * p;
    let q2 = q * q;
    let edot = -7.5 * kq * e * beta * p * q
        - (15.0 / 16.0) * ko * beta * q * (4.0 + 3.0 * e2 - 5.0 * (1.0 + 6.0 * e2) * p2 - 5.0 * (1.0 - e2) * q2);
    let b = 1.5 * kq * wz / beta;
    let m = (15.0 / 16.0) * ko * e * wz / beta;
    let idot = b * ((1.0 + 4.0 * e2) * cw * p - (1.0 - e2) * sw * q)
        + m * (cw * (4.0 + 3.0 * e2) + 10.0 * (1.0 - e2) * sw * p * q - 5.0 * (1.0 - e2) * cw * q2
               - 5.0 * (3.0 + 4.0 * e2) * cw * p2);
    let u = 1.5 * kq * e * beta * (4.0 * p2 - q2 - 1.0)
        - (15.0 / 16.0) * ko * beta * p * (5.0 * (1.0 + 4.0 * e2) * p2 + 5.0 * (1.0 - 3.0 * e2) * q2 - (4.0 + 9.0 * e2));
    let bn = b * ((1.0 + 4.0 * e2) * sw * p + (1.0 - e2) * cw * q)
        - m * (5.0 * (3.0 + 4.0 * e2) * sw * p2 + 10.0 * (1.0 - e2) * cw * p * q + 5.0 * (1.0 - e2) * sw * q2
               - (4.0 + 3.0 * e2) * sw);
    let evarpi = u + e * si * bn / (1.0 + ci);
    let ldot = e * u / (1.0 + beta)
        + 1.875 * ko * e * p * (5.0 * (3.0 + 4.0 * e2) * p2 + 15.0 * (1.0 - e2) * q2 - 3.0 * (4.0 + 3.0 * e2))
        - 3.0 * kq * ((1.0 + 4.0 * e2) * p2 + (1.0 - e2) * q2 - (e2 + 2.0 / 3.0)) + si * bn / (1.0 + ci);
    return Six(array<f64, 6>(0.0, edot, idot, evarpi, bn, ldot));
}

fn lsdotz(kep: Kep, ls: LsRow, n: f64) -> Six {
    let g = getlsparams(kep, ls, n);
    return six_add(pert3(kep, g.sun_pqw, g.ks, g.ks_ars), pert3(kep, g.moon_pqw, g.km, g.km_arm));
}

fn third_body(dir: vec3<f64>, dist: f64, mass: f64, sat: vec3<f64>) -> vec3<f64> {
    let pos = dist * dir;
    let rel = pos - sat;
    let rr = f64_sqrt(dot(rel, rel));
    let d3 = dist * dist * dist;
    let rr3 = rr * rr * rr;
    return mass * (rel / rr3 - pos / d3);
}

// Gauss's equations with the direct point-mass attraction at the current mean position.
fn lsrate(kep: Kep, ls: LsRow, n: f64) -> Six {
    let a = kep.a;
    let e = kep.e;
    let beta = f64_sqrt(1.0 - e * e);
    let sol = finde(e, kep.m);
    let sce = f64_sincos(sol.ea);
    let nu = wrap_two_pi(f64_atan2(beta * sce.s / sol.one_minus, (sce.c - e) / sol.one_minus));
    let r = a * sol.one_minus;
    let p = a * (1.0 - e * e);
    let fr = orbit_frame(kep);
    let scu = f64_sincos(kep.w + nu);
    let cu = scu.c;
    let su = scu.s;
    let scn = f64_sincos(kep.node);
    let nx = vec3<f64>(scn.c, scn.s, 0.0);
    let ny = cross(fr.w, nx);
    let rhat = cu * nx + su * ny;
    let that = cross(fr.w, rhat);
    let sat = r * rhat;
    let am = third_body(vec3<f64>(ls.v[1], ls.v[2], ls.v[3]), ls.v[4], XP_MOON_MASS_RATIO, sat);
    let as_ = third_body(vec3<f64>(ls.v[5], ls.v[6], ls.v[7]), ls.v[8], XP_SUN_MASS_RATIO, sat);
    let acc = XP_KE2 * (am + as_);
    let ar = dot(acc, rhat);
    let at = dot(acc, that);
    let an = dot(acc, fr.w);
    let scnu = f64_sincos(nu);
    let snu = scnu.s;
    let cnu = scnu.c;
    let na = n * a;
    let na2b = n * a * a * beta;
    let sci = f64_sincos(kep.i);
    let si = sci.s;
    let ci = sci.c;
    let ndot = -(1.5 * n / a) * (2.0 / (n * beta)) * (e * snu * ar + (p / r) * at);
    let edot = (beta / na) * (snu * ar + ((p + r) * cnu + e * r) * at / p);
    let idot = r * cu * an / na2b;
    let snode = r * su * an / na2b;
    let u = (beta / na) * ((p + r) * snu * at / p - cnu * ar);
    let evarpi = u + e * si * snode / (1.0 + ci);
    let ldot = e * u / (1.0 + beta) - 2.0 * r * ar / (n * a * a) + si * snode / (1.0 + ci);
    return Six(array<f64, 6>(ndot, edot, idot, evarpi, snode, ldot));
}

// ─── Radiation pressure ───
fn rp_acceleration(ls: LsRow, rp_coeff: f64) -> f64 {
    return rp_coeff * 4.5e-6 * 3600.0 / (ls.v[9] * 6378136.3);
}

struct RpTerms {
    sp: f64,
    sq: f64,
    ws: f64,
    wc: f64,
}

fn getrpterms(kep: Kep, ls: LsRow, ci: f64, si: f64) -> RpTerms {
    let w = kep.w;
    let node = kep.node;
    let lambda = wrap_two_pi(ls.v[10]);
    let eps = ls.v[11];
    let c_i = (1.0 + ci) / 2.0;
    let s_i = (1.0 - ci) / 2.0;
    let sce = f64_sincos(eps);
    let c_e = (1.0 + sce.c) / 2.0;
    let s_e = (1.0 - sce.c) / 2.0;
    let d = 0.5 * si * sce.s;
    let a1 = f64_sincos(lambda + w + node);
    let a2 = f64_sincos(lambda + w - node);
    let a3 = f64_sincos(lambda + w);
    let a4 = f64_sincos(lambda - w);
    let a5 = f64_sincos(lambda - w - node);
    let a6 = f64_sincos(lambda - w + node);
    let sp = c_i * s_e * a1.c + s_i * c_e * a2.c - d * a3.c + d * a4.c + c_i * c_e * a5.c + s_i * s_e * a6.c;
    let sq = -c_i * s_e * a1.s - s_i * c_e * a2.s + d * a3.s + d * a4.s + c_i * c_e * a5.s + s_i * s_e * a6.s;
    let scl = f64_sincos(lambda);
    let scn = f64_sincos(node);
    let sw_dot = scl.c * si * scn.s - sce.c * scl.s * si * scn.c + sce.s * scl.s * ci;
    let scw = f64_sincos(w);
    return RpTerms(sp, sq, -sw_dot * scw.s, -sw_dot * scw.c);
}

// Largest real root of z^3 + a2 z^2 + a1 z + a0.
fn largest_cubic_root(a2: f64, a1: f64, a0: f64) -> f64 {
    let p = a1 - a2 * a2 / 3.0;
    let q = 2.0 * a2 * a2 * a2 / 27.0 - a2 * a1 / 3.0 + a0;
    let disc = q * q / 4.0 + p * p * p / 27.0;
    let shift = -a2 / 3.0;
    if (disc > 0.0) {
        let sq = f64_sqrt(disc);
        return f64_cbrt(-q / 2.0 + sq) + f64_cbrt(-q / 2.0 - sq) + shift;
    }
    if (disc == 0.0) {
        if (p == 0.0) {
            return shift;
        }
        return max(3.0 * q / p, -3.0 * q / (2.0 * p)) + shift;
    }
    let m = 2.0 * f64_sqrt(-p / 3.0);
    let theta = f64_acos(clamp(3.0 * q / (p * m), -1.0, 1.0)) / 3.0;
    return max(max(m * f64_cos(theta), m * f64_cos(theta - 2.0943951023931953)), m * f64_cos(theta - 4.1887902047863905))
        + shift;
}

struct QuarticRoots {
    x: array<f64, 4>,
    count: i32,
}

fn quartic_push(r: ptr<function, QuarticRoots>, x: f64) {
    if ((*r).count < 4) {
        (*r).x[(*r).count] = x;
        (*r).count = (*r).count + 1;
    }
}

fn quartic_quadratic(r: ptr<function, QuarticRoots>, qb: f64, qc: f64, b: f64) {
    let disc = qb * qb - 4.0 * qc;
    if (disc < 0.0) {
        return;
    }
    let s = f64_sqrt(disc);
    quartic_push(r, (-qb + s) / 2.0 - b / 4.0);
    quartic_push(r, (-qb - s) / 2.0 - b / 4.0);
}

fn is_finite(x: f64) -> bool {
    return x == x && abs(x) <= XP_BIG;
}

// Real roots of a0 c^4 + ... + a4 by Ferrari's method, each refined by Newton steps.
fn quartic_roots(a0: f64, a1: f64, a2: f64, a3: f64, a4: f64) -> QuarticRoots {
    var roots: QuarticRoots;
    roots.count = 0;
    if (negligible(a0)) {
        return roots;
    }
    let b = a1 / a0;
    let c = a2 / a0;
    let d = a3 / a0;
    let e = a4 / a0;
    let p = c - 3.0 * b * b / 8.0;
    let q = d - b * c / 2.0 + b * b * b / 8.0;
    let r = e - b * d / 4.0 + b * b * c / 16.0 - 3.0 * b * b * b * b / 256.0;
    let z = largest_cubic_root(2.0 * p, p * p - 4.0 * r, -q * q);
    if (z < 0.0) {
        return roots;
    }
    let s = f64_sqrt(z);
    if (s < 1e-12) {
        let disc = p * p - 4.0 * r;
        if (disc >= 0.0) {
            let sd = f64_sqrt(disc);
            let y2a = (-p + sd) / 2.0;
            let y2b = (-p - sd) / 2.0;
            if (y2a >= 0.0) {
                quartic_push(&roots, f64_sqrt(y2a) - b / 4.0);
                quartic_push(&roots, -f64_sqrt(y2a) - b / 4.0);
            }
            if (y2b >= 0.0) {
                quartic_push(&roots, f64_sqrt(y2b) - b / 4.0);
                quartic_push(&roots, -f64_sqrt(y2b) - b / 4.0);
            }
        }
    } else {
        quartic_quadratic(&roots, s, (p + z - q / s) / 2.0, b);
        quartic_quadratic(&roots, -s, (p + z + q / s) / 2.0, b);
    }
    for (var i = 0; i < roots.count; i++) {
        var x = roots.x[i];
        for (var k = 0; k < 3; k++) {
            let f = (((a0 * x + a1) * x + a2) * x + a3) * x + a4;
            let df = ((4.0 * a0 * x + 3.0 * a1) * x + 2.0 * a2) * x + a3;
            if (df == 0.0 || !is_finite(df)) {
                break;
            }
            x = x - f / df;
        }
        roots.x[i] = x;
    }
    return roots;
}

struct ShadowCrossing {
    entry: f64,
    exit: f64,
}

fn shadow_fn(nu: f64, e: f64, p2: f64, b1: f64, b2: f64) -> f64 {
    let sc = f64_sincos(nu);
    let x = b1 * sc.c + b2 * sc.s;
    let y = 1.0 + e * sc.c;
    return y * y + p2 * x * x - p2;
}

fn shadow_night(nu: f64, b1: f64, b2: f64) -> bool {
    let sc = f64_sincos(nu);
    return b1 * sc.c + b2 * sc.s < 0.0;
}

// True anomalies where the mean orbit enters and leaves the cylindrical shadow; both 0 when it is
// sunlit throughout.
fn shadow_crossing(e: f64, p: f64, b1: f64, b2: f64) -> ShadowCrossing {
    let p2 = p * p;
    let p4 = p2 * p2;
    let d21 = b2 * b2 - b1 * b1;
    let o2 = 1.0 - b2 * b2;
    let roots = quartic_roots(
        e * e * e * e / p4 - 2.0 * e * e * d21 / p2 + (b1 * b1 + b2 * b2) * (b1 * b1 + b2 * b2),
        4.0 * e * e * e / p4 - 4.0 * e * d21 / p2,
        6.0 * e * e / p4 - 2.0 * d21 / p2 - 2.0 * e * e * o2 / p2 + 2.0 * o2 * d21 - 4.0 * b1 * b1 * b2 * b2,
        4.0 * e / p4 - 4.0 * e * o2 / p2, 1.0 / p4 - 2.0 * o2 / p2 + o2 * o2);
    var valid: array<f64, 8>;
    var count = 0;
    for (var i = 0; i < roots.count; i++) {
        let c = roots.x[i];
        // acos of a value outside [-1, 1] is NaN on the CPU: no candidate.
        if (!(c >= -1.0 && c <= 1.0)) {
            continue;
        }
        let nu = f64_acos(c);
        for (var side = 0; side < 2; side++) {
            var cand = wrap_two_pi(nu);
            if (side == 1) {
                cand = wrap_two_pi(XP_TWO_PI - nu);
            }
            if (shadow_night(cand, b1, b2) && abs(shadow_fn(cand, e, p2, b1, b2)) - 1e-13 < 1e-12) {
                // Insertion sort.
                var at = count;
                while (at > 0 && valid[at - 1] > cand) {
                    valid[at] = valid[at - 1];
                    at = at - 1;
                }
                valid[at] = cand;
                count = count + 1;
            }
        }
    }
    // Neighbours closer than 1e-9 count once.
    var unique: array<f64, 8>;
    var n_unique = 0;
    for (var i = 0; i < count; i++) {
        if (n_unique == 0 || !(valid[i] - unique[n_unique - 1] < 1e-9)) {
            unique[n_unique] = valid[i];
            n_unique = n_unique + 1;
        }
    }
    var best = ShadowCrossing(0.0, 0.0);
    if (n_unique < 2) {
        return best;
    }
    var best_len: f64 = 0.0;
    for (var j = 0; j < n_unique; j++) {
        let from_nu = unique[j];
        let to_nu = unique[(j + 1) % n_unique];
        let len = wrap_two_pi(to_nu - from_nu);
        let mid = from_nu + len / 2.0;
        if (shadow_night(mid, b1, b2) && shadow_fn(mid, e, p2, b1, b2) > 0.0 && len > best_len) {
            best = ShadowCrossing(from_nu, to_nu);
            best_len = len;
        }
    }
    return best;
}

// [L', n', chi', psi', af', ag', e'] averaged over the sunlit arc.
fn rpdotz(kep: Kep, ls: LsRow, rp_coeff: f64) -> Seven {
    let a = kep.a;
    let e = kep.e;
    let sci = f64_sincos(kep.i);
    let si = sci.s;
    let ci = sci.c;
    let nk = XP_KE / (a * f64_sqrt(a));
    let beta = f64_sqrt(1.0 - e * e);
    let terms = getrpterms(kep, ls, ci, si);
    let sp = terms.sp;
    let sq = terms.sq;
    let ws = terms.ws;
    let wc = terms.wc;
    let f = rp_acceleration(ls, rp_coeff);
    let g = getlsparams(kep, ls, nk);
    let sh = shadow_crossing(e, a * (1.0 - e * e), g.sun_pqw.x, g.sun_pqw.y);
    let ef = f64_sqrt((1.0 - e) / (1.0 + e));
    let sc_exit = f64_sincos(sh.exit / 2.0);
    let sc_entry = f64_sincos(sh.entry / 2.0);
    let e_start = wrap_two_pi(2.0 * f64_atan(ef * sc_exit.s / sc_exit.c));
    let e_end = wrap_two_pi(2.0 * f64_atan(ef * sc_entry.s / sc_entry.c));
    var arc = e_end - e_start;
    if (e_start > e_end) {
        arc = arc + XP_TWO_PI;
    }
    var ndot: f64;
    var edot: f64;
    var idot: f64;
    var x: f64;
    var g0: f64;
    var k: f64;
    if (wrap_two_pi(arc) < 1e-12) {
        let h = nk * a;
        ndot = 0.0;
        edot = -1.5 * f * beta * sq / h;
        idot = -wc * 1.5 * e * f / (beta * h);
        x = -ws * 1.5 * e * f / (beta * h);
        g0 = 1.5 * f * beta * sp / h;
        k = -4.5 * e * f * sp / h;
    } else {
        let h = XP_TWO_PI * nk * a;
        let sc1e = f64_sincos(e_end);
        let sc1s = f64_sincos(e_start);
        let sc2e = f64_sincos(2.0 * e_end);
        let sc2s = f64_sincos(2.0 * e_start);
        let dc1 = sc1e.c - sc1s.c;
        let ds1 = sc1e.s - sc1s.s;
        let dc2 = sc2e.c - sc2s.c;
        let ds2 = sc2e.s - sc2s.s;
        let y = (e / 4.0) * dc2 - dc1;
        let b = (1.0 + e * e) * ds1 - 1.5 * e * arc - (e / 4.0) * ds2;
        x = y * (f / h) * wc + b * (f / (h * beta)) * ws;
        idot = b * (f / (h * beta)) * wc - y * (f / h) * ws;
        g0 = sq * (f / h) * (dc2 / 4.0 - e * dc1) + sp * (f * beta / h) * (1.5 * arc - e * ds1 - ds2 / 4.0);
        edot = dc2 * sp * f * beta / (-8.0 * XP_PI * nk * a) - (f * beta / h) * sq * (1.5 * arc + ds2 / 4.0 - 2.0 * e * ds1);
        ndot = f * (beta * ds1 * sq + dc1 * sp) * 1.5 / (XP_PI * a);
        k = (f / h) * sp * ((2.0 * e * e + 5.0) * ds1 - 4.5 * e * arc - 1.25 * e * ds2)
            - f * (dc1 - (e / 4.0) * dc2) * (5.0 * beta / h) * sq;
    }
    let t = si / (1.0 + ci);
    let varpi = kep.node + kep.w;
    let gg = g0 + e * t * x;
    let scn = f64_sincos(kep.node);
    let scv = f64_sincos(varpi);
    let sn = scn.s;
    let cn = scn.c;
    let sv = scv.s;
    let cv = scv.c;
    return Seven(array<f64, 7>(k + e * g0 / (1.0 + beta) + t * x, ndot, (x * cn + idot * sn) / (1.0 + ci),
                               (idot * cn - x * sn) / (1.0 + ci), edot * cv - gg * sv, gg * cv + edot * sv, edot));
}

// ─── Equations of motion and the step ───
// Adds [n', e', i', e varpi', sin i node', L' - n] of one term to the equinoctial rates.
fn add_rotated(d: ptr<function, array<f64, 6>>, term: Six, k: f64, sn: f64, cn: f64, sv: f64, cv: f64) {
    let r = term.v;
    (*d)[0] = (*d)[0] + r[0];
    (*d)[1] = (*d)[1] + k * (sn * r[2] + cn * r[4]);
    (*d)[2] = (*d)[2] + k * (cn * r[2] - sn * r[4]);
    (*d)[3] = (*d)[3] + (cv * r[1] - sv * r[3]);
    (*d)[4] = (*d)[4] + (sv * r[1] + cv * r[3]);
    (*d)[5] = (*d)[5] + r[5];
}

// The state rate at t minutes from the epoch, or a code: 2 for a hyperbolic eccentricity, 3 for a
// mean motion not positive, or the drag term's code.
fn derivs(y: Six, p: XPSatMode1Params, t: f64) -> DerivOut {
    var out: DerivOut;
    out.code = 0;
    let ls = getlsdata(p.epoch_ds50 + t / 1440.0, XP_EARTH_RADIUS_KM);
    var kep = eqnx2kep(y, XP_KE);
    kep.m = wrap_two_pi(kep.m);
    kep.node = wrap_two_pi(kep.node);
    kep.w = wrap_two_pi(kep.w);
    let n = y.v[0];
    let e = kep.e;
    if (e > 1.0) {
        out.code = 2;
        return out;
    }
    if (n <= 0.0) {
        out.code = 3;
        return out;
    }
    let varpi = kep.node + kep.w;
    let k = 1.0 / (1.0 + f64_cos(kep.i));
    let scn = f64_sincos(kep.node);
    let scv = f64_sincos(varpi);
    let sn = scn.s;
    let cn = scn.c;
    let sv = scv.s;
    let cv = scv.c;
    var d = array<f64, 6>(0.0, 0.0, 0.0, 0.0, 0.0, n);
    add_rotated(&d, gdotz(kep, n), k, sn, cn, sv, cv);
    if (p.include_tesral != 0u) {
        add_rotated(&d, tesral(kep, p, p.tesral_epoch_phase + XP_EARTH_ROT * t), k, sn, cn, sv, cv);
    }
    if (p.include_drag != 0u) {
        let dr = sdrag(kep, ls.v[5], ls.v[6], ls.v[7], n, p.drag_coeff, p.epoch_ds50, t);
        if (dr.code != 0) {
            out.code = dr.code;
            return out;
        }
        let r = dr.rates.v;
        let si = f64_sin(kep.i);
        d[5] = d[5] + (r[4] + r[5]);
        d[0] = d[0] + r[0];
        d[1] = d[1] + k * (sn * r[2] + cn * si * r[4]);
        d[2] = d[2] + k * (cn * r[2] - sn * si * r[4]);
        d[3] = d[3] + (cv * r[1] - sv * (r[3] + e * r[4]));
        d[4] = d[4] + (sv * r[1] + cv * (r[3] + e * r[4]));
    }
    if (p.ls_mode == 3u) {
        add_rotated(&d, lsrate(kep, ls, n), k, sn, cn, sv, cv);
    } else {
        add_rotated(&d, lsdotz(kep, ls, n), k, sn, cn, sv, cv);
    }
    if (p.include_rp != 0u) {
        let q = rpdotz(kep, ls, p.rp_coeff).v;
        d[5] = d[5] + q[0];
        d[0] = d[0] + q[1];
        d[1] = d[1] + q[2];
        d[2] = d[2] + q[3];
        d[3] = d[3] + q[4];
        d[4] = d[4] + q[5];
    }
    out.rates = Six(d);
    return out;
}

// One step of the theory's three-stage Runge-Kutta rule from y (rate f0) at t0: the state at
// t0 + h. The second stage is evaluated for its code only.
fn newrk4(h: f64, y0: Six, f0: Six, t0: f64, p: XPSatMode1Params) -> StepOut {
    var out: StepOut;
    out.code = 0;
    let k1 = derivs(six_axpy(y0, 0.375 * h, f0), p, t0 + 0.375 * h);
    if (k1.code != 0) {
        out.code = k1.code;
        return out;
    }
    let k2 = derivs(six_axpy(y0, 0.5625 * h, k1.rates), p, t0 + 0.5625 * h);
    if (k2.code != 0) {
        out.code = k2.code;
        return out;
    }
    var y3: Six;
    y3.v[0] = y0.v[0] + h * (0.9672619047619048 * k1.rates.v[0] - 0.18601190476190477 * f0.v[0]);
    y3.v[1] = y0.v[1] + h * (0.9672619047619048 * k1.rates.v[1] - 0.18601190476190477 * f0.v[1]);
    y3.v[2] = y0.v[2] + h * (0.9672619047619048 * k1.rates.v[2] - 0.18601190476190477 * f0.v[2]);
    y3.v[3] = y0.v[3] + h * (0.9672619047619048 * k1.rates.v[3] - 0.18601190476190477 * f0.v[3]);
    y3.v[4] = y0.v[4] + h * (0.9672619047619048 * k1.rates.v[4] - 0.18601190476190477 * f0.v[4]);
    y3.v[5] = y0.v[5] + h * (0.9672619047619048 * k1.rates.v[5] - 0.18601190476190477 * f0.v[5]);
    let k3 = derivs(y3, p, t0 + 0.78125 * h);
    if (k3.code != 0) {
        out.code = k3.code;
        return out;
    }
    out.y.v[0] = y0.v[0] + h * ((0.16444444444444445 * f0.v[0] + 0.37606837606837606 * k1.rates.v[0]) + 0.4594871794871795 * k3.rates.v[0]);
    out.y.v[1] = y0.v[1] + h * ((0.16444444444444445 * f0.v[1] + 0.37606837606837606 * k1.rates.v[1]) + 0.4594871794871795 * k3.rates.v[1]);
    out.y.v[2] = y0.v[2] + h * ((0.16444444444444445 * f0.v[2] + 0.37606837606837606 * k1.rates.v[2]) + 0.4594871794871795 * k3.rates.v[2]);
    out.y.v[3] = y0.v[3] + h * ((0.16444444444444445 * f0.v[3] + 0.37606837606837606 * k1.rates.v[3]) + 0.4594871794871795 * k3.rates.v[3]);
    out.y.v[4] = y0.v[4] + h * ((0.16444444444444445 * f0.v[4] + 0.37606837606837606 * k1.rates.v[4]) + 0.4594871794871795 * k3.rates.v[4]);
    out.y.v[5] = y0.v[5] + h * ((0.16444444444444445 * f0.v[5] + 0.37606837606837606 * k1.rates.v[5]) + 0.4594871794871795 * k3.rates.v[5]);
    return out;
}
)wgsl";

}  // namespace nv::gpu::shaders
