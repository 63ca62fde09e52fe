// The guest page's files, built into the relay from relay/web/guest: a request names one of
// them, and no path from a request ever reaches the filesystem.
#pragma once

#include <string_view>

namespace vn {

struct GuestFile {
    std::string_view name;  // e.g. "app.js"
    std::string_view content_type;
    std::string_view body;
};

// The file of that exact name, or null.
const GuestFile* find_guest_file(std::string_view name);

}  // namespace vn
