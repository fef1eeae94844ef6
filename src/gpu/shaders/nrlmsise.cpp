// NRLMSISE-00 in 64-bit floats for the Gauss-Jackson 8 kernels, compiled as `nrlmsise_source`:
// the coefficient layout and epoch record of nrlmsise_layout.cpp, then this text. The text before
// the low-level marker (coefficient accessors, unit constants, the software transcendentals) is
// replaced by a 32-bit preface in the fused variant; the text from the drag marker on is cut by
// every pipeline that compiles this file. The including text declares `nrlm_coeff` (the
// coefficient arrays narrowed to 32 bits) and `f64_sqrt`.
#include "gpu/shaders/embedded.hpp"

namespace nv::gpu::shaders {

// Turns a position, time and solar and geomagnetic activity into an air density, and from that
// into a drag acceleration. One NrlmState is threaded through the evaluation: nrlm_prepare fills
// its latitude and local-time terms, nrlm_expansions computes the variations, nrlm_gts7 sets the
// tn1 nodes and species densities, and below 72.5 km nrlm_densm carries the N2 mixed density dm28
// downward. That order matters, because reduced expansions read the apt0 left by an earlier full
// one, and the middle-atmosphere nodes start from tn1[4] and tgn1[1]. Within nrlm_gts7, N2 must
// stay first, since its b28 scales the later species' ground ratios.
const std::string_view nrlmsise_wgsl =
    R"wgsl(// NRLMSISE-00 empirical atmosphere (64-bit floats): the total mass density including anomalous
// oxygen, every switch on, the geomagnetic terms driven by the 3-hour ap history.
//
// The device offers no 64-bit exp, log, sin or cos, so the model runs on software versions made of
// 64-bit arithmetic alone. Every loop of one evaluation runs a handful of times (a few hundred
// iterations in all), far below the per-invocation cap of software adapters, so an evaluation is
// never cut short.

fn nrlm_p(k: u32, i: u32) -> f64 {
    return f64(nrlm_coeff[nrlm_array_at(k) + i]);
}

fn nrlm_pdl(row: u32, i: u32) -> f64 {
    return f64(nrlm_coeff[NRLM_PDL_AT + row * 25u + i]);
}

fn nrlm_ptm(i: u32) -> f64 {
    return f64(nrlm_coeff[NRLM_PTM_AT + i]);
}

fn nrlm_pdm(row: u32, i: u32) -> f64 {
    return f64(nrlm_coeff[NRLM_PDM_AT + row * 10u + i]);
}

fn nrlm_pavgm(i: u32) -> f64 {
    return f64(nrlm_coeff[NRLM_PAVGM_AT + i]);
}

// The model's own rounded unit constants.
const NRLM_DGTR: f64 = 1.74533e-2;
const NRLM_DR: f64 = 1.72142e-2;
const NRLM_HR: f64 = 0.2618;
const NRLM_SR: f64 = 7.2722e-5;
const NRLM_RGAS: f64 = 831.4;

// Floor by truncation to a 32-bit integer (the arguments here are small).
fn nrlm_floor(x: f64) -> f64 {
    let t = f64(i32(x));
    return select(t, t - f64(1.0), t > x);
}

// 2^k for |k| < 2048 by repeated squaring over the bits of |k|.
fn nrlm_pow2i(k: i32) -> f64 {
    var b = select(f64(2.0), f64(0.5), k < 0);
    let m = u32(abs(k));
    var p = f64(1.0);
    if ((m & 1u) != 0u) { p = p * b; }
    b = b * b;
    if ((m & 2u) != 0u) { p = p * b; }
    b = b * b;
    if ((m & 4u) != 0u) { p = p * b; }
    b = b * b;
    if ((m & 8u) != 0u) { p = p * b; }
    b = b * b;
    if ((m & 16u) != 0u) { p = p * b; }
    b = b * b;
    if ((m & 32u) != 0u) { p = p * b; }
    b = b * b;
    if ((m & 64u) != 0u) { p = p * b; }
    b = b * b;
    if ((m & 128u) != 0u) { p = p * b; }
    b = b * b;
    if ((m & 256u) != 0u) { p = p * b; }
    b = b * b;
    if ((m & 512u) != 0u) { p = p * b; }
    b = b * b;
    if ((m & 1024u) != 0u) { p = p * b; }
    return p;
}

// e^x: x = k ln 2 + r with |r| <= ln 2 / 2 (ln 2 in two parts), the Taylor series of e^r through
// r^10 (relative error below 2.2e-13 at the ends of the interval), times 2^k.
fn nrlm_exp(x: f64) -> f64 {
    if (x > f64(709.0)) {
        return f64(1.7976931348623157e308);
    }
    if (x < f64(-745.0)) {
        return f64(0.0);
    }
    let k = nrlm_floor(x / f64(0.6931471805599453) + f64(0.5));
    let r = (x - k * f64(0.6931471805599453)) - k * f64(2.3190468138462996e-17);
    var e = f64(2.755731922398589e-07);
    e = e * r + f64(2.7557319223985893e-06);
    e = e * r + f64(2.48015873015873e-05);
    e = e * r + f64(0.0001984126984126984);
    e = e * r + f64(0.001388888888888889);
    e = e * r + f64(0.008333333333333333);
    e = e * r + f64(0.041666666666666664);
    e = e * r + f64(0.16666666666666666);
    e = e * r + f64(0.5);
    e = e * r + f64(1.0);
    e = e * r + f64(1.0);
    return e * nrlm_pow2i(i32(k));
}

// ln x: the 32-bit logarithm refined by two Newton steps y <- y + x / e^y - 1. Arguments outside
// the 32-bit range are scaled by powers of 2^120 first, so the first guess stays finite.
fn nrlm_log(x: f64) -> f64 {
    if (x <= f64(0.0)) {
        return f64(-1.7976931348623157e308);
    }
    let two_120 = f64(1329227995784915872903807060280344576.0);
    var v = x;
    var shift = f64(0.0);
    // Entered only out of range: every loop entry counts against the per-invocation loop cap of
    // software adapters, and the model takes hundreds of logarithms.
    if (v < f64(1e-30) || v > f64(1e30)) {
        for (var i = 0u; i < 9u && v < f64(1e-30); i++) {
            v = v * two_120;
            shift = shift - f64(1.0);
        }
        for (var i = 0u; i < 9u && v > f64(1e30); i++) {
            v = v / two_120;
            shift = shift + f64(1.0);
        }
    }
    var y = f64(log(f32(v)));
    y = y + v / nrlm_exp(y) - f64(1.0);
    y = y + v / nrlm_exp(y) - f64(1.0);
    return y + shift * f64(83.17766166719343);
}

// x = k pi/2 + r (pi/2 in two parts) with |r| <= pi/4, and the quadrant k mod 4.
struct NrlmQuadrant {
    r: f64,
    q: i32,
}

fn nrlm_reduce(x: f64) -> NrlmQuadrant {
    let k = nrlm_floor(x * f64(0.6366197723675814) + f64(0.5));
    let r = (x - k * f64(1.5707963267948966)) - k * f64(6.123233995736766e-17);
    let ki = i32(k);
    return NrlmQuadrant(r, ((ki % 4) + 4) % 4);
}

// Taylor polynomials on the reduced argument: sine through r^13, cosine through r^12.
fn nrlm_sin_poly(r: f64) -> f64 {
    let r2 = r * r;
    var s = f64(1.6059043836821613e-10);
    s = s * r2 - f64(2.505210838544172e-08);
    s = s * r2 + f64(2.7557319223985893e-06);
    s = s * r2 - f64(0.0001984126984126984);
    s = s * r2 + f64(0.008333333333333333);
    s = s * r2 - f64(0.16666666666666666);
    return r + r * r2 * s;
}

fn nrlm_cos_poly(r: f64) -> f64 {
    let r2 = r * r;
    var c = f64(2.08767569878681e-09);
    c = c * r2 - f64(2.755731922398589e-07);
    c = c * r2 + f64(2.48015873015873e-05);
    c = c * r2 - f64(0.001388888888888889);
    c = c * r2 + f64(0.041666666666666664);
    c = c * r2 - f64(0.5);
    return f64(1.0) + r2 * c;
}

fn nrlm_sin(x: f64) -> f64 {
    let a = nrlm_reduce(x);
    if (a.q == 0) {
        return nrlm_sin_poly(a.r);
    }
    if (a.q == 1) {
        return nrlm_cos_poly(a.r);
    }
    if (a.q == 2) {
        return -nrlm_sin_poly(a.r);
    }
    return -nrlm_cos_poly(a.r);
}

fn nrlm_cos(x: f64) -> f64 {
    let a = nrlm_reduce(x);
    if (a.q == 0) {
        return nrlm_cos_poly(a.r);
    }
    if (a.q == 1) {
        return -nrlm_sin_poly(a.r);
    }
    if (a.q == 2) {
        return -nrlm_cos_poly(a.r);
    }
    return nrlm_sin_poly(a.r);
}

fn nrlm_pow(x: f64, y: f64) -> f64 {
    if (x <= f64(0.0)) {
        return f64(0.0);
    }
    return nrlm_exp(y * nrlm_log(x));
}

// ─── Low-level helpers ───
// Everything from here to the drag marker is the model proper; the fused variant compiles it in
// 32 bits, so it names no 64-bit-only function.

struct NrlmInput {
    doy: f64,
    sec: f64,
    alt: f64,
    g_lat: f64,
    g_long: f64,
    lst: f64,
    f107a: f64,
    f107: f64,
    ap: f64,
    ap_a: array<f64, 7>,
}

// What one evaluation shares between its expansions and profiles.
struct NrlmState {
    plg: array<f64, 36>,  // associated Legendre functions of the latitude, order m degree n at 9m + n
    ctloc: f64,
    stloc: f64,
    c2tloc: f64,
    s2tloc: f64,
    c3tloc: f64,
    s3tloc: f64,
    clong: f64,
    slong: f64,
    dfa: f64,
    apt0: f64,  // the ap response of the last full expansion; the reduced ones reuse it
    gsurf: f64,
    re: f64,
    dm28: f64,
    zn1: array<f64, 5>,
    tn1: array<f64, 5>,
    tgn1: array<f64, 2>,
    tn2: array<f64, 5>,
    tgn2: array<f64, 2>,
    tn3: array<f64, 5>,
    tgn3: array<f64, 2>,
    // The spline segment below zn1[0] depends only on the Bates profile, which most species
    // share: built once per profile (keyed by its temperatures and shape; tinf is never 0).
    seg_tinf: f64,
    seg_tlb: f64,
    seg_s2: f64,
    seg: NrlmSegment,
}

// The Bates profile of one evaluation: exospheric and lower-boundary temperatures, lower-boundary
// height and shape.
struct NrlmBates {
    tinf: f64,
    tlb: f64,
    zlb: f64,
    s2: f64,
}

fn nrlm_zeta(re: f64, zz: f64, zl: f64) -> f64 {
    return (zz - zl) * (re + zl) / (re + zz);
}

fn nrlm_square(x: f64) -> f64 {
    return x * x;
}

// Turbopause join of the diffusive density dd and the mixed density dm.
fn nrlm_dnet(dd_in: f64, dm: f64, zhm: f64, xmm: f64, xm: f64) -> f64 {
    var dd = dd_in;
    let a = zhm / (xmm - xm);
    if (!(dm > f64(0.0) && dd > f64(0.0))) {
        if (dd == f64(0.0) && dm == f64(0.0)) {
            dd = f64(1.0);
        }
        if (dm == f64(0.0)) {
            return dd;
        }
        if (dd == f64(0.0)) {
            return dm;
        }
    }
    let ylog = a * nrlm_log(dm / dd);
    if (ylog < f64(-10.0)) {
        return dd;
    }
    if (ylog > f64(10.0)) {
        return dm;
    }
    return dd * nrlm_pow(f64(1.0) + nrlm_exp(ylog), f64(1.0) / a);
}

// Chemistry and dissociation corrections: a logistic step of size r centred at zh, widths h1 below
// and h2 above (equal widths give the one-width form).
fn nrlm_ccor2(alt: f64, r: f64, h1: f64, zh: f64, h2: f64) -> f64 {
    let e1 = (alt - zh) / h1;
    let e2 = (alt - zh) / h2;
    if (e1 > f64(70.0) || e2 > f64(70.0)) {
        return f64(1.0);
    }
    if (e1 < f64(-70.0) && e2 < f64(-70.0)) {
        return nrlm_exp(r);
    }
    return nrlm_exp(r / (f64(1.0) + f64(0.5) * (nrlm_exp(e1) + nrlm_exp(e2))));
}

fn nrlm_scalh(st: ptr<function, NrlmState>, alt: f64, xm: f64, temp: f64) -> f64 {
    let g = (*st).gsurf / nrlm_square(f64(1.0) + alt / (*st).re);
    return NRLM_RGAS * temp / (g * xm);
}

// Second derivatives of the cubic spline through n nodes (x, y) with end slopes yp1 and ypn.
fn nrlm_spline(x: array<f64, 5>, y: array<f64, 5>, n: i32, yp1: f64, ypn: f64) -> array<f64, 5> {
    var xs = x;
    var ys = y;
    var y2: array<f64, 5>;
    var u: array<f64, 5>;
    if (yp1 > f64(0.99e30)) {
        y2[0] = f64(0.0);
        u[0] = f64(0.0);
    } else {
        y2[0] = f64(-0.5);
        u[0] = (f64(3.0) / (xs[1] - xs[0])) * ((ys[1] - ys[0]) / (xs[1] - xs[0]) - yp1);
    }
    for (var i = 1; i < n - 1; i++) {
        let sig = (xs[i] - xs[i - 1]) / (xs[i + 1] - xs[i - 1]);
        let p = sig * y2[i - 1] + f64(2.0);
        y2[i] = (sig - f64(1.0)) / p;
        u[i] = (f64(6.0) * ((ys[i + 1] - ys[i]) / (xs[i + 1] - xs[i]) - (ys[i] - ys[i - 1]) / (xs[i] - xs[i - 1])) /
                    (xs[i + 1] - xs[i - 1]) -
                sig * u[i - 1]) /
               p;
    }
    var qn = f64(0.0);
    var un = f64(0.0);
    if (!(ypn > f64(0.99e30))) {
        qn = f64(0.5);
        un = (f64(3.0) / (xs[n - 1] - xs[n - 2])) * (ypn - (ys[n - 1] - ys[n - 2]) / (xs[n - 1] - xs[n - 2]));
    }
    y2[n - 1] = (un - qn * u[n - 2]) / (qn * y2[n - 2] + f64(1.0));
    for (var k = n - 2; k >= 0; k--) {
        y2[k] = y2[k] * y2[k + 1] + u[k];
    }
    return y2;
}

// The interval of the ascending nodes that holds x (the first or last one outside them): the
// bisection of the published routine as comparisons with the three inner nodes, since every loop
// iteration counts against the per-invocation loop cap of software adapters.
fn nrlm_interval(xa: array<f64, 5>, n: i32, x: f64) -> i32 {
    var lo = 0;
    if (n > 2 && xa[1] <= x) {
        lo = 1;
    }
    if (n > 3 && xa[2] <= x) {
        lo = 2;
    }
    if (n > 4 && xa[3] <= x) {
        lo = 3;
    }
    return lo;
}

fn nrlm_splint(xa_in: array<f64, 5>, ya_in: array<f64, 5>, y2a_in: array<f64, 5>, n: i32, x: f64) -> f64 {
    var xa = xa_in;
    var ya = ya_in;
    var y2a = y2a_in;
    let lo = nrlm_interval(xa_in, n, x);
    let hi = lo + 1;
    let h = xa[hi] - xa[lo];
    let a = (xa[hi] - x) / h;
    let b = (x - xa[lo]) / h;
    return a * ya[lo] + b * ya[hi] + ((a * a * a - a) * y2a[lo] + (b * b * b - b) * y2a[hi]) * h * h / f64(6.0);
}

// The spline's integral over one interval from its lower node to xx.
fn nrlm_splini_piece(xlo: f64, xhi: f64, ylo: f64, yhi: f64, y2lo: f64, y2hi: f64, xx: f64) -> f64 {
    let h = xhi - xlo;
    let a = (xhi - xx) / h;
    let b = (xx - xlo) / h;
    let a2 = a * a;
    let b2 = b * b;
    return ((f64(1.0) - a2) * ylo / f64(2.0) + b2 * yhi / f64(2.0) +
            ((-(f64(1.0) + a2 * a2) / f64(4.0) + a2 / f64(2.0)) * y2lo + (b2 * b2 / f64(4.0) - b2 / f64(2.0)) * y2hi) *
                h * h / f64(6.0)) *
           h;
}

// The integral of the spline from its first node to x, interval by interval while x lies beyond an
// interval's lower node (the last interval extrapolates). Written out for the four intervals of
// five nodes, for the same reason as nrlm_interval.
fn nrlm_splini(xa_in: array<f64, 5>, ya_in: array<f64, 5>, y2a_in: array<f64, 5>, n: i32, x: f64) -> f64 {
    var xa = xa_in;
    var ya = ya_in;
    var y2a = y2a_in;
    var yi = f64(0.0);
    if (x > xa[0] && 1 < n) {
        var xx = x;
        if (1 < n - 1) {
            xx = select(xa[1], x, x < xa[1]);
        }
        yi = yi + nrlm_splini_piece(xa[0], xa[1], ya[0], ya[1], y2a[0], y2a[1], xx);
    }
    if (x > xa[1] && 2 < n) {
        var xx = x;
        if (2 < n - 1) {
            xx = select(xa[2], x, x < xa[2]);
        }
        yi = yi + nrlm_splini_piece(xa[1], xa[2], ya[1], ya[2], y2a[1], y2a[2], xx);
    }
    if (x > xa[2] && 3 < n) {
        var xx = x;
        if (3 < n - 1) {
            xx = select(xa[3], x, x < xa[3]);
        }
        yi = yi + nrlm_splini_piece(xa[2], xa[3], ya[2], ya[3], y2a[2], y2a[3], xx);
    }
    if (x > xa[3] && 4 < n) {
        yi = yi + nrlm_splini_piece(xa[3], xa[4], ya[3], ya[4], y2a[3], y2a[4], x);
    }
    return yi;
}

// One spline-joined segment of the temperature profile through n nodes zn (descending heights),
// inverse temperatures interpolated in geopotential height; x is the abscissa of `alt`.
struct NrlmSegment {
    xs: array<f64, 5>,
    ys: array<f64, 5>,
    y2: array<f64, 5>,
    x: f64,
    z1: f64,
    t1: f64,
    zgdif: f64,
    n: i32,
}

// The lowest node bounds the height except for the ground segment, which extrapolates below 0 km.
fn nrlm_segment(re: f64, alt: f64, zn_in: array<f64, 5>, tn_in: array<f64, 5>, tgn: array<f64, 2>, n: i32,
                extrapolate_below: bool) -> NrlmSegment {
    var zn = zn_in;
    var tn = tn_in;
    var s: NrlmSegment;
    s.n = n;
    var z = zn[n - 1];
    if (extrapolate_below || alt > zn[n - 1]) {
        z = alt;
    }
    s.z1 = zn[0];
    let z2 = zn[n - 1];
    s.t1 = tn[0];
    let t2 = tn[n - 1];
    let zg = nrlm_zeta(re, z, s.z1);
    s.zgdif = nrlm_zeta(re, z2, s.z1);
    for (var k = 0; k < n; k++) {
        s.xs[k] = nrlm_zeta(re, zn[k], s.z1) / s.zgdif;
        s.ys[k] = f64(1.0) / tn[k];
    }
    let yd1 = -tgn[0] / (s.t1 * s.t1) * s.zgdif;
    let yd2 = -tgn[1] / (t2 * t2) * s.zgdif * nrlm_square((re + z2) / (re + s.z1));
    s.y2 = nrlm_spline(s.xs, s.ys, n, yd1, yd2);
    s.x = zg / s.zgdif;
    return s;
}

// Density of a species of mass xm (thermal diffusion alpha) from the Bates profile above zn1[0],
// joined below it to the spline segment through zn1.
fn nrlm_densu(st: ptr<function, NrlmState>, alt: f64, dlb: f64, b: NrlmBates, xm: f64, alpha: f64) -> f64 {
    let re = (*st).re;
    let za = (*st).zn1[0];
    let zg2 = nrlm_zeta(re, max(alt, za), b.zlb);
    let tt = b.tinf - (b.tinf - b.tlb) * nrlm_exp(-b.s2 * zg2);
    var tz = tt;
    var seg: NrlmSegment;
    if (alt < za) {
        if (!((*st).seg_tinf == b.tinf && (*st).seg_tlb == b.tlb && (*st).seg_s2 == b.s2)) {
            // The segment's upper end takes the Bates temperature (tt, at za here) and gradient
            // at za.
            (*st).tgn1[0] = (b.tinf - tt) * b.s2 * nrlm_square((re + b.zlb) / (re + za));
            (*st).tn1[0] = tt;
            (*st).seg = nrlm_segment(re, za, (*st).zn1, (*st).tn1, (*st).tgn1, 5, false);
            (*st).seg_tinf = b.tinf;
            (*st).seg_tlb = b.tlb;
            (*st).seg_s2 = b.s2;
        }
        seg = (*st).seg;
        seg.x = nrlm_zeta(re, max(alt, (*st).zn1[4]), seg.z1) / seg.zgdif;
        tz = f64(1.0) / nrlm_splint(seg.xs, seg.ys, seg.y2, seg.n, seg.x);
    }
    var glb = (*st).gsurf / nrlm_square(f64(1.0) + b.zlb / re);
    let gamma = xm * glb / (b.s2 * NRLM_RGAS * b.tinf);
    var expl = nrlm_exp(-b.s2 * gamma * zg2);
    if (expl > f64(50.0) || tt <= f64(0.0)) {
        expl = f64(50.0);
    }
    let density = dlb * nrlm_pow(b.tlb / tt, f64(1.0) + alpha + gamma) * expl;
    if (alt >= za) {
        return density;
    }
    glb = (*st).gsurf / nrlm_square(f64(1.0) + seg.z1 / re);
    let gamm = xm * glb * seg.zgdif / NRLM_RGAS;
    var expl2 = gamm * nrlm_splini(seg.xs, seg.ys, seg.y2, seg.n, seg.x);
    if (expl2 > f64(50.0) || tz <= f64(0.0)) {
        expl2 = f64(50.0);
    }
    return density * nrlm_pow(seg.t1 / tz, f64(1.0) + alpha) * nrlm_exp(-expl2);
}

// Density of the middle and lower atmosphere (mixed, mass xm): the segment through 72.5 to
// 32.5 km, then the one down to the ground (one loop, so one copy of the segment code).
fn nrlm_densm(st: ptr<function, NrlmState>, alt: f64, d0: f64, xm: f64) -> f64 {
    let re = (*st).re;
    var density = d0;
    if (alt > f64(72.5)) {
        return d0;
    }
    for (var stage = 0u; stage < 2u; stage++) {
        var zn = array<f64, 5>(72.5, 55.0, 45.0, 32.5, 0.0);
        var tn = (*st).tn2;
        var tgn = (*st).tgn2;
        var n = 4;
        if (stage == 1u) {
            zn = array<f64, 5>(32.5, 20.0, 15.0, 10.0, 0.0);
            tn = (*st).tn3;
            tgn = (*st).tgn3;
            n = 5;
        }
        let seg = nrlm_segment(re, alt, zn, tn, tgn, n, stage == 1u);
        let tz = f64(1.0) / nrlm_splint(seg.xs, seg.ys, seg.y2, seg.n, seg.x);
        let glb = (*st).gsurf / nrlm_square(f64(1.0) + seg.z1 / re);
        var expl = xm * glb * seg.zgdif / NRLM_RGAS * nrlm_splini(seg.xs, seg.ys, seg.y2, seg.n, seg.x);
        if (expl > f64(50.0)) {
            expl = f64(50.0);
        }
        density = density * (seg.t1 / tz) * nrlm_exp(-expl);
        if (alt > f64(32.5)) {
            break;
        }
    }
    return density;
}

// Legendre functions, local-time harmonics, gravity and effective radius at the input's latitude.
fn nrlm_prepare(st: ptr<function, NrlmState>, input: NrlmInput) {
    let x = nrlm_sin(input.g_lat * NRLM_DGTR);
    let s = nrlm_cos(input.g_lat * NRLM_DGTR);
    let x2 = x * x;
    let x4 = x2 * x2;
    let s2 = s * s;
    var p: array<f64, 36>;
    p[1] = x;
    p[2] = f64(0.5) * (f64(3.0) * x2 - f64(1.0));
    p[3] = f64(0.5) * (f64(5.0) * x * x2 - f64(3.0) * x);
    p[4] = (f64(35.0) * x4 - f64(30.0) * x2 + f64(3.0)) / f64(8.0);
    p[5] = (f64(63.0) * x2 * x2 * x - f64(70.0) * x2 * x + f64(15.0) * x) / f64(8.0);
    p[6] = (f64(11.0) * x * p[5] - f64(5.0) * p[4]) / f64(6.0);
    p[10] = s;
    p[11] = f64(3.0) * x * s;
    p[12] = f64(1.5) * (f64(5.0) * x2 - f64(1.0)) * s;
    p[13] = f64(2.5) * (f64(7.0) * x2 * x - f64(3.0) * x) * s;
    p[14] = f64(1.875) * (f64(21.0) * x4 - f64(14.0) * x2 + f64(1.0)) * s;
    p[15] = (f64(11.0) * x * p[14] - f64(6.0) * p[13]) / f64(5.0);
    p[20] = f64(3.0) * s2;
    p[21] = f64(15.0) * s2 * x;
    p[22] = f64(7.5) * (f64(7.0) * x2 - f64(1.0)) * s2;
    p[23] = f64(3.0) * x * p[22] - f64(2.0) * p[21];
    p[24] = (f64(11.0) * x * p[23] - f64(7.0) * p[22]) / f64(4.0);
    p[25] = (f64(13.0) * x * p[24] - f64(8.0) * p[23]) / f64(5.0);
    p[30] = f64(15.0) * s2 * s;
    p[31] = f64(105.0) * s2 * s * x;
    p[32] = (f64(9.0) * x * p[31] - f64(7.0) * p[30]) / f64(2.0);
    p[33] = (f64(11.0) * x * p[32] - f64(8.0) * p[31]) / f64(3.0);
    (*st).plg = p;
    let tloc = input.lst;
    (*st).ctloc = nrlm_cos(NRLM_HR * tloc);
    (*st).stloc = nrlm_sin(NRLM_HR * tloc);
    (*st).c2tloc = nrlm_cos(f64(2.0) * NRLM_HR * tloc);
    (*st).s2tloc = nrlm_sin(f64(2.0) * NRLM_HR * tloc);
    (*st).c3tloc = nrlm_cos(f64(3.0) * NRLM_HR * tloc);
    (*st).s3tloc = nrlm_sin(f64(3.0) * NRLM_HR * tloc);
    (*st).clong = nrlm_cos(NRLM_DGTR * input.g_long);
    (*st).slong = nrlm_sin(NRLM_DGTR * input.g_long);
    (*st).dfa = input.f107a - f64(150.0);
    let c2 = nrlm_cos(f64(2.0) * NRLM_DGTR * input.g_lat);
    (*st).gsurf = f64(980.616) * (f64(1.0) - f64(0.0026373) * c2);
    (*st).re = f64(2.0) * (*st).gsurf / (f64(3.085462e-6) + f64(2.27e-9) * c2) * f64(1.0e-5);
}

// Geomagnetic activity response to the 3-hour ap history of array k, decay factor ex.
fn nrlm_g0(a: f64, p24: f64, p25: f64) -> f64 {
    let k = abs(p24);
    return a - f64(4.0) + (p25 - f64(1.0)) * (a - f64(4.0) + (nrlm_exp(-k * (a - f64(4.0))) - f64(1.0)) / k);
}

fn nrlm_sg0(ex: f64, k: u32, ap: array<f64, 7>) -> f64 {
    let p24 = nrlm_p(k, 24u);
    let p25 = nrlm_p(k, 25u);
    let ex2 = ex * ex;
    let ex3 = ex2 * ex;
    let ex4 = ex2 * ex2;
    let ex8 = ex4 * ex4;
    let ex12 = ex8 * ex4;
    let ex19 = ex12 * ex4 * ex3;
    let sumex = f64(1.0) + (f64(1.0) - ex19) / (f64(1.0) - ex) * f64_sqrt(ex);
    return (nrlm_g0(ap[1], p24, p25) +
            (nrlm_g0(ap[2], p24, p25) * ex + nrlm_g0(ap[3], p24, p25) * ex2 + nrlm_g0(ap[4], p24, p25) * ex3 +
             (nrlm_g0(ap[5], p24, p25) * ex4 + nrlm_g0(ap[6], p24, p25) * ex12) * (f64(1.0) - ex8) / (f64(1.0) - ex))) /
           sumex;
}

// The full expansion of a thermospheric parameter (its relative variation) for array k.
fn nrlm_globe7(st: ptr<function, NrlmState>, input: NrlmInput, k: u32) -> f64 {
    let pl = (*st).plg;
    let cd32 = nrlm_cos(NRLM_DR * (input.doy - nrlm_p(k, 31u)));
    let cd18 = nrlm_cos(f64(2.0) * NRLM_DR * (input.doy - nrlm_p(k, 17u)));
    let cd14 = nrlm_cos(NRLM_DR * (input.doy - nrlm_p(k, 13u)));
    let cd39 = nrlm_cos(f64(2.0) * NRLM_DR * (input.doy - nrlm_p(k, 38u)));
    let df = input.f107 - input.f107a;
    let dfa = (*st).dfa;
    let p19 = nrlm_p(k, 19u);
    let p20 = nrlm_p(k, 20u);

    var tinf = nrlm_p(k, 30u);
    tinf = tinf + (p19 * df * (f64(1.0) + nrlm_p(k, 59u) * dfa) + p20 * df * df + nrlm_p(k, 21u) * dfa +
                   nrlm_p(k, 29u) * dfa * dfa);
    let f1 = f64(1.0) + (nrlm_p(k, 47u) * dfa + p19 * df + p20 * df * df);
    let f2 = f64(1.0) + (nrlm_p(k, 49u) * dfa + p19 * df + p20 * df * df);
    tinf = tinf + ((nrlm_p(k, 1u) * pl[2] + nrlm_p(k, 2u) * pl[4] + nrlm_p(k, 22u) * pl[6]) +
                   (nrlm_p(k, 14u) * pl[2]) * dfa + nrlm_p(k, 26u) * pl[1]);
    tinf = tinf + nrlm_p(k, 18u) * cd32;
    tinf = tinf + (nrlm_p(k, 15u) + nrlm_p(k, 16u) * pl[2]) * cd18;
    tinf = tinf + f1 * (nrlm_p(k, 9u) * pl[1] + nrlm_p(k, 10u) * pl[3]) * cd14;
    tinf = tinf + nrlm_p(k, 37u) * pl[1] * cd39;
    // Diurnal and semidiurnal terms.
    let t71 = (nrlm_p(k, 11u) * pl[11]) * cd14;
    let t72 = (nrlm_p(k, 12u) * pl[11]) * cd14;
    tinf = tinf + f2 * ((nrlm_p(k, 3u) * pl[10] + nrlm_p(k, 4u) * pl[12] + nrlm_p(k, 27u) * pl[14] + t71) *
                            (*st).ctloc +
                        (nrlm_p(k, 6u) * pl[10] + nrlm_p(k, 7u) * pl[12] + nrlm_p(k, 28u) * pl[14] + t72) *
                            (*st).stloc);
    let t81 = (nrlm_p(k, 23u) * pl[21] + nrlm_p(k, 35u) * pl[23]) * cd14;
    let t82 = (nrlm_p(k, 33u) * pl[21] + nrlm_p(k, 36u) * pl[23]) * cd14;
    tinf = tinf + f2 * ((nrlm_p(k, 5u) * pl[20] + nrlm_p(k, 41u) * pl[22] + t81) * (*st).c2tloc +
                        (nrlm_p(k, 8u) * pl[20] + nrlm_p(k, 42u) * pl[22] + t82) * (*st).s2tloc);
    // Magnetic activity from the ap history.
    let p51 = nrlm_p(k, 51u);
    var t8 = f64(0.0);
    if (p51 != f64(0.0)) {
        var exp1 = nrlm_exp(f64(-10800.0) * abs(p51) / (f64(1.0) + nrlm_p(k, 138u) * (f64(45.0) - abs(input.g_lat))));
        if (exp1 > f64(0.99999)) {
            exp1 = f64(0.99999);
        }
        (*st).apt0 = nrlm_sg0(exp1, k, input.ap_a);
        t8 = (*st).apt0 *
             (nrlm_p(k, 50u) + nrlm_p(k, 96u) * pl[2] + nrlm_p(k, 54u) * pl[4] +
              (nrlm_p(k, 125u) * pl[1] + nrlm_p(k, 126u) * pl[3] + nrlm_p(k, 127u) * pl[5]) * cd14 +
              (nrlm_p(k, 128u) * pl[10] + nrlm_p(k, 129u) * pl[12] + nrlm_p(k, 130u) * pl[14]) *
                  nrlm_cos(NRLM_HR * (input.lst - nrlm_p(k, 131u))));
    }
    tinf = tinf + t8;
    // Longitudinal terms.
    let t10 = (f64(1.0) + nrlm_p(k, 80u) * dfa) *
              ((nrlm_p(k, 64u) * pl[11] + nrlm_p(k, 65u) * pl[13] + nrlm_p(k, 66u) * pl[15] + nrlm_p(k, 103u) * pl[10] +
                nrlm_p(k, 104u) * pl[12] + nrlm_p(k, 105u) * pl[14] +
                (nrlm_p(k, 109u) * pl[10] + nrlm_p(k, 110u) * pl[12] + nrlm_p(k, 111u) * pl[14]) * cd14) *
                   (*st).clong +
               (nrlm_p(k, 90u) * pl[11] + nrlm_p(k, 91u) * pl[13] + nrlm_p(k, 92u) * pl[15] + nrlm_p(k, 106u) * pl[10] +
                nrlm_p(k, 107u) * pl[12] + nrlm_p(k, 108u) * pl[14] +
                (nrlm_p(k, 112u) * pl[10] + nrlm_p(k, 113u) * pl[12] + nrlm_p(k, 114u) * pl[14]) * cd14) *
                   (*st).slong);
    tinf = tinf + t10;
    // Universal-time terms.
    var t11 = (f64(1.0) + nrlm_p(k, 95u) * pl[1]) * (f64(1.0) + nrlm_p(k, 81u) * dfa) *
              (f64(1.0) + nrlm_p(k, 119u) * pl[1] * cd14) *
              ((nrlm_p(k, 68u) * pl[1] + nrlm_p(k, 69u) * pl[3] + nrlm_p(k, 70u) * pl[5]) *
               nrlm_cos(NRLM_SR * (input.sec - nrlm_p(k, 71u))));
    t11 = t11 + (nrlm_p(k, 76u) * pl[21] + nrlm_p(k, 77u) * pl[23] + nrlm_p(k, 78u) * pl[25]) *
                    nrlm_cos(NRLM_SR * (input.sec - nrlm_p(k, 79u)) + f64(2.0) * NRLM_DGTR * input.g_long) *
                    (f64(1.0) + nrlm_p(k, 137u) * dfa);
    tinf = tinf + t11;
    // Universal-time, longitude and magnetic-activity terms.
    var t12 = f64(0.0);
    if (p51 != f64(0.0)) {
        let apt0 = (*st).apt0;
        t12 = apt0 * (f64(1.0) + nrlm_p(k, 132u) * pl[1]) *
                  ((nrlm_p(k, 52u) * pl[11] + nrlm_p(k, 98u) * pl[13] + nrlm_p(k, 67u) * pl[15]) *
                   nrlm_cos(NRLM_DGTR * (input.g_long - nrlm_p(k, 97u)))) +
              apt0 * (nrlm_p(k, 133u) * pl[10] + nrlm_p(k, 134u) * pl[12] + nrlm_p(k, 135u) * pl[14]) * cd14 *
                  nrlm_cos(NRLM_DGTR * (input.g_long - nrlm_p(k, 136u))) +
              apt0 * (nrlm_p(k, 55u) * pl[1] + nrlm_p(k, 56u) * pl[3] + nrlm_p(k, 57u) * pl[5]) *
                  nrlm_cos(NRLM_SR * (input.sec - nrlm_p(k, 58u)));
    }
    tinf = tinf + t12;
    // Terdiurnal terms.
    tinf = tinf + f2 * ((nrlm_p(k, 39u) * pl[30] + (nrlm_p(k, 93u) * pl[31] + nrlm_p(k, 46u) * pl[33]) * cd14) *
                            (*st).s3tloc +
                        (nrlm_p(k, 40u) * pl[30] + (nrlm_p(k, 94u) * pl[31] + nrlm_p(k, 48u) * pl[33]) * cd14) *
                            (*st).c3tloc);
    return tinf;
}

// The reduced expansion of the lower-thermosphere and middle-atmosphere node temperatures.
fn nrlm_glob7s(st: ptr<function, NrlmState>, input: NrlmInput, k: u32) -> f64 {
    let pl = (*st).plg;
    let cd32 = nrlm_cos(NRLM_DR * (input.doy - nrlm_p(k, 31u)));
    let cd18 = nrlm_cos(f64(2.0) * NRLM_DR * (input.doy - nrlm_p(k, 17u)));
    let cd14 = nrlm_cos(NRLM_DR * (input.doy - nrlm_p(k, 13u)));
    let cd39 = nrlm_cos(f64(2.0) * NRLM_DR * (input.doy - nrlm_p(k, 38u)));
    var tt = f64(0.0);
    tt = tt + nrlm_p(k, 21u) * (*st).dfa;
    tt = tt + (nrlm_p(k, 1u) * pl[2] + nrlm_p(k, 2u) * pl[4] + nrlm_p(k, 22u) * pl[6] + nrlm_p(k, 26u) * pl[1] +
               nrlm_p(k, 14u) * pl[3] + nrlm_p(k, 59u) * pl[5]);
    tt = tt + (nrlm_p(k, 18u) + nrlm_p(k, 47u) * pl[2] + nrlm_p(k, 29u) * pl[4]) * cd32;
    tt = tt + (nrlm_p(k, 15u) + nrlm_p(k, 16u) * pl[2] + nrlm_p(k, 30u) * pl[4]) * cd18;
    tt = tt + (nrlm_p(k, 9u) * pl[1] + nrlm_p(k, 10u) * pl[3] + nrlm_p(k, 20u) * pl[5]) * cd14;
    tt = tt + (nrlm_p(k, 37u) * pl[1]) * cd39;
    let t71 = nrlm_p(k, 11u) * pl[11] * cd14;
    let t72 = nrlm_p(k, 12u) * pl[11] * cd14;
    tt = tt + ((nrlm_p(k, 3u) * pl[10] + nrlm_p(k, 4u) * pl[12] + t71) * (*st).ctloc +
               (nrlm_p(k, 6u) * pl[10] + nrlm_p(k, 7u) * pl[12] + t72) * (*st).stloc);
    let t81 = (nrlm_p(k, 23u) * pl[21] + nrlm_p(k, 35u) * pl[23]) * cd14;
    let t82 = (nrlm_p(k, 33u) * pl[21] + nrlm_p(k, 36u) * pl[23]) * cd14;
    tt = tt + ((nrlm_p(k, 5u) * pl[20] + nrlm_p(k, 41u) * pl[22] + t81) * (*st).c2tloc +
               (nrlm_p(k, 8u) * pl[20] + nrlm_p(k, 42u) * pl[22] + t82) * (*st).s2tloc);
    tt = tt + (nrlm_p(k, 50u) * (*st).apt0 + nrlm_p(k, 96u) * pl[2] * (*st).apt0);
    tt = tt + (f64(1.0) +
               pl[1] * (nrlm_p(k, 80u) * nrlm_cos(NRLM_DR * (input.doy - nrlm_p(k, 81u))) +
                        nrlm_p(k, 85u) * nrlm_cos(f64(2.0) * NRLM_DR * (input.doy - nrlm_p(k, 86u)))) +
               nrlm_p(k, 83u) * nrlm_cos(NRLM_DR * (input.doy - nrlm_p(k, 84u))) +
               nrlm_p(k, 87u) * nrlm_cos(f64(2.0) * NRLM_DR * (input.doy - nrlm_p(k, 88u)))) *
                  ((nrlm_p(k, 64u) * pl[11] + nrlm_p(k, 65u) * pl[13] + nrlm_p(k, 66u) * pl[15] +
                    nrlm_p(k, 74u) * pl[10] + nrlm_p(k, 75u) * pl[12] + nrlm_p(k, 76u) * pl[14]) *
                       (*st).clong +
                   (nrlm_p(k, 90u) * pl[11] + nrlm_p(k, 91u) * pl[13] + nrlm_p(k, 92u) * pl[15] +
                    nrlm_p(k, 77u) * pl[10] + nrlm_p(k, 78u) * pl[12] + nrlm_p(k, 79u) * pl[14]) *
                       (*st).slong);
    tt = tt + nrlm_p(k, 39u) * pl[30] * (*st).s3tloc + nrlm_p(k, 40u) * pl[30] * (*st).c3tloc;
    return tt;
}

// The expansions one evaluation needs, in the order the model evaluates them (the reduced ones
// reuse the ap response of the full expansion before them), each from one call site: the device
// compiler inlines every call, so the model's size stays that of one copy of each routine.
// Entries: array number; arrays 11 and up take the reduced expansion. Positions 0 and 1 run
// only above za and 72.5 km, 3 to 7 below 300 km, 16 to 19 below 72.5 km, 20 to 24 at or below
// 32.5 km.
fn nrlm_expansions(st: ptr<function, NrlmState>, input: NrlmInput, z: f64) -> array<f64, 25> {
    var order = array<u32, 25>(0u, 1u, 5u, 11u, 12u, 13u, 14u, 23u, 4u, 2u, 3u, 6u, 7u, 8u, 9u, 10u, 15u, 16u, 17u,
                               24u, 18u, 19u, 20u, 21u, 22u);
    var g: array<f64, 25>;
    let alt = input.alt;
    for (var i = 0u; i < 25u; i++) {
        var wanted = true;
        if (i == 0u) {
            wanted = z > (*st).zn1[0];
        } else if (i == 1u) {
            wanted = z > f64(72.5);
        } else if (i >= 3u && i <= 7u) {
            wanted = z < f64(300.0);
        } else if (i >= 16u && i <= 19u) {
            wanted = alt < f64(72.5);
        } else if (i >= 20u) {
            wanted = alt <= f64(32.5);
        }
        if (!wanted) {
            continue;
        }
        let k = order[i];
        if (k < NRLM_ARR_PTL) {
            g[k] = nrlm_globe7(st, input, k);
        } else {
            g[k] = nrlm_glob7s(st, input, k);
        }
    }
    return g;
}

// The thermosphere at z >= 72.5 km: number densities per cm^3 of He, O, N2, O2, Ar, (unused), H, N
// and anomalous O. The species run through one loop for the same reason as the expansions.
fn nrlm_gts7(st: ptr<function, NrlmState>, input: NrlmInput, z: f64, g: array<f64, 25>) -> array<f64, 9> {
    var d: array<f64, 9>;
    // Exospheric temperature variations matter only above za, gradient variations above 72.5 km.
    var tinf = nrlm_ptm(0u) * nrlm_p(NRLM_ARR_PT, 0u);
    if (z > (*st).zn1[0]) {
        tinf = nrlm_ptm(0u) * nrlm_p(NRLM_ARR_PT, 0u) * (f64(1.0) + g[NRLM_ARR_PT]);
    }
    var g0v = nrlm_ptm(3u) * nrlm_p(NRLM_ARR_PS, 0u);
    if (z > (*st).zn1[4]) {
        g0v = nrlm_ptm(3u) * nrlm_p(NRLM_ARR_PS, 0u) * (f64(1.0) + g[NRLM_ARR_PS]);
    }
    let tlb = nrlm_ptm(1u) * (f64(1.0) + g[NRLM_ARR_PD + 3u]) * nrlm_p(NRLM_ARR_PD + 3u, 0u);
    let s = g0v / (tinf - tlb);

    // Lower-thermosphere node temperatures; their variations do not matter above 300 km.
    let ptl30 = nrlm_ptm(4u) * nrlm_p(NRLM_ARR_PTL + 3u, 0u);
    if (z < f64(300.0)) {
        (*st).tn1[1] = nrlm_ptm(6u) * nrlm_p(NRLM_ARR_PTL, 0u) / (f64(1.0) - g[NRLM_ARR_PTL]);
        (*st).tn1[2] = nrlm_ptm(2u) * nrlm_p(NRLM_ARR_PTL + 1u, 0u) / (f64(1.0) - g[NRLM_ARR_PTL + 1u]);
        (*st).tn1[3] = nrlm_ptm(7u) * nrlm_p(NRLM_ARR_PTL + 2u, 0u) / (f64(1.0) - g[NRLM_ARR_PTL + 2u]);
        (*st).tn1[4] = nrlm_ptm(4u) * nrlm_p(NRLM_ARR_PTL + 3u, 0u) / (f64(1.0) - g[NRLM_ARR_PTL + 3u]);
        (*st).tgn1[1] = nrlm_ptm(8u) * nrlm_p(NRLM_ARR_PMA + 8u, 0u) * (f64(1.0) + g[NRLM_ARR_PMA + 8u]) *
                        (*st).tn1[4] * (*st).tn1[4] / nrlm_square(ptl30);
    } else {
        (*st).tn1[1] = nrlm_ptm(6u) * nrlm_p(NRLM_ARR_PTL, 0u);
        (*st).tn1[2] = nrlm_ptm(2u) * nrlm_p(NRLM_ARR_PTL + 1u, 0u);
        (*st).tn1[3] = nrlm_ptm(7u) * nrlm_p(NRLM_ARR_PTL + 2u, 0u);
        (*st).tn1[4] = nrlm_ptm(4u) * nrlm_p(NRLM_ARR_PTL + 3u, 0u);
        (*st).tgn1[1] = nrlm_ptm(8u) * nrlm_p(NRLM_ARR_PMA + 8u, 0u) * (*st).tn1[4] * (*st).tn1[4] / nrlm_square(ptl30);
    }

    let b = NrlmBates(tinf, tlb, nrlm_ptm(5u), s);
    let xmm = nrlm_pdm(2u, 4u);
    // The turbopause height varies with latitude and season.
    let zhf = nrlm_pdl(1u, 24u) * (f64(1.0) + nrlm_pdl(0u, 24u) * nrlm_sin(NRLM_DGTR * input.g_lat) *
                                                  nrlm_cos(NRLM_DR * (input.doy - nrlm_p(NRLM_ARR_PT, 13u))));
    let zhm28 = nrlm_pdm(2u, 3u) * nrlm_pdl(1u, 5u);
    let flux = f64(1.0) + nrlm_pdl(0u, 23u) * (input.f107a - f64(150.0));
    // Anomalous O: a hot population with its own isothermal profile.
    let tho = nrlm_pdm(7u, 9u) * nrlm_pdl(0u, 6u);

    // N2, He, O, O2, Ar, H, N, anomalous O: their pd and pdm rows, masses, thermal diffusion, the
    // height up to which they mix, and where they go in d.
    var pd_rows = array<u32, 8>(2u, 0u, 1u, 4u, 5u, 6u, 7u, 8u);
    var pdm_rows = array<u32, 8>(2u, 0u, 1u, 3u, 4u, 5u, 6u, 7u);
    var masses = array<f64, 8>(28.0, 4.0, 16.0, 32.0, 40.0, 1.0, 14.0, 16.0);
    var alphas = array<f64, 8>(0.0, -0.38, 0.0, 0.0, 0.17, -0.38, 0.0, 0.0);
    var limits = array<f64, 8>(160.0, 200.0, 300.0, 250.0, 240.0, 320.0, 450.0, -1.0);
    var slots = array<u32, 8>(2u, 0u, 1u, 3u, 4u, 6u, 7u, 8u);
    var b28 = f64(0.0);
    for (var sp = 0u; sp < 8u; sp++) {
        let row = pdm_rows[sp];
        let mass = masses[sp];
        let alpha = alphas[sp];
        // He mixes strictly below its limit, the others at and below theirs.
        var mixed = z <= limits[sp];
        if (sp == 1u) {
            mixed = z < limits[sp];
        }
        var bates = b;
        if (sp == 7u) {
            bates = NrlmBates(tho, tho, b.zlb, b.s2);
        }
        let db = nrlm_pdm(row, 0u) * nrlm_exp(g[NRLM_ARR_PD + pd_rows[sp]]) * nrlm_p(NRLM_ARR_PD + pd_rows[sp], 0u);
        // Diffusive density at z; at the turbopause base (N2's always, for the others' ground
        // ratios); the mixed density at z from there.
        var dens = array<f64, 3>(0.0, 0.0, 0.0);
        var jobs = 1u;
        if (mixed || sp == 0u) {
            jobs = 2u;
        }
        if (mixed) {
            jobs = 3u;
        }
        for (var j = 0u; j < jobs; j++) {
            var at = z;
            var base = db;
            var xm = mass;
            var al = alpha;
            if (j == 1u) {
                at = nrlm_pdm(row, 2u);
                if (sp == 0u) {
                    at = nrlm_pdm(2u, 2u) * zhf;
                }
                xm = mass - xmm;
                al = alpha - f64(1.0);
            } else if (j == 2u) {
                base = dens[1];
                xm = xmm;
                al = f64(0.0);
            }
            dens[j] = nrlm_densu(st, at, base, bates, xm, al);
        }
        var n = dens[0];
        if (sp == 0u) {
            b28 = dens[1];
        }
        if (mixed) {
            if (sp == 0u) {
                (*st).dm28 = dens[2];
            }
            n = nrlm_dnet(n, dens[2], zhm28, xmm, mass);
        }
        // Up to two corrections (a logistic step of size r centred at zh; the one-width form is the
        // two-width one with equal widths): the ground ratio to N2 or O's flux-dependent one, then
        // chemistry; O2 also departs from diffusive equilibrium above the lower boundary, mixed
        // or not.
        var r = array<f64, 2>(0.0, 0.0);
        var h1 = array<f64, 2>(1.0, 1.0);
        var zh = array<f64, 2>(0.0, 0.0);
        var h2 = array<f64, 2>(1.0, 1.0);
        var apply = array<bool, 2>(false, false);
        if (mixed && sp >= 1u && sp <= 6u) {
            var ratio_h = nrlm_pdl(1u, 1u);
            var ratio_z = nrlm_pdl(1u, 0u);
            var factor = f64(1.0);
            if (sp == 3u) {
                ratio_h = nrlm_pdl(1u, 7u);
                ratio_z = nrlm_pdl(1u, 6u);
            } else if (sp == 4u) {
                ratio_h = nrlm_pdl(1u, 9u);
                ratio_z = nrlm_pdl(1u, 8u);
            } else if (sp == 5u) {
                ratio_h = nrlm_pdl(1u, 11u);
                ratio_z = nrlm_pdl(1u, 10u);
                factor = abs(nrlm_pdl(1u, 17u));
            } else if (sp == 6u) {
                ratio_h = nrlm_pdl(0u, 1u);
                ratio_z = nrlm_pdl(0u, 0u);
                factor = abs(nrlm_pdl(0u, 2u));
            }
            if (sp == 2u) {
                r[0] = nrlm_pdm(1u, 1u) * nrlm_pdl(1u, 16u) * flux;
                h1[0] = nrlm_pdm(1u, 5u) * nrlm_pdl(1u, 3u);
                zh[0] = nrlm_pdm(1u, 4u) * nrlm_pdl(1u, 2u);
                h2[0] = nrlm_pdm(1u, 5u) * nrlm_pdl(1u, 4u);
            } else {
                r[0] = nrlm_log(b28 * nrlm_pdm(row, 1u) * factor / dens[1]);
                h1[0] = nrlm_pdm(row, 5u) * ratio_h;
                zh[0] = nrlm_pdm(row, 4u) * ratio_z;
                h2[0] = h1[0];
            }
            apply[0] = true;
            if (sp == 2u || sp == 5u || sp == 6u) {
                var cr = nrlm_pdl(1u, 14u);
                var ch = nrlm_pdl(1u, 13u);
                var cz = nrlm_pdl(1u, 12u);
                if (sp == 5u) {
                    cr = nrlm_pdl(1u, 20u);
                    ch = nrlm_pdl(1u, 19u);
                    cz = nrlm_pdl(1u, 18u);
                } else if (sp == 6u) {
                    cr = nrlm_pdl(0u, 5u);
                    ch = nrlm_pdl(0u, 4u);
                    cz = nrlm_pdl(0u, 3u);
                }
                r[1] = nrlm_pdm(row, 3u) * cr;
                h1[1] = nrlm_pdm(row, 7u) * ch;
                zh[1] = nrlm_pdm(row, 6u) * cz;
                h2[1] = h1[1];
                apply[1] = true;
            }
        }
        if (sp == 3u) {
            r[1] = nrlm_pdm(3u, 3u) * nrlm_pdl(1u, 23u) * flux;
            h1[1] = nrlm_pdm(3u, 7u) * nrlm_pdl(1u, 22u);
            zh[1] = nrlm_pdm(3u, 6u) * nrlm_pdl(1u, 21u);
            h2[1] = nrlm_pdm(3u, 7u) * nrlm_pdl(0u, 22u);
            apply[1] = true;
        }
        for (var c = 0u; c < 2u; c++) {
            if (apply[c]) {
                n = n * nrlm_ccor2(z, r[c], h1[c], zh[c], h2[c]);
            }
        }
        d[slots[sp]] = n;
    }
    let zsht = nrlm_pdm(7u, 5u);
    let zmho = nrlm_pdm(7u, 4u);
    let zsho = nrlm_scalh(st, zmho, 16.0, tho);
    d[8] = d[8] * nrlm_exp(-zsht / zsho * (nrlm_exp(-(z - zmho) / zsht) - f64(1.0)));
    return d;
}

// The total mass density including anomalous oxygen (g/cm^3) at any altitude: the thermosphere
// above 72.5 km, the mixed middle and lower atmosphere joined to it below.
fn nrlm_gtd7d(input: NrlmInput) -> f64 {
    var st: NrlmState;
    nrlm_prepare(&st, input);
    st.zn1 = array<f64, 5>(nrlm_pdl(1u, 15u), 110.0, 100.0, 90.0, 72.5);
    let zn2_top = f64(72.5);
    let zmix = f64(62.5);
    let xmm = nrlm_pdm(2u, 4u);
    let alt = input.alt;
    let z = max(alt, zn2_top);
    let g = nrlm_expansions(&st, input, z);
    let u = nrlm_gts7(&st, input, z, g);
    var d = u;
    if (alt < zn2_top) {
        // Middle-atmosphere node temperatures, joined to the thermosphere's lowest node.
        st.tgn2[0] = st.tgn1[1];
        st.tn2[0] = st.tn1[4];
        st.tn2[1] = nrlm_p(NRLM_ARR_PMA, 0u) * nrlm_pavgm(0u) / (f64(1.0) - g[NRLM_ARR_PMA]);
        st.tn2[2] = nrlm_p(NRLM_ARR_PMA + 1u, 0u) * nrlm_pavgm(1u) / (f64(1.0) - g[NRLM_ARR_PMA + 1u]);
        st.tn2[3] = nrlm_p(NRLM_ARR_PMA + 2u, 0u) * nrlm_pavgm(2u) / (f64(1.0) - g[NRLM_ARR_PMA + 2u]);
        st.tgn2[1] = nrlm_pavgm(8u) * nrlm_p(NRLM_ARR_PMA + 9u, 0u) * (f64(1.0) + g[NRLM_ARR_PMA + 9u]) * st.tn2[3] *
                     st.tn2[3] / nrlm_square(nrlm_p(NRLM_ARR_PMA + 2u, 0u) * nrlm_pavgm(2u));
        st.tn3[0] = st.tn2[3];
        if (alt <= f64(32.5)) {
            st.tgn3[0] = st.tgn2[1];
            st.tn3[1] = nrlm_p(NRLM_ARR_PMA + 3u, 0u) * nrlm_pavgm(3u) / (f64(1.0) - g[NRLM_ARR_PMA + 3u]);
            st.tn3[2] = nrlm_p(NRLM_ARR_PMA + 4u, 0u) * nrlm_pavgm(4u) / (f64(1.0) - g[NRLM_ARR_PMA + 4u]);
            st.tn3[3] = nrlm_p(NRLM_ARR_PMA + 5u, 0u) * nrlm_pavgm(5u) / (f64(1.0) - g[NRLM_ARR_PMA + 5u]);
            st.tn3[4] = nrlm_p(NRLM_ARR_PMA + 6u, 0u) * nrlm_pavgm(6u) / (f64(1.0) - g[NRLM_ARR_PMA + 6u]);
            st.tgn3[1] = nrlm_p(NRLM_ARR_PMA + 7u, 0u) * nrlm_pavgm(7u) * (f64(1.0) + g[NRLM_ARR_PMA + 7u]) *
                         st.tn3[4] * st.tn3[4] / nrlm_square(nrlm_p(NRLM_ARR_PMA + 6u, 0u) * nrlm_pavgm(6u));
        }
        // Linear transition to full mixing below 72.5 km.
        var dmc = f64(0.0);
        if (alt > zmix) {
            dmc = f64(1.0) - (zn2_top - alt) / (zn2_top - zmix);
        }
        let dz28 = u[2];
        var dmr = u[2] / st.dm28 - f64(1.0);
        d[2] = nrlm_densm(&st, alt, st.dm28, xmm) * (f64(1.0) + dmr * dmc);
        dmr = u[0] / (dz28 * nrlm_pdm(0u, 1u)) - f64(1.0);
        d[0] = d[2] * nrlm_pdm(0u, 1u) * (f64(1.0) + dmr * dmc);
        dmr = u[3] / (dz28 * nrlm_pdm(3u, 1u)) - f64(1.0);
        d[3] = d[2] * nrlm_pdm(3u, 1u) * (f64(1.0) + dmr * dmc);
        dmr = u[4] / (dz28 * nrlm_pdm(4u, 1u)) - f64(1.0);
        d[4] = d[2] * nrlm_pdm(4u, 1u) * (f64(1.0) + dmr * dmc);
        d[1] = f64(0.0);
        d[6] = f64(0.0);
        d[7] = f64(0.0);
        d[8] = f64(0.0);
    }
    return f64(1.66e-24) * (f64(4.0) * d[0] + f64(16.0) * d[1] + f64(28.0) * d[2] + f64(32.0) * d[3] +
                            f64(40.0) * d[4] + d[6] + f64(14.0) * d[7] + f64(16.0) * d[8]);
}

// Total mass density in kg/m^3: a negative altitude counts as 0 km, 1500 km and above give 0.
fn nrlmsise_density_kg_m3(input: NrlmInput) -> f64 {
    var q = input;
    if (q.alt < f64(0.0)) {
        q.alt = f64(0.0);
    }
    if (!(q.alt < f64(1500.0))) {
        return f64(0.0);
    }
    let rho = nrlm_gtd7d(q) * f64(1000.0);
    if (!(rho > f64(0.0))) {
        return f64(0.0);
    }
    return rho;
}

// ─── Drag acceleration via NRLMSISE density (f64 wrapper) ───
// The model in 64 bits inside the force evaluation (no pipeline compiles it: the table variant
// reads precomputed densities and the fused variant evaluates the model in 32 bits).
fn nrlm_drag_accel_f64(pos_teme: vec3<f64>, vel_teme: vec3<f64>, rot_ds: array<ds, 9>, epoch: NrlmEpoch, cd: f32,
                       am_drag: f32, omega_earth: f32, r_eq: f64) -> vec3<f64> {
    let rot = ds_rot_to_f64(rot_ds);
    let r = mat3_mul_f64_vec3(rot, pos_teme);
    let v = mat3_mul_f64_vec3(rot, vel_teme);
    let w = f64(omega_earth);
    let v_rel = v - vec3<f64>(-w * r.y, w * r.x, f64(0.0));
    let radius = f64_sqrt(dot(r, r));
    let speed = f64_sqrt(dot(v_rel, v_rel));
    if (radius == f64(0.0) || speed == f64(0.0)) {
        return vec3<f64>(f64(0.0));
    }
    let sin_phi = r.z / radius;
    let height = radius - r_eq * f64_sqrt(f64(0.9933056200098587) /
                                          (f64(1.0) - f64(0.0066943799901413165) * (f64(1.0) - sin_phi * sin_phi)));
    let lat = f64(asin(f32(sin_phi))) * f64(57.29577951308232);
    let lon = f64(atan2(f32(r.y), f32(r.x))) * f64(57.29577951308232);
    var lst = f64(epoch.sec) / f64(3600.0) + lon / f64(15.0);
    lst = lst - f64(24.0) * nrlm_floor(lst / f64(24.0));
    var ap: array<f64, 7>;
    for (var i = 0; i < 7; i++) {
        ap[i] = f64(epoch.ap_a[i]);
    }
    let input = NrlmInput(f64(epoch.doy), f64(epoch.sec), height, lat, lon, lst, f64(epoch.f107a), f64(epoch.f107),
                          ap[0], ap);
    let rho = nrlmsise_density_kg_m3(input);
    if (rho == f64(0.0)) {
        return vec3<f64>(f64(0.0));
    }
    let a = f64(-0.5) * rho * f64(cd) * f64(am_drag) * f64(1000.0) * speed * v_rel;
    return mat3_transpose_mul_f64_vec3(rot, a);
}
)wgsl";

}  // namespace nv::gpu::shaders
