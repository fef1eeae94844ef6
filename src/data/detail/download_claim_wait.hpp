// The wait of the download claims, in milliseconds: 200 s, which the test hooks shorten.
#pragma once

#include <atomic>
#include <cstdint>

namespace nv::data::detail {

extern std::atomic<std::int64_t> download_claim_wait_ms;

}  // namespace nv::data::detail
