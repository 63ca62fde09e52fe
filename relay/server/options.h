// Command line of the relay program: options, their defaults and the help text.
#pragma once

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "relay/core/config.h"

namespace vn {

struct RelayOptions {
    RelayConfig config;
    // File of the listen tokens' key; created when missing. Empty = a key for this run only.
    std::string key_file;
    bool help = false;
    bool version = false;
};

// A bad option or value; the message names it.
class RelayOptionError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// Arguments without the program name. Throws RelayOptionError.
RelayOptions parse_relay_options(std::span<const std::string_view> args);

// The help text, made from the option table.
std::string relay_usage(std::string_view program);

// One option of the table as the help and the documents name it.
struct RelayOptionInfo {
    std::string_view name;      // "--port"
    std::string_view argument;  // "N"; empty for a switch
    // As the documents' tables give it: "7400", "30s", "none", "off"; empty for --help and
    // --version.
    std::string default_value;
};

// Every option, in the order of --help.
std::vector<RelayOptionInfo> relay_option_table();

// Room codes of a --rooms file: one per line as typed in the console (trimmed, any case);
// blank lines and lines starting with # are skipped. Throws RelayOptionError naming the line.
std::unordered_set<std::uint64_t> parse_room_list(std::string_view text);

}  // namespace vn
