/*
 * Pins the observable behaviour of the enum headers: texts, names and integer codes, the way back
 * from a code or a string to an enumerator, and the small classifiers and value types built on
 * them. Expected results are written as literals, so renumbering an enumerator or rewording its
 * text fails here. The tests share no mutable state and can run in any order. Refusals are checked
 * along with their messages, which are part of the tested behaviour.
 */
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "enums/core_options.hpp"
#include "enums/covariance_type.hpp"
#include "enums/estimation_options.hpp"
#include "enums/model_options.hpp"
#include "enums/orbit_regime.hpp"
#include "enums/planning_options.hpp"
#include "enums/relative_orbit_family.hpp"
#include "enums/uct_strategy.hpp"

namespace nv {
namespace {

constexpr double QUIET_NAN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

TEST(EnumTraits, TextsNamesAndCodes) {
  EXPECT_EQ(enum_text(CDMManeuverable::NotApplicable), "N/A");
  EXPECT_EQ(enum_name(CDMManeuverable::NotApplicable), "NotApplicable");
  // The bytes CE 94 are UTF-8 for the Greek capital delta. The escape ends before the v because v
  // is not a hexadecimal digit.
  EXPECT_EQ(enum_text(ManeuverObjective::MINIMUM_DELTA_V), "minimum \xCE\x94v");
  EXPECT_EQ(enum_text(MeanElementTheory::SGP4XP), "SGP4-XP");
  EXPECT_EQ(enum_size<UCTIODMethod>, 10u);
  EXPECT_EQ(enum_code(HBRShape::SquareEquivalentArea), 2);
  EXPECT_EQ(enum_from_code<DragModel>(5), DragModel::JacchiaBowman2008);
  // An unknown code gives an empty optional, not an enumerator with no name; 5 is still a member
  // and 6 is not.
  EXPECT_EQ(enum_from_code<DragModel>(6), std::nullopt);
  EXPECT_EQ(fmt::format("{} / {}", DragModel::NRLMSISE00, CDMManeuverable::No), "NRLMSISE00 / NO");
}

TEST(CoreOptions, KeplerianTypeValuesFollowTheCodeTable) {
  EXPECT_EQ(enum_code(KeplerianType::MeanBrouwerXP), 2);
  EXPECT_EQ(enum_code(KeplerianType::MeanKozaiPPT3), 3);
  // Code and value are separate numberings: MeanBrouwerXP has code 2 but value 4, while
  // MeanKozaiPPT3 has 3 for both. Swapping one for the other would go unnoticed for some members.
  EXPECT_EQ(keplerian_type_value(KeplerianType::MeanKozaiGP), 0);
  EXPECT_EQ(keplerian_type_value(KeplerianType::MeanBrouwerGP), 2);
  EXPECT_EQ(keplerian_type_value(KeplerianType::MeanBrouwerXP), 4);
  EXPECT_EQ(keplerian_type_value(KeplerianType::MeanKozaiPPT3), 3);
  EXPECT_EQ(keplerian_type_value(KeplerianType::Osculating), 6);
}

TEST(EstimationOptions, GradesTokensAndRetry) {
  EXPECT_EQ(grade_value(AssociationConfidence::High), 2);
  EXPECT_EQ(grade_value(OrbitDeterminationQuality::Low), 0);
  EXPECT_EQ(velda_observation_token(VeldaObservationType::Doa), "doa");
  EXPECT_FALSE(is_retryable(TrackletOrphanReason::ConflictingDelivery));
  EXPECT_TRUE(is_retryable(TrackletOrphanReason::ArcBelowMinimum));
  EXPECT_TRUE(is_retryable(TrackletOrphanReason::Unsegmented));
}

TEST(OrbitRegime, ClassifiesBySemiMajorAxis) {
  struct Case {
    double a;
    OrbitRegime regime;
  };
  // Lower bounds are inclusive: 8000 is already MEO, 35000 GEO and 50000 HEO. Zero, negative and
  // non-finite axes fall back to LEO, so infinity is LEO although 1e300 is HEO.
  for (auto [a, regime] :
       {Case{7999.999, OrbitRegime::LEO}, Case{8000.0, OrbitRegime::MEO}, Case{34999.999, OrbitRegime::MEO},
        Case{35000.0, OrbitRegime::GEO}, Case{42164.0, OrbitRegime::GEO}, Case{50000.0, OrbitRegime::HEO},
        Case{1e300, OrbitRegime::HEO}, Case{0.0, OrbitRegime::LEO}, Case{-0.0, OrbitRegime::LEO},
        Case{-42164.0, OrbitRegime::LEO}, Case{QUIET_NAN, OrbitRegime::LEO}, Case{INF, OrbitRegime::LEO},
        Case{-INF, OrbitRegime::LEO}}) {
    EXPECT_EQ(orbit_regime_from_semi_major_axis(a), regime) << a;
  }
}

TEST(RelativeOrbitFamily, ParsesNamesAndAliases) {
  EXPECT_EQ(relative_orbit_family_from_string("perch"), RelativeOrbitFamily::PERCH);
  EXPECT_EQ(relative_orbit_family_from_string("Drift"), RelativeOrbitFamily::DRIFT);
  EXPECT_EQ(relative_orbit_family_from_string("natural motion circumnavigation"), RelativeOrbitFamily::NMC);
  EXPECT_EQ(relative_orbit_family_from_string("Forced Motion Circumnavigation"), RelativeOrbitFamily::FMC);
  for (auto family : ALL_RELATIVE_ORBIT_FAMILIES) {
    EXPECT_EQ(relative_orbit_family_from_string(enum_text(family)), family);
  }
  // Matching ignores case but not spacing or punctuation: a leading blank or a hyphen is refused,
  // and the message quotes the input unchanged.
  for (std::string_view bad : {" NMC", "natural-motion circumnavigation", "safety ellipse", ""}) {
    auto result = relative_orbit_family_from_string(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().to_string(), fmt::format("unknown RelativeOrbitFamily variant: '{}'", bad));
  }
  EXPECT_FALSE(is_pure_coast(RelativeOrbitFamily::FMC));
  EXPECT_TRUE(is_pure_coast(RelativeOrbitFamily::PERCH));
}

TEST(CovarianceType, InertialNeedsAnInertialFrame) {
  auto gcrs = CovarianceType::inertial(ReferenceFrame::GCRS);
  ASSERT_TRUE(gcrs);
  EXPECT_EQ(gcrs->code(), 4);
  EXPECT_EQ(gcrs->text(), "Inertial(GCRS)");
  // The value is again not the code: inertial has code 4 and value 0, relative has code 6 and
  // value 1.
  EXPECT_EQ(gcrs->value(), 0);
  EXPECT_TRUE(gcrs->is_inertial());
  EXPECT_EQ(gcrs->inertial_frame(), ReferenceFrame::GCRS);
  EXPECT_EQ(*gcrs, *CovarianceType::inertial(ReferenceFrame::GCRS));
  // The frame takes part in equality, so two inertial types in different frames differ although
  // their kind is the same.
  EXPECT_NE(*gcrs, *CovarianceType::inertial(ReferenceFrame::TEME));
  for (auto frame : {ReferenceFrame::ITRF, ReferenceFrame::PEF, ReferenceFrame::RIC}) {
    auto refused = CovarianceType::inertial(frame);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              fmt::format("CovarianceType::Inertial requires an inertial ReferenceFrame; got {}",
                          reference_frame_name(frame)));
  }
  EXPECT_EQ(CovarianceType::relative().code(), 6);
  EXPECT_EQ(CovarianceType::relative().value(), 1);
  EXPECT_EQ(CovarianceType::relative().inertial_frame(), std::nullopt);
  EXPECT_EQ(CovarianceType::equinoctial().value(), 2);
  EXPECT_EQ(CovarianceType::equinoctial().text(), "Equinoctial");
}

TEST(UCTStrategy, FactoriesAndDefaults) {
  EXPECT_EQ(UCTExpansionMethod::default_method(), UCTExpansionMethod::mahalanobis_gate(9.0));
  // The gate is compared as a floating-point number, so NaN makes two otherwise identical methods
  // unequal.
  EXPECT_NE(UCTExpansionMethod::mahalanobis_gate(QUIET_NAN), UCTExpansionMethod::mahalanobis_gate(QUIET_NAN));
  EXPECT_EQ(AdmissibleRegionSampling::default_sampling(), AdmissibleRegionSampling::quasi_monte_carlo(256));
  // The kind is compared as well as the numbers: grid and adaptive differ even with the same 4 and
  // 5.
  EXPECT_NE(AdmissibleRegionSampling::grid(4, 5), AdmissibleRegionSampling::adaptive(4, 5));
  EXPECT_EQ(AdmissibleRegionSampling::grid(4, 5), AdmissibleRegionSampling::grid(4, 5));
}

}  // namespace
}  // namespace nv
