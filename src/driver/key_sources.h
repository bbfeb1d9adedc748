#pragma once
// Where the secrets of a run come from: an option's value as it is, or
// `env:NAME` (an environment variable) or `file:PATH` (a file holding the
// value; one trailing line end ignored). The value never appears in a message.
#include <string>
#include <string_view>

#include "libs/core/secret.h"

namespace qm {

// The secret an option gives. An unset variable, an unreadable file or an
// empty value from either is an "[Error]" line naming the option and the
// variable or file.
Secret resolve_secret(const std::string& text, std::string_view option);

// How a secret option's value was given, for the run summary: " env:NAME"
// or " file:PATH" (where it is, never what it is), "" for the value itself.
std::string secret_origin(const std::string& text);

// Asks for the passphrase of the encrypted key `key_source` on the terminal
// (no echo); without a terminal, an "[Error]" line saying how to give it.
Secret prompt_passphrase(const std::string& key_source);

}  // namespace qm
