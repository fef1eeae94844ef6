// The OMM record's native edges: what the writers refuse, the designator forms and the force
// terms of the TLE conversions.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "schemas/ccsds/omm.hpp"

namespace nv {
namespace {

// Reads one small SGP4-XP message and checks what happens to it in KVN, XML and TLE form. Each
// test starts from a fresh record parsed from this text, changes one thing and compares either the
// exact error text or the values that survive the conversion. The text carries ephemeris type 4
// with BTERM and AGOM, so the parsed record has TLE parameters that the tests can use directly.
constexpr const char* MINIMAL =
    "CCSDS_OMM_VERS = 3.0\nCREATION_DATE = 2024-03-01T12:00:00\nORIGINATOR = TEST\nCLASSIFICATION = secret-ish\n"
    "OBJECT_NAME = ISS\nOBJECT_ID = 1998-067A\nCENTER_NAME = Earth\nREF_FRAME = TEME\nTIME_SYSTEM = UTC\n"
    "MEAN_ELEMENT_THEORY = SGP4-XP\nEPOCH = 2024-03-01T10:30:00\nMEAN_MOTION = 15.5\nECCENTRICITY = 0.0006703\n"
    "INCLINATION = 51.6416\nRA_OF_ASC_NODE = 247.4627\nARG_OF_PERICENTER = 130.536\nMEAN_ANOMALY = 325.0288\n"
    "EPHEMERIS_TYPE = 4\nNORAD_CAT_ID = 25544\nBTERM = 0.02\nAGOM = 0.01\n";

OMM read_minimal() {
  auto omm = OMM::from_kvn(MINIMAL);
  EXPECT_TRUE(omm) << omm.error().to_string();
  return *omm;
}

// A success becomes a fixed text, so a writer that wrongly accepts a record shows up as an
// ordinary string mismatch instead of an access to a missing error.
template <class T>
std::string failure(const std::expected<T, CcsdsError>& result) {
  return result ? std::string("<no error>") : result.error().to_string();
}

TEST(OmmWriter, RefusesNonFiniteNumbersInBothNotations) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    void (*spoil)(OMM&, double);
    const char* message;
  };
  // The lambdas capture nothing, which lets them convert to the plain function pointer in Case.
  // Each message names the KVN keyword, and the XML writer must give the same one.
  const Case cases[] = {
      {[](OMM& o, double x) { o.mean_elements.mean_motion = x; },
       "invalid value NaN for MEAN_MOTION: value must be finite"},
      {[](OMM& o, double x) { o.mean_elements.inclination = x; },
       "invalid value NaN for INCLINATION: value must be finite"},
      {[](OMM& o, double x) { o.tle_parameters->bterm = x; }, "invalid value NaN for BTERM: value must be finite"},
      {[](OMM& o, double x) { o.tle_parameters->mean_motion_dot = x; },
       "invalid value NaN for MEAN_MOTION_DOT: value must be finite"},
  };
  for (const Case& c : cases) {
    // A new record per case keeps the NaN of an earlier case from being the one reported.
    OMM omm = read_minimal();
    c.spoil(omm, nan);
    EXPECT_EQ(failure(omm.to_kvn()), c.message);
    EXPECT_EQ(failure(omm.to_xml()), c.message);
  }
  // A TLE with no positive semi-major axis has a NaN mean motion: its OMM is built, not written.
  auto tle = read_minimal().to_tle();
  ASSERT_TRUE(tle) << failure(tle);
  tle->mean_elements.elements.semi_major_axis = -1.0;
  // The conversion returns a plain OMM with no way to report an error, so the bad value can only
  // be stopped by the writer.
  const OMM from_bad = OMM::from_tle(*tle, read_minimal().header);
  EXPECT_TRUE(std::isnan(*from_bad.mean_elements.mean_motion));
  EXPECT_FALSE(from_bad.to_kvn());
}

TEST(OmmWriter, RefusesFramesWithoutAMessageName) {
  OMM omm = read_minimal();
  omm.metadata.reference_frame = ReferenceFrame::PEF;
  EXPECT_EQ(failure(omm.to_kvn()), "unsupported reference frame PEF");
  // Start again from a clean record, or the PEF frame could be refused before the covariance is
  // looked at.
  omm = read_minimal();
  // The size is the accepted 6x6, so the covariance type is the only reason to refuse.
  omm.covariance = *CovarianceMatrix::try_new(Eigen::MatrixXd::Identity(6, 6), CovarianceType::equinoctial());
  EXPECT_EQ(failure(omm.to_xml()), "unsupported reference frame EQUINOCTIAL");
  const CovarianceType j2000 = *CovarianceType::inertial(ReferenceFrame::J2000);
  // Here the frame is one the writer accepts, as the 6x6 case below shows, so only the size is at
  // fault.
  omm.covariance = *CovarianceMatrix::try_new(Eigen::MatrixXd::Identity(5, 5), j2000);
  EXPECT_EQ(failure(omm.to_kvn()), "inconsistent covariance: a message covariance must be 6x6, got 5x5");
  omm.covariance = *CovarianceMatrix::try_new(Eigen::MatrixXd::Identity(6, 6), j2000);
  auto text = omm.to_kvn();
  ASSERT_TRUE(text) << failure(text);
  // J2000 is written under its message name EME2000. The entries follow the lower triangle row by
  // row: CX_X is the identity's 1 and CY_X its first off-diagonal 0.
  EXPECT_NE(text->find("\nCOV_REF_FRAME = EME2000\nCX_X = 1.000000E0\nCY_X = 0.000000E0\n"), std::string::npos);
}

TEST(OmmWriter, KeepsTheHeaderClassificationInBothNotations) {
  const OMM omm = read_minimal();
  auto kvn = omm.to_kvn();
  auto xml = omm.to_xml();
  ASSERT_TRUE(kvn && xml);
  EXPECT_EQ(OMM::from_kvn(*kvn)->header.classification, "secret-ish");
  EXPECT_EQ(OMM::from_xml(*xml)->header.classification, "secret-ish");
}

TEST(OmmDesignators, ConvertBetweenCatalogueAndCcsdsForms) {
  // A four-digit year followed by a dash loses its century and the dash, and outer spaces are
  // trimmed. Text of another shape, such as UNKNOWN or 98-067A, passes through unchanged.
  const std::pair<const char*, const char*> to_tle[] = {{"1998-067A", "98067A"}, {"2024-001B", "24001B"},
                                                        {"98067A", "98067A"},    {"UNKNOWN", "UNKNOWN"},
                                                        {"98-067A", "98-067A"},  {" 98067A ", "98067A"}};
  for (const auto& [id, designator] : to_tle) EXPECT_EQ(designator_from_object_id(id), designator) << id;
  // Two-digit years turn over between 56 and 57: 56 becomes 2056 and 57 becomes 1957. Text that is
  // not a full designator, including the empty one, is returned as it is.
  const std::pair<const char*, const char*> to_ccsds[] = {
      {"98067A", "1998-067A"}, {"56001A", "2056-001A"},  {"57001A", "1957-001A"}, {"", ""}, {"98", "98"},
      {"A1234", "A1234"},      {" 00001A ", "2000-001A"}};
  for (const auto& [designator, id] : to_ccsds) EXPECT_EQ(object_id_from_designator(designator), id) << designator;
}

TEST(OmmTle, ExtendedSetsTravelWithTheirOwnForceTerms) {
  auto tle = read_minimal().to_tle();
  ASSERT_TRUE(tle) << failure(tle);
  EXPECT_EQ(tle->mean_elements.keplerian_type, KeplerianType::MeanBrouwerXP);
  EXPECT_EQ(tle->force_terms.b_term, 0.02);
  EXPECT_EQ(tle->force_terms.agom, 0.01);
  EXPECT_EQ(tle->international_designator, "98067A");
  // The TLE holds a semi-major axis, so the mean motion has been converted there and back and may
  // differ in its last digits.
  EXPECT_NEAR(tle->mean_motion(), 15.5, 1e-12);

  // One term of the extended set is removed and one it does not carry is set, to see which of them
  // reach the message.
  tle->force_terms.agom.reset();
  tle->force_terms.mean_motion_dot_dot = 1e-5;
  const OMM omm = OMM::from_tle(*tle, read_minimal().header);
  EXPECT_EQ(omm.metadata.mean_element_theory, MeanElementTheory::SGP4XP);
  ASSERT_TRUE(omm.tle_parameters);
  EXPECT_EQ(omm.tle_parameters->bterm, 0.02);
  // Holds only if all three are absent: the second derivative set above is dropped, and the
  // cleared AGOM is not written as a zero.
  EXPECT_FALSE(omm.tle_parameters->bstar || omm.tle_parameters->mean_motion_ddot || omm.tle_parameters->agom);
  auto back = omm.to_tle();
  ASSERT_TRUE(back) << failure(back);
  // On the way back both missing terms read as 0.0, so the 1e-5 set earlier does not survive the
  // round trip.
  EXPECT_EQ(back->force_terms.agom, 0.0);
  EXPECT_EQ(back->force_terms.mean_motion_dot_dot, 0.0);
  EXPECT_EQ(back->satellite_number, 25544u);

  // Ephemeris types the conversion refuses are carried over as they are.
  tle->ephemeris_type = 6;
  EXPECT_EQ(failure(OMM::from_tle(*tle, read_minimal().header).to_tle()),
            "invalid value 6 for EPHEMERIS_TYPE: to_tle supports ephemeris types 0, 2, and 4");
}

}  // namespace
}  // namespace nv
