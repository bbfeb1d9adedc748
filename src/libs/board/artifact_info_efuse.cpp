// Efuse data files, raw maps and masks described. A map is read only with a
// layout of exactly its size: read with another chip's layout, its bytes
// would land under the wrong names (a key under "public_key_hash").
#include <fmt/format.h>

#include <algorithm>

#include "libs/board/artifact_describe.h"
#include "libs/board/flash_image_check.h"
#include "libs/chips/efuse_layout.h"
#include "libs/chips/efuse_describe.h"
#include "libs/core/error.h"
#include "libs/core/log.h"

namespace qm::artifact {

namespace {

// Builds the field table from describe_efuse_map and adds the map size, the count of set bits and
// how secrets are shown. A mask's secret fields are never reported as hidden, because a mask holds
// marks rather than keys.
void add_efuse_fields(ArtifactInfo& a, const Chip& chip, ByteView map, bool mask, bool show_secrets) {
    const EfuseMapInfo info = describe_efuse_map(chip, map, mask, show_secrets, a.name);
    Describe d(a);
    d.field("map_size", uint64_t{chip.efuse.map_size});
    d.field("set_bits", uint64_t{info.set_bits},
            mask ? "bits marked to be programmed"
                 : "outside the secret fields; efuse bits go from 0 to 1 only: every set bit is permanent once burned");
    d.field("secrets", std::string(mask ? "none (a mask holds no key)" : show_secrets ? "shown" : "hidden (--show_secrets shows them)"));
    InfoTable t{"efuse_fields", {"field", "where", "value", "set_bits", "locks", "secret"}, {}};
    for (const EfuseFieldInfo& f : info.fields) {
        // Nothing derived from a secret's bytes is shown, not even its count of set bits.
        const InfoValue bits =
            f.secret && !show_secrets && !mask ? InfoValue{std::string("hidden")} : InfoValue{uint64_t{f.set_bits}};
        t.rows.push_back({f.name, f.where, f.value, bits, f.locks, f.secret});
    }
    a.tables.push_back(std::move(t));
}

// Records a map_size check against the chip's layout size and returns its outcome. Callers add the
// field table only on true, so a map of the wrong size is reported but never split into named
// fields.
bool size_fits(Describe& d, const Chip& chip, size_t size, const std::string& what) {
    const bool ok = size == chip.efuse.map_size;
    d.check(ok, "map_size", what, fmt::format("{} bytes ({})", chip.efuse.map_size, chip.name), fmt::format("{} bytes", size),
            ok ? "" : "read with another chip's layout, no field is shown");
    return ok;
}

}  // namespace

// Decides from the AES key slots, taken in order, and the first slot that settles it wins. For
// example, a slot of 32 bytes all 0xFF means a mask at once, even if a later slot holds a key. A
// slot with any byte other than 0 or 0xFF means a raw map. If every slot is all zero, or marked in
// fewer than 16 bytes, the bytes decide nothing. Only then is by_name set, and the file is a mask
// if its name contains "mask".
bool map_sized_file_is_mask(const Chip& chip, ByteView data, std::string_view name, bool& by_name) {
    by_name = false;
    // A mask marks a key slot to be programmed with all its bits; a map holds
    // the key itself, which is never all ones.
    bool some_key = false;
    for (const EfuseKeySlot& slot : efuse_aes_key_slots(chip, data, false)) {
        const ByteView b(slot.stored);
        const bool marks_only = std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0 || v == 0xFF; });
        const size_t marked = static_cast<size_t>(std::count(b.begin(), b.end(), uint8_t{0xFF}));
        // A slot with 16 or more 0xFF bytes and nothing but 0 and 0xFF counts as marked whole.
        if (marks_only && marked >= 16) return true;
        if (!marks_only) some_key = true;
    }
    // A key was seen in some slot and no earlier slot was marked whole, so the file is a raw map
    // whatever its name says.
    if (some_key) return false;
    by_name = true;
    return name.find("mask") != std::string_view::npos;
}

// The pincode flag and the stored CRC are read straight from the file bytes. The map is opened
// only when every layer it needs can be opened. Each failure ends the description early as a
// failed check: a pincode layer with no pincode, or a reader error. Fields are shown only when the
// CRC matches and a chip of the right map size is given.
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
        LineBuffer quiet;
        PincodeSource source;
        // With no pincode the source stays empty. This is reached only for files without the
        // pincode layer, since the other case returned above.
        if (options.pincode) source = [&] { return *options.pincode; };
        content = read_efuse_data_file(quiet, data, a.name, options.protection, source);
    } catch (const Error& e) {
        d.check(false, "efuse_layers", "protected map from byte 4096", "a map that opens", e.what());
        return a;
    }
    d.check(content.crc_ok, "map_crc", "map CRC at 0..4", fmt::format("{:08x}", content.stored_crc),
            content.crc_ok ? fmt::format("{:08x}", content.stored_crc)
                           : fmt::format("a map that does not match it: wrong {} or damaged file",
                                         pincode_layer ? "pincode or protection key" : "protection key"));
    if (content.crc_ok) {  // garbage is not shown as fields
        d.field("plain_map_size", uint64_t{content.map.size()});
        if (!options.chip) {
            d.check(false, "chip", "--chipname", "the chip whose efuse layout names the fields", "no chip given");
        } else {
            a.chip = std::string(options.chip->name);
            if (size_fits(d, *options.chip, content.map.size(), "plain map"))
                add_efuse_fields(a, *options.chip, content.map, false, options.show_secrets);
        }
    }
    // Overwrites the opened map with zeros before it goes out of scope, whether or not its fields
    // were shown.
    std::fill(content.map.begin(), content.map.end(), 0);
    return a;
}

// Dereferences options.chip, so a chip must be given before this is called. The kind, and the
// recognised_by field, follow map_sized_file_is_mask: by name, by a whole-marked slot, or by a
// key.
ArtifactInfo describe_plain_efuse(ByteView data, std::string name, const InfoOptions& options) {
    const Chip& chip = *options.chip;
    bool by_name = false;
    const bool mask = map_sized_file_is_mask(chip, data, name, by_name);
    ArtifactInfo a = start(data, std::move(name), mask ? "efuse_mask" : "efuse_raw_map");
    a.chip = std::string(chip.name);
    Describe d(a);
    d.field("recognised_by", std::string(by_name ? "its name: the bytes do not tell a map from a mask"
                                         : mask  ? "a key slot marked whole (all bits set)"
                                                 : "a key slot holding a key"));
    if (size_fits(d, chip, data.size(), "map")) add_efuse_fields(a, chip, data, mask, options.show_secrets);
    return a;
}

}  // namespace qm::artifact
