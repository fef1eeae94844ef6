// The Python faces of the sequential filters' records: each holds the native record and the
// covariance type its producer stamped on it.
#pragma once

#include <optional>
#include <vector>

#include "bindings/core/instance.hpp"
#include "estimation/filters/extended_kalman_filter.hpp"
#include "estimation/filters/filter_records.hpp"
#include "estimation/filters/process_noise.hpp"
#include "estimation/filters/unscented_kalman_filter.hpp"

namespace nv::py {

struct StampedFilterState {
  FilterState state;
  CovarianceType covariance_type;
};

struct StampedFilterStepResult {
  FilterStepResult step;
  CovarianceType covariance_type;
};

struct StampedFilterResult {
  FilterResult result;
  CovarianceType covariance_type;
  // The `steps` list, built on first access and handed out again after: a new list of N step
  // objects per access made an indexing loop quadratic.
  mutable Ref steps_list{};
};

// The newest step record of a Kalman filter, stamped with the equinoctial type its states are
// in; None before the first step.
std::optional<StampedFilterStepResult> stamped_last_step(const KalmanFilterCore& core);

using MatrixRows = std::vector<std::vector<double>>;
MatrixRows rows_of(const Eigen::MatrixXd& m);
std::vector<double> values_of(const Eigen::VectorXd& v);

}  // namespace nv::py

NV_PY_DECLARE_CLASS(nv::py::StampedFilterState)
NV_PY_DECLARE_CLASS(nv::py::StampedFilterStepResult)
NV_PY_DECLARE_CLASS(nv::py::StampedFilterResult)
NV_PY_DECLARE_CLASS(nv::ProcessNoise)
NV_PY_DECLARE_CLASS(nv::SigmaPointParameters)
NV_PY_DECLARE_CLASS(nv::InnovationGateEscalation)
