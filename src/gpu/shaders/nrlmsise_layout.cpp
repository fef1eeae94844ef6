// What the 64-bit NRLMSISE-00 model and the 32-bit preface of the fused Gauss-Jackson 8 drag
// piece declare alike: where each coefficient array starts in `nrlm_coeff`, and the epoch record.
// Both are assembled with them in front (`nrlmsise_source`, `build_gj8_fused_drag_piece`); the
// other drag pieces take the epoch record alone (`gj8_no_drag_source`, `gj8_nrlmsise_source`).
#include "gpu/shaders/embedded.hpp"

namespace nv::gpu::shaders {

const std::string_view nrlmsise_layout_wgsl = R"wgsl(// NRLMSISE-00 coefficient layout
const NRLM_PT_AT: u32 = 0u;
const NRLM_PD_AT: u32 = 150u;
const NRLM_PS_AT: u32 = 1500u;
const NRLM_PDL_AT: u32 = 1650u;
const NRLM_PTL_AT: u32 = 1700u;
const NRLM_PMA_AT: u32 = 2100u;
const NRLM_PTM_AT: u32 = 3100u;
const NRLM_PDM_AT: u32 = 3110u;
const NRLM_SAM_AT: u32 = 3190u;
const NRLM_PAVGM_AT: u32 = 3290u;

// The expansion arrays by number: 0 pt, 1 ps, 2 to 10 the rows of pd, 11 to 14 those of ptl,
// 15 to 24 those of pma.
const NRLM_ARR_PT: u32 = 0u;
const NRLM_ARR_PS: u32 = 1u;
const NRLM_ARR_PD: u32 = 2u;
const NRLM_ARR_PTL: u32 = 11u;
const NRLM_ARR_PMA: u32 = 15u;

fn nrlm_array_at(k: u32) -> u32 {
    if (k == NRLM_ARR_PT) {
        return NRLM_PT_AT;
    }
    if (k == NRLM_ARR_PS) {
        return NRLM_PS_AT;
    }
    if (k < NRLM_ARR_PTL) {
        return NRLM_PD_AT + (k - NRLM_ARR_PD) * 150u;
    }
    if (k < NRLM_ARR_PMA) {
        return NRLM_PTL_AT + (k - NRLM_ARR_PTL) * 100u;
    }
    return NRLM_PMA_AT + (k - NRLM_ARR_PMA) * 100u;
}
)wgsl";

// The epoch record `nrlm_drag_accel` takes, which every drag piece of the Gauss-Jackson 8 kernels
// (the model's, the density table's and the drag-free one) declares alike.
const std::string_view nrlmsise_epoch_wgsl = R"wgsl(// Floats 31 to 41 of an epoch record.
struct NrlmEpoch {
    doy: f32,
    sec: f32,
    f107a: f32,
    f107: f32,
    ap_a: array<f32, 7>,
}
)wgsl";

}  // namespace nv::gpu::shaders
