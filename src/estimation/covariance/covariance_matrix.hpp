// A state covariance. Only the matrix for now; the estimators give it its type, conversions and
// certification in this record, below the satellite that carries one, so the satellite keeps its
// layout.
#pragma once

#include <Eigen/Core>

namespace nv {

struct CovarianceMatrix {
  Eigen::MatrixXd matrix;

  friend bool operator==(const CovarianceMatrix& a, const CovarianceMatrix& b) {
    return a.matrix.rows() == b.matrix.rows() && a.matrix.cols() == b.matrix.cols() && a.matrix == b.matrix;
  }
};

}  // namespace nv
