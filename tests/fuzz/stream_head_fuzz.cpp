// libFuzzer target for the local stream server's request head reader: any bytes, cut into any
// pieces, end the head at the same point and never past the size limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "stream/request_head.h"
#include "stream/stream_server.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

using State = vn::RequestHeadReader::State;

// Feeds `bytes` in pieces no longer than the reader allows, sizes taken from `cuts`.
State run(std::string_view bytes, std::string_view cuts, std::size_t& used) {
    vn::RequestHeadReader reader(vn::StreamServer::MAX_HEAD, 1024);
    used = 0;
    std::size_t c = 0;
    while (used < bytes.size()) {
        const std::size_t room = reader.room();
        check(room > 0 && room <= 1024);
        std::size_t take =
            cuts.empty() ? room : 1 + static_cast<unsigned char>(cuts[c++ % cuts.size()]) % room;
        if (take > bytes.size() - used) take = bytes.size() - used;
        const State s = reader.feed(bytes.substr(used, take));
        used += take;
        check(reader.size() == used);
        check(used <= vn::StreamServer::MAX_HEAD);
        if (s != State::More) return s;
    }
    return State::More;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t ncuts = data[0] % 16;
    if (size < 1 + ncuts) return 0;
    const std::string_view cuts(reinterpret_cast<const char*>(data + 1), ncuts);
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1 + ncuts), size - 1 - ncuts);

    std::size_t used_cut = 0, used_whole = 0;
    const State cut = run(bytes, cuts, used_cut);
    const State whole = run(bytes, {}, used_whole);
    // Where the blank line falls decides the outcome, not how the bytes were cut.
    const auto end = bytes.find("\r\n\r\n");
    if (end != std::string_view::npos && end + 4 <= vn::StreamServer::MAX_HEAD) {
        check(cut == State::Done && whole == State::Done);
        check(used_cut >= end + 4 && used_whole >= end + 4);
    } else if (bytes.size() >= vn::StreamServer::MAX_HEAD) {
        check(cut == State::TooLong && whole == State::TooLong);
    } else {
        check(cut == State::More && whole == State::More);
    }
    return 0;
}
