// The stream server's reading of a request head: bytes arrive in pieces until the blank line.
// Nothing in the head is examined; only its end and its size matter. Pure over bytes, so the
// server, its tests and the fuzzer run the same code.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vn {

class RequestHeadReader {
  public:
    enum class State { More, Done, TooLong };

    // `max_head`: a head must end within this many bytes. `piece`: most bytes per read.
    RequestHeadReader(std::size_t max_head, std::size_t piece) : max_(max_head), piece_(piece) {}

    // How many bytes the next read may take: never past the size limit.
    std::size_t room() const;
    // Adds what a read returned. Done once the blank line (CR LF CR LF) has come, even when it
    // straddles two pieces; TooLong when max_head bytes have come without it.
    State feed(std::string_view piece);
    // Gives the buffer's memory back once the head is done with.
    void release() { std::string().swap(head_); }
    std::size_t size() const { return head_.size(); }

  private:
    std::size_t max_;
    std::size_t piece_;
    std::string head_;
};

}  // namespace vn
