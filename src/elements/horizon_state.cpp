#include "elements/horizon_state.hpp"

#include "core/assertion.hpp"

namespace nv {

HorizonState::HorizonState(const HorizonElements& elements, const CartesianState& origin_state,
                           const ModifiedJulianDate& epoch)
    : elements_(elements), origin_state_(origin_state), epoch_(epoch) {
  check_invariant(epoch_ == origin_state_.epoch, "horizon epoch must match origin_state epoch");
}

}  // namespace nv
