// The force-model library of the Gauss-Jackson 8 kernels: spherical harmonics in Pines' normalised
// form over the group-2 tables, third bodies, degree-2 solid tides, the conical shadow, cannonball
// radiation pressure, and the double-single vector helpers. Concatenated after ds_math.wgsl.
#include "gpu/shaders/embedded.hpp"

namespace nv::gpu::shaders {

// Supplies the WGSL functions that turn a satellite position into accelerations in km/s^2, for a
// kernel to add up by force flag. Gravity harmonics and tides rotate the TEME position into the
// body-fixed frame, evaluate there and rotate the result back with the transposed matrix, while
// third bodies, shadow and radiation pressure use the TEME vectors directly. Nothing is kept
// between calls: gravity reads its coefficients from read-only group-2 buffers, the other forces
// take what they need as arguments. Shadow has to run before radiation pressure, which takes its
// result as the lighting argument.
const std::string_view force_model_wgsl =
    R"wgsl(// Force-model helpers of the Gauss-Jackson 8 kernels (64-bit floats).

const FLAG_GRAVITY: u32 = 1u;
const FLAG_DRAG: u32 = 2u;
const FLAG_SRP: u32 = 4u;
const FLAG_SHADOW: u32 = 8u;
const FLAG_SUN_THIRD: u32 = 16u;
const FLAG_MOON_THIRD: u32 = 32u;
const FLAG_TIDES: u32 = 64u;
const FLAG_DRAG_NRLMSISE: u32 = 128u;
// Working-row length of the Legendre recurrence: degree 36 plus 4.
const PINES_SIZE: u32 = 40u;
const PINES_DEGREE: u32 = 36u;
const PINES_TESSERAL: u32 = 70u;
const PINES_H: u32 = 2734u;
const PINES_ROW: u32 = 37u;

@group(2) @binding(0) var<storage, read> gravity_c: array<f64>;
@group(2) @binding(1) var<storage, read> gravity_s: array<f64>;
@group(2) @binding(2) var<storage, read> pines_norm: array<f64>;
@group(2) @binding(3) var<storage, read> nrlm_coeff: array<f32>;

fn f64_sqrt_in_f32_range(x: f64) -> f64 {
    var y = f64(sqrt(f32(x)));
    y = (y + x / y) * f64(0.5);
    y = (y + x / y) * f64(0.5);
    return y;
}

fn f64_sqrt(x: f64) -> f64 {
    if (x <= f64(0.0)) {
        return f64(0.0);
    }
    // The first guess is a 32-bit root: an argument outside the 32-bit range would make it 0 or
    // infinite and the result infinite, so such arguments are scaled by even powers of two (at
    // most five steps of 2^256 span the 64-bit range).
    let two_128 = f64(340282366920938463463374607431768211456.0);
    let two_256 = two_128 * two_128;
    var v = x;
    var scale = f64(1.0);
    for (var k = 0u; k < 5u && v < f64(1e-30); k++) {
        v = v * two_256;
        scale = scale / two_128;
    }
    for (var k = 0u; k < 5u && v > f64(1e30); k++) {
        v = v / two_256;
        scale = scale * two_128;
    }
    return f64_sqrt_in_f32_range(v) * scale;
}

fn f64_norm(v: vec3<f64>) -> f64 {
    return f64_sqrt(dot(v, v));
}

fn point_mass_accel(r: vec3<f64>, mu: f64) -> vec3<f64> {
    let d = f64_norm(r);
    if (d == f64(0.0)) {
        return vec3<f64>(f64(0.0));
    }
    return -mu * r / (d * d * d);
}

fn adaptive_gravity_order(radius_km: f32) -> u32 {
    if (radius_km < 10000.0) { return 36u; }
    if (radius_km < 15000.0) { return 30u; }
    if (radius_km < 20000.0) { return 25u; }
    if (radius_km < 30000.0) { return 15u; }
    if (radius_km < 40000.0) { return 10u; }
    return 8u;
}

// ---- double-single vectors and rotations ----

struct DSVec3 {
    x: ds,
    y: ds,
    z: ds,
}

fn dsv_add(a: DSVec3, b: DSVec3) -> DSVec3 {
    return DSVec3(ds_add(a.x, b.x), ds_add(a.y, b.y), ds_add(a.z, b.z));
}

fn dsv_sub(a: DSVec3, b: DSVec3) -> DSVec3 {
    return DSVec3(ds_sub(a.x, b.x), ds_sub(a.y, b.y), ds_sub(a.z, b.z));
}

fn dsv_scale(a: DSVec3, s: ds) -> DSVec3 {
    return DSVec3(ds_mul(a.x, s), ds_mul(a.y, s), ds_mul(a.z, s));
}

fn dsv_dot(a: DSVec3, b: DSVec3) -> ds {
    return ds_add(ds_add(ds_mul(a.x, b.x), ds_mul(a.y, b.y)), ds_mul(a.z, b.z));
}

fn dsv_norm(a: DSVec3) -> ds {
    return ds_sqrt(dsv_dot(a, a));
}

// Row-major 3x3 of double-single pairs applied to a vector, and its transpose.
fn ds_mat3_mul(m: array<ds, 9>, v: DSVec3) -> DSVec3 {
    return DSVec3(
        ds_add(ds_add(ds_mul(m[0], v.x), ds_mul(m[1], v.y)), ds_mul(m[2], v.z)),
        ds_add(ds_add(ds_mul(m[3], v.x), ds_mul(m[4], v.y)), ds_mul(m[5], v.z)),
        ds_add(ds_add(ds_mul(m[6], v.x), ds_mul(m[7], v.y)), ds_mul(m[8], v.z)));
}

fn ds_mat3_transpose_mul(m: array<ds, 9>, v: DSVec3) -> DSVec3 {
    return DSVec3(
        ds_add(ds_add(ds_mul(m[0], v.x), ds_mul(m[3], v.y)), ds_mul(m[6], v.z)),
        ds_add(ds_add(ds_mul(m[1], v.x), ds_mul(m[4], v.y)), ds_mul(m[7], v.z)),
        ds_add(ds_add(ds_mul(m[2], v.x), ds_mul(m[5], v.y)), ds_mul(m[8], v.z)));
}

fn ds_to_f64(a: ds) -> f64 {
    return f64(a.x) + f64(a.y);
}

fn f64_to_ds(v: f64) -> ds {
    let hi = f32(v);
    return ds(hi, f32(v - f64(hi)));
}

fn ds_to_f64_v(a: DSVec3) -> vec3<f64> {
    return vec3<f64>(ds_to_f64(a.x), ds_to_f64(a.y), ds_to_f64(a.z));
}

fn f64_to_ds_v(v: vec3<f64>) -> DSVec3 {
    return DSVec3(f64_to_ds(v.x), f64_to_ds(v.y), f64_to_ds(v.z));
}

fn ds_rot_to_f64(m: array<ds, 9>) -> array<f64, 9> {
    var out: array<f64, 9>;
    out[0] = ds_to_f64(m[0]); out[1] = ds_to_f64(m[1]); out[2] = ds_to_f64(m[2]);
    out[3] = ds_to_f64(m[3]); out[4] = ds_to_f64(m[4]); out[5] = ds_to_f64(m[5]);
    out[6] = ds_to_f64(m[6]); out[7] = ds_to_f64(m[7]); out[8] = ds_to_f64(m[8]);
    return out;
}

fn mat3_mul_f64_vec3(m: array<f64, 9>, v: vec3<f64>) -> vec3<f64> {
    return vec3<f64>(
        m[0] * v.x + m[1] * v.y + m[2] * v.z,
        m[3] * v.x + m[4] * v.y + m[5] * v.z,
        m[6] * v.x + m[7] * v.y + m[8] * v.z);
}

fn mat3_transpose_mul_f64_vec3(m: array<f64, 9>, v: vec3<f64>) -> vec3<f64> {
    return vec3<f64>(
        m[0] * v.x + m[3] * v.y + m[6] * v.z,
        m[1] * v.x + m[4] * v.y + m[7] * v.z,
        m[2] * v.x + m[5] * v.y + m[8] * v.z);
}

// ---- spherical harmonics (Pines) ----

fn pines_gamma(n: u32, m: u32) -> f64 {
    if (n < 2u || m >= PINES_DEGREE) {
        return f64(0.0);
    }
    return pines_norm[PINES_TESSERAL + 2u * (PINES_DEGREE * n + m)];
}

fn pines_delta(n: u32, m: u32) -> f64 {
    if (n < 2u || m >= PINES_DEGREE) {
        return f64(0.0);
    }
    return pines_norm[PINES_TESSERAL + 2u * (PINES_DEGREE * n + m) + 1u];
}

fn pines_h(n: u32, m: u32) -> f64 {
    return pines_norm[PINES_H + PINES_ROW * n + m];
}

// Harmonic acceleration (degree 2 up) at a body-fixed position, body-fixed, km/s^2.
fn pines_gravity_body_fixed(r_bf: vec3<f64>, degree_in: u32, mu: f64, r_eq: f64, stride: u32) -> vec3<f64> {
    let degree = min(degree_in, PINES_DEGREE);
    let rh = r_bf / r_eq;
    let rho2 = dot(rh, rh);
    let rho = f64_sqrt(rho2);
    if (rho == f64(0.0)) {
        return vec3<f64>(f64(0.0));
    }
    let s = rh.x / rho;
    let t = rh.y / rho;
    let u = rh.z / rho;
    let inv_rho = f64(1.0) / rho;

    // Three rows in a ring: current, previous, twice previous.
    var rows: array<array<f64, 40>, 3>;
    for (var i = 0u; i < PINES_SIZE; i++) {
        rows[0][i] = f64(0.0);
        rows[1][i] = f64(0.0);
        rows[2][i] = f64(0.0);
    }
    var cur = 0u;
    var prev = 1u;
    var prev2 = 2u;
    let sqrt3 = f64(1.7320508075688772);
    rows[prev2][0] = f64(1.0);
    rows[prev][0] = sqrt3 * u;
    rows[prev][1] = sqrt3;

    // Longitude terms c~(m) = Re((s + i t)^m), s~(m) = Im.
    var cm: array<f64, 40>;
    var sm: array<f64, 40>;
    cm[0] = f64(1.0);
    sm[0] = f64(0.0);
    cm[1] = s;
    sm[1] = t;
    for (var m = 2u; m <= degree; m++) {
        cm[m] = s * cm[m - 1u] - t * sm[m - 1u];
        sm[m] = t * cm[m - 1u] + s * sm[m - 1u];
    }

    var total_h = f64(0.0);
    var total_gm = f64(0.0);
    var total_j = f64(0.0);
    var total_k = f64(0.0);
    var weight = inv_rho;
    for (var n = 2u; n <= degree; n++) {
        weight = weight * inv_rho;
        let alpha = pines_norm[2u * (n - 2u)];
        let beta = pines_norm[2u * (n - 2u) + 1u];
        rows[cur][0] = alpha * u * rows[prev][0] - beta * rows[prev2][0];
        rows[cur][1] = pines_gamma(n, 0u) * rows[prev2][1] + pines_delta(n, 0u) * rows[prev][0];
        rows[cur][2] = pines_gamma(n, 1u) * rows[prev2][2] + pines_delta(n, 1u) * rows[prev][1];
        let cn0 = gravity_c[n * stride];
        var sum_h = pines_h(n, 0u) * rows[cur][1] * cn0;
        var sum_gm = rows[cur][0] * f64(n + 1u) * cn0;
        var sum_j = f64(0.0);
        var sum_k = f64(0.0);
        for (var m = 1u; m <= n; m++) {
            if (m + 1u < PINES_SIZE) {
                if (m < degree && m < n) {
                    rows[cur][m + 1u] = pines_gamma(n, m) * rows[prev2][m + 1u] + pines_delta(n, m) * rows[prev][m];
                } else {
                    rows[cur][m + 1u] = f64(0.0);
                }
            }
            let c = gravity_c[n * stride + m];
            let sn = gravity_s[n * stride + m];
            let b = cm[m] * c + sm[m] * sn;
            let b1 = cm[m - 1u] * c + sm[m - 1u] * sn;
            let a1 = sm[m - 1u] * c - cm[m - 1u] * sn;
            let fm = f64(m);
            sum_h += pines_h(n, m) * rows[cur][m + 1u] * b;
            sum_gm += rows[cur][m] * b * f64(n + m + 1u);
            sum_j += fm * rows[cur][m] * b1;
            sum_k -= fm * rows[cur][m] * a1;
        }
        total_h += weight * sum_h;
        total_gm += weight * sum_gm;
        total_j += weight * sum_j;
        total_k += weight * sum_k;
        if (n < degree) {
            if (n + 2u < PINES_SIZE) {
                rows[cur][n + 2u] = f64(0.0);
            }
            let old_prev2 = prev2;
            prev2 = prev;
            prev = cur;
            cur = old_prev2;
        }
    }
    let lambda = total_gm + u * total_h;
    let scale = -(mu / (r_eq * r_eq)) / rho2;
    return scale * vec3<f64>(lambda * s - total_j, lambda * t - total_k, lambda * u - total_h);
}

// Point mass plus harmonics at a TEME position, with the epoch's TEME-to-ITRF rotation.
fn pines_gravity(r_teme: vec3<f64>, rotation: array<ds, 9>, degree: u32, mu: f64, r_eq: f64, stride: u32) -> vec3<f64> {
    let m = ds_rot_to_f64(rotation);
    let r_bf = mat3_mul_f64_vec3(m, r_teme);
    let harmonic = pines_gravity_body_fixed(r_bf, degree, mu, r_eq, stride);
    return mat3_transpose_mul_f64_vec3(m, harmonic) + point_mass_accel(r_teme, mu);
}

// ---- third bodies (Battin's form, positions scaled by the Earth's radius) ----

fn third_body_accel(r_sat: vec3<f64>, r_body: vec3<f64>, mu_body: f64, mu_earth: f64, r_eq: f64) -> vec3<f64> {
    let r = r_sat / r_eq;
    let s = r_body / r_eq;
    let s2 = dot(s, s);
    if (s2 == f64(0.0)) {
        return vec3<f64>(f64(0.0));
    }
    let d = s - r;
    let dn = f64_norm(d);
    if (dn == f64(0.0)) {
        return vec3<f64>(f64(0.0));
    }
    let q = dot(r, r - f64(2.0) * s) / s2;
    let onepq = f64(1.0) + q;
    let f = q * (f64(3.0) + f64(3.0) * q + q * q) / (f64(1.0) + onepq * f64_sqrt(onepq));
    let ratio = mu_body / mu_earth;
    return -ratio / (dn * dn * dn) * (r + f * s) * (mu_earth / (r_eq * r_eq));
}

// ---- degree-2 solid tides ----

struct TideTerms {
    c20: f64,
    c21: f64,
    s21: f64,
    c22: f64,
    s22: f64,
}

struct SphereAngles {
    r: f64,
    sin_phi: f64,
    cos_phi: f64,
    cos_lambda: f64,
    sin_lambda: f64,
}

fn sphere_angles(p: vec3<f64>) -> SphereAngles {
    var a: SphereAngles;
    a.r = f64_norm(p);
    if (a.r == f64(0.0)) {
        a.sin_phi = f64(0.0);
        a.cos_phi = f64(1.0);
        a.cos_lambda = f64(1.0);
        a.sin_lambda = f64(0.0);
        return a;
    }
    a.sin_phi = p.z / a.r;
    a.cos_phi = f64_sqrt(max(f64(0.0), f64(1.0) - a.sin_phi * a.sin_phi));
    let rxy = f64_sqrt(p.x * p.x + p.y * p.y);
    if (rxy == f64(0.0)) {
        a.cos_lambda = f64(1.0);
        a.sin_lambda = f64(0.0);
    } else {
        a.cos_lambda = p.x / rxy;
        a.sin_lambda = p.y / rxy;
    }
    return a;
}

fn add_tide(t: TideTerms, body: vec3<f64>, mu_body: f64, mu_earth: f64, r_earth: f64) -> TideTerms {
    let a = sphere_angles(body);
    if (a.r == f64(0.0)) {
        return t;
    }
    let s2 = a.sin_phi * a.sin_phi;
    let c2 = a.cos_phi * a.cos_phi;
    let p20 = f64(0.5) * f64(2.23606797749979) * (f64(3.0) * s2 - f64(1.0));
    let p21 = f64(3.872983346207417) * a.sin_phi * a.cos_phi;
    let p22 = f64(0.5) * f64(3.872983346207417) * c2;
    let ratio = r_earth / a.r;
    let scale = (mu_body / mu_earth) * ratio * ratio * ratio;
    let cos2 = a.cos_lambda * a.cos_lambda - a.sin_lambda * a.sin_lambda;
    let sin2 = f64(2.0) * a.sin_lambda * a.cos_lambda;
    var out = t;
    out.c20 += f64(0.30190) / f64(5.0) * scale * p20;
    out.c21 += f64(0.29830) / f64(5.0) * scale * p21 * a.cos_lambda;
    out.s21 += f64(0.29830) / f64(5.0) * scale * p21 * a.sin_lambda;
    out.c22 += f64(0.3010299956639812) / f64(5.0) * scale * p22 * cos2;
    out.s22 += f64(0.3010299956639812) / f64(5.0) * scale * p22 * sin2;
    return out;
}

fn solid_tide_accel(r_teme: vec3<f64>, sun_teme: vec3<f64>, moon_teme: vec3<f64>, rotation: array<ds, 9>,
                    mu_earth: f64, r_earth: f64, mu_sun: f64, mu_moon: f64) -> vec3<f64> {
    let m = ds_rot_to_f64(rotation);
    let p = mat3_mul_f64_vec3(m, r_teme);
    var t = TideTerms(f64(0.0), f64(0.0), f64(0.0), f64(0.0), f64(0.0));
    t = add_tide(t, mat3_mul_f64_vec3(m, sun_teme), mu_sun, mu_earth, r_earth);
    t = add_tide(t, mat3_mul_f64_vec3(m, moon_teme), mu_moon, mu_earth, r_earth);
    let a = sphere_angles(p);
    if (a.r == f64(0.0)) {
        return vec3<f64>(f64(0.0));
    }
    let sp = a.sin_phi;
    let cp = a.cos_phi;
    let cl = a.cos_lambda;
    let sl = a.sin_lambda;
    let c2l = cl * cl - sl * sl;
    let s2l = f64(2.0) * sl * cl;
    let root5 = f64(2.23606797749979);
    let root15 = f64(3.872983346207417);
    let p20 = f64(0.5) * root5 * (f64(3.0) * sp * sp - f64(1.0));
    let p21 = root15 * sp * cp;
    let p22 = f64(0.5) * root15 * cp * cp;
    // Derivatives in latitude.
    let dp20 = f64(3.0) * root5 * sp * cp;
    let dp21 = root15 * (cp * cp - sp * sp);
    let dp22 = -root15 * sp * cp;
    let ratio = r_earth / a.r;
    let pref = (mu_earth / a.r) * ratio * ratio;
    let g0 = t.c20;
    let g1 = t.c21 * cl + t.s21 * sl;
    let g2 = t.c22 * c2l + t.s22 * s2l;
    let sum = p20 * g0 + p21 * g1 + p22 * g2;
    let du_dr = f64(-3.0) * pref * sum / a.r;
    let du_dphi = pref * (dp20 * g0 + dp21 * g1 + dp22 * g2);
    // The longitude derivative over cos(latitude), with P21 and P22 divided by cos(latitude) in
    // closed form: finite on the polar axis, where the horizontal gradient still is.
    let dl21 = root15 * sp;
    let dl22 = f64(0.5) * root15 * cp;
    let du_dlambda_over_cos = pref * (dl21 * (t.s21 * cl - t.c21 * sl) + dl22 * f64(2.0) * (t.s22 * c2l - t.c22 * s2l));
    let r_hat = p / a.r;
    let phi_hat = vec3<f64>(-sp * cl, -sp * sl, cp);
    let lambda_hat = vec3<f64>(-sl, cl, f64(0.0));
    let acc = du_dr * r_hat + (du_dphi * phi_hat + du_dlambda_over_cos * lambda_hat) / a.r;
    return mat3_transpose_mul_f64_vec3(m, acc);
}

// ---- shadow and radiation pressure ----

fn shadow_function(r_sat: vec3<f64>, r_sun: vec3<f64>, earth_radius: f32, sun_radius: f32) -> f32 {
    let sat = vec3<f32>(r_sat);
    let sun = vec3<f32>(r_sun);
    if (length(sun) <= 1e-12) {
        return 1.0;
    }
    let to_sun = sun - sat;
    let sat_dist = length(sat);
    let sun_dist = length(to_sun);
    if (sat_dist <= earth_radius || sun_dist <= sun_radius) {
        return 0.0;
    }
    let cos_theta = clamp(dot(to_sun, -sat) / (sun_dist * sat_dist), -1.0, 1.0);
    let theta = acos(cos_theta);
    let a_e = asin(earth_radius / sat_dist);
    let a_s = asin(sun_radius / sun_dist);
    // The Sun straight behind the Earth's centre: the discs are concentric, the satellite is in the
    // umbra (or, past the umbra's tip, sees a ring). The overlap formula below would divide by zero.
    if (theta <= 1e-12) {
        if (a_e >= a_s) {
            return 0.0;
        }
        return 1.0 - (a_e * a_e) / (a_s * a_s);
    }
    if (theta - a_e + a_s <= 1e-10) {
        return 0.0;
    }
    if (theta - a_e - a_s < -1e-10) {
        let a1 = clamp((theta * theta + a_s * a_s - a_e * a_e) / (2.0 * theta * a_s), -1.0, 1.0);
        let a2 = clamp((theta * theta + a_e * a_e - a_s * a_s) / (2.0 * theta * a_e), -1.0, 1.0);
        let overlap = a_s * a_s * (acos(a1) - a1 * sqrt(max(1.0 - a1 * a1, 0.0))) +
                      a_e * a_e * (acos(a2) - a2 * sqrt(max(1.0 - a2 * a2, 0.0)));
        return clamp(1.0 - overlap / (3.14159265358979 * a_s * a_s), 0.0, 1.0);
    }
    return 1.0;
}

fn srp_accel(r_sat: vec3<f64>, r_sun: vec3<f64>, cr: f32, area_to_mass: f32, lighting: f32, p_sr: f64,
             au_km: f64) -> vec3<f64> {
    if (lighting <= 0.0) {
        return vec3<f64>(f64(0.0));
    }
    let d = r_sat - r_sun;
    let dn = f64_norm(d);
    if (dn == f64(0.0)) {
        return vec3<f64>(f64(0.0));
    }
    let ratio = au_km / dn;
    return p_sr * f64(cr) * f64(area_to_mass) * f64(1e-3) * f64(lighting) * ratio * ratio / dn * d;
}
)wgsl";

}  // namespace nv::gpu::shaders
