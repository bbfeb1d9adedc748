/*
 * Builds the whole-flash image of a board run and records four checks along the way. assemble
 * reads the partition entries and the table bytes, refuses a run that has no boot2 or has
 * unprocessed images, gathers the parts and hands them to assemble_flash_image. It then runs the
 * flash image checker over the assembled bytes. Each step records its check through set_check
 * before it throws, so checks() shows how far the assembly got when an Error leaves assemble.
 * Images the run processed come from the bytes it holds; every other part is read from its file.
 */
#include "libs/board/whole_flash_assembly.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "libs/board/flash_image_check.h"
#include "libs/core/error.h"
#include "libs/core/file_io.h"
#include "libs/core/text.h"
#include "libs/formats/whole_flash.h"

namespace qm {

namespace {

// Names are compared case-insensitively, and the first match wins; null means no entry has that
// name.
const PartitionEntry* entry_named(const std::vector<PartitionEntry>& entries, std::string_view name) {
    for (const PartitionEntry& e : entries)
        if (lower_case(std::string(e.name.begin(), e.name.end())) == lower_case(name)) return &e;
    return nullptr;
}

// An unreadable part ends the run with a message naming the part, its path and the system's
// reason.
Bytes read_part(const OutputBatch* outputs, const std::string& name, const std::string& path) {
    Bytes data;
    std::string error;
    if (!try_read_file(outputs, path, data, error)) fail_error_line(fmt::format("{}: {}: cannot read: {}", name, path, error));
    return data;
}

// `data`: the part's bytes when the run holds them; otherwise the file is read.
FlashPart partition_part(const OutputBatch* outputs, const std::vector<PartitionEntry>& entries, const std::string& name,
                         const std::string& path,
                         const std::string& description, const Bytes* data = nullptr) {
    // A name that is missing from the description ends the run instead of skipping the part.
    const PartitionEntry* e = entry_named(entries, name);
    if (!e) fail_error_line(fmt::format("{}: no partition named \"{}\" in {}", path, name, description));
    // The part is placed at the partition's address0, with size0 as its limit.
    return FlashPart{std::string(e->name.begin(), e->name.end()), e->address0, e->size0, data ? *data : read_part(outputs, name, path), path};
}

}  // namespace

// Every check starts as not_checked with the "not reached" note, so after a throw the checks that
// were not reached still say so.
WholeFlashAssembly::WholeFlashAssembly(const Chip& chip, const WholeFlashSettings& settings)
    : chip_(chip), s_(settings) {
    const std::pair<const char*, const char*> checks[] = {
        {"boot2_image", "boot2 image at address 0"},
        {"images_processed", "every image of the run processed"},
        {"placement", "every part inside its partition and the flash"},
        {"whole_flash_check", "the assembled bytes, as --checkpartition checks them"}};
    for (const auto& [id, field] : checks)
        checks_.push_back({id, field, CheckStatus::not_checked, "", "", "not reached: an earlier step failed"});
}

// Every check with a matching id is updated, and its note is cleared because its step has now run.
void WholeFlashAssembly::set_check(const std::string& id, CheckStatus status, const std::string& found,
                              const std::string& expected) {
    for (VerifyCheck& c : checks_)
        if (c.id == id) {
            c.status = status;
            c.found = found;
            c.expected = expected;
            c.note.clear();
        }
}

void WholeFlashAssembly::assemble(Context& ctx, PartitionTableBuilder& partitions, const BoardRunResult& made) {
    const std::vector<PartitionEntry> entries = partitions.read_entries(ctx);
    const Bytes table = partitions.build_table(ctx);
    // What does not boot is refused before any byte is placed.
    check_bootable(made.images);
    // check_bootable must come first: gather_parts dereferences images.boot2 without testing it.
    try {
        flash_ = assemble_flash_image(gather_parts(ctx.outputs(), entries, table, partitions.table_addresses(), made), s_.flash_size);
    } catch (const Error& e) {
        set_check("placement", CheckStatus::fail, e.message(), "every part inside its partition and the flash");
        throw;
    }
    set_check("placement", CheckStatus::pass, "every part fits its partition and the flash");
    ctx.info("Create whole flash image: {}", s_.out);
    for (const PlacedPart& p : flash_->placed)
        ctx.info("Place {} at {:#x}: {:#x} bytes from {}", p.name, p.address, p.size, p.source);
    // This runs only after flash_ is set, because check_assembled reads flash_->placed and
    // flash_->image.
    check_assembled(ctx, entries);
}

void WholeFlashAssembly::check_bootable(const BoardRunImages& images) {
    if (images.boot2) {
        set_check("boot2_image", CheckStatus::pass, *images.boot2);
    } else {
        set_check("boot2_image", CheckStatus::fail, "no boot2 image",
                  "boot2 from the board directory or --boot2file");
    }
    // For example, two unprocessed images give "a.bin (unsigned), b.bin (too big)".
    std::string unprocessed;
    for (const BoardRunImages::Unprocessed& u : images.unprocessed)
        unprocessed += fmt::format("{}{} ({})", unprocessed.empty() ? "" : ", ", u.path, u.why);
    set_check("images_processed", unprocessed.empty() ? CheckStatus::pass : CheckStatus::fail,
              unprocessed.empty() ? "every image of the run was processed" : "not processed: " + unprocessed);
    // Both checks are recorded before either refusal, so the report shows both even when boot2 is
    // missing.
    if (!images.boot2)
        fail_error_line(fmt::format("--mkflash: no boot2 image for address 0 of {} (the board directory has none, or "
                                    "--boot2ignore true): give it with --boot2file or a board directory that holds "
                                    "it; nothing written",
                                    s_.out));
    if (!unprocessed.empty())
        fail_error_line(fmt::format("--mkflash: {} would hold images this run did not process: {}; they would not "
                                    "boot, nothing written",
                                    s_.out, unprocessed));
}

std::vector<FlashPart> WholeFlashAssembly::gather_parts(const OutputBatch* outputs,
                                                        const std::vector<PartitionEntry>& entries, const Bytes& table,
                                                   std::pair<uint32_t, uint32_t> table_at,
                                                   const BoardRunResult& made) const {
    const BoardRunImages& images = made.images;
    // An image the run processed is taken from its bytes, anything else read.
    auto processed = [&](const std::string& path) -> const Bytes* {
        auto it = made.processed.find(path);
        return it != made.processed.end() ? it->second.get() : nullptr;
    };
    auto image_bytes = [&](const std::string& name, const std::string& path) {
        const Bytes* data = processed(path);
        return data ? *data : read_part(outputs, name, path);
    };
    const auto [table0, table1] = table_at;
    const std::string& description = s_.partition_description;
    std::vector<FlashPart> parts;
    // boot2's limit ends at the lower table address; with 0xE000 and 0xF000 it may fill 0xE000
    // bytes.
    parts.push_back({"boot2", 0, std::min(table0, table1), image_bytes("boot2", *images.boot2), *images.boot2});
    // Both table copies carry the same bytes, each limited to kPartitionTableAreaLen.
    parts.push_back({"partition table", table0, kPartitionTableAreaLen, table, "partition.bin"});
    parts.push_back({"partition table copy", table1, kPartitionTableAreaLen, table, "partition.bin"});
    if (images.application) {
        // The firmware goes into the first entry of type 0, at its address0 with size0 as the
        // limit.
        auto firmware = std::find_if(entries.begin(), entries.end(), [](const PartitionEntry& e) { return e.type == 0; });
        if (firmware == entries.end())
            fail_error_line(fmt::format("{}: no firmware partition (type 0) for {}", description, *images.application));
        parts.push_back({std::string(firmware->name.begin(), firmware->name.end()), firmware->address0,
                         firmware->size0, image_bytes("firmware", *images.application), *images.application});
    }
    if (images.mfg) parts.push_back(partition_part(outputs, entries, "mfg", *images.mfg, description, processed(*images.mfg)));
    // Caller-named parts are always read from their files, in the order the settings give them.
    for (const auto& [name, path] : s_.parts) parts.push_back(partition_part(outputs, entries, name, path, description));
    return parts;
}

// The bytes that will be flashed pass the same check as --checkpartition
// before they are written.
void WholeFlashAssembly::check_assembled(Context& ctx, const std::vector<PartitionEntry>& entries) {
    ctx.info("Check whole flash image: {}", s_.out);
    FlashImageChecker checker(chip_);
    if (s_.anchors) checker.set_anchors(s_.anchors(ctx));
    // An mfg partition the run placed nothing in is left erased on purpose:
    // the boot ROM starts boot2, and boot2 the firmware, without it.
    std::set<std::string> empty;
    // Any entry whose name starts with "mfg" and has no placed part of exactly that name is
    // checked as erased.
    for (const PartitionEntry& e : entries) {
        const std::string name(e.name.begin(), e.name.end());
        if (name.starts_with("mfg") &&
            std::none_of(flash_->placed.begin(), flash_->placed.end(), [&](const PlacedPart& p) { return p.name == name; }))
            empty.insert(name);
    }
    checker.set_empty_entries(std::move(empty));
    const bool passed = checker.check_bytes(flash_->image, s_.out);
    // The checker's lines are passed on whether or not the check passed.
    for (const LogLine& line : checker.report().lines) ctx.line(line);
    if (!passed) {
        std::string reasons;
        for (const std::string& r : checker.report().failure_reasons()) reasons += (reasons.empty() ? "" : "; ") + r;
        // A failed check that gives no reasons still needs a non-empty reason for the report and
        // the error.
        if (reasons.empty()) reasons = "the whole-flash image could not be read";
        set_check("whole_flash_check", CheckStatus::fail, reasons, "every check passes");
        fail_error_line(fmt::format("--mkflash: {} fails the whole-flash check: {}; nothing written", s_.out, reasons));
    }
    // The recorded finding says whether the check was anchored on an efuse file.
    set_check("whole_flash_check", CheckStatus::pass,
              s_.anchor_name ? "signatures and the efuse public key hash of " + *s_.anchor_name
                                    : "boot headers, partition table, hashes and signatures");
    ctx.info("Whole flash image passes the check: {}", s_.out);
}

}  // namespace qm
