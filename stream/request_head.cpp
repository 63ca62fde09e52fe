// Reading of the stream server's request heads.
#include "stream/request_head.h"

#include <algorithm>

namespace vn {

namespace {
constexpr std::string_view HEAD_END = "\r\n\r\n";
}

std::size_t RequestHeadReader::room() const {
    return head_.size() >= max_ ? 0 : std::min(piece_, max_ - head_.size());
}

RequestHeadReader::State RequestHeadReader::feed(std::string_view piece) {
    // The blank line may straddle two pieces.
    const std::size_t from = head_.size() >= 3 ? head_.size() - 3 : 0;
    head_.append(piece);
    if (head_.find(HEAD_END, from) != std::string::npos) return State::Done;
    if (head_.size() >= max_) return State::TooLong;
    return State::More;
}

}  // namespace vn
