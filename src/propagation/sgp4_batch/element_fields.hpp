// The per-satellite fields of the batch arrays, in record order, as X-macro lists so the
// owning arrays, their slices and the kernels' pointer views are spelled once.
//
// Every name is the field of the classic record with the same name. The header includes
// nothing: the per-instruction-set kernel units include it without pulling in any inline
// library code that could be linked into the baseline build.
#pragma once

// Inputs copied from the record and never changed by the kernel.
// clang-format off
#define NV_SGP4_BATCH_CONST_FIELDS(X)                                                                  \
  X(mo) X(argpo) X(inclo) X(nodeo) X(ecco) X(no_unkozai) X(bstar) X(mdot) X(argpdot) X(nodedot)        \
  X(nodecf) X(cc1) X(cc4) X(cc5) X(d2) X(d3) X(d4) X(omgcof) X(xmcof) X(delmo) X(sinmao) X(eta)        \
  X(t2cof) X(t3cof) X(t4cof) X(t5cof) X(radiusearthkm) X(xke) X(j2) X(j3oj2) X(dedt) X(didt) X(dmdt)   \
  X(dnodt) X(domdt) X(gsto) X(se2) X(se3) X(si2) X(si3) X(sl2) X(sl3) X(sl4) X(sgh2) X(sgh3) X(sgh4)   \
  X(sh2) X(sh3) X(ee2) X(e3) X(xi2) X(xi3) X(xl2) X(xl3) X(xl4) X(xgh2) X(xgh3) X(xgh4) X(xh2) X(xh3)  \
  X(peo) X(pgho) X(pho) X(pinco) X(plo) X(zmol) X(zmos) X(del1) X(del2) X(del3) X(d2201) X(d2211)      \
  X(d3210) X(d3222) X(d4410) X(d4422) X(d5220) X(d5232) X(d5421) X(d5433) X(xlamo) X(xfact)
// clang-format on

// Inputs copied from the record that the kernel rewrites in its chunk's copy: the epoch offset,
// the short-period coefficients of deep-space satellites and the resonance integrator point.
// clang-format off
#define NV_SGP4_BATCH_WRITTEN_FIELDS(X) \
  X(t) X(aycof) X(xlcof) X(con41) X(x1mth2) X(x7thm1) X(sinio) X(cosio) X(atime) X(xli) X(xni)
// clang-format on

// Outputs of one epoch: TEME position (km) and velocity (km/s).
#define NV_SGP4_BATCH_OUTPUT_FIELDS(X) X(pos_x) X(pos_y) X(pos_z) X(vel_x) X(vel_y) X(vel_z)
