/*
 * Builds the whole-flash image of a --mkflash run and its JSON verdict. The constructor copies the
 * output path, parts, flash size and partition description from the settings into whole_, the
 * settings assembly_ was built with. When --trust_efuse is set, it installs a callback that loads
 * the efuse anchor only when a check calls it. run() wraps the board run, and assemble() is the
 * step that run calls after processing its images: it hands the partitions and images to
 * assembly_, then writes the bytes. Whether run() ends normally, with an Error or with a RunExit,
 * it prints the document built from assembly_'s placements and checks when --format json was
 * given.
 */
#include "driver/flash_assembly_flow.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "driver/checking_inputs.h"
#include "driver/key_sources.h"
#include "driver/report_render.h"
#include "driver/run_exit.h"
#include "driver/settings.h"
#include "libs/core/error.h"
#include "libs/core/file_io.h"

namespace qm {

namespace {

[[noreturn]] void usage_error(const std::string& problem) { throw UsageProblems("qmpost: error: " + problem); }

}  // namespace

FlashAssembly::FlashAssembly(const FlashAssemblySettings& settings, const Chip& chip, const Config& config,
                             DocumentOut& document)
    : settings_(settings), chip_(chip), document_(document), json_(settings.json), assembly_(chip, whole_) {
    // whole_ is declared before assembly_, so it is constructed first and can be passed to
    // assembly_'s initializer; its fields are only filled here, after that.
    whole_.out = settings.out;
    whole_.parts = settings.parts;
    whole_.flash_size = settings.flash_size;
    whole_.partition_description = settings.partition_description;
    if (settings.trust_efuse) {
        // The anchor is read when the check is reached, as its own step.
        whole_.anchor_name = settings.trust_efuse;
        // The lambda captures this and config by reference, so this FlashAssembly and the Config
        // passed in must still exist whenever it is called; the pincode is resolved (literal, env:
        // or file:) on each call.
        whole_.anchors = [this, &config](Context& ctx) {
            ImageVerifyOptions anchors;
            std::optional<std::string> pincode;
            if (settings_.pincode) pincode = resolve_secret(*settings_.pincode, "--pincode").reveal();
            load_efuse_anchor(ctx.outputs(), chip_, *settings_.trust_efuse, efuse_protection(config), pincode, anchors);
            return anchors;
        };
    }
}

void FlashAssembly::run(const std::function<void()>& board_run) {
    auto print_document = [&](const std::optional<std::string>& error) {
        if (json_) document_.write(json_document(error));
    };
    try {
        board_run();
    } catch (const Error& e) {
        // An Error with an empty message still gives the document an error object, pointing to the
        // log instead of holding an empty text; passed is then false.
        print_document(std::string(e.message()).empty() ? "the reason is in the log" : e.message());
        throw;
    } catch (const RunExit& e) {
        print_document(std::string(e.diagnostic()));
        throw;
    }
    // Reached only when board_run returned normally, so the document carries no error object.
    print_document(std::nullopt);
}

std::string FlashAssembly::json_document(const std::optional<std::string>& error) const {
    using json = nlohmann::ordered_json;
    json placements = json::array();
    const std::vector<VerifyCheck>& checks = assembly_.checks();
    const std::optional<AssembledFlash>& flash = assembly_.flash();
    if (flash)
        for (const PlacedPart& p : flash->placed)
            placements.push_back({{"name", p.name},
                                  {"address", p.address},
                                  {"size", p.size},
                                  {"limit", p.limit ? json(*p.limit) : json(nullptr)},
                                  {"source", p.source}});
    // Only checks with status fail are counted, so failures can be 0 while passed is false, e.g.
    // when a check was not made.
    const size_t failures = static_cast<size_t>(std::count_if(
        checks.begin(), checks.end(), [](const VerifyCheck& c) { return c.status == CheckStatus::fail; }));
    // Passed only when the image was written: every check ran and passed.
    const bool passed = !error && std::all_of(checks.begin(), checks.end(),
                                              [](const VerifyCheck& c) { return c.status == CheckStatus::pass; });
    json doc = document_head("mkflash");
    doc.update({{"file", settings_.out},
                {"chip", std::string(chip_.name)},
                {"size", flash ? json(flash->image.size()) : json(nullptr)},
                {"passed", passed},
                {"failures", failures},
                {"placements", placements},
                {"checks", checks_json(checks)}});
    if (error) {
        std::string_view message = *error;
        // "[Error] " is 8 characters long; removing it leaves the bare text in error.message.
        if (message.starts_with("[Error] ")) message.remove_prefix(8);
        doc["error"] = {{"message", std::string(message)}};
    }
    return doc.dump(2) + "\n";
}

void FlashAssembly::assemble(Context& ctx, const BoardRunResult& made) {
    // A board directory without a partition file: the companion is missing.
    if (!made.partitions) usage_error("--mkflash needs a partition description (--ptfile or a board directory)");
    // Any refusal throws from here, so the write below runs only for an image that was assembled
    // and passed its checks, and flash() is then dereferenced.
    assembly_.assemble(ctx, *made.partitions, made);
    ReservedOutputWrite own(ctx.outputs(), settings_.out);
    write_file_atomic(ctx.outputs(), settings_.out, assembly_.flash()->image);
}

}  // namespace qm
