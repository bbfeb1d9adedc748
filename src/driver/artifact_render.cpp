/*
 * Renders an ArtifactInfo tree, which is a file with its nested parts, either as an indented text
 * report or as an ordered JSON document. text_of and json_of both recurse through the parts and
 * share the value formatting helpers. text_of writes a header line, the chip note, the fields,
 * aligned tables and check lines, then each part two spaces deeper. json_of adds its trust, guard
 * and hash-range keys only for kind "image". The public entry points add the verdict line, or wrap
 * the tree in the document head with the verdict and failures.
 */
#include "driver/artifact_render.h"

#include <fmt/format.h>

#include <algorithm>

#include "driver/report_render.h"

namespace qm {

namespace {

// Addresses and offsets read best in hex, counts and lengths in decimal.
bool shown_in_hex(std::string_view name) {
    // The name is matched by substring, so "load_address" with 4096 prints "0x1000" and "size"
    // with 4096 prints "4096". "hashed_from" contains neither word and is not exactly "from", so
    // it stays decimal.
    return name.find("address") != std::string_view::npos || name.find("offset") != std::string_view::npos ||
           name == "from" || name == "to";
}

std::string value_text(const InfoValue& v, std::string_view name) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* b = std::get_if<bool>(&v)) return *b ? "yes" : "no";
    // Any value that is not a string or a bool is read as uint64_t.
    const uint64_t n = std::get<uint64_t>(v);
    return shown_in_hex(name) ? fmt::format("{:#x}", n) : std::to_string(n);
}

nlohmann::ordered_json value_json(const InfoValue& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* b = std::get_if<bool>(&v)) return *b;
    return std::get<uint64_t>(v);
}

// Every column is padded to its widest cell, with the header row counted; a table with no rows
// prints only its name and "(none)".
void table_text(const InfoTable& t, const std::string& in, std::string& out) {
    out += fmt::format("{}{}:\n", in, t.name);
    if (t.rows.empty()) {
        out += in + "  (none)\n";
        return;
    }
    std::vector<std::vector<std::string>> cells;
    cells.push_back(t.columns);
    for (const auto& row : t.rows) {
        std::vector<std::string> line;
        // Cells past the column count are dropped, so a long row never indexes past `width`; a
        // short row yields a shorter line.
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

void text_of(const ArtifactInfo& a, const std::string& indent, std::string& out, bool top, std::string_view title) {
    std::string what = a.kind;
    if (!a.chip.empty()) what += ", " + a.chip;
    // Only the top artifact carries the title; nested parts show their offset in hex instead.
    if (top)
        out += fmt::format("{}{} {} ({}, {} bytes)\n", indent, title, a.name, what, a.size);
    else
        out += fmt::format("{}Part {} at {:#x} ({}, {} bytes)\n", indent, a.name, a.offset, what, a.size);
    const std::string in = indent + "  ";
    if (!a.chip_note.empty()) out += in + a.chip_note + "\n";
    for (const InfoField& f : a.fields)
        out += fmt::format("{}{}: {}{}\n", in, f.name, value_text(f.value, f.name), f.note.empty() ? "" : " (" + f.note + ")");
    for (const InfoTable& t : a.tables) table_text(t, in, out);
    for (const VerifyCheck& c : a.checks) out += check_line(c, in);
    // Parts recurse with the same title, indented two more spaces at each level.
    for (const ArtifactInfo& p : a.parts) text_of(p, in, out, false, title);
}

nlohmann::ordered_json json_of(const ArtifactInfo& a) {
    using json = nlohmann::ordered_json;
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
            // Each row becomes an object keyed by column name, so numbers stay numeric where the
            // text view would show hex.
            for (size_t i = 0; i < row.size() && i < t.columns.size(); ++i) r[t.columns[i]] = value_json(row[i]);
            rows.push_back(std::move(r));
        }
        tables[t.name] = std::move(rows);
    }
    json parts = json::array();
    for (const ArtifactInfo& p : a.parts) parts.push_back(json_of(p));
    json out = {{"name", a.name},   {"kind", a.kind},     {"chip", a.chip},           {"chip_note", a.chip_note},
                {"offset", a.offset}, {"size", a.size}, {"fields", fields},         {"notes", notes},
                {"tables", tables}, {"checks", checks_json(a.checks)}};
    if (a.kind == "image") {
        // An image with no trust value is reported as "no_anchor" here.
        out["trust"] = !a.trust ? "no_anchor" : *a.trust == Trust::anchored ? "anchored" : *a.trust == Trust::mismatch ? "mismatch" : "no_anchor";
        out["unguarded"] = unguarded_json(a.unguarded);
        if (const InfoField* k = a.field("image_kind")) out["image_kind"] = image_kind_json(std::get<std::string>(k->value));
        const InfoField* from = a.field("hashed_from");
        const InfoField* to = a.field("hashed_to");
        // The hash range is emitted only when both fields exist, and each must then hold a
        // uint64_t.
        if (from && to) out["hashed"] = {{"from", std::get<uint64_t>(from->value)}, {"to", std::get<uint64_t>(to->value)}};
    }
    // This is set last so that, in the ordered JSON, the nested parts follow the image-only keys.
    out["parts"] = std::move(parts);
    return out;
}

}  // namespace

std::string artifact_report_text(const ArtifactInfo& info, std::string_view title, const ArtifactVerdict& verdict) {
    std::string out;
    text_of(info, "", out, true, title);
    out += "Result: " + verdict.text + "\n";
    return out;
}

std::string artifact_report_json(const ArtifactInfo& info, std::string_view document, const ArtifactVerdict& verdict) {
    nlohmann::ordered_json doc = document_head(document);
    // Keys named here replace any of the same name that came from the document head.
    doc.update({{"file", info.name},
                {"chip", info.chip},
                {"passed", verdict.passed},
                {"verdict", verdict.text},
                {"failures", info.failures()},
                {"artifact", json_of(info)}});
    return doc.dump(2) + "\n";
}

std::string info_report_text(const ArtifactInfo& info) { return artifact_report_text(info, "Info", info_verdict(info)); }
std::string info_report_json(const ArtifactInfo& info) { return artifact_report_json(info, "info", info_verdict(info)); }

}  // namespace qm
