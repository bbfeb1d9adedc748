/*
 * Runs --verify and renders its report. run_verify_flow reads the file and builds the trust
 * anchors. An image is verified directly and reported through verify_report_text or
 * verify_report_json; any other file goes through describe_artifact and verify_verdict. In both
 * branches the report is printed before record_and_end stores the check record and ends the run
 * when the result is not a pass.
 */
#include "driver/verify_flow.h"

#include <fmt/format.h>

#include "driver/artifact_render.h"
#include "driver/info_flow.h"
#include "driver/checking_inputs.h"
#include "driver/report_render.h"
#include "driver/run_exit.h"
#include "libs/board/artifact_info.h"
#include "libs/chips/image.h"
#include "libs/core/error.h"
#include "libs/core/file_io.h"
#include "libs/core/log.h"
#include "libs/core/run_record.h"
#include "libs/formats/efuse_data_file.h"
#include "libs/keys/ec_verify.h"

namespace qm {

// Line order: heading, optional chip note, header details, one line for each check, optional hint,
// own-key signature, trust, unguarded ranges, result. Empty chip_note or hint strings add no line.
std::string verify_report_text(const ImageVerifyReport& r, const std::string& chip_note, const std::string& hint) {
    std::string out = fmt::format("Verify {} ({}, {} bytes)\n", r.name, r.chip, r.size);
    if (!chip_note.empty()) out += "Chip: " + chip_note + "\n";
    const ImageSummary& s = r.image;
    // When the header could not be read, the image summary lines are left out, but the checks,
    // trust and result lines still follow.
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
    for (const VerifyCheck& c : r.checks) out += check_line(c);
    if (!hint.empty()) out += hint + "\n";
    out += fmt::format("Signature under the image's own key: {}\n", s.own_key_signature);
    // Three trust states give three fixed sentences; any value other than anchored or mismatch
    // falls to the "no trust anchor" line.
    out += r.trust == Trust::anchored ? "Trust: anchored: the signer's key matches every anchor given\n"
           : r.trust == Trust::mismatch
               ? "Trust: not anchored: the signer's key does not match the anchor given\n"
               : "Trust: no trust anchor given (--trust_publickey, --trust_pkhash or --trust_efuse)\n";
    out += unguarded_text(r.unguarded);
    out += "Result: " + r.verdict() + "\n";
    return out;
}

namespace {

// Without a readable header the object holds only header_read: false, so readers must check that
// flag before looking for the other keys.
nlohmann::ordered_json image_json(const ImageVerifyReport& r) {
    const ImageSummary& s = r.image;
    nlohmann::ordered_json image = {{"header_read", s.header_read}};
    if (!s.header_read) return image;
    image.update({{"magic", s.magic},
                  {"image_kind", image_kind_json(s.kind)},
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
                  {"image_hash", bytes_to_hex(s.image_hash)},
                  {"public_key", bytes_to_hex(s.public_key)},
                  {"public_key_hash", bytes_to_hex(s.public_key_hash)},
                  {"hashed", {{"from", s.hashed_from}, {"to", s.hashed_to}}},
                  {"own_key_signature", s.own_key_signature}});
    return image;
}

std::string_view trust_name(Trust t) {
    return t == Trust::anchored ? "anchored" : t == Trust::mismatch ? "mismatch" : "no_anchor";
}

}  // namespace

// The same report as verify_report_text, as one ordered JSON object. aes_key has three states:
// not_given when no key came, otherwise confirmed or not_confirmed.
std::string verify_report_json(const ImageVerifyReport& r, const std::string& chip_note, const std::string& hint) {
    nlohmann::ordered_json doc = document_head("verify");
    doc.update({{"file", r.name},
                {"chip", r.chip},
                {"chip_note", chip_note},
                {"size", r.size},
                {"passed", r.passed()},
                {"verdict", r.verdict()},
                {"trust", std::string(trust_name(r.trust))},
                {"aes_key", !r.key_given ? "not_given" : r.key_confirmed ? "confirmed" : "not_confirmed"},
                {"failures", r.failures()},
                {"hint", hint},
                {"image", image_json(r)},
                {"checks", checks_json(r.checks)},
                {"unguarded", unguarded_json(r.unguarded)}});
    // Two-space indentation plus a trailing newline, so the document ends its line on standard
    // output.
    return doc.dump(2) + "\n";
}

namespace {

void record_and_end(Context& ctx, const std::string& path, const std::string& chip, bool passed, const std::vector<VerifyCheck>& checks,
                    const std::string& verdict) {
    // The record counts every check, and lists as failed each one that neither passed nor was
    // skipped, so not-checked entries are listed too.
    CheckRecord check{"verify", path, chip, passed, checks.size(), {}};
    for (const VerifyCheck& c : checks)
        if (c.status != CheckStatus::pass && c.status != CheckStatus::skipped) check.failed.push_back(c.id);
    ctx.recorder().check(check);
    // Strips the six-character "FAIL, " prefix: "FAIL, 2 of 9 checks failed" ends the run with
    // "verification failed: 2 of 9 checks failed". Other verdicts, such as "not trusted: ...", are
    // kept whole.
    if (!passed) fail_reported("verification failed: " + (verdict.starts_with("FAIL, ") ? verdict.substr(6) : verdict));
}

}  // namespace

void run_verify_flow(Context& ctx, const Chip* chip, const InspectSettings& settings, const Config& config) {
    // A key without an IV is refused before the file is even read.
    if (settings.encryption.key && !settings.encryption.iv) fail_error_line("AES IV not given");
    const Bytes data = read_file_to_check(ctx.outputs(), settings.path);
    RunAnchors anchors(settings, config, ctx.outputs(), "verify");
    const bool json = settings.format == ReportFormat::json;
    if (artifact_kind_of(data, settings.path) == "image") {
        std::string note, hint;
        // Fills note and hint with how the chip was found; both go into the report.
        const Chip& c = image_chip(chip, data, note, hint);
        const ImageVerifyReport report = verify_image(c, data, anchors.for_chip(c), settings.path);
        print_report(json ? verify_report_json(report, note, hint) : verify_report_text(report, note, hint));
        // The report is printed first, so the reader sees it even when this call ends the run.
        record_and_end(ctx, settings.path, std::string(c.name), report.passed(), report.checks, report.verdict());
        return;
    }
    // A container: its own checks, then the images inside with the anchors.
    InfoOptions options = info_options(chip, settings, config, anchors);
    const ArtifactInfo info = describe_artifact(data, settings.path, options);
    const ArtifactVerdict verdict = verify_verdict(info);
    print_report(json ? artifact_report_json(info, "verify", verdict) : artifact_report_text(info, "Verify", verdict));
    std::vector<VerifyCheck> all;
    // Flattens the checks of the container and all its parts, so the record lists the nested
    // failures too.
    collect_checks(info, all);
    record_and_end(ctx, settings.path, info.chip, verdict.passed, all, verdict.text);
}

}  // namespace qm
