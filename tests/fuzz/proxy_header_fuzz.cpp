// libFuzzer target for the PROXY protocol v2 header a load balancer puts before a connection:
// whatever the bytes, the parser answers consistently with itself when fed in pieces, never
// claims more than it was given, and never asks for more than a header can hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "relay/net/proxy_protocol.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using S = vn::ProxyHeader::Status;
    const std::span<const std::uint8_t> bytes(data, size);
    const vn::ProxyHeader whole = vn::parse_proxy_header(bytes);
    if (whole.status == S::Complete) {
        check(whole.length >= vn::PROXY_V2_FIXED_LEN && whole.length <= size);
        check(whole.length <= vn::PROXY_V2_FIXED_LEN + vn::PROXY_V2_MAX_BODY);
        // The bytes after the header change nothing about it.
        const vn::ProxyHeader exact = vn::parse_proxy_header(bytes.first(whole.length));
        check(exact.status == S::Complete && exact.length == whole.length &&
              exact.has_source == whole.has_source && exact.source == whole.source);
    }
    if (whole.status == S::NeedMore)
        check(whole.length > size &&
              whole.length <= vn::PROXY_V2_FIXED_LEN + vn::PROXY_V2_MAX_BODY);
    // As the reader sees it: each prefix it stops at asks for more, up to the same answer.
    std::size_t have = 0;
    for (;;) {
        const vn::ProxyHeader h = vn::parse_proxy_header(bytes.first(have));
        if (h.status != S::NeedMore) {
            check(h.status == whole.status);
            if (h.status == S::Complete) check(h.length == whole.length && have == h.length);
            break;
        }
        check(h.length > have);
        if (h.length > size) {
            // The reader waits for bytes this input lacks; it can have missed no header.
            check(whole.status != S::Complete);
            break;
        }
        have = h.length;
    }
    return 0;
}
