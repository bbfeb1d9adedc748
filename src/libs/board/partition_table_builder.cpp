/*
 * Reads a TOML partition description, encodes its pt_entry array into the binary partition table,
 * and checks output file sizes against its entries. The constructor parses the file once into
 * Description, and every later call reads that tree. read_entries ends the run on any problem
 * through EntryReader, and warns about unknown keys and overlapping ranges. The size checks walk
 * the same tree on their own path: a problem they cannot get past is raised with the
 * kCannotCheckSize check id and turned into a report with an explanatory line, while any other
 * Error propagates. An oversized output is deleted, and a failed deletion becomes one more report
 * line.
 */
#include "libs/board/partition_table_builder.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <vector>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "libs/core/error.h"
#include "libs/core/file_io.h"
#include "libs/core/toml_guard.h"
#include "libs/formats/ota_package.h"
#include "libs/formats/partition_table.h"
#include "libs/formats/whole_flash.h"
#include "libs/core/text.h"

namespace qm {

namespace fs = std::filesystem;

// The parsed description, filled once by the constructor and read by every later call.
struct PartitionTableBuilder::Description {
    toml::table root;
};

namespace {

// The largest value u16_low_byte accepts.
constexpr int64_t kU16Max = 0xFFFF;

// "pt.toml: pt_entry 3 ("media")" - names the file and the entry for errors.
std::string entry_context(const std::string& file, size_t index, const toml::table& entry) {
    // The entry number is the zero-based index plus one; the name is appended only when the entry
    // has a string "name", so a missing or non-string name leaves just the number.
    std::string ctx = file + ": pt_entry " + std::to_string(index + 1);
    if (auto name = entry["name"].value<std::string>()) ctx += " (\"" + *name + "\")";
    return ctx;
}

// Used in diagnostics; every type not listed, including dates, times and date-times, falls to the
// last case.
std::string node_type_name(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::string: return "a string";
        case toml::node_type::integer: return "an integer";
        case toml::node_type::floating_point: return "a float";
        case toml::node_type::boolean: return "a boolean";
        case toml::node_type::table: return "a table";
        case toml::node_type::array: return "an array";
        default: return "a date or time";
    }
}

// Reads the entries of a description while building the table: every
// problem ends the run with a diagnostic naming file, entry and key.
class EntryReader {
public:
    // Keeps a reference to the entry table, which must outlive the reader; ctx_ prefixes every
    // message it raises.
    EntryReader(std::string ctx, const toml::table& entry) : ctx_(std::move(ctx)), entry_(entry) {}

    // fail ends the run, so the dereference below is reached only when the key exists.
    const toml::node& require(std::string_view key) const {
        const toml::node* n = entry_.get(key);
        if (!n) fail(ctx_ + ": missing key '" + std::string(key) + "'");
        return *n;
    }
    int64_t integer(std::string_view key) const { return as_integer(key, require(key)); }
    // An absent key gives nullopt, but a present key of another type still fails like integer().
    std::optional<int64_t> optional_integer(std::string_view key) const {
        const toml::node* n = entry_.get(key);
        if (!n) return std::nullopt;
        return as_integer(key, *n);
    }
    std::string string(std::string_view key) const {
        const toml::node& n = require(key);
        if (!n.is_string())
            fail(ctx_ + ": key '" + std::string(key) + "' must be a string, not " + node_type_name(n));
        // The dereference holds because the type was checked just above.
        return *n.value<std::string>();
    }
    // A table field of 32 bits: a value of 2^32 or more would be recorded cut
    // while the size checks use it whole. Negative values keep their two's
    // complement form (-1 may be meant as 0xFFFFFFFF).
    uint32_t u32(std::string_view key, int64_t v) const {
        // Only the upper bound is checked: 4294967296 fails, while -1 passes and is stored as
        // 0xFFFFFFFF.
        if (v > 0xFFFFFFFFll)
            fail(fmt::format("{}: key '{}' = {:#x} does not fit the table's 32-bit field (at most 0xffffffff)", ctx_,
                             key, v));
        return static_cast<uint32_t>(v);
    }
    // Low byte of a value that must fit in 16 unsigned bits.
    uint8_t u16_low_byte(std::string_view key, int64_t v) const {
        if (v < 0 || v > kU16Max)
            fail(ctx_ + ": key '" + std::string(key) + "' = " + std::to_string(v) + " is outside 0..65535");
        // Example: 0x1234 passes the range check and stores 0x34; only the low byte reaches the
        // entry field.
        return static_cast<uint8_t>(v & 0xFF);
    }

private:
    // Shared by integer() and optional_integer(), so both word a type mismatch the same way.
    int64_t as_integer(std::string_view key, const toml::node& n) const {
        if (!n.is_integer())
            fail(ctx_ + ": key '" + std::string(key) + "' must be an integer, not " + node_type_name(n));
        return *n.value<int64_t>();
    }

    std::string ctx_;
    const toml::table& entry_;
};

// Keys this tool reads; other tools may keep their own keys in the same file,
// so an unknown one is a warning (it may also be a misspelling).
constexpr std::string_view kTopKeys[] = {"pt_table", "pt_entry"};
// The keys read_entries reads from each entry; any other key in an entry draws a warning.
constexpr std::string_view kEntryKeys[] = {"type",  "name", "device", "address0",    "address1",
                                           "size0", "size1", "len",   "activeindex", "age"};

template <size_t N>
bool is_one_of(std::string_view key, const std::string_view (&known)[N]) {
    for (std::string_view k : known)
        if (k == key) return true;
    return false;
}

// Top-level keys are checked first, then each entry's keys, each warning giving the source line of
// the key's value.
void warn_unknown_keys(Context& ctx, const toml::table& root, const std::string& file) {
    for (const auto& [key, node] : root)
        if (!is_one_of(key.str(), kTopKeys))
            ctx.info("[Warning] {}:{}: unknown table or key '{}', not read", file, node.source().begin.line,
                      key.str());
    // A missing or non-array pt_entry, or a non-table entry, is skipped here and left for
    // read_entries to report.
    const toml::array* entries = root["pt_entry"].as_array();
    if (!entries) return;
    for (size_t i = 0; i < entries->size(); ++i) {
        const toml::table* entry = (*entries)[i].as_table();
        if (!entry) continue;
        for (const auto& [key, node] : *entry)
            if (!is_one_of(key.str(), kEntryKeys))
                ctx.info("[Warning] {}:{}: unknown key '{}' in pt_entry {}, not read", file,
                          node.source().begin.line, key.str(), i + 1);
    }
}

// Address ranges of different entries on the same device that overlap. An
// entry's two copies at one address are one range; empty ranges take no room.
struct Range {
    // Index into the entries vector, so the two copies of one entry can be recognised.
    size_t entry;
    // A half-open range [begin, end), computed in 64 bits so an address plus size past 4 GiB does
    // not wrap.
    uint64_t begin, end;
};

void warn_overlaps(Context& ctx, const std::vector<PartitionEntry>& entries, const std::vector<std::string>& devices,
                   const std::string& file) {
    // Example: an entry with both copies at 0x1000 and size 0x2000 gives the single range
    // 0x1000..0x3000; a zero size adds nothing.
    std::vector<Range> ranges;
    for (size_t i = 0; i < entries.size(); ++i) {
        const PartitionEntry& e = entries[i];
        if (e.size0) ranges.push_back({i, e.address0, uint64_t{e.address0} + e.size0});
        if (e.size1 && !(e.address1 == e.address0 && e.size1 == e.size0))
            ranges.push_back({i, e.address1, uint64_t{e.address1} + e.size1});
    }
    // Each pair is visited once; ranges of the same entry, or of entries whose device keys differ,
    // are never compared.
    for (size_t a = 0; a < ranges.size(); ++a)
        for (size_t b = a + 1; b < ranges.size(); ++b) {
            const Range& x = ranges[a];
            const Range& y = ranges[b];
            if (x.entry == y.entry || devices[x.entry] != devices[y.entry]) continue;
            // Example: 0x1000..0x3000 and 0x2000..0x5000 give 0x2000..0x3000 and a warning; ranges
            // that only touch, like 0x1000..0x2000 and 0x2000..0x3000, give from == to and are
            // skipped.
            const uint64_t from = std::max(x.begin, y.begin), to = std::min(x.end, y.end);
            if (from >= to) continue;
            auto name = [&](size_t i) { return std::string(entries[i].name.begin(), entries[i].name.end()); };
            ctx.info("[Warning] {}: partitions \"{}\" ({:#x}..{:#x}) and \"{}\" ({:#x}..{:#x}) overlap at {:#x}..{:#x}",
                      file, name(x.entry), x.begin, x.end, name(y.entry), y.begin, y.end, from, to);
        }
}

// A device value as text that tells values of other types apart.
std::string device_key(const toml::node& device) {
    // The prefix keeps integer 1 and string "1" apart ("i1" versus "s1"); any other type is keyed
    // by its type name alone, so two floats of different value count as the same device.
    if (auto n = device.value_exact<int64_t>()) return fmt::format("i{}", *n);
    if (auto t = device.value_exact<std::string>()) return fmt::format("s{}", *t);
    return fmt::format("?{}", node_type_name(device));
}

// A size check that cannot be made is an Error of this check id: its text is
// told and the file passes.
constexpr std::string_view kCannotCheckSize = "partition.size_check";

// Caught in check_file_fits and check_firmware_fits by this id and turned into a passing report.
[[noreturn]] void cannot_check(std::string why) { fail_check(std::string(kCannotCheckSize), std::move(why)); }

// Lower-case hex without prefix; a negative TOML value keeps its sign.
std::string hex_nopfx(int64_t v) {
    char buf[24];
    // The magnitude is negated as unsigned so INT64_MIN does not overflow; example -255 gives
    // "-ff". A sign, at most 16 hex digits and the terminator fit the buffer.
    uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    std::snprintf(buf, sizeof buf, "%s%llx", v < 0 ? "-" : "", static_cast<unsigned long long>(mag));
    return buf;
}

// Entries and values for the size checks, which never end the run.
const toml::array& check_entries(const toml::table& root, const std::string& file) {
    // A missing or non-array pt_entry makes the check impossible rather than ending the run.
    const toml::array* arr = root["pt_entry"].as_array();
    if (!arr) cannot_check(file + ": no pt_entry array");
    return *arr;
}

const toml::table& check_table(const toml::node& n, const std::string& file, size_t index) {
    if (!n.is_table()) cannot_check(file + ": pt_entry " + std::to_string(index + 1) + " is not a table");
    return *n.as_table();
}

int64_t check_integer(const toml::table& entry, std::string_view key, const std::string& ctx) {
    const toml::node* n = entry.get(key);
    if (!n) cannot_check(ctx + ": missing key '" + std::string(key) + "'");
    if (!n->is_integer()) cannot_check(ctx + ": key '" + std::string(key) + "' is not an integer");
    return *n->value<int64_t>();
}

std::string check_string(const toml::table& entry, std::string_view key, const std::string& ctx) {
    const toml::node* n = entry.get(key);
    if (!n) cannot_check(ctx + ": missing key '" + std::string(key) + "'");
    if (!n->is_string()) cannot_check(ctx + ": key '" + std::string(key) + "' is not a string");
    return *n->value<std::string>();
}

// An unset size means the file could not be read; its error text becomes the reason the check is
// not made.
int64_t check_file_size(const CheckedFile& file) {
    if (!file.size) cannot_check(file.path + ": " + file.error);
    return static_cast<int64_t>(*file.size);
}

// Deletes an oversized output, with "Remove<path>" before when `announce`; a
// failed deletion is told, the check's verdict stands.
void remove_oversized(OutputBatch* outputs, SizeCheckReport& report, const std::string& path, bool announce) {
    // The text "Remove" is joined to the path without a space.
    if (announce) report.lines.push_back({LineKind::info, "Remove" + path});
    std::string error;
    if (!remove_output(outputs, path, error)) report.lines.push_back({LineKind::info, path + ": cannot remove: " + error});
}

// A check that cannot be made passes; its line says why.
SizeCheckReport not_checked(const Error& e) {
    // The error's message is the only line, and the report's other members stay at their defaults.
    SizeCheckReport report;
    report.lines.push_back({LineKind::info, e.message()});
    return report;
}

}  // namespace

// Read with no output batch, and the key depth is checked before parsing; a parse error is told as
// file:line:column.
PartitionTableBuilder::PartitionTableBuilder(const std::string& config_file)
    : config_file_(config_file), config_(std::make_unique<Description>()) {
    // The partition description is an input of the run, never one of its outputs.
    std::string text = read_text_file(nullptr, config_file);
    check_toml_key_depth(text, config_file);
    try {
        config_->root = toml::parse(text, config_file);
    } catch (const toml::parse_error& e) {
        const auto& where = e.source().begin;
        fail(config_file + ":" + std::to_string(where.line) + ":" + std::to_string(where.column) +
             ": malformed TOML: " + std::string(e.description()));
    }
}

PartitionTableBuilder::~PartitionTableBuilder() = default;

// Each call reads the entries again, so their warnings are told again too.
Bytes PartitionTableBuilder::build_table(Context& ctx) { return encode_partition_table(read_entries(ctx)); }

// Starts from kPartitionTableAddr0 and kPartitionTableAddr1; pt_table and each of its addresses
// are optional, but a present address that is not an integer, or exceeds 32 bits, ends the run.
std::pair<uint32_t, uint32_t> PartitionTableBuilder::table_addresses() const {
    std::pair<uint32_t, uint32_t> at{static_cast<uint32_t>(kPartitionTableAddr0),
                                     static_cast<uint32_t>(kPartitionTableAddr1)};
    const toml::table* pt_table = config_->root["pt_table"].as_table();
    if (!pt_table) return at;
    EntryReader r(config_file_ + ": pt_table", *pt_table);
    if (auto a0 = r.optional_integer("address0")) at.first = r.u32("address0", *a0);
    if (auto a1 = r.optional_integer("address1")) at.second = r.u32("address1", *a1);
    return at;
}

std::vector<PartitionEntry> PartitionTableBuilder::read_entries(Context& ctx) {
    const toml::node* pt_entry = config_->root.get("pt_entry");
    // The presence and type of pt_entry are checked before any warning, so unknown keys are
    // reported only for a description with an entry array.
    if (!pt_entry) fail(config_file_ + ": missing pt_entry (the array of partition entries)");
    const toml::array* nodes = pt_entry->as_array();
    if (!nodes)
        fail(config_file_ + ": pt_entry must be an array of tables ([[pt_entry]]), not " +
             node_type_name(*pt_entry));

    warn_unknown_keys(ctx, config_->root, config_file_);
    std::vector<PartitionEntry> entries;
    std::vector<std::string> devices;  // each entry's device value as written, to compare
    for (const toml::node& node : *nodes) {
        // The number of entries kept so far, which is also this entry's zero-based index.
        const size_t count = entries.size();
        if (!node.is_table())
            fail(config_file_ + ": pt_entry " + std::to_string(count + 1) + " must be a table, not " +
                 node_type_name(node));
        const toml::table& table = *node.as_table();
        // Checked before the entry's keys are read, so one entry past kPartitionEntryMax fails
        // however well formed it is.
        if (count == kPartitionEntryMax)
            fail(entry_context(config_file_, count, table) + ": more than " + std::to_string(kPartitionEntryMax) +
                 " partition entries");
        EntryReader r(entry_context(config_file_, count, table), table);

        PartitionEntry e;
        // The order of these reads decides which missing key is reported first; type is read whole
        // here and range-checked later, as its low byte.
        const int64_t type = r.integer("type");
        const std::string name = r.string("name");
        const toml::node& device = r.require("device");
        // All five address and size keys are required, and each must fit 32 bits.
        e.address0 = r.u32("address0", r.integer("address0"));
        e.address1 = r.u32("address1", r.integer("address1"));
        e.size0 = r.u32("size0", r.integer("size0"));
        e.size1 = r.u32("size1", r.integer("size1"));
        e.len = r.u32("len", r.integer("len"));
        e.type = r.u16_low_byte("type", type);
        if (auto active = r.optional_integer("activeindex")) e.active_index = r.u16_low_byte("activeindex", *active);

        // The field has room for 7 name bytes before its zeros; a name with
        // fewer characters but a longer UTF-8 form is refused the same way.
        e.name = bytes_from_string(name);
        // The limit is in bytes, so a multi-byte UTF-8 character counts for each of its bytes; the
        // name line is told before the run ends.
        if (e.name.size() > kPartitionNameMaxBytes) {
            ctx.info("{} entry name is too long!", name);
            fail_reported();
        }
        if (auto age = r.optional_integer("age")) e.age = r.u32("age", *age);
        entries.push_back(std::move(e));
        // Kept parallel to entries, index for index, for warn_overlaps.
        devices.push_back(device_key(device));
    }
    warn_overlaps(ctx, entries, devices, config_file_);
    return entries;
}

void PartitionTableBuilder::write_table(Context& ctx, const std::string& file) {
    // The table is built, and may fail, before anything is written; the write goes through the
    // run's outputs.
    write_file_atomic(ctx.outputs(), file, build_table(ctx));
}

// A size from bytes in memory, so the error is empty and the check can always use it.
CheckedFile checked_file(const std::string& path, ByteView bytes) { return {path, bytes.size(), {}}; }

CheckedFile read_checked_file(const OutputBatch* outputs, const std::string& path) {
    Bytes bytes;
    std::string error;
    // On a failed read the size stays unset and the error is kept, so the size check reports it
    // instead of failing.
    if (!try_read_file(outputs, path, bytes, error)) return {path, std::nullopt, error};
    return checked_file(path, bytes);
}

// The first entry whose name matches pt_name, ignoring case, decides; later entries of that name
// are never read, and with no match the report has no lines. A size equal to size0 fits. Example:
// a 0x1800-byte file against size0 0x1000 gives "[Error] f(1800) exceeds partition table size
// limit:name(1000)" and the file is removed.
SizeCheckReport PartitionTableBuilder::check_file_fits(OutputBatch* outputs, const std::string& pt_name,
                                                       const CheckedFile& checked) {
    try {
        const toml::array& entries = check_entries(config_->root, config_file_);
        const std::string wanted = lower_case(pt_name);
        SizeCheckReport report;
        for (size_t i = 0; i < entries.size(); ++i) {
            // Every entry before the match must be a table with a string name, or the whole check
            // is not made.
            const toml::table& entry = check_table(entries[i], config_file_, i);
            const std::string ctx = entry_context(config_file_, i, entry);
            if (lower_case(check_string(entry, "name", ctx)) != wanted) continue;

            const int64_t size0 = check_integer(entry, "size0", ctx);
            const std::string& file = checked.path;
            // The file's size is needed only once an entry matches, so an unreadable file with no
            // matching entry passes without a line.
            const int64_t size = check_file_size(checked);
            report.measured.push_back({wanted, file, static_cast<uint64_t>(size), static_cast<uint64_t>(size0)});
            if (size <= size0) return report;
            report.fits = false;
            report.lines.push_back({LineKind::error, fmt::format("[Error] {}({}) exceeds partition table size limit:{}({})",
                                                                 file, hex_nopfx(size), wanted, hex_nopfx(size0))});
            remove_oversized(outputs, report, file, true);
            return report;
        }
        return report;
    } catch (const Error& e) {
        if (e.check_id() != kCannotCheckSize) throw;
        return not_checked(e);
    }
}

// The first entry of type 0 is measured: the image against size0, then the xz file against size1.
// Every entry before it must have an integer type and a string name. An oversized image is
// reported but neither removed nor followed by the xz check; an oversized xz file removes both the
// xz file and the xz OTA package.
SizeCheckReport PartitionTableBuilder::check_firmware_fits(OutputBatch* outputs, const CheckedFile& image,
                                                           const CheckedFile& xz) {
    try {
        const toml::array& entries = check_entries(config_->root, config_file_);
        SizeCheckReport report;
        for (size_t i = 0; i < entries.size(); ++i) {
            const toml::table& entry = check_table(entries[i], config_file_, i);
            const std::string ctx = entry_context(config_file_, i, entry);
            const int64_t type = check_integer(entry, "type", ctx);
            const std::string name = check_string(entry, "name", ctx);
            if (type != 0) continue;

            const int64_t size0 = check_integer(entry, "size0", ctx);
            const int64_t size1 = check_integer(entry, "size1", ctx);
            const std::string& file = image.path;
            const OtaFileNames ota = ota_file_names(file);
            // Both sizes are read before either comparison, so an unreadable xz file makes the
            // check not made even when the image alone is too large.
            const int64_t image_size = check_file_size(image);
            const int64_t xz_size = check_file_size(xz);
            report.measured.push_back({name, file, static_cast<uint64_t>(image_size), static_cast<uint64_t>(size0)});
            if (image_size > size0) {
                report.fits = false;
                report.lines.push_back(
                    {LineKind::error, fmt::format("[Error] {}({}) firmware exceeds partition table size limit:{}({})",
                                                  file, hex_nopfx(image_size), name, hex_nopfx(size0))});
                return report;
            }
            report.measured.push_back(
                {name + " (OTA)", ota.xz, static_cast<uint64_t>(xz_size), static_cast<uint64_t>(size1)});
            if (xz_size > size1) {
                report.fits = false;
                report.lines.push_back(
                    {LineKind::error, fmt::format("[Error] {}({}) ota file exceeds partition table size limit:{}({})",
                                                  ota.xz, hex_nopfx(xz_size), name, hex_nopfx(size1))});
                remove_oversized(outputs, report, ota.xz, true);
                // The second removal is not announced; only the xz file gets a "Remove" line.
                remove_oversized(outputs, report, ota.xz_ota, false);
            }
            return report;
        }
        return report;
    } catch (const Error& e) {
        // Errors other than kCannotCheckSize, such as a failure of the run's outputs, still
        // propagate.
        if (e.check_id() != kCannotCheckSize) throw;
        return not_checked(e);
    }
}

}  // namespace qm
