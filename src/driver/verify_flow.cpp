#include "driver/verify_flow.h"

#include <fmt/format.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "libs/core/error.h"
#include "libs/core/file_io.h"
#include "libs/core/log.h"
#include "libs/core/run_record.h"
#include "libs/formats/efuse_data_file.h"
#include "libs/keys/ec_verify.h"

namespace qm {

namespace {

constexpr int kReportSchemaVersion = 1;

std::string hex_or_empty(ByteView b) { return bytes_to_hex(b); }

void print(const std::string& text) {
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

void load_efuse_anchor(const Chip& chip, const std::string& path, const EfuseProtection& protection,
                       const std::optional<std::string>& pincode, ImageVerifyOptions& options) {
    options.efuse_source = path;
    Bytes file;
    std::string error;
    if (!try_read_file(path, file, error)) {
        options.efuse_problem = error;
        return;
    }
    Bytes map;
    if (file.size() == chip.efuse.map_size) {
        map = std::move(file);  // a raw map
    } else {
        try {
            // The report is the whole of standard output: the reader's log
            // line ("Decrypt efuse data") is kept out of it.
            MemoryLog quiet;
            PincodeSource source;
            if (pincode) source = [&] { return *pincode; };
            EfuseDataFileContent content = read_efuse_data_file(file, path, protection, source);
            if (content.pincode_layer && !pincode) {
                options.efuse_problem = "the file is locked by a pincode (give --pincode)";
                return;
            }
            if (!content.crc_ok) {
                options.efuse_problem = fmt::format(
                    "the map does not match the file's CRC {:08x}: wrong {} or damaged file", content.stored_crc,
                    content.pincode_layer ? "pincode or protection key" : "protection key");
                return;
            }
            map = std::move(content.map);
        } catch (const Error& e) {
            options.efuse_problem = e.what();
            return;
        }
    }
    if (map.size() < chip.efuse.map_size) {
        options.efuse_problem = fmt::format("efuse map of {} bytes, {} has {}", map.size(), chip.name, chip.efuse.map_size);
        return;
    }
    options.efuse = efuse_public_key_hashes(chip, map, path);
    options.efuse_map = std::move(map);
}

std::string verify_report_text(const ImageVerifyReport& r) {
    std::string out = fmt::format("Verify {} ({}, {} bytes)\n", r.name, r.chip, r.size);
    const ImageSummary& s = r.image;
    if (s.header_read) {
        out += fmt::format("Image: {} image, header {} bytes{}, signature {}, encryption {}, hash {}\n", s.kind,
                           s.header_length, s.enlarged_header ? " (enlarged)" : "", s.signature, s.encryption,
                           s.hash_algorithm);
        out += fmt::format("Image offset {:#x}, image length {}, hashed bytes {}..{}\n", s.image_offset,
                           s.image_length, s.hashed_from, s.hashed_to);
        if (!s.public_key.empty())
            out += fmt::format("Public key: {}\nPublic key hash: {}\n", bytes_to_hex(s.public_key),
                               bytes_to_hex(s.public_key_hash));
    }
    for (const VerifyCheck& c : r.checks) {
        switch (c.status) {
            case CheckStatus::pass:
                out += fmt::format("[pass] {}: {}: {}\n", c.id, c.field, c.found);
                break;
            case CheckStatus::skipped:
                out += fmt::format("[skip] {}: {}: {}\n", c.id, c.field, c.note);
                break;
            case CheckStatus::fail:
                out += fmt::format("[FAIL] {}: {}: expected {}, found {}{}\n", c.id, c.field, c.expected, c.found,
                                   c.note.empty() ? "" : " (" + c.note + ")");
                break;
        }
    }
    if (r.unguarded.empty()) {
        out += "Unguarded bytes: none\n";
    } else {
        out += "Unguarded bytes (no check covers them):\n";
        for (const UnguardedRange& u : r.unguarded)
            out += fmt::format("  {}..{} ({} bytes): {}\n", u.offset, u.offset + u.length, u.length, u.what);
    }
    const size_t failed = r.failures();
    out += failed ? fmt::format("Result: FAIL, {} of {} checks failed\n", failed, r.checks.size())
                  : fmt::format("Result: PASS, {} checks\n", r.checks.size());
    return out;
}

std::string verify_report_json(const ImageVerifyReport& r) {
    using nlohmann::json;
    const ImageSummary& s = r.image;
    json checks = json::array();
    for (const VerifyCheck& c : r.checks)
        checks.push_back({{"id", c.id}, {"field", c.field}, {"status", std::string(check_status_name(c.status))},
                          {"expected", c.expected}, {"found", c.found}, {"note", c.note}});
    json unguarded = json::array();
    for (const UnguardedRange& u : r.unguarded)
        unguarded.push_back({{"offset", u.offset}, {"length", u.length}, {"what", u.what}});
    json image = {{"header_read", s.header_read}};
    if (s.header_read) {
        image.update({{"magic", s.magic},
                      {"kind", s.kind},
                      {"header_length", s.header_length},
                      {"enlarged_header", s.enlarged_header},
                      {"signature_type", s.signature_type},
                      {"signature", s.signature},
                      {"hash_algorithm", s.hash_algorithm},
                      {"aes_type", s.aes_type},
                      {"encryption", s.encryption},
                      {"header_crc_ignored", s.header_crc_ignored},
                      {"hash_ignored", s.hash_ignored},
                      {"image_offset", s.image_offset},
                      {"image_length", s.image_length},
                      {"xip_address", s.xip_address},
                      {"image_hash", hex_or_empty(s.image_hash)},
                      {"public_key", hex_or_empty(s.public_key)},
                      {"public_key_hash", hex_or_empty(s.public_key_hash)},
                      {"hashed_from", s.hashed_from},
                      {"hashed_to", s.hashed_to}});
    }
    json doc = {{"schema_version", kReportSchemaVersion},
                {"kind", "verify"},
                {"file", r.name},
                {"chip", r.chip},
                {"size", r.size},
                {"passed", r.passed()},
                {"failures", r.failures()},
                {"image", image},
                {"checks", checks},
                {"unguarded", unguarded}};
    return doc.dump(2) + "\n";
}

void run_verify_flow(const Chip& chip, const InspectSettings& settings, const Config& config) {
    ImageVerifyOptions options;
    if (settings.trusted_public_key) options.trusted_public_key = public_coordinates_of(*settings.trusted_public_key);
    if (settings.trust_efuse)
        load_efuse_anchor(chip, *settings.trust_efuse, efuse_protection(config), settings.pincode,
                          options);
    options.key = settings.encryption.key;
    options.iv = settings.encryption.iv;
    const Bytes image = read_file(settings.path);
    const ImageVerifyReport report = verify_image(chip, image, options, settings.path);
    print(settings.format == ReportFormat::json ? verify_report_json(report) : verify_report_text(report));
    CheckRecord check{"verify", settings.path, std::string(chip.name), report.passed(), report.checks.size(), {}};
    for (const VerifyCheck& c : report.checks)
        if (c.status == CheckStatus::fail) check.failed.push_back(c.id);
    record::check(check);
    if (!report.passed())
        fail_reported(fmt::format("verification failed: {} of {} checks failed", report.failures(), report.checks.size()));
}

}  // namespace qm
