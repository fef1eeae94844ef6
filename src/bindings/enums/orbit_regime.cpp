// Orbit regimes and covariance types.
#include "bindings/enums/classes.hpp"
#include "bindings/enums/enum_class.hpp"

// Binds two classifications to Python that are built in different ways. The orbit regime is a
// plain enumeration with a factory that maps a semi-major axis to a member. The covariance basis
// is a tagged value, because one of its members carries a reference frame, so its members are
// attached by hand as attributes or as a factory. Both are values that share no state here.
NV_PY_CLASS(nv::OrbitRegime, "OrbitRegime", "enums") {
  using namespace enums;
  // The thresholds are applied in the bound function, so the figures in both docstrings must
  // change together with it. For example, 26560 km gives MEO and the geostationary radius of 42164
  // km gives GEO. A result of LEO does not prove that the input was usable, since NaN and 0 give
  // it too; callers who care must check the axis first.
  return plain_enum<OrbitRegime>(R"(The regime of an object, classified by semi-major axis.

Classification is by semi-major axis (not by period or apparent rate), so it is defined for an
object without observations. Regimes are ordered LEO < MEO < GEO < HEO and hashable.

Members:
    LEO: Below 8000 km (and every non-physical value).
    MEO: From 8000 km up to but not including 35000 km.
    GEO: From 35000 km up to but not including 50000 km.
    HEO: 50000 km and above.)",
                                 Style{.comparison = Comparison::Ordered, .hash = Hashing::Text})
      .staticmethod<&orbit_regime_from_semi_major_axis>("from_semi_major_axis", {"semi_major_axis"},
                                                        R"(The regime of a semi-major axis.

The bounds 8000, 35000 and 50000 km belong to the higher regime. A value that is not a positive
finite number (NaN, infinities, zeros, negatives) is no physical orbit and gives ``LEO``.

Args:
    semi_major_axis (float): Semi-major axis [km].

Returns:
    OrbitRegime: The regime.)");
}

// Members without data are exposed as attributes, while Inertial must be called with a frame, so
// Python code writes CovarianceType.Relative but CovarianceType.Inertial(frame).
NV_PY_CLASS(nv::CovarianceType, "CovarianceType", "enums") {
  using namespace enums;
  // The code from get_value does not identify a basis fully: Inertial in TEME and Inertial in GCRS
  // both give 0. Code that stores or compares bases by code must also keep get_inertial_frame,
  // which gives None for codes 1 and 2.
  return option_class<CovarianceType>(R"(The coordinate basis of a state covariance matrix.

Members:
    Inertial(frame): Earth-centred inertial Cartesian covariance in TEME, J2000 or GCRS; built by ``Inertial``.
    Relative: Covariance in the RIC frame of the reference state's position and velocity [km, km/s].
    Equinoctial: Covariance in equinoctial element space [a, h, k, p, q, L].)",
                                      Style{})
      .class_attribute("Relative", [] { return CovarianceType::relative(); })
      .class_attribute("Equinoctial", [] { return CovarianceType::equinoctial(); })
      .staticmethod<&CovarianceType::inertial>("Inertial", {"frame"},
                                               R"(The inertial basis in a frame.

Args:
    frame (ReferenceFrame): TEME, J2000 or GCRS.

Returns:
    CovarianceType: The Inertial basis in ``frame``.

Raises:
    ValueError: When ``frame`` is not an inertial frame.)")
      .method<&CovarianceType::value>("get_value", {},
                                      R"(The basis code.

Returns:
    int: 0 for every Inertial basis, 1 for Relative, 2 for Equinoctial.)")
      .method<&CovarianceType::is_inertial>("is_inertial", {},
                                            R"(Whether this is an Inertial basis.

Returns:
    bool: True for every Inertial basis.)")
      .method<&CovarianceType::inertial_frame>("get_inertial_frame", {},
                                               R"(The frame of an Inertial basis.

Returns:
    ReferenceFrame | None: The frame; None for Relative and Equinoctial.)");
}
