// The six enumerations the foundation passes through almost every call.
#include "bindings/enums/classes.hpp"
#include "bindings/enums/enum_class.hpp"

// Registers six enum classes from their native member tables. Five are single macro blocks, while
// `KeplerianType` is written out because its `get_value` must not return the declaration position.
// All six keep the default comparison and hash, so members compare by value, orderings answer
// False and no member can be a dictionary key. `ReferenceFrame` and `TimeSystem` also switch on
// the shared integer code. The Python attributes come from the member tables, but the docstring
// lists are plain text and must be kept in step by hand.
NV_PY_OPTION_ENUM(ReferenceFrame, R"(Cartesian reference frame of a position and velocity.

Members:
    TEME: True Equator, Mean Equinox; the native output frame of SGP4/SDP4 (inertial).
    ITRF: International Terrestrial Reference Frame; Earth-fixed, includes polar motion.
    PEF: Pseudo-Earth-Fixed; Earth-fixed without the polar-motion correction.
    J2000: Mean equator and equinox of J2000 (EME2000) (inertial).
    GCRS: Geocentric Celestial Reference System, the IAU 2006/2000A chain (inertial).
    RIC: Radial, In-track, Cross-track frame of a reference orbit (relative states only).)",
                  .get_value = true)

NV_PY_OPTION_ENUM(TimeSystem, R"(Time scale of an epoch; every epoch carries one.

Members:
    UTC: Coordinated Universal Time, the civil scale with leap seconds.
    TAI: International Atomic Time; TAI = UTC + the current leap-second offset.
    TT: Terrestrial Time; TT = TAI + 32.184 s.
    UT1: Universal Time of the Earth's rotation; UT1 - UTC comes from the Earth-orientation tables.
    TDB: Barycentric Dynamical Time; differs from TT by periodic terms of up to about 1.7 ms.
    GPS: GPS time; GPS = TAI - 19 s, continuous, epoch 1980-01-06T00:00:00 UTC.)",
                  .get_value = true)

NV_PY_OPTION_ENUM(PerformancePriority,
                  R"(Accuracy-versus-speed choice for frame transforms, force models and ephemerides.

Members:
    Precision: Full-precision variants (the full IAU 2000A nutation and precession series); highest accuracy, highest cost.
    Balanced: IAU 2000B nutation with moderate-fidelity frame transforms.
    Speed: IAU 2000B nutation with the IAU 2006 precession adjustments; fastest, lowest accuracy.)")

NV_PY_OPTION_ENUM(DevicePreference, R"(Where batch propagation runs.

Members:
    CPU: CPU-only execution on the work-stealing thread pool.
    GPU: GPU execution.
    Auto: Automatic choice by workload size, falling back to the CPU for small batches.)")

NV_PY_OPTION_ENUM(NutationModel, R"(The IAU nutation model of the Earth-orientation computation.

The full IAU 2000A series is chosen through ``PerformancePriority.Precision``, not through this
class. Any two instances are equal.

Members:
    IAU2000B: The IAU 2000B truncated nutation series (77 luni-solar terms and 1 planetary term).)")

NV_PY_CLASS(nv::KeplerianType, "KeplerianType", "enums") {
  using namespace enums;
  // The style leaves `get_value` off on purpose of the method added below, which takes that name.
  // The shared version would number the members 0 to 4 in declaration order. Here `MeanBrouwerGP`,
  // second in the list, gives 2 instead of 1, and `Osculating`, last, gives 6 instead of 4. The
  // numbers have gaps and do not rise with the declaration order, since `MeanBrouwerXP` (4) stands
  // before `MeanKozaiPPT3` (3), so they must not be used as an index into the members.
  return plain_enum<KeplerianType>(R"(Averaging theory or osculating convention of an element set.

It determines the compatible propagator and the gravitational parameter. ``get_value`` gives the
element-set type number, which is not the code for three of the five members.

Members:
    MeanKozaiGP: Mean elements of the Kozai SGP4/SDP4 secular theory, WGS72 mu (value 0).
    MeanBrouwerGP: Mean elements of the Brouwer general-perturbation theory, WGS72 mu (value 2).
    MeanBrouwerXP: Mean elements of the Brouwer extended-perturbation (XP) theory, EGM96 mu (value 4).
    MeanKozaiPPT3: Mean elements of the PPT3 analytic theory, WGS72 mu; TLE ephemeris type 3 (value 3).
    Osculating: Osculating (instantaneous) Keplerian elements, EGM96 mu (value 6).)",
                                   Style{})
      .method<&keplerian_type_value>("get_value", {},
                                     R"(The element-set type number.

Returns:
    int: 0, 2, 4, 3 or 6 for MeanKozaiGP, MeanBrouwerGP, MeanBrouwerXP, MeanKozaiPPT3 and
        Osculating.)");
}
