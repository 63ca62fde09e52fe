#include "relay/core/drop_report.h"

#include <algorithm>

#include "link/byte_order.h"
#include "link/protocol.h"

namespace vn {

namespace {

std::uint16_t saturate(std::uint64_t v) {
    return static_cast<std::uint16_t>(std::min<std::uint64_t>(v, 65535));
}

}  // namespace

std::optional<DropReport::Figures> DropReport::update(Clock::time_point now,
                                                      const OutboundQueue::Totals& totals,
                                                      std::chrono::milliseconds oldest_waiting) {
    const bool stale = !started_ || now - last_ >= kStale;
    last_ = now;
    started_ = true;
    if (stale) {
        // Nothing to measure a window against yet, or only one from before a quiet spell.
        older_ = newer_ = {now, totals};
        return std::nullopt;
    }
    const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(now - older_.at);
    const std::uint64_t lost = totals.dropped - older_.totals.dropped;
    if (lost == 0) {
        if (now - newer_.at >= kGap) {
            older_ = newer_;
            newer_ = {now, totals};
        }
        return std::nullopt;
    }
    if (window < kGap) return std::nullopt;
    const auto ms = static_cast<std::uint64_t>(window.count());
    Figures f;
    f.window_ms = saturate(ms);
    // Bytes per millisecond times 8 is kbit/s.
    f.arrival_kbps = saturate((totals.bytes - older_.totals.bytes) * 8 / ms);
    f.queue_ms = saturate(static_cast<std::uint64_t>(std::max<std::int64_t>(0, oldest_waiting.count())));
    f.packets = saturate(totals.packets - older_.totals.packets);
    f.lost = saturate(lost);
    older_ = newer_ = {now, totals};
    return f;
}

std::vector<std::uint8_t> DropReport::frame(const std::uint8_t* room, const Figures& f) {
    // The relay core speaks no link library: the 19 bytes are written here.
    constexpr std::size_t kLen = HDR_CTRL + Report::kBodyLen;
    std::vector<std::uint8_t> out(HDR_LEN + kLen);
    put_be32(out.data(), static_cast<std::uint32_t>(kLen));
    std::uint8_t* p = out.data() + HDR_LEN;
    p[0] = PKT_REPORT;
    std::copy(room, room + ROOM_CODE_LEN, p + 1);
    p[HDR_CTRL] = static_cast<std::uint8_t>(Report::From::Relay);
    // The relay only reports while its queue for the receiver overflows: the path queues.
    p[HDR_CTRL + 1] = Report::kQueue;
    const std::uint16_t fields[] = {f.window_ms, f.arrival_kbps, f.queue_ms, f.packets, f.lost};
    for (std::size_t i = 0; i < 5; ++i)
        put_be16(p + HDR_CTRL + 2 + 2 * i, fields[i]);
    return out;
}

}  // namespace vn
