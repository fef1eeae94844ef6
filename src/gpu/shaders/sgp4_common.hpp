// The WGSL shared by the two SGP4 kernels: bindings, accurate trigonometry, the secular and
// drag terms, and everything after the mean elements. Each kernel's embedded text is still one
// complete constant: the pieces are joined at compile time.
#pragma once

#include <array>
#include <cstddef>

namespace nv::gpu::shaders {

// Evaluates SGP4 for a grid of satellites and epochs in double-single WGSL, and gives the kernels
// a compile-time way to join shader texts. An invocation calls begin_item first, stops if the item
// lies outside the grid, and then passes its state through secular_terms, mean_state and
// finish_item. The satellite constants lie field by field, so sat_field reads field f of satellite
// s at f * n_sats + s. An item ends either in finish_item, which writes six output values and a
// status, or in write_nan, which fills the same six slots with NaN. The ds type and its ds_
// functions must be declared in the same shader module.
inline constexpr char SGP4_KERNEL_COMMON[] = R"wgsl(const WORKGROUP_SIZE: u32 = 256u;

struct Params {
    n_sats: u32,
    n_epochs: u32,
    dispatch_width: u32,
}

@group(0) @binding(0) var<storage, read> constants: array<ds>;
@group(0) @binding(1) var<storage, read> tsince_buf: array<ds>;
@group(0) @binding(2) var<storage, read_write> output: array<ds>;
@group(0) @binding(3) var<storage, read_write> errors: array<i32>;
@group(0) @binding(4) var<uniform> params: Params;

// Sine and cosine to double-single accuracy: the native single-precision functions (the
// library's ds_sincos) can be off by micro-radians on some adapters, which is metres here. The
// argument is reduced by quarter turns and both series summed in double-single.
const DS_HALF_PI: ds = ds(1.5707964, -4.371139e-8);

fn sg_sincos(a: ds) -> DsSinCos {
    let q = round(ds_to_f32(a) / 1.5707964);
    let r = ds_sub(a, ds_mul_f32(DS_HALF_PI, q));
    let r2 = ds_mul(r, r);
    var sn = DS_ONE;
    var cs = DS_ONE;
    for (var i = 9; i >= 1; i = i - 1) {
        let fi = f32(i);
        sn = ds_sub(DS_ONE, ds_div(ds_mul(r2, sn), ds_from_f32((2.0 * fi) * (2.0 * fi + 1.0))));
        cs = ds_sub(DS_ONE, ds_div(ds_mul(r2, cs), ds_from_f32((2.0 * fi - 1.0) * (2.0 * fi))));
    }
    sn = ds_mul(sn, r);
    let quadrant = i32(q) & 3;
    if (quadrant == 1) {
        return DsSinCos(cs, ds_neg(sn));
    } else if (quadrant == 2) {
        return DsSinCos(ds_neg(sn), ds_neg(cs));
    } else if (quadrant == 3) {
        return DsSinCos(ds_neg(cs), sn);
    }
    return DsSinCos(sn, cs);
}

// The native arctangent refined by one Newton step on the accurate sine and cosine.
fn sg_atan2(y: ds, x: ds) -> ds {
    let theta = ds_atan2(y, x);
    let e = sg_sincos(theta);
    let num = ds_sub(ds_mul(y, e.cs), ds_mul(x, e.sn));
    let den = ds_add(ds_mul(x, e.cs), ds_mul(y, e.sn));
    return ds_add(theta, ds_div(num, den));
}

// x^(2/3) to double-single accuracy: the library's value carries single-precision error (its
// correction is formed in single precision), which is a metre at 1e8 m; one more Newton step on
// y^3 = x^2 in double-single.
fn sg_pow_two_thirds(x: ds) -> ds {
    let y = ds_pow_two_thirds(x);
    if (y.x == 0.0) {
        return y;
    }
    let y2 = ds_mul(y, y);
    return ds_sub(y, ds_div(ds_sub(ds_mul(y2, y), ds_mul(x, x)), ds_mul_f32(y2, 3.0)));
}

fn sat_field(f: u32, s: u32) -> ds {
    return constants[f * params.n_sats + s];
}

fn write_nan(k: u32, status: i32) {
    let nan = ds(bitcast<f32>(0x7FC00000u), 0.0);
    for (var c = 0u; c < 6u; c = c + 1u) {
        output[6u * k + c] = nan;
    }
    errors[k] = status;
}

// Mean elements after the secular and drag terms, ready for the periodic terms.
struct MeanState {
    em: ds,
    argpm: ds,
    mm: ds,
    nodem: ds,
    am: ds,
    nm: ds,
    status: i32,
}

// The short-period coefficients that depend on the inclination.
struct ShortCoefficients {
    aycof: ds,
    xlcof: ds,
    con41: ds,
    x1mth2: ds,
    x7thm1: ds,
}

struct Physical {
    j2: ds,
    xke: ds,
    radiusearthkm: ds,
}

// Long-period terms, Kepler's equation, short-period terms and the orientation vectors; writes
// the item's state and status.
fn finish_item(k: u32, ms: MeanState, inclo: ds, sc: ShortCoefficients, ph: Physical) {
    let am = ms.am;
    let em = ms.em;
    let argsc = sg_sincos(ms.argpm);
    let axnl = ds_mul(em, argsc.cs);
    let temp0 = ds_div(DS_ONE, ds_mul(am, ds_sub(DS_ONE, ds_mul(em, em))));
    let aynl = ds_add(ds_mul(em, argsc.sn), ds_mul(temp0, sc.aycof));
    let xl = ds_add(ds_add(ds_add(ms.mm, ms.argpm), ms.nodem), ds_mul(ds_mul(temp0, sc.xlcof), axnl));
    let u = ds_rem_euclid(ds_sub(xl, ms.nodem), DS_TWO_PI);

    var eo1 = u;
    for (var ktr = 0; ktr < 10; ktr = ktr + 1) {
        let e = sg_sincos(eo1);
        let num = ds_sub(ds_add(ds_sub(u, ds_mul(aynl, e.cs)), ds_mul(axnl, e.sn)), eo1);
        let den = ds_sub(ds_sub(DS_ONE, ds_mul(e.cs, axnl)), ds_mul(e.sn, aynl));
        var tem5 = ds_div(num, den);
        if (abs(tem5.x) < 1.0e-10) {
            break;
        }
        if (tem5.x >= 0.95) {
            tem5 = ds(0.95, 0.0);
        } else if (tem5.x <= -0.95) {
            tem5 = ds(-0.95, 0.0);
        }
        eo1 = ds_add(eo1, tem5);
    }
    let e = sg_sincos(eo1);

    let ecose = ds_add(ds_mul(axnl, e.cs), ds_mul(aynl, e.sn));
    let esine = ds_sub(ds_mul(axnl, e.sn), ds_mul(aynl, e.cs));
    let el2 = ds_add(ds_mul(axnl, axnl), ds_mul(aynl, aynl));
    let pl = ds_mul(am, ds_sub(DS_ONE, el2));
    if (ds_lt(pl, DS_ZERO)) {
        write_nan(k, 4);
        return;
    }
    let rl = ds_mul(am, ds_sub(DS_ONE, ecose));
    let rdotl = ds_div(ds_mul(ds_sqrt(am), esine), rl);
    let rvdotl = ds_div(ds_sqrt(pl), rl);
    let betal = ds_sqrt(ds_sub(DS_ONE, el2));
    let temp = ds_div(esine, ds_add(DS_ONE, betal));
    let am_rl = ds_div(am, rl);
    let sinu = ds_mul(am_rl, ds_sub(ds_sub(e.sn, aynl), ds_mul(axnl, temp)));
    let cosu = ds_mul(am_rl, ds_add(ds_sub(e.cs, axnl), ds_mul(aynl, temp)));
    var su = sg_atan2(sinu, cosu);
    let sin2u = ds_mul(ds_mul_f32(cosu, 2.0), sinu);
    let cos2u = ds_sub(DS_ONE, ds_mul(ds_mul_f32(sinu, 2.0), sinu));
    let temp1 = ds_div(ds_mul_f32(ph.j2, 0.5), pl);
    let temp2 = ds_div(temp1, pl);
    let inc = sg_sincos(inclo);
    let sinip = inc.sn;
    let cosip = inc.cs;

    let t2_15 = ds_mul_f32(temp2, 1.5);
    let mrt = ds_add(ds_mul(rl, ds_sub(DS_ONE, ds_mul(ds_mul(t2_15, betal), sc.con41))),
                     ds_mul(ds_mul(ds_mul_f32(temp1, 0.5), sc.x1mth2), cos2u));
    su = ds_sub(su, ds_mul(ds_mul(ds_mul_f32(temp2, 0.25), sc.x7thm1), sin2u));
    let xnode = ds_add(ms.nodem, ds_mul(ds_mul(t2_15, cosip), sin2u));
    let xinc = ds_add(inclo, ds_mul(ds_mul(ds_mul(t2_15, cosip), sinip), cos2u));
    let nm_t1 = ds_mul(ms.nm, temp1);
    let mvt = ds_sub(rdotl, ds_div(ds_mul(ds_mul(nm_t1, sc.x1mth2), sin2u), ph.xke));
    let rvdot = ds_add(rvdotl, ds_div(ds_mul(nm_t1, ds_add(ds_mul(sc.x1mth2, cos2u), ds_mul_f32(sc.con41, 1.5))), ph.xke));

    let s_su = sg_sincos(su);
    let s_node = sg_sincos(xnode);
    let s_inc = sg_sincos(xinc);
    let xmx = ds_neg(ds_mul(s_node.sn, s_inc.cs));
    let xmy = ds_mul(s_node.cs, s_inc.cs);
    let ux = ds_add(ds_mul(xmx, s_su.sn), ds_mul(s_node.cs, s_su.cs));
    let uy = ds_add(ds_mul(xmy, s_su.sn), ds_mul(s_node.sn, s_su.cs));
    let uz = ds_mul(s_inc.sn, s_su.sn);
    let vx = ds_sub(ds_mul(xmx, s_su.cs), ds_mul(s_node.cs, s_su.sn));
    let vy = ds_sub(ds_mul(xmy, s_su.cs), ds_mul(s_node.sn, s_su.sn));
    let vz = ds_mul(s_inc.sn, s_su.cs);

    let r = ds_mul(mrt, ph.radiusearthkm);
    let vscale = ds_div(ds_mul(ph.radiusearthkm, ph.xke), ds(60.0, 0.0));
    output[6u * k + 0u] = ds_mul(r, ux);
    output[6u * k + 1u] = ds_mul(r, uy);
    output[6u * k + 2u] = ds_mul(r, uz);
    output[6u * k + 3u] = ds_mul(ds_add(ds_mul(mvt, ux), ds_mul(rvdot, vx)), vscale);
    output[6u * k + 4u] = ds_mul(ds_add(ds_mul(mvt, uy), ds_mul(rvdot, vy)), vscale);
    output[6u * k + 5u] = ds_mul(ds_add(ds_mul(mvt, uz), ds_mul(rvdot, vz)), vscale);
    var status = 0;
    if (mrt.x < 1.0) {
        status = 6;
    }
    errors[k] = status;
}

fn physical(s: u32) -> Physical {
    return Physical(sat_field(28u, s), sat_field(27u, s), sat_field(26u, s));
}

// Angles after the secular gravity and drag terms, before any deep-space rates.
struct Secular {
    mm: ds,
    argpm: ds,
    nodem: ds,
    tempa: ds,
    tempe: ds,
    templ: ds,
}

fn secular_terms(s: u32, t: ds) -> Secular {
    let t2 = ds_mul(t, t);
    let t3 = ds_mul(t2, t);
    let t4 = ds_mul(t3, t);
    let bstar = sat_field(6u, s);
    let xmdf = ds_add(sat_field(0u, s), ds_mul(sat_field(7u, s), t));
    let argpdf = ds_add(sat_field(1u, s), ds_mul(sat_field(8u, s), t));
    let nodedf = ds_add(sat_field(3u, s), ds_mul(sat_field(9u, s), t));
    let nodem = ds_add(nodedf, ds_mul(sat_field(10u, s), t2));
    let tempa = ds_sub(DS_ONE, ds_mul(sat_field(11u, s), t));
    let tempe = ds_mul(ds_mul(bstar, sat_field(12u, s)), t);
    let templ = ds_mul(sat_field(22u, s), t2);

    // The higher-order drag terms for every satellite, blended away for the simplified ones so
    // that both kinds share one path.
    var mask = 1.0;
    if (sat_field(35u, s).x == 1.0) {
        mask = 0.0;
    }
    let delomg = ds_mul(sat_field(17u, s), t);
    let c = ds_add(DS_ONE, ds_mul(sat_field(21u, s), sg_sincos(xmdf).cs));
    let delm = ds_mul(sat_field(18u, s), ds_sub(ds_mul(ds_mul(c, c), c), sat_field(19u, s)));
    let tmp = ds_add(delomg, delm);
    let mm_full = ds_add(xmdf, tmp);
    let argpm_full = ds_sub(argpdf, tmp);
    let tempa_full = ds_sub(ds_sub(ds_sub(tempa, ds_mul(sat_field(14u, s), t2)), ds_mul(sat_field(15u, s), t3)),
                            ds_mul(sat_field(16u, s), t4));
    let tempe_full = ds_add(tempe, ds_mul(ds_mul(bstar, sat_field(13u, s)), ds_sub(sg_sincos(mm_full).sn, sat_field(20u, s))));
    let templ_full = ds_add(ds_add(templ, ds_mul(sat_field(23u, s), t3)),
                            ds_mul(t4, ds_add(sat_field(24u, s), ds_mul(t, sat_field(25u, s)))));
    return Secular(ds_add(xmdf, ds_mul_f32(ds_sub(mm_full, xmdf), mask)),
                   ds_add(argpdf, ds_mul_f32(ds_sub(argpm_full, argpdf), mask)),
                   nodem,
                   ds_add(tempa, ds_mul_f32(ds_sub(tempa_full, tempa), mask)),
                   ds_add(tempe, ds_mul_f32(ds_sub(tempe_full, tempe), mask)),
                   ds_add(templ, ds_mul_f32(ds_sub(templ_full, templ), mask)));
}

// Semi-major axis and mean motion from the drag terms, the eccentricity and mean-motion checks,
// and the angles reduced to one turn.
fn mean_state(sec: Secular, em0: ds, argpm0: ds, mm0: ds, nodem0: ds, no_unkozai: ds, xke: ds) -> MeanState {
    let am = ds_mul(sg_pow_two_thirds(ds_div(xke, no_unkozai)), ds_mul(sec.tempa, sec.tempa));
    let nm = ds_div(xke, ds_mul(am, ds_sqrt(am)));
    var em = ds_sub(em0, sec.tempe);
    var status = 0;
    if (ds_lt(em, ds(-0.001, 0.0)) || ds_ge(em, DS_ONE)) {
        status = 1;
    }
    if (ds_le(nm, DS_ZERO)) {
        status = 2;
    }
    if (ds_lt(em, ds(1.0e-6, 0.0))) {
        em = ds(1.0e-6, 0.0);
    }
    let mm = ds_add(mm0, ds_mul(no_unkozai, sec.templ));
    let xlm = ds_rem_euclid(ds_add(ds_add(mm, argpm0), nodem0), DS_TWO_PI);
    let nodem = ds_rem_euclid(nodem0, DS_TWO_PI);
    let argpm = ds_rem_euclid(argpm0, DS_TWO_PI);
    return MeanState(em, argpm, ds_rem_euclid(ds_sub(ds_sub(xlm, argpm), nodem), DS_TWO_PI), nodem, am, nm, status);
}

// The (satellite, epoch) item of an invocation, k = epoch x n_sats + satellite, and whether it is
// inside the grid.
struct Item {
    k: u32,
    s: u32,
    inside: bool,
}

fn begin_item(gid: vec3<u32>, lid: u32) -> Item {
    ds_set_thread_id(lid);
    let k = gid.y * params.dispatch_width + gid.x;
    return Item(k, k % params.n_sats, k < params.n_sats * params.n_epochs);
}
)wgsl";

// The texts one after another, with one terminating zero.
template <std::size_t... N>
consteval auto join_texts(const char (&... texts)[N]) {
  // Each N counts its literal's own terminating zero, so the sum less one per text, plus one,
  // leaves room for all characters and a single final zero. For "ab" and "cde" that is 3 + 4 - 2 +
  // 1 = 6: five characters and the zero. The empty braces zero the whole array, which supplies
  // that last zero and leaves no element indeterminate, as a constexpr result requires. At least
  // one text must be passed, because a fold over + has no value for an empty pack.
  std::array<char, (N + ...) - sizeof...(N) + 1> out{};
  std::size_t at = 0;
  // The lambda captures out and at by reference, so each call carries on where the previous one
  // stopped. The length travels as a separate argument because the array decays to a pointer here
  // and its size would be lost. The comma fold below runs the calls from left to right, so the
  // texts land in argument order: with "ab" and "cde", at goes from 0 to 2 and then to 5. That
  // order matters to the shader, since a leading comment or declaration has to stay where the
  // caller put it.
  auto append = [&](const char* text, std::size_t n) {
    // Stopping at i + 1 < n copies everything but the literal's terminating zero. A zero kept here
    // would end up in the middle of the joined shader source and also push at past the room
    // reserved for the characters. Writing the test as i + 1 < n rather than i < n - 1 avoids
    // unsigned wraparound if n were ever 0. An empty literal has n = 1 and copies nothing. The
    // function is consteval, so an index beyond the end of out would stop the build rather than
    // corrupt memory.
    for (std::size_t i = 0; i + 1 < n; ++i) out[at++] = text[i];
  };
  (append(texts, N), ...);
  // By now at equals out.size() - 1, and the element there still holds the zero from the
  // initialisation. The array is returned by value and owns its characters, so whoever wants a
  // pointer or a view into it must first store it in an object that lives long enough. Its size
  // includes the final zero: the six elements for "ab" and "cde" hold five characters of text, and
  // a view of the text alone has to take one less than size().
  return out;
}

}  // namespace nv::gpu::shaders
