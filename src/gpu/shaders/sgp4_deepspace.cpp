// SDP4 for the non-resonant deep-space element sets in double-single arithmetic: the near-earth
// secular terms plus the linear deep-space rates and the lunar-solar periodics. Resonant sets
// need a sequential integration per satellite and stay on the CPU.
#include "gpu/shaders/embedded.hpp"
#include "gpu/shaders/sgp4_common.hpp"

namespace nv::gpu::shaders {

// Builds the complete deep-space shader, in which each invocation computes one satellite at one
// time. The entry point takes the secular terms from the common text, adds the linear rates and
// passes the sums to mean_state. It then adds the solar and lunar sums, less their stored epoch
// values, to the mean elements. From the perturbed inclination it forms new short-period
// coefficients, and finish_item turns the result into the output state. Items with a nonzero
// status before that last step are written as NaN with the status in errors.
constexpr auto kernel_text = join_texts("// SGP4 deep-space kernel\n", SGP4_KERNEL_COMMON, R"wgsl(
const ZNS: f32 = 1.19459e-5;
const ZES: f32 = 0.01675;
const ZNL: f32 = 1.5835218e-4;
const ZEL: f32 = 0.05490;
// Radians from 180 degrees of the perturbed inclination inside which an item is left to the CPU.
const RETROGRADE_EQUATORIAL_MARGIN: f32 = 1.0e-3;
const STATUS_LEFT_TO_CPU: i32 = 8;
// 1.5e-12 in double-single.
const XLCOF_DIVISOR_FLOOR: ds = ds(1.5e-12, 5.9937043e-21);

// The phase terms of the Sun or the Moon at one time.
struct ThirdBody {
    f2: ds,
    f3: ds,
    sinzf: ds,
}

fn third_body(zm: ds, ecc: f32) -> ThirdBody {
    let zf = ds_add(zm, ds_mul_f32(sg_sincos(zm).sn, 2.0 * ecc));
    let z = sg_sincos(zf);
    return ThirdBody(ds_sub(ds_mul_f32(ds_mul(z.sn, z.sn), 0.5), ds(0.25, 0.0)), ds_mul_f32(ds_mul(z.sn, z.cs), -0.5),
                     z.sn);
}

// A periodic sum c2 f2 + c3 f3 with c2 at field f and c3 at field f + 1.
fn periodic(f: u32, s: u32, b: ThirdBody) -> ds {
    return ds_add(ds_mul(sat_field(f, s), b.f2), ds_mul(sat_field(f + 1u, s), b.f3));
}

@compute @workgroup_size(WORKGROUP_SIZE)
fn sgp4_deepspace(@builtin(global_invocation_id) gid: vec3<u32>,
                  @builtin(local_invocation_index) lid: u32) {
    let item = begin_item(gid, lid);
    if (!item.inside) {
        return;
    }
    let k = item.k;
    let s = item.s;
    let t = tsince_buf[k];
    let ph = physical(s);
    let sec = secular_terms(s, t);

    // Linear deep-space secular rates.
    let em0 = ds_add(sat_field(4u, s), ds_mul(sat_field(36u, s), t));
    let inclm = ds_add(sat_field(2u, s), ds_mul(sat_field(37u, s), t));
    let argpm0 = ds_add(sec.argpm, ds_mul(sat_field(40u, s), t));
    let nodem0 = ds_add(sec.nodem, ds_mul(sat_field(39u, s), t));
    let mm0 = ds_add(sec.mm, ds_mul(sat_field(38u, s), t));
    let ms = mean_state(sec, em0, argpm0, mm0, nodem0, sat_field(5u, s), ph.xke);

    // Lunar-solar periodics, relative to their values at the element epoch.
    let sol = third_body(ds_add(sat_field(41u, s), ds_mul_f32(t, ZNS)), ZES);
    let lun = third_body(ds_add(sat_field(42u, s), ds_mul_f32(t, ZNL)), ZEL);
    let pe = ds_sub(ds_add(periodic(43u, s, sol), periodic(55u, s, lun)), sat_field(67u, s));
    let pinc = ds_sub(ds_add(periodic(45u, s, sol), periodic(57u, s, lun)), sat_field(70u, s));
    let pl = ds_sub(ds_add(ds_add(periodic(47u, s, sol), ds_mul(sat_field(49u, s), sol.sinzf)),
                           ds_add(periodic(59u, s, lun), ds_mul(sat_field(61u, s), lun.sinzf))), sat_field(71u, s));
    let pgh = ds_sub(ds_add(ds_add(periodic(50u, s, sol), ds_mul(sat_field(52u, s), sol.sinzf)),
                            ds_add(periodic(62u, s, lun), ds_mul(sat_field(64u, s), lun.sinzf))), sat_field(68u, s));
    let phh = ds_sub(ds_add(periodic(53u, s, sol), periodic(65u, s, lun)), sat_field(69u, s));
    var xincp = ds_add(inclm, pinc);
    let ep = ds_add(ms.em, pe);
    let mp = ds_add(ms.mm, pl);
    let si = sg_sincos(xincp);
    var argpp: ds;
    var nodep: ds;
    if (xincp.x >= 0.2) {
        let phs = ds_div(phh, si.sn);
        argpp = ds_add(ms.argpm, ds_sub(pgh, ds_mul(si.cs, phs)));
        nodep = ds_add(ms.nodem, phs);
    } else {
        // Lyddane's form, which stays regular at small inclinations.
        let sn = sg_sincos(ms.nodem);
        let pinc_cos = ds_mul(pinc, si.cs);
        let alfdp = ds_add(ds_add(ds_mul(si.sn, sn.sn), ds_mul(phh, sn.cs)), ds_mul(pinc_cos, sn.sn));
        let betdp = ds_add(ds_sub(ds_mul(si.sn, sn.cs), ds_mul(phh, sn.sn)), ds_mul(pinc_cos, sn.cs));
        let xls = ds_add(ds_add(ds_add(ds_add(ms.mm, ms.argpm), pl), pgh),
                         ds_mul(ds_sub(si.cs, ds_mul(pinc, si.sn)), ms.nodem));
        nodep = sg_atan2(alfdp, betdp);
        if (abs(ds_sub(ms.nodem, nodep).x) > 3.14159265) {
            if (nodep.x < ms.nodem.x) {
                nodep = ds_add(nodep, DS_TWO_PI);
            } else {
                nodep = ds_sub(nodep, DS_TWO_PI);
            }
        }
        argpp = ds_sub(ds_sub(xls, mp), ds_mul(si.cs, nodep));
    }
    if (xincp.x < 0.0) {
        xincp = ds_neg(xincp);
        nodep = ds_add(nodep, DS_PI);
        argpp = ds_sub(argpp, DS_PI);
    }
    // Near 180 degrees the periodics divide by sin i and by 1 + cos i, and the result comes to
    // hang on the last bits of the CPU path's double-precision rounding, which double-single
    // cannot follow: such items are handed back for the CPU.
    if (abs(ds_sub(xincp, DS_PI).x) < RETROGRADE_EQUATORIAL_MARGIN) {
        write_nan(k, STATUS_LEFT_TO_CPU);
        return;
    }
    var status = ms.status;
    if (status == 0 && (ds_lt(ep, DS_ZERO) || ds_gt(ep, DS_ONE))) {
        status = 3;
    }

    // The short-period coefficients follow the perturbed inclination.
    let inc = sg_sincos(xincp);
    let j3oj2 = sat_field(29u, s);
    // 1 + cos i formed as 2 cos^2(i / 2): near i = 180 degrees the sum cancels down to the last
    // bits of 1, a large part of the value in double-single. The floor is the CPU path's.
    let half = sg_sincos(ds_mul_f32(xincp, 0.5));
    var d = ds_mul_f32(ds_mul(half.cs, half.cs), 2.0);
    if (ds_le(d, XLCOF_DIVISOR_FLOOR)) {
        d = XLCOF_DIVISOR_FLOOR;
    }
    let cos2 = ds_mul(inc.cs, inc.cs);
    let sc = ShortCoefficients(
        ds_mul_f32(ds_mul(j3oj2, inc.sn), -0.5),
        ds_div(ds_mul_f32(ds_mul(ds_mul(j3oj2, inc.sn), ds_add(DS_THREE, ds_mul_f32(inc.cs, 5.0))), -0.25), d),
        ds_sub(ds_mul_f32(cos2, 3.0), DS_ONE), ds_sub(DS_ONE, cos2), ds_sub(ds_mul_f32(cos2, 7.0), DS_ONE));
    if (status != 0) {
        write_nan(k, status);
        return;
    }
    finish_item(k, MeanState(ep, argpp, mp, nodep, ms.am, ms.nm, 0), xincp, sc, ph);
}
)wgsl");

// The view stops one short of the array's size to leave out the terminating zero, because WGSL
// source may not contain a null character. It only points at the characters and owns nothing,
// which works because kernel_text is a namespace-scope constant that lives as long as the program;
// a view of a temporary returned by join_texts would dangle. Both arguments are constant
// expressions, so the view is initialised at compile time and other static initialisers can read
// it whatever order they run in. If join_texts ever stops adding its final zero, the - 1 has to go
// too, or the last character is lost.
const std::string_view sgp4_deepspace_ds_wgsl(kernel_text.data(), kernel_text.size() - 1);

}  // namespace nv::gpu::shaders
