#pragma once
// The TOML reader builds nested tables recursively, one level per dotted key
// part, per inline table and per array, and frees them recursively too, so a
// key like a.a.a... with a hundred thousand parts (in a table header, before
// "=" or inside an inline table) exhausts the stack. Our files nest a level or
// two; absurd depths are refused before the text is parsed.
#include <cstddef>
#include <string>
#include <string_view>

namespace qm {

inline constexpr size_t kMaxKeyDepth = 64;

// Ends the run (status 1, "<file>:<line>: keys nested more than 64 levels
// deep") when a value of `text` would sit more than kMaxKeyDepth levels below
// the root table: the parts of its table header, of the dotted keys leading to
// it (inline tables included) and the arrays around it all count.
void check_toml_key_depth(std::string_view text, const std::string& file);

}  // namespace qm
