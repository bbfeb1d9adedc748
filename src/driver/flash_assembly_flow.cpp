#include "driver/flash_assembly_flow.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "driver/run_exit.h"
#include "libs/board/flash_image_builder.h"
#include "libs/core/error.h"
#include "libs/core/file_io.h"
#include "libs/core/log.h"
#include "libs/core/text.h"
#include "libs/formats/whole_flash.h"

namespace qm {

namespace {

std::optional<uint64_t> parse_size(std::string_view text) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
    return value;
}

[[noreturn]] void usage_error(const std::string& problem) { throw RunExit(2, "qmpost: error: " + problem); }

std::pair<std::string, std::string> split_flashpart(const std::string& value) {
    const size_t eq = value.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == value.size())
        usage_error("argument --flashpart: '" + value + "' is not NAME=PATH");
    return {value.substr(0, eq), value.substr(eq + 1)};
}

const PartitionEntry* entry_named(const std::vector<PartitionEntry>& entries, std::string_view name) {
    for (const PartitionEntry& e : entries)
        if (lower_case(std::string(e.name.begin(), e.name.end())) == lower_case(name)) return &e;
    return nullptr;
}

Bytes read_part(const std::string& name, const std::string& path) {
    Bytes data;
    std::string error;
    if (!try_read_file(path, data, error)) fail_error_line(fmt::format("{}: {}: cannot read: {}", name, path, error));
    return data;
}

FlashPart partition_part(const std::vector<PartitionEntry>& entries, const std::string& name, const std::string& path,
                         const std::string& description) {
    const PartitionEntry* e = entry_named(entries, name);
    if (!e) fail_error_line(fmt::format("{}: no partition named \"{}\" in {}", path, name, description));
    return FlashPart{std::string(e->name.begin(), e->name.end()), e->address0, e->size0, read_part(name, path), path};
}

void print_json(const std::string& out, const AssembledFlash& flash) {
    nlohmann::json parts = nlohmann::json::array();
    for (const PlacedPart& p : flash.placed)
        parts.push_back({{"name", p.name}, {"address", p.address}, {"size", p.size}, {"limit", p.limit},
                         {"source", p.source}});
    nlohmann::json doc = {{"version", 1}, {"file", out}, {"size", flash.image.size()}, {"parts", parts}};
    const std::string text = doc.dump(2) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

void check_flash_assembly_options(const Options& args) {
    if (!present(args.mkflash)) {
        if (!args.flashpart.empty() || args.flashsize) usage_error("--flashpart and --flashsize go with --mkflash");
        return;
    }
    if (!present(args.imgfile)) usage_error("--mkflash needs the images of a run (--imgfile)");
    for (const std::string& part : args.flashpart) split_flashpart(part);
    if (args.flashsize && !parse_size(*args.flashsize))
        usage_error("argument --flashsize: '" + *args.flashsize + "' is not a size (decimal or 0x hex bytes)");
    if (args.format && *args.format != "text" && *args.format != "json")
        usage_error("argument --format: '" + *args.format + "' (choose from text, json)");
}

void assemble_flash_for_run(const Options& args, PartitionTableBuilder* partitions, const RunImages& images) {
    const std::string& out = *args.mkflash;
    if (!partitions) fail_error_line("--mkflash needs a partition description (--ptfile or a board directory)");
    std::optional<std::vector<PartitionEntry>> entries = partitions->read_entries();
    Bytes table;
    if (!entries || !partitions->build_table(table)) fail_reported();
    const auto [table0, table1] = partitions->table_addresses();
    const std::string description = args.ptfile.value_or("the partition description");

    std::vector<FlashPart> parts;
    if (images.boot2)
        parts.push_back({"boot2", 0, std::min(table0, table1), read_part("boot2", *images.boot2), *images.boot2});
    parts.push_back({"partition table", table0, kPartitionTableAreaLen, table, "partition.bin"});
    parts.push_back({"partition table copy", table1, kPartitionTableAreaLen, table, "partition.bin"});
    if (images.application) {
        auto firmware = std::find_if(entries->begin(), entries->end(), [](const PartitionEntry& e) { return e.type == 0; });
        if (firmware == entries->end())
            fail_error_line(fmt::format("{}: no firmware partition (type 0) for {}", description, *images.application));
        parts.push_back({std::string(firmware->name.begin(), firmware->name.end()), firmware->address0, firmware->size0,
                         read_part("firmware", *images.application), *images.application});
    }
    if (images.mfg) parts.push_back(partition_part(*entries, "mfg", *images.mfg, description));
    for (const std::string& value : args.flashpart) {
        const auto [name, path] = split_flashpart(value);
        parts.push_back(partition_part(*entries, name, path, description));
    }

    std::optional<uint64_t> flash_size;
    if (args.flashsize) flash_size = parse_size(*args.flashsize);
    AssembledFlash flash = assemble_flash_image(std::move(parts), flash_size);
    log::info("Create whole flash image: {}", out);
    for (const PlacedPart& p : flash.placed)
        log::info("Place {} at {:#x}: {:#x} bytes from {}", p.name, p.address, p.size, p.source);
    write_file_atomic(out, flash.image);
    if (args.format && *args.format == "json") print_json(out, flash);
}

}  // namespace qm
