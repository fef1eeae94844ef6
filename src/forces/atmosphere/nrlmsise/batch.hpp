// NRLMSISE-00 mass densities of many points at once: groups of points run through a kernel on
// the processor's vector registers (chosen at run time), the rest through the single-point model.
#pragma once

#include <span>

#include "forces/atmosphere/nrlmsise/model.hpp"

namespace nv::bodies::nrlmsise {

namespace detail {
struct KernelTable;
}

// densities_kg_m3[i] = mass_density_kg_m3(evaluate(inputs[i], switches), switches) for the
// first min(inputs.size(), densities_kg_m3.size()) points. Points at or above 72.5 km with
// finite inputs (and a longitude above -1000 degrees) take the vector kernel, which agrees with
// the single-point model to within 6e-15 relative (its exponentials, logarithms, powers and
// trigonometry are its own; most points come out bit-identical); every other point is the
// single-point model's own result.
// Allocation-free; reentrant like the single-point model.
void mass_density_batch(std::span<const ModelInput> inputs, const Switches& switches,
                        std::span<double> densities_kg_m3);

namespace detail {
// The same with a given kernel (tests compare the builds).
void mass_density_batch_with(const KernelTable& kernel, std::span<const ModelInput> inputs, const Switches& switches,
                             std::span<double> densities_kg_m3);
}  // namespace detail

}  // namespace nv::bodies::nrlmsise
