// Every typed error names its case once (error_kind), and Error::from passes it on with that case
// and the typed error's display text, nested errors included, so a caller in another folder
// cannot turn a failure into a refused request or the reverse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/access_grid_build.hpp"
#include "access/access_windows.hpp"
#include "core/error.hpp"
#include "core/reference_data_error.hpp"
#include "elements/sp3_writer.hpp"
#include "events/coverage/coverage_grid.hpp"
#include "launch/launch_errors.hpp"
#include "propagation/propagation_error.hpp"
#include "rpo/rpo_planner_error.hpp"
#include "scheduling/scheduling_access_fill.hpp"
#include "scheduling/scheduling_context.hpp"
#include "schemas/ccsds/ccsds_error.hpp"
#include "sensors/sensor_constraints.hpp"
#include "twobody/lambert.hpp"

namespace {

using nv::Error;
using Kind = nv::Error::Kind;

// One row of the table: the general error made from a typed one, beside the case and text it must
// carry.
struct Case {
  // Labels the row in a failure message. The pointer is not copied, so pass a string literal.
  const char* name;
  Error passed_on;
  Kind kind;
  // Taken from the typed error itself, not from the converted one, so that comparing the two can
  // reveal a text changed on the way.
  std::string text;
};

// Converts the typed error and records its own display text in the same step. The row keeps no
// reference to the error, so callers may pass temporaries. The expected case is given by hand:
// reading it through error_kind would only compare the code with itself.
template <class E>
Case case_of(const char* name, const E& error, Kind kind) {
  return {name, Error::from(error), kind, error.to_string()};
}

// Interrupted work and solves that did not converge are mostly failures, while requests that
// cannot be served are invalid arguments. A wrapper's case can depend on what it holds: RPO
// targeting is refused for NotRelativeState but a failure for CorrectorStalled. When adding a
// variant, add a row here with the case its callers should see.
TEST(ErrorKinds, FromKeepsEachTypedErrorsCaseAndText) {
  using nv::AccessGridError;
  using nv::AccessQueryError;
  using nv::AscentSolveError;
  using nv::LaunchScenarioError;
  using nv::RPOPlannerError;
  // Used bare and again inside the access query and scheduling errors, the latter two levels deep,
  // so the same failure must come out as a failure at each depth.
  const AccessGridError stopped_grid = AccessGridError::Interrupted{};
  // Shared in the same way by the plain ascent row and the launch scenario that wraps it.
  const AscentSolveError stalled_ascent = AscentSolveError::CorrectorNotConverged{12, 3.5};
  const std::vector<Case> cases = {
      // Propagation errors reach the members' callers as refused requests, a decay included.
      case_of("propagation", nv::PropagationError::decayed_below_earth_radius(), Kind::InvalidArgument),
      case_of("reference data", nv::ReferenceDataError(nv::ReferenceDataError::LeapSecondsNotLoaded{}),
              Kind::InvalidArgument),
      case_of("ccsds", nv::CcsdsError(nv::CcsdsError::MissingField{"OBJECT_NAME", "omm metadata"}),
              Kind::InvalidArgument),
      case_of("sensor value", nv::SensorValueError(nv::SensorValueError::NonPositiveSlewRate{-1.0}),
              Kind::InvalidArgument),
      // Lambert's callers get every failure as a geometry it cannot serve.
      case_of("lambert", nv::LambertFailure(nv::LambertFailure::NotConverged{100}), Kind::InvalidArgument),
      case_of("grid refused", AccessGridError(AccessGridError::ReversedSpan{}), Kind::InvalidArgument),
      case_of("grid stopped", stopped_grid, Kind::Failure),
      case_of("access query grid", AccessQueryError(AccessQueryError::Grid{stopped_grid}), Kind::Failure),
      case_of("access query observer", AccessQueryError(AccessQueryError::Observer{Error::failure("lift failed")}),
              Kind::Failure),
      case_of("access query refused", AccessQueryError(AccessQueryError::EmptyObserver{}), Kind::InvalidArgument),
      case_of("coverage stopped", nv::CoverageError(nv::CoverageError::Interrupted{}), Kind::Failure),
      case_of("access fill stopped", nv::AccessFillError(nv::AccessFillError::Interrupted{}), Kind::Failure),
      case_of("scheduling fill grid",
              nv::SchedulingContextError(
                  nv::SchedulingContextError::AccessFill{nv::AccessFillError(nv::AccessFillError::Grid{stopped_grid})}),
              Kind::Failure),
      case_of("scheduling refused", nv::SchedulingContextError(nv::SchedulingContextError::ReversedHorizon{}),
              Kind::InvalidArgument),
      case_of("sp3 write", nv::Sp3Error(nv::Sp3Error::Io{"disk full"}), Kind::Failure),
      case_of("sp3 refused", nv::Sp3Error(nv::Sp3Error::NoStates{}), Kind::InvalidArgument),
      case_of("rpo infeasible", RPOPlannerError(RPOPlannerError::NoFeasiblePlan{}), Kind::Failure),
      case_of("rpo propagation", RPOPlannerError(RPOPlannerError::PropagationFailed{"decayed"}), Kind::Failure),
      case_of("rpo targeting",
              RPOPlannerError(RPOPlannerError::Targeting{nv::TargetingError::NotRelativeState{"TEME"}}),
              Kind::InvalidArgument),
      case_of("rpo targeting stalled",
              RPOPlannerError(RPOPlannerError::Targeting{nv::TargetingError::CorrectorStalled{3, 2.5, 2.6}}),
              Kind::Failure),
      case_of("ascent stalled", stalled_ascent, Kind::Failure),
      case_of("ascent refused", AscentSolveError(AscentSolveError::InclinationBelowLatitude{0.1, 0.5}),
              Kind::InvalidArgument),
      case_of("scenario stalled", LaunchScenarioError(LaunchScenarioError::CorrectionNotConverged{}), Kind::Failure),
      case_of("scenario guided ascent", LaunchScenarioError(LaunchScenarioError::GuidedAscent{stalled_ascent}),
              Kind::Failure),
      case_of("scenario refused", LaunchScenarioError(LaunchScenarioError::NoAlignedEpoch{}), Kind::InvalidArgument),
      case_of("sweep ascent",
              nv::InjectionSweepError(
                  nv::InjectionSweepError::Ascent{nv::AscentError{nv::AscentError::InvalidKickAngle{2.0}}}),
              Kind::InvalidArgument),
  };
  for (const Case& c : cases) {
    // Adds the row's name to failures until the end of this iteration. Without it they would all
    // point at the same lines below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.passed_on.kind(), c.kind);
    // The message must equal the typed text exactly, so a conversion may not add a prefix of its
    // own.
    EXPECT_EQ(c.passed_on.message(), c.text);
    // Two empty texts would pass the comparison above, so a typed error with nothing to say is
    // caught here.
    EXPECT_FALSE(c.text.empty());
  }
}

// Generic code can call from and error_kind without first checking whether it already holds a
// general error.
TEST(ErrorKinds, GeneralErrorPassesThroughUnchanged) {
  for (const Error& error : {Error::failure("did not converge"), Error::invalid_argument("mu must be positive")}) {
    // Equality covers both case and text, so this one check shows that neither was altered.
    EXPECT_EQ(Error::from(error), error);
    EXPECT_EQ(nv::error_kind(error), error.kind());
  }
  // A caller's context keeps the passed-on case.
  EXPECT_EQ(Error::from(nv::CoverageError(nv::CoverageError::Interrupted{})).prefixed("coverage: ").kind(),
            Kind::Failure);
}

// Changing the case is an explicit step, separate from from(), for a caller who has to report the
// same text under the other case.
TEST(ErrorKinds, WithKindKeepsTheText) {
  const Error stalled = Error::failure("did not converge");
  // Only the case differs from the original here; the text has to match word for word.
  EXPECT_EQ(stalled.with_kind(Kind::InvalidArgument), Error::invalid_argument("did not converge"));
  // Asking for the case the error already has gives back an equal error.
  EXPECT_EQ(stalled.with_kind(Kind::Failure), stalled);
}

}  // namespace
