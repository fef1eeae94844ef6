// The double-single arithmetic library every double-single kernel starts with: a value is
// hi + lo, two 32-bit floats, kept normalised (|lo| at most half an ulp of hi) by every function.
// Error terms are taken only with the fused form fma(-s, 1.0, a) + b after ordering operands by
// magnitude, because fast-math shader compilers fold the classic six-operation form to zero.
// `two_prod` is one line that assembly swaps for the split product where fma is not fused.
#include "gpu/shaders/embedded.hpp"

namespace nv::gpu::shaders {

// Builds extended precision from pairs of 32-bit floats. The error-free sums and products at the
// top return a rounded result with its rounding error; add, multiply, divide and root combine
// these and finish with fast_two_sum to renormalise. Comparisons look at the high part first and
// the low part only on a tie, which is valid only for normalised values. The self-test calls
// ds_set_thread_id and both product forms by name, so all three must remain whichever form
// two_prod uses.
const std::string_view ds_math_wgsl = R"wgsl(// double-single arithmetic: value = x + y of a vec2<f32>
alias ds = vec2<f32>;

struct DsSinCos {
    sn: ds,
    cs: ds,
}

const DS_ZERO: ds = ds(0.0, 0.0);
const DS_ONE: ds = ds(1.0, 0.0);
const DS_NEG_ONE: ds = ds(-1.0, 0.0);
const DS_HALF: ds = ds(0.5, 0.0);
const DS_TWO: ds = ds(2.0, 0.0);
const DS_THREE: ds = ds(3.0, 0.0);
const DS_PI: ds = ds(3.1415927, -8.742278e-8);
const DS_TWO_PI: ds = ds(6.2831855, -1.7484555e-7);

fn ds_set_thread_id(id: u32) {
}

fn ds_from_f32(a: f32) -> ds {
    return ds(a, 0.0);
}

fn ds_to_f32(a: ds) -> f32 {
    return a.x + a.y;
}

// requires abs(a) >= abs(b)
fn fast_two_sum(a: f32, b: f32) -> ds {
    let s = a + b;
    let e = fma(-s, 1.0, a) + b;
    return ds(s, e);
}

fn two_sum(a: f32, b: f32) -> ds {
    var big = a;
    var small = b;
    if (abs(b) > abs(a)) {
        big = b;
        small = a;
    }
    return fast_two_sum(big, small);
}

// Veltkamp split of a 24-bit significand into two 12-bit halves, for products where fma is not fused.
fn ds_split(a: f32) -> vec2<f32> {
    let t = 4097.0 * a;
    let hi = t - (t - a);
    return vec2<f32>(hi, a - hi);
}

fn two_prod_fma(a: f32, b: f32) -> ds {
    let p = a * b;
    return ds(p, fma(a, b, -p));
}

fn two_prod_split(a: f32, b: f32) -> ds {
    let p = a * b;
    let sa = ds_split(a);
    let sb = ds_split(b);
    let e = ((sa.x * sb.x - p) + sa.x * sb.y + sa.y * sb.x) + sa.y * sb.y;
    return ds(p, e);
}

fn two_prod(a: f32, b: f32) -> ds {
    return two_prod_fma(a, b);
}

fn ds_add(a: ds, b: ds) -> ds {
    let s = two_sum(a.x, b.x);
    let t = two_sum(a.y, b.y);
    if (s.x == 0.0 && s.y == 0.0) {
        return fast_two_sum(t.x, t.y);
    }
    let u = fast_two_sum(s.x, s.y + t.x);
    return fast_two_sum(u.x, u.y + t.y);
}

fn ds_neg(a: ds) -> ds {
    return ds(-a.x, -a.y);
}

fn ds_sub(a: ds, b: ds) -> ds {
    return ds_add(a, ds(-b.x, -b.y));
}

fn ds_abs(a: ds) -> ds {
    if (a.x < 0.0 || (a.x == 0.0 && a.y < 0.0)) {
        return ds_neg(a);
    }
    return a;
}

fn ds_mul(a: ds, b: ds) -> ds {
    let p = two_prod(a.x, b.x);
    let c1 = two_prod(a.x, b.y);
    let c2 = two_prod(a.y, b.x);
    let e = ((p.y + c1.x) + c2.x) + (c1.y + c2.y + a.y * b.y);
    return fast_two_sum(p.x, e);
}

fn ds_mul_f32(a: ds, s: f32) -> ds {
    let p = two_prod(a.x, s);
    return fast_two_sum(p.x, p.y + a.y * s);
}

fn ds_add_f32(a: ds, s: f32) -> ds {
    let r = two_sum(a.x, s);
    return fast_two_sum(r.x, r.y + a.y);
}

fn ds_div(a: ds, b: ds) -> ds {
    let q1 = a.x / b.x;
    let r1 = ds_sub(a, ds_mul_f32(b, q1));
    let q2 = r1.x / b.x;
    let r2 = ds_sub(r1, ds_mul_f32(b, q2));
    let q3 = r2.x / b.x;
    let s = fast_two_sum(q1, q2);
    return fast_two_sum(s.x, s.y + q3);
}

fn ds_rem_euclid(a: ds, m: ds) -> ds {
    let q = floor(ds_to_f32(a) / ds_to_f32(m));
    var r = ds_sub(a, ds_mul_f32(m, q));
    if (r.x < 0.0 || (r.x == 0.0 && r.y < 0.0)) {
        r = ds_add(r, m);
    }
    return r;
}

fn ds_lt(a: ds, b: ds) -> bool {
    return a.x < b.x || (a.x == b.x && a.y < b.y);
}

fn ds_le(a: ds, b: ds) -> bool {
    return a.x < b.x || (a.x == b.x && a.y <= b.y);
}

fn ds_gt(a: ds, b: ds) -> bool {
    return a.x > b.x || (a.x == b.x && a.y > b.y);
}

fn ds_ge(a: ds, b: ds) -> bool {
    return a.x > b.x || (a.x == b.x && a.y >= b.y);
}

fn ds_sqrt(a: ds) -> ds {
    let s = sqrt(a.x);
    if (s == 0.0) {
        return DS_ZERO;
    }
    let residual = ds_sub(a, two_prod(s, s));
    return fast_two_sum(s, residual.x / (2.0 * s));
}

fn ds_sin(a: ds) -> ds {
    return two_sum(sin(a.x), a.y * cos(a.x));
}

fn ds_cos(a: ds) -> ds {
    return two_sum(cos(a.x), -a.y * sin(a.x));
}

fn ds_sincos(a: ds) -> DsSinCos {
    let sn = sin(a.x);
    let cs = cos(a.x);
    return DsSinCos(two_sum(sn, a.y * cs), two_sum(cs, -a.y * sn));
}

fn ds_atan2(y: ds, x: ds) -> ds {
    let theta = atan2(y.x, x.x);
    return two_sum(theta, (x.x * y.y - y.x * x.y) / (x.x * x.x + y.x * y.x));
}

fn ds_pow_two_thirds(a: ds) -> ds {
    let y0 = pow(a.x, 0.6666667);
    if (y0 == 0.0) {
        return DS_ZERO;
    }
    return fast_two_sum(y0, (ds_to_f32(ds_mul(a, a)) - y0 * y0 * y0) / (3.0 * y0 * y0));
}
)wgsl";

}  // namespace nv::gpu::shaders
