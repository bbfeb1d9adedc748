#include "libs/board/artifact_info.h"

#include <fmt/format.h>

#include <algorithm>

#include "libs/board/flash_image_check.h"
#include "libs/chips/efuse_describe.h"
#include "libs/chips/efuse_layout.h"
#include "libs/core/ciphers.h"
#include "libs/core/error.h"
#include "libs/core/log.h"
#include "libs/formats/boot_header.h"
#include "libs/formats/ota_package.h"
#include "libs/formats/partition_table.h"
#include "libs/formats/whole_flash.h"

namespace qm {

namespace {

// Files inside files (an OTA payload's xz stream's image) are described down
// to this depth; deeper ones are plain data.
constexpr int kMaxDepth = 3;
constexpr size_t kDigestLen = 32;
constexpr uint8_t kErasedByte = 0xFF;

std::string hex0x(uint64_t v) { return fmt::format("{:#x}", v); }

bool all_bytes(ByteView b, uint8_t v) {
    return std::all_of(b.begin(), b.end(), [v](uint8_t x) { return x == v; });
}

bool starts_with(ByteView data, std::string_view magic) {
    return data.size() >= magic.size() && std::equal(magic.begin(), magic.end(), data.begin());
}

class Describe {
public:
    explicit Describe(ArtifactInfo& out) : out_(out) {}
    void field(std::string name, InfoValue value, std::string note = {}) {
        out_.fields.push_back({std::move(name), std::move(value), std::move(note)});
    }
    void check(bool ok, std::string id, std::string field, std::string expected, std::string found,
               std::string note = {}) {
        out_.checks.push_back({std::move(id), std::move(field), ok ? CheckStatus::pass : CheckStatus::fail,
                               std::move(expected), std::move(found), std::move(note)});
    }
    void skip(std::string id, std::string field, std::string note) {
        out_.checks.push_back({std::move(id), std::move(field), CheckStatus::skipped, {}, {}, std::move(note)});
    }

private:
    ArtifactInfo& out_;
};

ArtifactInfo describe_content(ByteView data, std::string name, const InfoOptions& options, int depth);

ArtifactInfo start(ByteView data, std::string name, std::string kind) {
    ArtifactInfo a;
    a.name = std::move(name);
    a.size = data.size();
    a.kind = std::move(kind);
    return a;
}

// ---- image ----

ArtifactInfo describe_image(ByteView data, std::string name, const InfoOptions& options) {
    ArtifactInfo a = start(data, name, "image");
    Describe d(a);
    if (!options.chip) {
        d.check(false, "chip", "--chipname", "the chip the image is for (its boot header layout depends on it)",
                "no chip given");
        return a;
    }
    a.chip = std::string(options.chip->name);
    // The image verifier's reading: the same fields and checks as --verify
    // without anchors of trust.
    const ImageVerifyReport r = verify_image(*options.chip, data, {}, name);
    const ImageSummary& s = r.image;
    if (s.header_read) {
        d.field("magic", s.magic);
        d.field("image_kind", s.kind, s.kind == "RAM" ? "configuration magics cleared, image length 1" : "");
        d.field("header_length", uint64_t{s.header_length}, s.enlarged_header ? "enlarged for a 48-byte hash" : "");
        d.field("signature_type", uint64_t(s.signature_type));
        d.field("signature", s.signature);
        d.field("hash_algorithm", s.hash_algorithm);
        d.field("aes_type", uint64_t(s.aes_type));
        d.field("encryption", s.encryption);
        d.field("header_crc_ignored", s.header_crc_ignored);
        d.field("hash_ignored", s.hash_ignored);
        d.field("image_offset", uint64_t{s.image_offset});
        d.field("image_length", uint64_t{s.image_length});
        d.field("xip_address", uint64_t{s.xip_address});
        d.field("image_hash", bytes_to_hex(s.image_hash));
        if (!s.public_key.empty()) {
            d.field("public_key", bytes_to_hex(s.public_key));
            d.field("public_key_hash", bytes_to_hex(s.public_key_hash));
        }
        d.field("hashed_bytes", fmt::format("{}..{}", s.hashed_from, s.hashed_to));
    }
    a.checks = r.checks;
    if (!r.unguarded.empty()) {
        InfoTable t{"unguarded", {"offset", "length", "what"}, {}};
        for (const UnguardedRange& u : r.unguarded) t.rows.push_back({uint64_t{u.offset}, uint64_t{u.length}, u.what});
        a.tables.push_back(std::move(t));
    }
    return a;
}

// ---- partition table ----

// Reads a table at the start of `data`; returns the entries it could read.
std::vector<PartitionEntry> read_table(ByteView data, Describe& d, const std::string& where) {
    std::vector<PartitionEntry> entries;
    const std::optional<PartitionTableHeader> h = read_partition_table_header(data);
    if (!h) {
        d.check(false, "table_header", where + "header at 0..16", "16 bytes", fmt::format("{} bytes", data.size()));
        return entries;
    }
    d.check(h->magic == bytes_from_string(kPartitionTableMagic), "table_magic", where + "magic at 0..4", "QXPT",
            bytes_to_hex(h->magic));
    d.check(h->crc_ok(), "table_header_crc", where + "header CRC at 12..16 over 0..12", bytes_to_hex(h->computed_crc),
            bytes_to_hex(h->stored_crc));
    d.check(h->count <= kPartitionEntryMax, "entry_count", where + "entry count at 6..8",
            fmt::format("{} or fewer", kPartitionEntryMax), std::to_string(h->count));
    const PartitionEntryArea area = read_partition_entry_area(data, h->count);
    const size_t end = kPartitionTableHeaderLen + size_t{h->count} * kPartitionEntryLen;
    if (!area.complete) {
        d.check(false, "entries", where + fmt::format("{} entries at 16..{} and their CRC", h->count, end + 4),
                fmt::format("{} bytes", end + 4), fmt::format("{} bytes", data.size()));
        return entries;
    }
    d.check(area.crc_ok(), "entries_crc", where + fmt::format("entry CRC at {}..{} over 16..{}", end, end + 4, end),
            bytes_to_hex(area.computed_crc), bytes_to_hex(area.stored_crc));
    for (size_t i = 0; i < h->count; ++i) entries.push_back(decode_partition_entry(area.entries, i));
    return entries;
}

std::string entry_name(const PartitionEntry& e) { return printable_name(std::string(e.name.begin(), e.name.end())); }

InfoTable partitions_table(const std::vector<PartitionEntry>& entries, Describe& d) {
    InfoTable t{"partitions",
                {"name", "type", "active_index", "address0", "address1", "size0", "size1", "length", "free", "age"},
                {}};
    for (const PartitionEntry& e : entries) {
        const std::string name = entry_name(e);
        const bool fits = e.len <= e.size0;
        if (!fits)
            d.check(false, "partition_length", "partition " + name + " length", fmt::format("{} or less (size0)", hex0x(e.size0)),
                    hex0x(e.len));
        t.rows.push_back({name, uint64_t{e.type}, uint64_t{e.active_index}, uint64_t{e.address0}, uint64_t{e.address1},
                          uint64_t{e.size0}, uint64_t{e.size1}, uint64_t{e.len}, uint64_t{fits ? e.size0 - e.len : 0},
                          uint64_t{e.age}});
    }
    // Partitions of one table must not share flash. A table of more entries
    // than a table can hold has failed its count check already; its pairs are
    // not compared (a hostile count would make this quadratic).
    const size_t compared = entries.size() <= kPartitionEntryMax ? entries.size() : 0;
    for (size_t i = 0; i < compared; ++i)
        for (size_t j = i + 1; j < compared; ++j) {
            for (uint32_t ai : {entries[i].address0, entries[i].address1})
                for (uint32_t aj : {entries[j].address0, entries[j].address1}) {
                    const uint32_t si = ai == entries[i].address0 ? entries[i].size0 : entries[i].size1;
                    const uint32_t sj = aj == entries[j].address0 ? entries[j].size0 : entries[j].size1;
                    if (si && sj && uint64_t{ai} < uint64_t{aj} + sj && uint64_t{aj} < uint64_t{ai} + si)
                        d.check(false, "partition_overlap",
                                "partitions " + entry_name(entries[i]) + " and " + entry_name(entries[j]),
                                "separate flash ranges",
                                fmt::format("{}+{} overlaps {}+{}", hex0x(ai), hex0x(si), hex0x(aj), hex0x(sj)));
                }
        }
    return t;
}

ArtifactInfo describe_partition_table(ByteView data, std::string name) {
    ArtifactInfo a = start(data, std::move(name), "partition_table");
    Describe d(a);
    const std::vector<PartitionEntry> entries = read_table(data, d, "");
    if (auto h = read_partition_table_header(data)) {
        d.field("version", uint64_t{h->version});
        d.field("entry_count", uint64_t{h->count});
        d.field("age", uint64_t{h->age});
    }
    a.tables.push_back(partitions_table(entries, d));
    return a;
}

// ---- efuse ----

void add_efuse_fields(ArtifactInfo& a, const Chip& chip, ByteView map, bool mask, bool show_secrets) {
    const EfuseMapInfo info = describe_efuse_map(chip, map, mask, show_secrets, a.name);
    Describe d(a);
    d.field("map_size", uint64_t{chip.efuse.map_size});
    d.field("set_bits", uint64_t{info.set_bits},
            mask ? "bits marked to be programmed" : "efuse bits go from 0 to 1 only: every set bit is permanent once burned");
    d.field("secrets", std::string(mask ? "none (a mask holds no key)" : show_secrets ? "shown" : "hidden (--show_secrets shows them)"));
    InfoTable t{"efuse_fields", {"field", "where", "value", "set_bits", "locks", "secret"}, {}};
    for (const EfuseFieldInfo& f : info.fields)
        t.rows.push_back({f.name, f.where, f.value, uint64_t{f.set_bits}, f.locks, f.secret});
    a.tables.push_back(std::move(t));
}

bool looks_like_protected_efuse(ByteView data) {
    using namespace efuse_data_file;
    if (data.size() <= header_len || (data.size() - header_len) % block_len != 0) return false;
    if (data[4] != 0 || data[pincode_flag_at] > pincode_flag) return false;
    return all_bytes(data.subspan(pincode_flag_at + 1, header_len - pincode_flag_at - 1), 0);
}

ArtifactInfo describe_protected_efuse(ByteView data, std::string name, const InfoOptions& options) {
    ArtifactInfo a = start(data, std::move(name), "efuse_data_file");
    Describe d(a);
    const bool pincode_layer = data[efuse_data_file::pincode_flag_at] == efuse_data_file::pincode_flag;
    d.field("pincode_layer", pincode_layer);
    d.field("stored_crc", fmt::format("{:08x}", read_u32_le(data, efuse_data_file::crc_at)), "bytes 0..4");
    d.field("protection_key", options.protection.source.empty() ? std::string("built-in") : options.protection.source);
    if (pincode_layer && !options.pincode) {
        d.check(false, "pincode", "pincode layer (byte 5)", "a pincode to open it (--pincode)", "no pincode given");
        return a;
    }
    EfuseDataFileContent content;
    try {
        // The reader's own log line stays out of the report.
        MemoryLog quiet;
        PincodeSource source;
        if (options.pincode) source = [&] { return *options.pincode; };
        content = read_efuse_data_file(data, a.name, options.protection, source);
    } catch (const Error& e) {
        d.check(false, "efuse_layers", "protected map from byte 4096", "a map that opens", e.what());
        return a;
    }
    d.check(content.crc_ok, "map_crc", "map CRC at 0..4",
            fmt::format("{:08x}", content.stored_crc),
            content.crc_ok ? fmt::format("{:08x}", content.stored_crc)
                           : fmt::format("a map that does not match it: wrong {} or damaged file",
                                         pincode_layer ? "pincode or protection key" : "protection key"));
    if (!content.crc_ok) return a;  // garbage is not shown as fields
    d.field("plain_map_size", uint64_t{content.map.size()});
    if (!options.chip) {
        d.check(false, "chip", "--chipname", "the chip whose efuse layout names the fields", "no chip given");
        return a;
    }
    a.chip = std::string(options.chip->name);
    d.check(content.map.size() >= options.chip->efuse.map_size, "map_size", "plain map",
            fmt::format("{} bytes or more ({})", options.chip->efuse.map_size, options.chip->name),
            fmt::format("{} bytes", content.map.size()));
    if (content.map.size() >= options.chip->efuse.map_size)
        add_efuse_fields(a, *options.chip, content.map, false, options.show_secrets);
    std::fill(content.map.begin(), content.map.end(), 0);
    return a;
}

ArtifactInfo describe_plain_efuse(ByteView data, std::string name, bool mask, const InfoOptions& options) {
    ArtifactInfo a = start(data, std::move(name), mask ? "efuse_mask" : "efuse_raw_map");
    a.chip = std::string(options.chip->name);
    add_efuse_fields(a, *options.chip, data, mask, options.show_secrets);
    return a;
}

// ---- OTA, xz, hash files ----

ArtifactInfo describe_xz(ByteView data, std::string name, const InfoOptions& options, int depth) {
    ArtifactInfo a = start(data, std::move(name), "xz_stream");
    Describe d(a);
    const XzDecodeResult x = xz_decode(data);
    d.check(x.ok, "xz_stream", "xz stream", "an xz stream that decodes whole", x.ok ? "decodes" : x.problem);
    if (x.ok) {
        d.field("decoded_size", uint64_t{x.data.size()});
        a.parts.push_back(describe_content(x.data, "decoded", options, depth + 1));
    }
    return a;
}

ArtifactInfo describe_ota(ByteView data, std::string name, const InfoOptions& options, int depth) {
    ArtifactInfo a = start(data, std::move(name), "ota_package");
    Describe d(a);
    const std::optional<OtaHeader> h = read_ota_header(data);
    if (!h) {
        d.check(false, "ota_header", fmt::format("OTA header at 0..{}", kOtaHeaderLen), fmt::format("{} bytes", kOtaHeaderLen),
                fmt::format("{} bytes", data.size()));
        return a;
    }
    d.field("name", h->name);
    d.field("payload_kind", h->kind);
    d.field("payload_length", uint64_t{h->payload_len});
    d.field("hardware_version", h->hardware_version);
    d.field("event_version", h->event_version);
    d.field("payload_digest", bytes_to_hex(h->payload_digest));
    const bool xz = h->kind == "XZ  ";
    d.check(xz || h->kind == "RAW ", "payload_kind", "payload kind at 16..20", "\"RAW \" or \"XZ  \"",
            fmt::format("\"{}\"", printable_name(h->kind)));
    const ByteView payload = data.subspan(kOtaHeaderLen);
    d.check(payload.size() == h->payload_len, "payload_length", "payload length at 20..24",
            fmt::format("{} (the bytes behind the header)", payload.size()), std::to_string(h->payload_len));
    const Bytes digest = sha256_of(payload);
    d.check(digest == h->payload_digest, "payload_digest", "payload SHA-256 at 64..96", bytes_to_hex(digest),
            bytes_to_hex(h->payload_digest));
    if (xz) a.parts.push_back(describe_xz(payload, "payload", options, depth + 1));
    else a.parts.push_back(describe_content(payload, "payload", options, depth + 1));
    a.parts.back().offset = kOtaHeaderLen;
    return a;
}

bool is_hash_file(ByteView data) {
    if (data.size() <= kDigestLen) return false;
    const Bytes digest = sha256_of(data.first(data.size() - kDigestLen));
    return std::equal(digest.begin(), digest.end(), data.end() - kDigestLen);
}

ArtifactInfo describe_hash_file(ByteView data, std::string name, const InfoOptions& options, int depth) {
    ArtifactInfo a = start(data, std::move(name), "hash_file");
    Describe d(a);
    const size_t at = data.size() - kDigestLen;
    d.field("digest", bytes_to_hex(data.subspan(at)), fmt::format("bytes {}..{}", at, data.size()));
    // Recognised by the digest matching, so the check states what was found.
    d.check(true, "digest", fmt::format("SHA-256 at {}..{} over 0..{}", at, data.size(), at), "the SHA-256 of the data",
            "matches");
    a.parts.push_back(describe_content(data.first(at), "data", options, depth + 1));
    return a;
}

// ---- whole-flash image ----

bool is_whole_flash(ByteView data) {
    if (!has_boot_magic(data)) return false;
    for (size_t at : {kPartitionTableAddr0, kPartitionTableAddr1})
        if (data.size() >= at + kPartitionTableHeaderLen && starts_with(data.subspan(at), kPartitionTableMagic))
            return true;
    return false;
}

std::string region_holds(ByteView region) {
    if (region.empty()) return "outside the file";
    if (has_boot_magic(region)) return "image (boot header)";
    if (all_bytes(region, kErasedByte)) return "erased (0xFF)";
    if (all_bytes(region, 0)) return "zero bytes";
    return "data";
}

ArtifactInfo describe_whole_flash(ByteView data, std::string name, const InfoOptions& options, int depth) {
    ArtifactInfo a = start(data, std::move(name), "whole_flash");
    Describe d(a);
    if (options.chip) a.chip = std::string(options.chip->name);
    InfoTable regions{"regions", {"region", "from", "to", "holds"}, {}};

    // The two table copies; the first readable one gives the layout.
    std::vector<PartitionEntry> entries;
    std::optional<Bytes> first_copy;
    int copy = 0;
    for (size_t at : {kPartitionTableAddr0, kPartitionTableAddr1}) {
        const ByteView area = clamped_view(data, at, at + kPartitionTableAreaLen);
        const std::string where = fmt::format("partition table copy {} at {}: ", copy, hex0x(at));
        regions.rows.push_back({fmt::format("partition table copy {}", copy), uint64_t{at},
                                uint64_t{at + kPartitionTableAreaLen}, std::string(area.empty() ? "outside the file" : "partition table")});
        std::vector<PartitionEntry> e = read_table(area, d, where);
        if (auto h = read_partition_table_header(area); h && read_partition_entry_area(area, h->count).complete) {
            const size_t len = kPartitionTableHeaderLen + size_t{h->count} * kPartitionEntryLen + 4;
            Bytes bytes(area.begin(), area.begin() + static_cast<std::ptrdiff_t>(len));
            if (!first_copy) first_copy = bytes;
            else d.check(*first_copy == bytes, "table_copies", "partition table copies at 0xe000 and 0xf000", "the same table",
                         *first_copy == bytes ? "the same table" : "two different tables");
        }
        if (entries.empty()) entries = std::move(e);
        ++copy;
    }
    d.field("partition_count", uint64_t{entries.size()});
    a.tables.push_back(partitions_table(entries, d));

    // boot2 from address 0, up to the first table copy.
    const ByteView boot2 = clamped_view(data, kBoot2Addr, kPartitionTableAddr0);
    regions.rows.insert(regions.rows.begin(), std::vector<InfoValue>{std::string("boot2"), uint64_t{kBoot2Addr},
                                                                     uint64_t{kPartitionTableAddr0}, region_holds(boot2)});
    a.parts.push_back(describe_image(boot2, "boot2", options));
    a.parts.back().offset = kBoot2Addr;

    // Only as many entries as a table can hold: each may point at the whole file.
    for (size_t i = 0; i < entries.size() && i < kPartitionEntryMax; ++i) {
        const PartitionEntry& e = entries[i];
        const std::string pname = entry_name(e);
        for (int slot = 0; slot < 2; ++slot) {
            const uint32_t addr = slot ? e.address1 : e.address0;
            const uint32_t size = slot ? e.size1 : e.size0;
            if (size == 0) continue;
            const ByteView region = clamped_view(data, addr, uint64_t{addr} + size);
            const std::string holds = region.size() < size && !region.empty()
                                          ? region_holds(region) + fmt::format(" (cut off at the end of the file, {} of {} bytes)", region.size(), size)
                                          : region_holds(region);
            regions.rows.push_back({fmt::format("{} {}", pname, slot), uint64_t{addr}, uint64_t{addr} + size, holds});
            if (has_boot_magic(region) && depth < kMaxDepth) {
                a.parts.push_back(describe_image(region, fmt::format("partition {} {}", pname, slot), options));
                a.parts.back().offset = addr;
            }
        }
    }
    a.tables.push_back(std::move(regions));
    return a;
}

// ---- recognition ----

ArtifactInfo describe_content(ByteView data, std::string name, const InfoOptions& options, int depth) {
    if (data.empty()) {
        ArtifactInfo a = start(data, std::move(name), "unknown");
        Describe(a).check(false, "kind", "file content", "a file qmpost reads or writes", "an empty file");
        return a;
    }
    if (depth > kMaxDepth) return start(data, std::move(name), "data");
    // A hash file starts with the bytes of what it hashes: it goes first.
    if (is_hash_file(data)) return describe_hash_file(data, std::move(name), options, depth);
    if (has_ota_magic(data)) return describe_ota(data, std::move(name), options, depth);
    if (starts_with(data, kPartitionTableMagic)) return describe_partition_table(data, std::move(name));
    if (has_xz_magic(data)) return describe_xz(data, std::move(name), options, depth);
    if (is_whole_flash(data)) return describe_whole_flash(data, std::move(name), options, depth);
    if (has_boot_magic(data)) return describe_image(data, std::move(name), options);
    if (looks_like_protected_efuse(data)) return describe_protected_efuse(data, std::move(name), options);
    if (options.chip && data.size() == options.chip->efuse.map_size) {
        const bool mask = name.find("mask") != std::string::npos;
        return describe_plain_efuse(data, std::move(name), mask, options);
    }
    if (depth > 0) return start(data, std::move(name), all_bytes(data, kErasedByte) ? "erased" : "data");
    ArtifactInfo a = start(data, std::move(name), "unknown");
    Describe d(a);
    if (!options.chip && (data.size() == 128 || data.size() == 512))
        d.check(false, "chip", "--chipname", "the chip whose efuse map this may be", "no chip given");
    d.check(false, "kind", "file content",
            "an image (QXNP/QXAP), partition table (QXPT), OTA package, xz stream, hash file, whole-flash image, "
            "efuse data file or efuse map",
            fmt::format("{} bytes starting {}", data.size(), bytes_to_hex(data.first(std::min<size_t>(8, data.size())))));
    return a;
}

}  // namespace

size_t ArtifactInfo::failures() const {
    size_t n = static_cast<size_t>(
        std::count_if(checks.begin(), checks.end(), [](const VerifyCheck& c) { return c.status == CheckStatus::fail; }));
    for (const ArtifactInfo& p : parts) n += p.failures();
    return n;
}

const InfoField* ArtifactInfo::field(std::string_view id) const {
    for (const InfoField& f : fields)
        if (f.name == id) return &f;
    return nullptr;
}

const InfoTable* ArtifactInfo::table(std::string_view id) const {
    for (const InfoTable& t : tables)
        if (t.name == id) return &t;
    return nullptr;
}

ArtifactInfo describe_artifact(ByteView data, std::string_view name, const InfoOptions& options) {
    return describe_content(data, std::string(name), options, 0);
}

}  // namespace qm
