/*
 * Appends a tank share to a copy, leaving the original thruster unchanged.
 */
#include "propagation/targeting/propulsion.hpp"

namespace nv {

Thruster Thruster::with_connection(TankConnection connection) const {
  Thruster copy = *this;
  copy.connections.push_back(std::move(connection));
  return copy;
}

}  // namespace nv
