#pragma once
// The optional `changeconf` configuration, read once at start-up: from the path
// in QMPOST_CONF, else changeconf.toml beside the executable.
//   replace_name_list = [["from", "to"], ...]
//   [security]
//   key = "<32 hex digits>"
//   iv  = "<32 hex digits, last 8 zero>"
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "libs/core/bytes.h"

namespace qm {

struct Config {
    std::vector<std::pair<std::string, std::string>> replace_name_list;
    Bytes security_key;  // 16 bytes
    Bytes security_iv;   // 16 bytes, last 4 zero
    // Where the security key and IV come from: empty for the built-in pair,
    // else the configuration file that sets them. Said in the log, never the values.
    std::string security_source;
};

// Built-in values used when the configuration does not set them.
Config default_config();
// Reads and validates a configuration file; throws qm::Error naming the file.
Config parse_config_file(const std::filesystem::path& path);
// Finds and reads the configuration (or gives the defaults): the file named by
// QMPOST_CONF, else changeconf.toml beside `exe_path`. Read once per run by
// the driver and passed to what uses it.
Config load_config(const std::filesystem::path& exe_path);

}  // namespace qm
