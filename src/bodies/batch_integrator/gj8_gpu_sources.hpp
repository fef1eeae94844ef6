// The force-model tables the Gauss-Jackson 8 device resources are built from: the EGM96 field and
// the NRLMSISE-00 coefficients of the CPU models, handed down as plain arrays.
#pragma once

#include "gpu/force_model_gpu/gj8_resources.hpp"

namespace nv::bodies {

gpu::Gj8Sources gj8_gpu_sources();

}  // namespace nv::bodies
