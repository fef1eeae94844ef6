// SGP4 for near-earth element sets in double-single arithmetic, one invocation per
// (satellite, epoch) item. Element values arrive field-major so neighbouring invocations (the
// satellites of one epoch) read neighbouring words.
#include "gpu/shaders/embedded.hpp"
#include "gpu/shaders/sgp4_common.hpp"

namespace nv::gpu::shaders {

constexpr auto kernel_text = join_texts("// SGP4 near-earth kernel\n", SGP4_KERNEL_COMMON, R"wgsl(
@compute @workgroup_size(WORKGROUP_SIZE)
fn sgp4_nearearth(@builtin(global_invocation_id) gid: vec3<u32>,
                  @builtin(local_invocation_index) lid: u32) {
    let item = begin_item(gid, lid);
    if (!item.inside) {
        return;
    }
    let k = item.k;
    let s = item.s;
    let sec = secular_terms(s, tsince_buf[k]);
    let ms = mean_state(sec, sat_field(4u, s), sec.argpm, sec.mm, sec.nodem, sat_field(5u, s), sat_field(27u, s));
    if (ms.status != 0) {
        write_nan(k, ms.status);
        return;
    }
    let sc = ShortCoefficients(sat_field(30u, s), sat_field(31u, s), sat_field(32u, s), sat_field(33u, s), sat_field(34u, s));
    finish_item(k, ms, sat_field(2u, s), sc, physical(s));
}
)wgsl");

const std::string_view sgp4_nearearth_ds_wgsl(kernel_text.data(), kernel_text.size() - 1);

}  // namespace nv::gpu::shaders
