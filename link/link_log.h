// A small log of link events for the operator's support: one line per event, with the UTC
// time, in a file that is rotated to "<path>.1" once it passes its size cap.
#pragma once

#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>

namespace vn {

class LinkLog {
  public:
    // An empty path, or a file that cannot be opened, makes a log that writes nothing.
    explicit LinkLog(std::string path, std::size_t cap_bytes = 256 * 1024);
    ~LinkLog();
    LinkLog(const LinkLog&) = delete;
    LinkLog& operator=(const LinkLog&) = delete;

    // Any thread except the audio callbacks: it writes to a file.
    void write(const std::string& line);

  private:
    void open();

    std::mutex mu_;
    std::string path_;
    std::size_t cap_;
    std::FILE* f_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace vn
