// libFuzzer target for the relay connection's frame reader: an arbitrary byte stream, read in
// arbitrary pieces, gives the frames a straightforward cut gives, never holds more than one
// frame, and each frame goes through the packet parser.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "link/protocol.h"
#include "relay/core/frame_reader.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t step = 1 + ((std::size_t{data[0]} << 8) | data[1]) % 9000;
    const std::span<const std::uint8_t> stream(data + 2, size - 2);

    // The reference: frames cut one after the other, stopping at the first bad length.
    std::vector<std::span<const std::uint8_t>> expected;
    bool expect_bad = false;
    for (std::size_t pos = 0; pos + vn::HDR_LEN <= stream.size();) {
        const std::uint32_t len = be32(stream.data() + pos);
        if (len == 0 || len > vn::MAX_PACKET) {
            expect_bad = true;
            break;
        }
        if (pos + vn::HDR_LEN + len > stream.size()) break;
        expected.push_back(stream.subspan(pos, vn::HDR_LEN + len));
        pos += vn::HDR_LEN + len;
    }

    vn::FrameReader reader;
    std::size_t seen = 0;
    bool bad = false;
    for (std::size_t at = 0; at < stream.size() && !bad;) {
        auto space = reader.space();
        check(!space.empty());
        const std::size_t n = std::min({step, space.size(), stream.size() - at});
        std::memcpy(space.data(), stream.data() + at, n);
        at += n;
        const auto result = reader.commit(n, [&](std::span<const std::uint8_t> frame) {
            check(seen < expected.size());
            check(std::equal(frame.begin(), frame.end(), expected[seen].begin(),
                             expected[seen].end()));
            ++seen;
            (void)vn::parse_packet(frame.subspan(vn::HDR_LEN));
            return true;
        });
        check(reader.capacity() <= std::max(vn::FrameReader::INITIAL, vn::FrameReader::MAX_FRAME));
        bad = result == vn::FrameReader::Result::BadLength;
    }
    check(seen == expected.size());
    check(bad == expect_bad);
    return 0;
}
