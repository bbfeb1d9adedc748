/*
 * Finds, reads and checks the optional TOML configuration, giving a Config whose security key and
 * IV fall back to the built-in pair wherever the file is silent. load_config picks the path, and
 * parse_config_file reads it with no output batch, parses it with toml++ and refuses unknown names
 * before reading any value. Every problem throws a diagnostic through fail that begins with the
 * file's path, so a run never goes on with a partly read configuration.
 */
#include "libs/core/config.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <toml++/toml.h>

#include "libs/core/error.h"
#include "libs/core/file_io.h"
#include "libs/core/toml_guard.h"

namespace qm {

namespace fs = std::filesystem;

namespace {

// Built-in security key and IV of efuse data files, used when the
// configuration does not set them. Efuse data files written with one pair can
// only be read back with the same pair, so these values never change.
constexpr std::string_view kDefaultSecurityKey = "71a3c5e9027f4b8d96e0d2b4f8163a5c";
constexpr std::string_view kDefaultSecurityIv = "3e9d07b1c64a28f5e2d1a96b00000000";

constexpr std::string_view kConfigEnv = "QMPOST_CONF";
constexpr std::string_view kConfigFileName = "changeconf.toml";

// Every configuration problem becomes a diagnostic "<path>: <problem>"; it never returns.
[[noreturn]] void config_error(const fs::path& path, const std::string& problem) {
    fail(path.string() + ": " + problem);
}

// Exactly 32 hex digits in either case, which decode to 16 bytes: a 31-character string fails on
// length, and a 32-character one holding 'g' fails on the digit test.
bool is_hex32(std::string_view s) {
    if (s.size() != 32) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// Entries keep their order and duplicates are kept. An empty "to" is allowed, but an empty "from"
// is refused. Messages number entries from 0.
std::vector<std::pair<std::string, std::string>> read_replace_list(const fs::path& path, const toml::node& node) {
    const toml::array* list = node.as_array();
    if (!list) config_error(path, "replace_name_list must be an array of [\"from\", \"to\"] pairs");
    std::vector<std::pair<std::string, std::string>> table;
    size_t index = 0;
    for (const toml::node& item : *list) {
        const std::string where = "replace_name_list entry " + std::to_string(index++);
        const toml::array* pair = item.as_array();
        if (!pair || pair->size() != 2 || !(*pair)[0].is_string() || !(*pair)[1].is_string())
            config_error(path, where + " must be a pair of two strings");
        // The is_string checks above guarantee that both value<std::string>() calls hold text
        // here.
        std::string from = *(*pair)[0].value<std::string>();
        std::string to = *(*pair)[1].value<std::string>();
        if (from.empty()) config_error(path, where + " replaces an empty text");
        table.emplace_back(std::move(from), std::move(to));
    }
    return table;
}

// An absent name gives back `dflt`. A present one must be a string of 32 hex digits and is decoded
// to 16 bytes.
Bytes read_hex_setting(const fs::path& path, const toml::table& security, std::string_view name, const Bytes& dflt) {
    const toml::node* node = security.get(name);
    if (!node) return dflt;
    std::optional<std::string> text = node->value<std::string>();
    if (!node->is_string() || !text || !is_hex32(*text))
        config_error(path, "security." + std::string(name) + " must be a string of 32 hex digits");
    return bytes_from_hex(*text);
}

// Each key of `table` must be in `known`. The message gives the key's source line and lists every
// known name with `prefix`, as "security.key, security.iv".
void refuse_unknown_keys(const fs::path& path, const toml::table& table, std::initializer_list<std::string_view> known,
                         std::string_view prefix) {
    for (const auto& [key, node] : table) {
        if (std::find(known.begin(), known.end(), key.str()) != known.end()) continue;
        std::string names;
        for (std::string_view k : known) names += (names.empty() ? "" : ", ") + std::string(prefix) + std::string(k);
        // fail throws, so only the first unknown key is reported.
        fail(path.string() + ":" + std::to_string(node.source().begin.line) + ": unknown key '" + std::string(prefix) +
             std::string(key.str()) + "' (known: " + names + ")");
    }
}

}  // namespace

Config default_config() {
    Config c;
    c.security_key = bytes_from_hex(kDefaultSecurityKey);
    c.security_iv = bytes_from_hex(kDefaultSecurityIv);
    return c;
}

Config parse_config_file(const fs::path& path) {
    Bytes raw;
    std::string read_error;
    if (!try_read_file(nullptr, path, raw, read_error)) config_error(path, "cannot read: " + read_error);
    const std::string text(raw.begin(), raw.end());
    check_toml_key_depth(text, path.string());
    toml::table root;
    try {
        root = toml::parse(text, path.string());
    } catch (const toml::parse_error& e) {
        // A parse failure becomes a diagnostic giving the parser's own description with its line
        // and column.
        const auto& where = e.source().begin;
        config_error(path, std::string(e.description()) + " (line " + std::to_string(where.line) + ", column " +
                               std::to_string(where.column) + ")");
    }

    // A misspelt name would silently leave the built-in value in place (the
    // efuse protection key, say), so every name must be known.
    refuse_unknown_keys(path, root, {"replace_name_list", "security"}, "");
    // Starting from the defaults keeps the built-in pair when [security] or one of its keys is
    // missing.
    Config c = default_config();
    if (const toml::node* list = root.get("replace_name_list")) c.replace_name_list = read_replace_list(path, *list);
    if (const toml::node* sec = root.get("security")) {
        const toml::table* security = sec->as_table();
        if (!security) config_error(path, "security must be a table");
        refuse_unknown_keys(path, *security, {"key", "iv"}, "security.");
        // The source is named if either value is set, even if the other stays built in.
        if (security->get("key") || security->get("iv")) c.security_source = path.string();
        c.security_key = read_hex_setting(path, *security, "key", c.security_key);
        c.security_iv = read_hex_setting(path, *security, "iv", c.security_iv);
        // read_hex_setting always yields 16 bytes, so indexes 12 to 15 exist; the last four bytes
        // must be zero.
        if (c.security_iv[12] != 0 || c.security_iv[13] != 0 || c.security_iv[14] != 0 || c.security_iv[15] != 0)
            config_error(path, "security.iv must end with 00000000");
    }
    return c;
}

Config load_config(const fs::path& exe_path) {
    fs::path path;
    // A set but empty variable counts as unset.
    const char* env = std::getenv(std::string(kConfigEnv).c_str());
    if (env && *env) {
        // A file named explicitly has to be there.
        path = env;
        std::error_code ec;
        // With an error_code this check does not throw: a missing path, a directory or an
        // unreadable path are all refused here.
        if (!fs::is_regular_file(path, ec))
            config_error(path, std::string("configuration file named by ") + std::string(kConfigEnv) +
                                   " does not exist or is not a file");
    } else {
        path = exe_path.parent_path() / kConfigFileName;
        std::error_code ec;
        // Only absence gives the defaults; a directory of that name goes on to parse_config_file,
        // whose read reports it.
        if (!fs::exists(path, ec)) return default_config();
    }
    return parse_config_file(path);
}

}  // namespace qm
