// Self-test of the double-single library on the device: cases whose correct low parts are known
// and that a compiler which drops error terms gets visibly wrong (lo = 0), plus the two-product
// check that tells whether the adapter's fma is really fused.
#include "gpu/shaders/embedded.hpp"

namespace nv::gpu::shaders {

const std::string_view ds_diag_wgsl = R"wgsl(// double-single self-test
// Slots: 0-1 add_tiny, 2-3 cancel, 4-5 accum, 6-7 roundtrip (hi, lo each); 8-9 the two factors
// written by the host; 10-11 their product with fma, 12-13 with the split product.
@group(0) @binding(0) var<storage, read_write> diag: array<f32, 16>;

@compute @workgroup_size(1, 1, 1)
fn ds_diag_main(@builtin(local_invocation_index) lid: u32) {
    ds_set_thread_id(lid);

    let add_tiny = ds_add(ds(1.0, 0.0), ds(9.313225746154785e-10, 0.0));
    diag[0] = add_tiny.x;
    diag[1] = add_tiny.y;

    let cancel = ds_add(ds(1.0e8, 0.0), ds(-1.0e8, 1.0e-3));
    diag[2] = cancel.x;
    diag[3] = cancel.y;

    var accum = ds(1.0, 0.0);
    for (var i = 0u; i < 100u; i = i + 1u) {
        accum = ds_add(accum, ds(1.0e-5, 0.0));
        diag[4] = accum.x;
        diag[5] = accum.y;
    }

    let roundtrip = ds_sub(ds_add(ds(1.0, 0.0), ds(1.0e-10, 0.0)), ds(1.0, 0.0));
    diag[6] = roundtrip.x;
    diag[7] = roundtrip.y;

    let a = diag[8];
    let b = diag[9];
    let fused = two_prod_fma(a, b);
    diag[10] = fused.x;
    diag[11] = fused.y;
    let split = two_prod_split(a, b);
    diag[12] = split.x;
    diag[13] = split.y;
}
)wgsl";

}  // namespace nv::gpu::shaders
