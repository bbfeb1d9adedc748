#include "driver/info_flow.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "libs/core/error.h"
#include "libs/core/file_io.h"

namespace qm {

namespace {

constexpr int kReportSchemaVersion = 1;

// Addresses and offsets read best in hex, counts and lengths in decimal.
bool shown_in_hex(std::string_view name) {
    return name.find("address") != std::string_view::npos || name.find("offset") != std::string_view::npos ||
           name == "from" || name == "to";
}

std::string value_text(const InfoValue& v, std::string_view name) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* b = std::get_if<bool>(&v)) return *b ? "yes" : "no";
    const uint64_t n = std::get<uint64_t>(v);
    return shown_in_hex(name) ? fmt::format("{:#x}", n) : std::to_string(n);
}

nlohmann::json value_json(const InfoValue& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* b = std::get_if<bool>(&v)) return *b;
    return std::get<uint64_t>(v);
}

size_t count_checks(const ArtifactInfo& a) {
    size_t n = a.checks.size();
    for (const ArtifactInfo& p : a.parts) n += count_checks(p);
    return n;
}

void text_of(const ArtifactInfo& a, const std::string& indent, std::string& out, bool top) {
    std::string title = a.kind;
    if (!a.chip.empty()) title += ", " + a.chip;
    if (top)
        out += fmt::format("{}Info {} ({}, {} bytes)\n", indent, a.name, title, a.size);
    else
        out += fmt::format("{}Part {} at {:#x} ({}, {} bytes)\n", indent, a.name, a.offset, title, a.size);
    const std::string in = indent + "  ";
    for (const InfoField& f : a.fields)
        out += fmt::format("{}{}: {}{}\n", in, f.name, value_text(f.value, f.name), f.note.empty() ? "" : " (" + f.note + ")");
    for (const InfoTable& t : a.tables) {
        out += fmt::format("{}{}:\n", in, t.name);
        if (t.rows.empty()) {
            out += in + "  (none)\n";
            continue;
        }
        std::vector<std::vector<std::string>> cells;
        cells.push_back(t.columns);
        for (const auto& row : t.rows) {
            std::vector<std::string> line;
            for (size_t i = 0; i < row.size() && i < t.columns.size(); ++i) line.push_back(value_text(row[i], t.columns[i]));
            cells.push_back(std::move(line));
        }
        std::vector<size_t> width(t.columns.size(), 0);
        for (const auto& line : cells)
            for (size_t i = 0; i < line.size(); ++i) width[i] = std::max(width[i], line[i].size());
        for (const auto& line : cells) {
            std::string text = in + "  ";
            for (size_t i = 0; i < line.size(); ++i)
                text += i + 1 < line.size() ? fmt::format("{:<{}}  ", line[i], width[i]) : line[i];
            while (!text.empty() && text.back() == ' ') text.pop_back();
            out += text + "\n";
        }
    }
    for (const VerifyCheck& c : a.checks) {
        switch (c.status) {
            case CheckStatus::pass: out += fmt::format("{}[pass] {}: {}: {}\n", in, c.id, c.field, c.found); break;
            case CheckStatus::skipped: out += fmt::format("{}[skip] {}: {}: {}\n", in, c.id, c.field, c.note); break;
            case CheckStatus::fail:
                out += fmt::format("{}[FAIL] {}: {}: expected {}, found {}{}\n", in, c.id, c.field, c.expected, c.found,
                                   c.note.empty() ? "" : " (" + c.note + ")");
                break;
        }
    }
    for (const ArtifactInfo& p : a.parts) text_of(p, in, out, false);
}

nlohmann::json json_of(const ArtifactInfo& a) {
    using nlohmann::json;
    json fields = json::object(), notes = json::object();
    for (const InfoField& f : a.fields) {
        fields[f.name] = value_json(f.value);
        if (!f.note.empty()) notes[f.name] = f.note;
    }
    json tables = json::object();
    for (const InfoTable& t : a.tables) {
        json rows = json::array();
        for (const auto& row : t.rows) {
            json r = json::object();
            for (size_t i = 0; i < row.size() && i < t.columns.size(); ++i) r[t.columns[i]] = value_json(row[i]);
            rows.push_back(std::move(r));
        }
        tables[t.name] = std::move(rows);
    }
    json checks = json::array();
    for (const VerifyCheck& c : a.checks)
        checks.push_back({{"id", c.id}, {"field", c.field}, {"status", std::string(check_status_name(c.status))},
                          {"expected", c.expected}, {"found", c.found}, {"note", c.note}});
    json parts = json::array();
    for (const ArtifactInfo& p : a.parts) parts.push_back(json_of(p));
    return {{"name", a.name}, {"kind", a.kind},     {"chip", a.chip},     {"offset", a.offset},
            {"size", a.size}, {"fields", fields},   {"notes", notes},     {"tables", tables},
            {"checks", checks}, {"parts", parts}};
}

void print(const std::string& text) {
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

std::string info_report_text(const ArtifactInfo& info) {
    std::string out;
    text_of(info, "", out, true);
    const size_t failed = info.failures(), total = count_checks(info);
    out += failed ? fmt::format("Result: FAIL, {} of {} checks failed\n", failed, total)
                  : fmt::format("Result: PASS, {} checks\n", total);
    return out;
}

std::string info_report_json(const ArtifactInfo& info) {
    nlohmann::json doc = {{"schema_version", kReportSchemaVersion},
                          {"kind", "info"},
                          {"file", info.name},
                          {"passed", info.passed()},
                          {"failures", info.failures()},
                          {"artifact", json_of(info)}};
    return doc.dump(2) + "\n";
}

void run_info_flow(const Chip* chip, const InspectSettings& settings, const Config& config) {
    InfoOptions options;
    options.chip = chip;
    options.protection = efuse_protection(config);
    options.pincode = settings.pincode;
    options.show_secrets = settings.show_secrets;
    const Bytes data = read_file(settings.path);
    const ArtifactInfo info = describe_artifact(data, settings.path, options);
    print(settings.format == ReportFormat::json ? info_report_json(info) : info_report_text(info));
    if (!info.passed()) fail_reported();
}

}  // namespace qm
