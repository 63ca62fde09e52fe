// Cuts a relay connection's byte stream into length-prefixed frames. Pure over bytes: the
// connection reads into space() and commits, tests and the fuzzer do the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "link/byte_order.h"
#include "link/protocol.h"

namespace vn {

class FrameReader {
  public:
    // Enough for a burst of small frames per read; grows only for a frame that needs it, so
    // never beyond HDR_LEN + MAX_PACKET.
    static constexpr std::size_t INITIAL = 8 * 1024;
    static constexpr std::size_t MAX_FRAME = HDR_LEN + MAX_PACKET;

    enum class Result { Ok, BadLength, Stopped };

    FrameReader() : in_(INITIAL) {}

    // Where the next read may write.
    std::span<std::uint8_t> space() { return {in_.data() + len_, in_.size() - len_}; }

    // Takes `n` bytes just read into space() and hands every whole frame (prefix included) to
    // `on_frame`, in order. `on_frame` returns false to stop at once (the connection closed).
    // A length of 0 or over MAX_PACKET gives BadLength, with the four bytes in bad_prefix().
    template <class OnFrame>
    Result commit(std::size_t n, OnFrame&& on_frame) {
        len_ += n;
        std::size_t pos = 0;
        Result result = Result::Ok;
        while (len_ - pos >= HDR_LEN) {
            const auto len =
                parse_length(std::span<const std::uint8_t, HDR_LEN>(in_.data() + pos, HDR_LEN));
            if (!len) {
                bad_prefix_ = get_be32(in_.data() + pos);
                return Result::BadLength;
            }
            const std::size_t need = HDR_LEN + *len;
            if (len_ - pos < need) {
                if (need > in_.size()) {
                    // Move what is there to the front first, so the buffer need not hold more.
                    compact(pos);
                    pos = 0;
                    in_.resize(need);
                }
                break;
            }
            const bool go_on = on_frame(std::span<const std::uint8_t>(in_.data() + pos, need));
            pos += need;
            if (!go_on) {
                result = Result::Stopped;
                break;
            }
        }
        compact(pos);
        return result;
    }

    std::uint32_t bad_prefix() const { return bad_prefix_; }
    std::size_t capacity() const { return in_.size(); }
    std::size_t buffered() const { return len_; }
    // The bytes taken in and not yet handed out as frames.
    std::span<const std::uint8_t> pending() const { return {in_.data(), len_}; }

  private:
    void compact(std::size_t pos) {
        if (pos == 0) return;
        if (pos < len_) std::memmove(in_.data(), in_.data() + pos, len_ - pos);
        len_ -= pos;
    }

    std::vector<std::uint8_t> in_;
    std::size_t len_ = 0;
    std::uint32_t bad_prefix_ = 0;
};

}  // namespace vn
