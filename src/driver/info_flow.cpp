#include "driver/info_flow.h"

#include <algorithm>

#include "driver/artifact_render.h"
#include "driver/key_info_flow.h"
#include "driver/report_render.h"
#include "driver/checking_inputs.h"
#include "driver/run_exit.h"
#include "libs/core/error.h"
#include "libs/core/file_io.h"

namespace qm {

InfoOptions info_options(const Chip* chip, const InspectSettings& settings, const Config& config, RunAnchors& anchors) {
    InfoOptions options;
    options.chip = chip;
    options.protection = efuse_protection(config);
    options.pincode = settings.pincode;
    options.show_secrets = settings.show_secrets;
    if (anchors.any() || settings.encryption.key)
        options.anchors = [&anchors](const Chip& c) { return &anchors.for_chip(c); };
    return options;
}

namespace {

// The kinds of file that hold an image the anchors and the AES key apply to.
bool holds_images(const std::string& kind) {
    return kind == "image" || kind == "ota_package" || kind == "xz_stream" || kind == "whole_flash" || kind == "hash_file";
}

// The options of --info a file of this kind cannot use are refused, as for keys.
void refuse_unused_options(const InspectSettings& s, const std::string& kind) {
    std::string what = kind;
    std::replace(what.begin(), what.end(), '_', ' ');
    auto refuse = [&](bool given, const char* option, const char* why) {
        if (given)
            throw UsageProblems("qmpost: error: " + std::string(option) + " is not used by --info on the " + what + " " +
                                    s.path + ": " + why,
                                s.format == ReportFormat::json ? "info" : "");
    };
    const bool images = holds_images(kind);
    refuse(!images && s.trusted_public_key.has_value(), "--trust_publickey", "it is an anchor for images");
    refuse(!images && s.trust_efuse.has_value(), "--trust_efuse", "it is an anchor for images");
    refuse(!images && s.trusted_pk_hash.has_value(), "--trust_pkhash", "it is an anchor for images");
    refuse(s.pincode.has_value() && kind != "efuse_data_file" && !(images && s.trust_efuse),
           "--pincode", "it opens efuse data files (and an efuse anchor given with --trust_efuse)");
}

}  // namespace

void run_info_flow(Context& ctx, const Chip* chip, const InspectSettings& settings, const Config& config) {
    // A signing key has a flow of its own (key_info_flow.h).
    if (names_key_source(settings.path)) return run_key_info_flow(ctx, chip, settings, nullptr);
    const Bytes data = read_file_to_check(ctx.outputs(), settings.path);
    if (is_key_file(data)) return run_key_info_flow(ctx, chip, settings, &data);
    refuse_key_options_on_other_files(settings);
    RunAnchors anchors(settings, config, ctx.outputs(), "info");
    // The top-level image needs its chip: a usage error when it is not clear.
    std::string note, hint;
    if (artifact_kind_of(data, settings.path, chip) == "image") chip = &image_chip(chip, data, note, hint);
    refuse_unused_options(settings, artifact_kind_of(data, settings.path, chip));
    ArtifactInfo info = describe_artifact(data, settings.path, info_options(chip, settings, config, anchors));
    if (!note.empty()) info.chip_note = note;
    // Anchors that met no image were not applied: never a pass.
    if (anchors.any() && !anchors.used() && info.passed())
        info.checks.push_back({"trust_anchor", "the anchors given", CheckStatus::not_checked, "", "",
                               "the file holds no image to apply them to"});
    print_report(settings.format == ReportFormat::json ? info_report_json(info) : info_report_text(info));
    if (!info.passed()) fail_reported();
}

}  // namespace qm
