#pragma once
// What the inspecting flows (--verify, --info, --checkpartition) share when
// they render a report: one line a check, the unguarded bytes, and the head
// of every JSON document (docs/schema/common.schema.json).
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "libs/chips/image_verify.h"

namespace qm {

// The JSON contract's version, the same key in every document.
inline constexpr int kJsonSchemaVersion = 2;

// {"schema_version", "qmpost_version", "document"}: the fields every document starts with.
nlohmann::ordered_json document_head(std::string_view document);

// "[pass] id: field: found", "[FAIL] id: field: expected ..., found ...",
// "[skip] id: field: note", "[not checked] id: field: note"; newline-terminated.
std::string check_line(const VerifyCheck& c, std::string_view indent = {});
nlohmann::ordered_json check_json(const VerifyCheck& c);
nlohmann::ordered_json checks_json(const std::vector<VerifyCheck>& checks);

// The unguarded bytes as text lines (under `indent`) and as JSON.
std::string unguarded_text(const std::vector<UnguardedRange>& ranges, std::string_view indent = {});
nlohmann::ordered_json unguarded_json(const std::vector<UnguardedRange>& ranges);

// "flash" or "ram", the one spelling of an image kind in JSON.
std::string image_kind_json(std::string_view kind);

// Standard output is the report: flushed around it.
void print_report(const std::string& text);

}  // namespace qm
