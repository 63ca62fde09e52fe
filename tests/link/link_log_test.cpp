// The link log: lines with a time, rotation past the cap, and a path that cannot be opened.
#include "link/link_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vn {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct TempDir {
    fs::path path = fs::temp_directory_path() / ("vn_log_" + std::to_string(::getpid()));
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
};

TEST(LinkLog, RotatesPastItsCapAndKeepsOneOldFile) {
    TempDir dir;
    const fs::path file = dir.path / "link.log";
    {
        LinkLog log(file.string(), 1000);
        for (int i = 0; i < 100; ++i)
            log.write("line " + std::to_string(i));
    }
    ASSERT_TRUE(fs::exists(file));
    ASSERT_TRUE(fs::exists(file.string() + ".1"));
    EXPECT_LE(fs::file_size(file), 1000u);
    EXPECT_LE(fs::file_size(file.string() + ".1"), 1000u);
    const std::string now = read_all(file);
    EXPECT_NE(now.find("line 99\n"), std::string::npos) << "the newest line is missing";
    EXPECT_EQ(read_all(file.string() + ".1").find("line 99"), std::string::npos);
    // Every line starts with an ISO time in UTC.
    ASSERT_GE(now.size(), 25u);
    EXPECT_EQ(now[4], '-');
    EXPECT_EQ(now[10], 'T');
    EXPECT_EQ(now.substr(23, 2), "Z ");

    // A log reopened on the same path appends.
    {
        LinkLog log(file.string(), 1000000);
        log.write("after reopen");
    }
    const std::string again = read_all(file);
    EXPECT_EQ(again.find(now), 0u);
    EXPECT_NE(again.find("after reopen"), std::string::npos);
}

TEST(LinkLog, APathThatCannotBeOpenedWritesNothing) {
    LinkLog none("");
    none.write("nothing");
    LinkLog bad("/nonexistent-dir/link.log");
    bad.write("nothing");
    EXPECT_FALSE(fs::exists("/nonexistent-dir/link.log"));
}

}  // namespace
}  // namespace vn
