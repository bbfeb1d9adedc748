#pragma once
// The TOML reader builds nested tables recursively, one level per dotted key
// part, so a header like [a.a.a...] with a hundred thousand parts exhausts the
// stack. Our files nest a level or two; absurd depths are refused before the
// text is parsed.
#include <cstddef>
#include <string>
#include <string_view>

namespace qm {

inline constexpr size_t kMaxKeyDepth = 64;

// Ends the run (status 1, "<file>:<line>: keys nested more than 64 levels
// deep") when a key of `text` has kMaxKeyDepth or more dotted parts.
void check_toml_key_depth(std::string_view text, const std::string& file);

}  // namespace qm
