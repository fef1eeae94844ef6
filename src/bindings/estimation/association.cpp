// `norvane.estimation.AssociationConfig`: the twelve nested cutoffs of per-observation
// association as a plain record.
#include <array>

#include "bindings/core/class.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/estimation/classes.hpp"
#include "config/config_file.hpp"
#include "estimation/association/association.hpp"

// Gives Python two results of observation-to-object association and the cutoffs that grade it.
// AssociationConfig is the editable part: its constructor spreads four triples over twelve
// numbers, and each number can then be read or replaced on its own. ObservationAssociation ties
// one observation to one satellite with a residual and a confidence, and
// CollectionAssociationReport gathers such pairs with the observations left over. These last two
// have getters and no setters, so a script reads them but does not edit them. No association is
// computed here; the blocks only build records and expose their members.
NV_PY_CLASS(nv::config::AssociationConfig, "AssociationConfig", "estimation") {
  using Config = config::AssociationConfig;
  using Triple = std::array<double, 3>;
  // The `default` static method returns a value-initialised Config, so the built-in numbers come
  // from the C++ struct, while those in its docstring are written by hand and have to be changed
  // along with it. The Python names follow the C++ members except for the FDOA ones, which lose
  // their `_hz` suffix.
  return Class<Config>(R"(Nested residual cutoffs of observation-to-object association.

Each family has three cutoffs: a residual at or below ``high`` is a high-confidence match, at or
below ``medium`` a medium one, at or below ``low`` a low one; beyond ``low`` it is rejected.
Every cutoff must be finite ("high_range must be finite; got NaN"), in the constructor and in
the setters; nothing checks the order or the signs of the values.

Args:
    range (tuple[float, float, float]): High, medium and low range or cross-line-of-sight
        cutoffs [km].
    range_rate (tuple[float, float, float]): Range-rate cutoffs [km/s].
    angle_rate (tuple[float, float, float]): Angular-rate cutoffs [rad/s].
    fdoa (tuple[float, float, float]): FDOA cutoffs [Hz].)")
      .init({"range", "range_rate", "angle_rate", "fdoa"},
            [](const Triple& range, const Triple& range_rate, const Triple& angle_rate, const Triple& fdoa) {
              // Aggregate initialisation fills the members by position, so the order here has to
              // stay the order of declaration in Config. Every value is a double, so the compiler
              // would accept two swapped ones without a word. With `range=(5, 50, 500)`, index 0
              // puts 5 in `high_range`, index 1 puts 50 in `medium_range` and index 2 puts 500 in
              // `low_range`. The finished record goes through `finite_record`, as a single
              // assignment goes through `finite_field`.
              return finite_record(Config{range[0], range[1], range[2], range_rate[0], range_rate[1], range_rate[2],
                                          angle_rate[0], angle_rate[1], angle_rate[2], fdoa[0], fdoa[1], fdoa[2]});
            })
      .staticmethod(
          "default", {}, [] { return Config{}; },
          R"(The built-in cutoffs: 5, 50, 500 km; 1e-4, 1e-3, 1e-2 km/s; 1e-8, 1e-7, 1e-6 rad/s; 0.5, 5, 50 Hz.

Returns:
    AssociationConfig: A new object with the built-in values.)")
      .finite_field<&Config::high_range, "high_range">("High-confidence range cutoff [km].")
      .finite_field<&Config::medium_range, "medium_range">("Medium-confidence range cutoff [km].")
      .finite_field<&Config::low_range, "low_range">("Largest accepted range residual [km].")
      .finite_field<&Config::high_range_rate, "high_range_rate">("High-confidence range-rate cutoff [km/s].")
      .finite_field<&Config::medium_range_rate, "medium_range_rate">("Medium-confidence range-rate cutoff [km/s].")
      .finite_field<&Config::low_range_rate, "low_range_rate">("Largest accepted range-rate residual [km/s].")
      .finite_field<&Config::high_angle_rate, "high_angle_rate">("High-confidence angular-rate cutoff [rad/s].")
      .finite_field<&Config::medium_angle_rate, "medium_angle_rate">("Medium-confidence angular-rate cutoff [rad/s].")
      .finite_field<&Config::low_angle_rate, "low_angle_rate">("Largest accepted angular-rate residual [rad/s].")
      .finite_field<&Config::high_fdoa_hz, "high_fdoa">("High-confidence FDOA cutoff [Hz].")
      .finite_field<&Config::medium_fdoa_hz, "medium_fdoa">("Medium-confidence FDOA cutoff [Hz].")
      .finite_field<&Config::low_fdoa_hz, "low_fdoa">("Largest accepted FDOA residual [Hz].");
}

// A script may build a pair by hand as well as receive one in a report. The constructor does not
// check that the residual was computed for the two ids it is given.
NV_PY_CLASS(nv::ObservationAssociation, "ObservationAssociation", "estimation") {
  return Class<ObservationAssociation>(R"(Association between an observation and a candidate satellite.

Args:
    observation_id (str): Id of the observation.
    satellite_id (str): Id of the satellite.
    residual (ObservationResidual): The observation's residual against the satellite (copied).
    confidence (AssociationConfidence): How well the residual matched.)")
      .init({"observation_id", "satellite_id", "residual", "confidence"},
            [](std::string observation_id, std::string satellite_id, const ObservationResidual& residual,
               AssociationConfidence confidence) {
              // The residual comes first here although it is the third Python argument, because
              // the braces follow the member order of the struct. Both ids are strings, so
              // swapping them would still compile. They arrive by value and are moved in, whereas
              // the residual arrives by const reference and is copied.
              return ObservationAssociation{residual, std::move(observation_id), std::move(satellite_id), confidence};
            })
      .getter<&ObservationAssociation::observation_id>("observation_id", "Id of the observation.")
      .getter<&ObservationAssociation::satellite_id>("satellite_id", "Id of the satellite.")
      .getter<&ObservationAssociation::residual>("residual", "A copy of the residual against the satellite.")
      .getter<&ObservationAssociation::confidence>("confidence", "How well the residual matched.");
}

// Without an `.init` Python cannot construct this class; instances reach it as results of C++
// calls such as `Constellation.get_association_reports`. The getters hand out copies, so editing a
// returned list leaves the report unchanged.
NV_PY_CLASS(nv::CollectionAssociationReport, "CollectionAssociationReport", "estimation") {
  return Class<CollectionAssociationReport>(R"(Association of one observation collection against candidate satellites.

Instances come from collection association; there is no constructor.

Attributes:
    associations (list[ObservationAssociation]): The claimed pairs, in stored order.
    orphan_observations (list[Observation]): Observations no satellite claimed, in stored order.
    moving_satellite_ids (list[str]): Satellites of the accepted pairs that matched below High
        confidence (likely manoeuvred), in stored order.)")
      .getter<&CollectionAssociationReport::associations>("associations", "Copies of the claimed pairs.")
      .getter<&CollectionAssociationReport::orphan_observations>("orphan_observations",
                                                                 "Copies of the unclaimed observations.")
      .getter<&CollectionAssociationReport::moving_satellite_ids>(
          "moving_satellite_ids", "Ids of the satellites matched below High confidence.");
}
