// `norvane.estimation.TrackletAssociationConfig`, `TrackletResidual` and `TrackletAssociation`:
// the whole-arc cutoffs and what whole-arc association and correlation report.
#include <array>

#include "bindings/core/class.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/estimation/classes.hpp"
#include "bindings/time/classes.hpp"

// Exposes the cutoffs that grade a whole tracklet arc against a satellite, and the two result
// objects that carry the outcome back to Python. A caller builds a TrackletAssociationConfig or
// takes the default one, adjusts single cutoffs through checked setters and hands it to
// association or correlation. Each resulting TrackletAssociation names a candidate and holds a
// TrackletResidual with the offsets, together with the confidence they earned. Only the config can
// be created or changed from Python; the two result types offer getters alone. A channel without a
// value reads as None in the residual, as does an unset FDOA cutoff in the config.
NV_PY_CLASS(nv::TrackletAssociationConfig, "TrackletAssociationConfig", "estimation") {
  using Config = TrackletAssociationConfig;
  using Triple = std::array<double, 3>;
  // The constructor covers only the five families measured in angles and ranges; TDOA and FDOA
  // cutoffs are reachable through their properties. The built-in TDOA values mirror the built-in
  // range values: 5 km over about 299792 km/s gives 1.7e-5 s, and 1e-3 km/s gives 3.3e-9 s/s. That
  // link is not kept up afterwards, so a caller who widens the range cutoffs must widen the TDOA
  // cutoffs as well if both should stay equally strict. An offset of 5e-4 rad against the default
  // angles misses high (1e-4) but meets medium (1e-3), so it grades as medium.
  return Class<Config>(R"(Nested cutoffs of whole-arc tracklet association.

Each family has three cutoffs: an arc offset at or below ``high`` is a high-confidence match, at
or below ``medium`` a medium one, at or below ``low`` a low one; beyond ``low`` the satellite is
rejected. The TDOA families take their built-in values (the range families over the speed of
light); the FDOA families are unset and gate only once all three cutoffs of a family are set,
since a frequency offset per unit of range-rate error depends on the carrier. Every present
cutoff must be finite ("low_angle must be finite; got NaN"), in the constructor and in the
setters; nothing checks the order or the signs of the values.

Args:
    angle (tuple[float, float, float]): Arc-centroid angular offset cutoffs [rad].
    angle_rate (tuple[float, float, float]): Angular-rate offset cutoffs [rad/s].
    range (tuple[float, float, float]): Mean range offset cutoffs [km].
    range_slope (tuple[float, float, float]): Range slope offset cutoffs [km/s].
    range_rate (tuple[float, float, float]): Mean range-rate offset cutoffs [km/s].)")
      .init({"angle", "angle_rate", "range", "range_slope", "range_rate"},
            [](const Triple& angle, const Triple& angle_rate, const Triple& range, const Triple& range_slope,
               const Triple& range_rate) {
              // Starting from a default-constructed record matters, because the assignments below
              // leave the TDOA and FDOA members alone. They keep their built-in state: numbers for
              // TDOA, unset for FDOA.
              Config c;
              // Each triple runs from the strictest cutoff to the loosest, so index 0 goes to
              // high, 1 to medium and 2 to low. Passing (1e-4, 1e-3, 1e-2) therefore makes 1e-2
              // rad the point of rejection. A triple given in reverse is stored as it stands, and
              // high would then hold the widest value. The fixed array size keeps the three
              // indexes in range.
              c.high_angle = angle[0], c.medium_angle = angle[1], c.low_angle = angle[2];
              c.high_angle_rate = angle_rate[0], c.medium_angle_rate = angle_rate[1], c.low_angle_rate = angle_rate[2];
              c.high_range = range[0], c.medium_range = range[1], c.low_range = range[2];
              // The slope of the range over the arc and the mean range rate further down are
              // separate families, although both are in km/s. One comes from fitting range
              // measurements, the other from range-rate measurements, so a tracklet may have
              // either without the other.
              c.high_range_slope = range_slope[0], c.medium_range_slope = range_slope[1];
              c.low_range_slope = range_slope[2];
              c.high_range_rate = range_rate[0], c.medium_range_rate = range_rate[1], c.low_range_rate = range_rate[2];
              // The check runs once on the complete record, after all fifteen assignments, so a
              // NaN or infinity in any of the five triples is reported before Python gets an
              // object. The default factory skips this step because it takes no caller input.
              return finite_record(std::move(c));
            })
      .staticmethod(
          "default", {}, [] { return Config{}; },
          R"(The built-in cutoffs.

Angle 1e-4, 1e-3, 1e-2 rad; angle rate 1e-7, 1e-6, 1e-5 rad/s; range 5, 50, 500 km; range slope
and range rate 1e-3, 1e-2, 0.1 km/s; TDOA 1.7e-5, 1.7e-4, 1.7e-3 s; TDOA slope 3.3e-9, 3.3e-8,
3.3e-7 s/s; no FDOA cutoffs.

Returns:
    TrackletAssociationConfig: A new object with the built-in values.)")
      .finite_field<&Config::high_fdoa, "high_fdoa">("High-confidence FDOA cutoff [Hz], or None.")
      .finite_field<&Config::medium_fdoa, "medium_fdoa">("Medium-confidence FDOA cutoff [Hz], or None.")
      .finite_field<&Config::low_fdoa, "low_fdoa">("Largest accepted FDOA offset [Hz], or None.")
      .finite_field<&Config::high_fdoa_slope, "high_fdoa_slope">("High-confidence FDOA slope cutoff [Hz/s], or None.")
      .finite_field<&Config::medium_fdoa_slope, "medium_fdoa_slope">(
          "Medium-confidence FDOA slope cutoff [Hz/s], or None.")
      .finite_field<&Config::low_fdoa_slope, "low_fdoa_slope">("Largest accepted FDOA slope offset [Hz/s], or None.")
      .finite_field<&Config::high_angle, "high_angle">("High-confidence angular offset cutoff [rad].")
      .finite_field<&Config::medium_angle, "medium_angle">("Medium-confidence angular offset cutoff [rad].")
      .finite_field<&Config::low_angle, "low_angle">("Largest accepted angular offset [rad].")
      .finite_field<&Config::high_angle_rate, "high_angle_rate">("High-confidence angular-rate cutoff [rad/s].")
      .finite_field<&Config::medium_angle_rate, "medium_angle_rate">("Medium-confidence angular-rate cutoff [rad/s].")
      .finite_field<&Config::low_angle_rate, "low_angle_rate">("Largest accepted angular-rate offset [rad/s].")
      .finite_field<&Config::high_range, "high_range">("High-confidence range cutoff [km].")
      .finite_field<&Config::medium_range, "medium_range">("Medium-confidence range cutoff [km].")
      .finite_field<&Config::low_range, "low_range">("Largest accepted range offset [km].")
      .finite_field<&Config::high_range_slope, "high_range_slope">("High-confidence range slope cutoff [km/s].")
      .finite_field<&Config::medium_range_slope, "medium_range_slope">("Medium-confidence range slope cutoff [km/s].")
      .finite_field<&Config::low_range_slope, "low_range_slope">("Largest accepted range slope offset [km/s].")
      .finite_field<&Config::high_range_rate, "high_range_rate">("High-confidence range-rate cutoff [km/s].")
      .finite_field<&Config::medium_range_rate, "medium_range_rate">("Medium-confidence range-rate cutoff [km/s].")
      .finite_field<&Config::low_range_rate, "low_range_rate">("Largest accepted range-rate offset [km/s].")
      .finite_field<&Config::high_tdoa, "high_tdoa">("High-confidence TDOA cutoff [s].")
      .finite_field<&Config::medium_tdoa, "medium_tdoa">("Medium-confidence TDOA cutoff [s].")
      .finite_field<&Config::low_tdoa, "low_tdoa">("Largest accepted TDOA offset [s].")
      .finite_field<&Config::high_tdoa_slope, "high_tdoa_slope">("High-confidence TDOA slope cutoff [s/s].")
      .finite_field<&Config::medium_tdoa_slope, "medium_tdoa_slope">("Medium-confidence TDOA slope cutoff [s/s].")
      .finite_field<&Config::low_tdoa_slope, "low_tdoa_slope">("Largest accepted TDOA slope offset [s/s].");
}

NV_PY_CLASS(nv::TrackletResidual, "TrackletResidual", "estimation") {
  using R = TrackletResidual;
  // Every property is read-only, so a residual stays consistent with the confidence that was
  // derived from it. The signs follow observed minus predicted: a positive range means that the
  // object was measured farther away than the satellite's orbit puts it. The cosine factor turns a
  // right-ascension difference into an angle on the sky; at a mean declination of 60 degrees, a
  // raw difference of 1e-3 rad is reported as 5e-4 rad. Code that compares right_ascension with
  // raw coordinate differences has to undo that factor first. Test one angular field for None and
  // the others are settled too.
  return Class<R>(R"(Arc-mean and slope offsets of a tracklet against a satellite, observed minus predicted.

Each channel is fitted with a least-squares line over the seconds from the first observation;
the mean is the plain arc mean. The right-ascension terms are scaled by the cosine of the mean
declination. The angular fields are present together or not at all. Instances come from
association and correlation; there is no constructor.

Attributes:
    mid_epoch (ModifiedJulianDate): Halfway between the first and last observation.
    observation_count (int): Number of residuals fitted.
    angular_position (float | None): Arc-centroid angular offset [rad].
    angular_rate (float | None): Angular-rate offset [rad/s].
    right_ascension, declination (float | None): Mean offsets [rad].
    right_ascension_slope, declination_slope (float | None): Slopes [rad/s].
    range, range_slope, range_rate (float | None): [km], [km/s], [km/s].
    tdoa, tdoa_slope, fdoa, fdoa_slope (float | None): [s], [s/s], [Hz], [Hz/s].)")
      .getter<&R::mid_epoch>("mid_epoch", "Epoch the offsets are reported at.")
      .getter<&R::observation_count>("observation_count", "Number of residuals fitted.")
      .getter<&R::angular_position>("angular_position", "Arc-centroid angular offset [rad], or None.")
      .getter<&R::angular_rate>("angular_rate", "Angular-rate offset [rad/s], or None.")
      .getter<&R::right_ascension>("right_ascension", "Mean right-ascension offset times cos(dec) [rad], or None.")
      .getter<&R::declination>("declination", "Mean declination offset [rad], or None.")
      .getter<&R::right_ascension_slope>("right_ascension_slope",
                                         "Right-ascension slope times cos(dec) [rad/s], or None.")
      .getter<&R::declination_slope>("declination_slope", "Declination slope [rad/s], or None.")
      .getter<&R::range>("range", "Mean range offset [km], or None.")
      .getter<&R::range_slope>("range_slope", "Range slope [km/s], or None.")
      .getter<&R::range_rate>("range_rate", "Mean range-rate offset [km/s], or None.")
      .getter<&R::tdoa>("tdoa", "Mean TDOA offset [s], or None.")
      .getter<&R::tdoa_slope>("tdoa_slope", "TDOA slope [s/s], or None.")
      .getter<&R::fdoa>("fdoa", "Mean FDOA offset [Hz], or None.")
      .getter<&R::fdoa_slope>("fdoa_slope", "FDOA slope [Hz/s], or None.");
}

NV_PY_CLASS(nv::TrackletAssociation, "TrackletAssociation", "estimation") {
  // The confidence is a single grade for the whole arc, and the weakest channel decides it: an arc
  // with a high-confidence angle but a range offset that only meets the low cutoff is graded low.
  // The residual getter hands out a copy, so reading it in a loop builds a new object each time;
  // keep it in a variable when several offsets are needed.
  return Class<TrackletAssociation>(R"(Association between a tracklet and a candidate catalog satellite.

Instances come from ``Tracklet.get_associations`` and tracklet correlation; there is no
constructor.

Attributes:
    satellite_id (str): The catalogue member's key.
    residual (TrackletResidual): The arc offsets against that member.
    confidence (AssociationConfidence): The worst grade over the gated offsets.)")
      .getter<&TrackletAssociation::satellite_id>("satellite_id", "The catalogue member's key.")
      .getter<&TrackletAssociation::residual>("residual", "A copy of the arc offsets.")
      .getter<&TrackletAssociation::confidence>("confidence", "The worst grade over the gated offsets.");
}
