/*
 * Renders the results of the inspecting flows in two forms: text lines with an indent, and ordered
 * JSON, for each check and for each unguarded byte range. document_head supplies the keys that
 * every JSON document begins with, and print_report writes finished text to standard output.
 */
#include "driver/report_render.h"

#include <fmt/format.h>

#include <cstdio>

#include "driver/version.h"

namespace qm {

nlohmann::ordered_json document_head(std::string_view document) {
    return {{"schema_version", kJsonSchemaVersion},
            {"qmpost_version", std::string(kVersion)},
            {"document", std::string(document)}};
}

std::string check_line(const VerifyCheck& c, std::string_view indent) {
    // Only the fail case leaves the switch; pass shows what was found, and skip and not checked
    // show the note.
    switch (c.status) {
        case CheckStatus::pass: return fmt::format("{}[pass] {}: {}: {}\n", indent, c.id, c.field, c.found);
        case CheckStatus::skipped: return fmt::format("{}[skip] {}: {}: {}\n", indent, c.id, c.field, c.note);
        case CheckStatus::not_checked:
            return fmt::format("{}[not checked] {}: {}: {}\n", indent, c.id, c.field, c.note);
        case CheckStatus::fail: break;
    }
    // The note is added in parentheses only when it is not empty, as in "[FAIL] id: field:
    // expected A, found B (note)".
    return fmt::format("{}[FAIL] {}: {}: expected {}, found {}{}\n", indent, c.id, c.field, c.expected, c.found,
                       c.note.empty() ? "" : " (" + c.note + ")");
}

nlohmann::ordered_json check_json(const VerifyCheck& c) {
    // ordered_json keeps the keys in the order they are written here.
    return {{"id", c.id},          {"status", std::string(check_status_name(c.status))},
            {"field", c.field},    {"expected", c.expected},
            {"found", c.found},    {"note", c.note}};
}

nlohmann::ordered_json checks_json(const std::vector<VerifyCheck>& checks) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const VerifyCheck& c : checks) out.push_back(check_json(c));
    return out;
}

std::string unguarded_text(const std::vector<UnguardedRange>& ranges, std::string_view indent) {
    if (ranges.empty()) return fmt::format("{}Unguarded bytes: none\n", indent);
    std::string out = fmt::format("{}Unguarded bytes (no signature covers them):\n", indent);
    for (const UnguardedRange& u : ranges)
        out += fmt::format("{}  {}..{} ({} bytes): {} [{}]\n", indent, u.offset, u.offset + u.length, u.length, u.what,
                           guard_text(u.guard));
    return out;
}

nlohmann::ordered_json unguarded_json(const std::vector<UnguardedRange>& ranges) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const UnguardedRange& u : ranges)
        out.push_back({{"offset", u.offset}, {"length", u.length}, {"what", u.what},
                       {"guard", std::string(guard_name(u.guard))}});
    return out;
}

// Any kind other than exactly "RAM", the empty one included, is written as "flash".
std::string image_kind_json(std::string_view kind) { return kind == "RAM" ? "ram" : "flash"; }

void print_report(const std::string& text) {
    // Flushing first keeps earlier buffered output ahead of the report; flushing after pushes the
    // report out before the function returns.
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace qm
