// The scaled unscented transform's sigma points, native only in the shipped module, for comparison
// with an independent implementation: points and weights of a given mean and covariance.
#include <tuple>
#include <vector>

#include <Eigen/Core>

#include "bindings/core/callable.hpp"
#include "bindings/core/module.hpp"
#include "estimation/filters/unscented_kalman_filter.hpp"

namespace nv::py {

// Registers a wrapper that checks the shapes of the plain lists, copies them into Eigen types and
// hands them to generate_sigma_points, whose own refusal is passed on unchanged.
bool fill_sigma_points(PyObject* m) {
  static PyMethodDef* points = function(
      "sigma_points", {"mean", "covariance", "alpha", "beta", "kappa"},
      [](std::vector<double> mean, std::vector<std::vector<double>> covariance, double alpha, double beta, double kappa)
          -> std::expected<std::tuple<std::vector<std::vector<double>>, std::vector<double>, std::vector<double>>,
                           Error> {
        const auto n = static_cast<Eigen::Index>(mean.size());
        // Must come before the loop, which indexes covariance once for each entry of the mean.
        if (covariance.size() != mean.size()) return filter_error("covariance rows differ from the mean");
        // The map only views the list's buffer; assigning it to a VectorXd makes the copy.
        Eigen::VectorXd x = Eigen::Map<const Eigen::VectorXd>(mean.data(), n);
        Eigen::MatrixXd p(n, n);
        for (Eigen::Index i = 0; i < n; ++i) {
          // Each row is measured before it is read. For a mean of length 2, the rows (1, 0) and
          // (0) are refused at i = 1.
          if (covariance[static_cast<std::size_t>(i)].size() != mean.size())
            return filter_error("covariance is not square");
          for (Eigen::Index j = 0; j < n; ++j)
            p(i, j) = covariance[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
        }
        auto set = generate_sigma_points(x, p, SigmaPointParameters{alpha, beta, kappa});
        if (!set) return std::unexpected(set.error());
        std::vector<std::vector<double>> rows;
        rows.reserve(set->points.size());
        // Each point is a contiguous vector, so its data range copies the components in order. A
        // mean of length 2 gives five rows: the centre, two plus and two minus.
        for (const auto& chi : set->points) rows.emplace_back(chi.data(), chi.data() + chi.size());
        return std::tuple{std::move(rows), std::move(set->mean_weights), std::move(set->covariance_weights)};
      },
      "(points, mean weights, covariance weights) of the scaled unscented transform; points in the "
      "order centre, +columns of the lower Cholesky factor, -columns.");
  return add_function(m, points);
}

}  // namespace nv::py
