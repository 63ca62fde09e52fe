// libFuzzer target for the fallback frame decoder: arbitrary payloads must either decode to one
// frame within the inflate bound or fail cleanly, leaving the output untouched.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "link/pcm_codec.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static vn::PCMCodec codec;
    vn::Frame out;
    out.fill(0x5a5a);
    try {
        codec.decode_into(std::span<const std::uint8_t>(data, size), out);
    } catch (const vn::CodecError&) {
        check(std::all_of(out.begin(), out.end(), [](std::int16_t s) { return s == 0x5a5a; }));
    }

    // The same bytes as samples: what is encoded decodes back exactly.
    vn::Frame frame{};
    std::memcpy(frame.data(), data, std::min(size, sizeof frame));
    std::uint8_t payload[vn::MAX_PAYLOAD];
    const std::size_t n = codec.encode_into(frame, payload);
    check(n > 0 && n <= sizeof payload);
    vn::Frame back;
    codec.decode_into(std::span<const std::uint8_t>(payload, n), back);
    check(back == frame);
    return 0;
}
