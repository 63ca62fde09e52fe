// The documents that list the relay's options (README.md, docs/relay.md, the man page) against
// the option table: every option is there once, with its argument and its default, and nothing
// is listed that the relay does not take. The command lines they show, and the service's
// options file, name only options that exist.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "relay/server/options.h"

namespace vn {
namespace {

std::string read_source(const std::string& path) {
    std::ifstream in(std::string(VN_SOURCE_DIR) + "/" + path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string trim(std::string s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// One option as a document lists it.
struct Listed {
    std::string argument;
    std::string default_value;  // a table's cell, or the man page's paragraph
    int times = 0;
};
using Listing = std::map<std::string, Listed>;

// The rows of the options table under `heading` (up to the next heading of its level): the
// first cell holds one or more `--name ARG`, the second the default.
Listing markdown_options(const std::string& text, const std::string& heading) {
    Listing out;
    bool inside = false;
    const std::string level = heading.substr(0, heading.find(' ') + 1);
    for (const std::string& line : lines_of(text)) {
        if (line == heading) {
            inside = true;
            continue;
        }
        if (inside && line.starts_with(level)) break;
        if (!inside || !line.starts_with("| `-")) continue;
        std::vector<std::string> cells;
        std::istringstream row(line.substr(1));
        for (std::string cell; std::getline(row, cell, '|');)
            cells.push_back(trim(cell));
        if (cells.size() < 3) {
            ADD_FAILURE() << "a row without three cells: " << line;
            continue;
        }
        std::istringstream names(cells[0]);
        for (std::string item; std::getline(names, item, '`');) {
            if (!item.starts_with("--")) continue;
            const auto space = item.find(' ');
            Listed& l = out[item.substr(0, space)];
            l.argument = space == std::string::npos ? "" : item.substr(space + 1);
            l.default_value = cells[1];
            ++l.times;
        }
    }
    return out;
}

// roff to plain text: "\-" is a minus, "\fB" and the like change the font; quotes group a
// macro's words, and go too unless `keep_quotes`.
std::string unroff(const std::string& s, bool keep_quotes = false) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '-') {
            out += '-';
            ++i;
        } else if (s[i] == '\\' && i + 2 < s.size() && s[i + 1] == 'f') {
            i += 2;
        } else if (s[i] != '"' || keep_quotes) {
            out += s[i];
        }
    }
    return out;
}

// The man page's OPTIONS: each ".TP" with a tag line of ".B --name" or ".BI --name ARG", and
// the paragraph under it.
Listing man_options(const std::string& text) {
    Listing out;
    const auto lines = lines_of(text);
    bool inside = false;
    std::vector<std::string> current;  // the options of the entry being read
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.starts_with(".SH")) {
            inside = line == ".SH OPTIONS";
            current.clear();
            continue;
        }
        if (!inside) continue;
        if (line == ".TP" && i + 1 < lines.size()) {
            current.clear();
            std::string tag = lines[++i];
            if (!tag.starts_with(".B")) {
                ADD_FAILURE() << "an entry without a bold tag: " << tag;
                continue;
            }
            tag = unroff(tag.substr(tag.find(' ') + 1));
            std::istringstream words(tag);
            for (std::string word; words >> word;) {
                if (word.starts_with("--")) {
                    current.push_back(word);
                    ++out[word].times;
                } else if (!current.empty()) {
                    out[current.back()].argument = word;
                }
            }
        } else if (line.starts_with(".PP")) {
            current.clear();
        } else {
            for (const std::string& name : current)
                out[name].default_value += unroff(line) + " ";
        }
    }
    return out;
}

struct Document {
    const char* path;
    Listing listed;
    bool default_is_a_cell;  // a table's cell, else a paragraph that says "default X"
};

TEST(RelayOptionsDocs, EachDocumentListsEveryOptionWithItsArgumentAndDefault) {
    const auto table = relay_option_table();
    ASSERT_FALSE(table.empty());
    const Document documents[] = {
        {"README.md", markdown_options(read_source("README.md"), "## The relay server"), true},
        {"docs/relay.md", markdown_options(read_source("docs/relay.md"), "## Options"), true},
        {"packaging/velmora-relay.1", man_options(read_source("packaging/velmora-relay.1")), false},
    };
    for (const Document& doc : documents) {
        SCOPED_TRACE(doc.path);
        ASSERT_FALSE(doc.listed.empty()) << "no options table found";
        std::set<std::string> known;
        for (const RelayOptionInfo& o : table) {
            const std::string name(o.name);
            known.insert(name);
            const auto it = doc.listed.find(name);
            if (it == doc.listed.end()) {
                ADD_FAILURE() << name << " is missing";
                continue;
            }
            const Listed& l = it->second;
            EXPECT_EQ(l.times, 1) << name << " is listed more than once";
            EXPECT_EQ(l.argument, o.argument) << name;
            if (doc.default_is_a_cell) {
                EXPECT_EQ(l.default_value, o.default_value) << name;
            } else if (o.default_value != "none" && o.default_value != "off" &&
                       !o.default_value.empty()) {
                EXPECT_NE(l.default_value.find("default " + o.default_value), std::string::npos)
                    << name << ": its paragraph does not say \"default " << o.default_value
                    << "\": " << l.default_value;
            }
        }
        for (const auto& [name, l] : doc.listed)
            EXPECT_TRUE(known.count(name))
                << name << " is listed, but the relay has no such option";
    }
}

// The options on a line that runs the relay ("velmora-relay --port 7400 ...", up to a comment)
// or sets the service's VELMORA_RELAY_OPTS.
std::vector<std::string> options_on_command_lines(const std::string& text) {
    std::vector<std::string> out;
    for (std::string line : lines_of(text)) {
        line = unroff(line, true);
        std::string rest;
        if (const auto at = line.find("VELMORA_RELAY_OPTS=\""); at != std::string::npos) {
            rest = line.substr(at + 20);
            rest = rest.substr(0, rest.find('"'));
        } else if (const auto run = line.find("velmora-relay --"); run != std::string::npos) {
            rest = line.substr(run + 14);
            rest = rest.substr(0, rest.find_first_of("#`"));
        } else {
            continue;
        }
        std::istringstream words(rest);
        for (std::string word; words >> word;)
            if (word.starts_with("--"))
                out.push_back(word.substr(
                    0, word.find_first_not_of("-abcdefghijklmnopqrstuvwxyz0123456789")));
    }
    return out;
}

TEST(RelayOptionsDocs, CommandLinesInTheDocumentsNameOnlyRealOptions) {
    std::set<std::string> known;
    for (const RelayOptionInfo& o : relay_option_table())
        known.insert(std::string(o.name));
    for (const char* path : {"README.md", "docs/relay.md", "packaging/velmora-relay.1",
                             "packaging/velmora-relay.conf"}) {
        const auto names = options_on_command_lines(read_source(path));
        // Each of them shows some: finding none would mean the lines were not read.
        EXPECT_FALSE(names.empty()) << path;
        for (const std::string& name : names)
            EXPECT_TRUE(known.count(name)) << path << " runs the relay with " << name;
    }
}

}  // namespace
}  // namespace vn
