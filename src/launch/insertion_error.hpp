// The error of an on-orbit insertion from an injection state onto target elements: elements
// that cannot be joined, a staged transfer whose correction did not converge or whose corrected
// arc dips below the safe perigee, and a propagation or assembly step that failed. Numbers print
// in the shortest text that reads back.
#pragma once

#include <string>
#include <variant>

#include "core/error.hpp"
#include "core/error_variant.hpp"

namespace nv {

namespace detail {
// A flown arc of a scenario's answer that passes below the ground (the ellipsoid, or its start
// where that lies below it): the arc's name ("departure burn", "transfer coast", ...), its lowest
// height [km above the WGS-84 ellipsoid] and how far into the arc that point lies [s].
// Intercepts, insertions and new launches refuse such an answer.
struct ArcBelowSurface {
  std::string arc;
  double lowest_height;
  double seconds_into_arc;
};

struct InsertionErrorCases {
  // "ill-formed injection or target elements: {}"
  struct IllFormedElements {
    std::string message;
  };
  // "the staged transfer differential correction did not converge", then ": " and `cause` when
  // there is one (why the last trial that could not be flown failed, or how far the closest
  // trial missed).
  struct StagedNotConverged {
    std::string cause;
  };
  struct PerigeeBelowMinimum {
    double perigee;  // km, osculating radius
    double minimum;  // km
  };
  // "insertion propagation failed: {}"
  struct InsertionPropagation {
    std::string message;
  };

  using ArcBelowSurface = detail::ArcBelowSurface;
  // A span the caller chose beyond what an insertion flies and stores; the message names the
  // argument.
  struct SpanBeyondLimit {
    std::string message;
  };

  using Variant = std::variant<IllFormedElements, StagedNotConverged, PerigeeBelowMinimum, InsertionPropagation,
                               ArcBelowSurface, SpanBeyondLimit>;
};
}  // namespace detail

struct InsertionError : ErrorVariant<detail::InsertionErrorCases> {
  using ErrorVariant::ErrorVariant;

  std::string to_string() const;
};

// A correction that did not converge and a failed propagation are failures of the work; elements
// that cannot be joined and a transfer or an arc without a physical flight are the request's.
inline Error::Kind error_kind(const InsertionError& error) {
  if (std::holds_alternative<InsertionError::StagedNotConverged>(error.value) ||
      std::holds_alternative<InsertionError::InsertionPropagation>(error.value))
    return Error::Kind::Failure;
  return Error::Kind::InvalidArgument;
}

}  // namespace nv
