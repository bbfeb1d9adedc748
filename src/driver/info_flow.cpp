#include "driver/info_flow.h"

#include "driver/artifact_render.h"
#include "driver/key_info_flow.h"
#include "driver/report_render.h"
#include "driver/inspect_inputs.h"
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

void run_info_flow(Context& ctx, const Chip* chip, const InspectSettings& settings, const Config& config) {
    // A signing key has a flow of its own (key_info_flow.h).
    if (names_key_source(settings.path)) return run_key_info_flow(ctx, chip, settings, nullptr);
    const Bytes data = read_inspected_file(ctx.outputs(), settings.path);
    if (is_key_file(data)) return run_key_info_flow(ctx, chip, settings, &data);
    refuse_key_options_on_other_files(settings);
    RunAnchors anchors(settings, config, ctx.outputs());
    // The top-level image needs its chip: a usage error when it is not clear.
    std::string note, hint;
    if (artifact_kind_of(data, settings.path, chip) == "image") chip = &image_chip(chip, data, note, hint);
    ArtifactInfo info = describe_artifact(data, settings.path, info_options(chip, settings, config, anchors));
    if (!note.empty()) info.chip_note = note;
    print_report(settings.format == ReportFormat::json ? info_report_json(info) : info_report_text(info));
    if (!info.passed()) fail_reported();
}

}  // namespace qm
