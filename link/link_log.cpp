// The rotating link log.
#include "link/link_log.h"

#include <chrono>
#include <ctime>
#include <filesystem>

namespace vn {

LinkLog::LinkLog(std::string path, std::size_t cap_bytes)
    : path_(std::move(path)), cap_(cap_bytes) {
    open();
}

LinkLog::~LinkLog() {
    if (f_) std::fclose(f_);
}

void LinkLog::open() {
    if (path_.empty()) return;
    f_ = std::fopen(path_.c_str(), "ab");
    if (!f_) return;
    std::fseek(f_, 0, SEEK_END);
    // In append mode the starting position is not fixed until the first write, hence the seek to
    // the end first. Bytes left by an earlier run then count towards the cap.
    const long at = std::ftell(f_);
    size_ = at > 0 ? static_cast<std::size_t>(at) : 0;
}

void LinkLog::write(const std::string& line) {
    std::lock_guard g(mu_);
    if (!f_) return;
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms));
    const std::string text = stamp + line + "\n";
    // Tested before writing, so the file stays within the cap: with a cap of 1000, 980 bytes held
    // and a line of 30, the file rotates first. An empty file is never rotated, so a line longer
    // than the cap is still written, alone.
    if (size_ + text.size() > cap_ && size_ > 0) {
        std::fclose(f_);
        f_ = nullptr;
        std::error_code ec;
        std::filesystem::rename(path_, path_ + ".1", ec);
        f_ = std::fopen(path_.c_str(), "wb");
        size_ = 0;
        // Later calls find a null handle and return at once.
        if (!f_) return;
    }
    if (std::fwrite(text.data(), 1, text.size(), f_) == text.size()) size_ += text.size();
    std::fflush(f_);
}

}  // namespace vn
