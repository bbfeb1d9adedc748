#include "driver/verify_flow.h"

#include <fmt/format.h>

#include "driver/info_flow.h"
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

Bytes read_inspected_file(const std::string& path) {
    return read_bounded_input(path, kInspectInputLimit, "the largest flash of the chip catalogue and a container header");
}

void load_efuse_anchor(const Chip& chip, const std::string& path, const EfuseProtection& protection,
                       const std::optional<std::string>& pincode, ImageVerifyOptions& options) {
    options.efuse_source = path;
    Bytes file;
    try {
        file = read_inspected_file(path);
    } catch (const Error& e) {
        options.efuse_problem = e.what();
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
    // A map of another chip's size is read with no layout at all.
    if (map.size() != chip.efuse.map_size) {
        options.efuse_problem = fmt::format("efuse map of {} bytes, {} has {}", map.size(), chip.name, chip.efuse.map_size);
        return;
    }
    options.efuse = efuse_public_key_hashes(chip, map, path);
    options.efuse_map = std::move(map);
}

const ImageVerifyOptions& RunAnchors::for_chip(const Chip& chip) {
    auto [it, fresh] = made_.try_emplace(&chip);
    ImageVerifyOptions& o = it->second;
    if (!fresh) return o;
    if (settings_.trusted_public_key) o.trusted_public_key = public_coordinates_of(*settings_.trusted_public_key);
    o.trusted_pk_hash = settings_.trusted_pk_hash;
    if (settings_.trust_efuse)
        load_efuse_anchor(chip, *settings_.trust_efuse, efuse_protection(config_), settings_.pincode, o);
    o.key = settings_.encryption.key;
    o.iv = settings_.encryption.iv;
    return o;
}

bool RunAnchors::any() const {
    return settings_.trusted_public_key || settings_.trusted_pk_hash || settings_.trust_efuse;
}

const Chip& image_chip(const Chip* given, ByteView image, std::string& note, std::string& hint) {
    const std::vector<const Chip*> fits = chips_fitting_header(image);
    std::string names;
    for (const Chip* c : fits) names += (names.empty() ? "" : ", ") + std::string(c->name);
    if (given) {
        if (!fits.empty() && std::find(fits.begin(), fits.end(), given) == fits.end())
            hint = other_chip_hint(*given, [&](const Chip& c) { return std::find(fits.begin(), fits.end(), &c) != fits.end(); });
        return *given;
    }
    if (fits.size() == 1) {
        note = fmt::format("chip {} taken from the boot header: the only chip whose layout it fits", fits[0]->name);
        return *fits[0];
    }
    if (fits.empty())
        throw RunExit(2, "qmpost: error: --chipname not given, and the boot header fits the layout of no chip");
    throw RunExit(2, fmt::format("qmpost: error: --chipname not given, and the boot header fits the layout of {}: give "
                                 "--chipname",
                                 names));
}

std::string verify_report_text(const ImageVerifyReport& r, const std::string& chip_note, const std::string& hint) {
    std::string out = fmt::format("Verify {} ({}, {} bytes)\n", r.name, r.chip, r.size);
    if (!chip_note.empty()) out += "Chip: " + chip_note + "\n";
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
    for (const VerifyCheck& c : r.checks) out += check_line(c);
    if (!hint.empty()) out += hint + "\n";
    out += fmt::format("Signature under the image's own key: {}\n", s.own_key_signature);
    out += r.trust == Trust::anchored ? "Trust: anchored: the signer's key matches every anchor given\n"
           : r.trust == Trust::mismatch
               ? "Trust: not anchored: the signer's key does not match the anchor given\n"
               : "Trust: no trust anchor given (--trust_publickey, --trust_pkhash or --trust_efuse)\n";
    out += unguarded_text(r.unguarded);
    out += "Result: " + r.verdict() + "\n";
    return out;
}

namespace {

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
    return doc.dump(2) + "\n";
}

namespace {

void record_and_end(const std::string& path, const std::string& chip, bool passed, const std::vector<VerifyCheck>& checks,
                    const std::string& verdict) {
    CheckRecord check{"verify", path, chip, passed, checks.size(), {}};
    for (const VerifyCheck& c : checks)
        if (c.status != CheckStatus::pass && c.status != CheckStatus::skipped) check.failed.push_back(c.id);
    record::check(check);
    if (!passed) fail_reported("verification failed: " + (verdict.starts_with("FAIL, ") ? verdict.substr(6) : verdict));
}

}  // namespace

void run_verify_flow(const Chip* chip, const InspectSettings& settings, const Config& config) {
    if (settings.encryption.key && !settings.encryption.iv) fail_error_line("AES IV not given");
    const Bytes data = read_inspected_file(settings.path);
    RunAnchors anchors(settings, config);
    const bool json = settings.format == ReportFormat::json;
    if (artifact_kind_of(data, settings.path) == "image") {
        std::string note, hint;
        const Chip& c = image_chip(chip, data, note, hint);
        const ImageVerifyReport report = verify_image(c, data, anchors.for_chip(c), settings.path);
        print_report(json ? verify_report_json(report, note, hint) : verify_report_text(report, note, hint));
        record_and_end(settings.path, std::string(c.name), report.passed(), report.checks, report.verdict());
        return;
    }
    // A container: its own checks, then the images inside with the anchors.
    InfoOptions options = info_options(chip, settings, config, anchors);
    const ArtifactInfo info = describe_artifact(data, settings.path, options);
    const ArtifactVerdict verdict = verify_verdict(info);
    print_report(json ? artifact_report_json(info, "verify", verdict) : artifact_report_text(info, "Verify", verdict));
    std::vector<VerifyCheck> all;
    collect_checks(info, all);
    record_and_end(settings.path, info.chip, verdict.passed, all, verdict.text);
}

}  // namespace qm
