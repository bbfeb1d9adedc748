// The efuse update of every chip, written once: the chip tables of the chip
// folders supply the offsets, bits and the few functions that differ.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "libs/chips/efuse.h"
#include "libs/chips/efuse_map.h"
#include "libs/core/error.h"
#include "libs/core/file_io.h"
#include "libs/core/log.h"
#include "libs/core/run_record.h"
#include "libs/formats/efuse_data_file.h"

namespace qm {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDataName = "efusedata.bin";
constexpr std::string_view kRawName = "efusedata_raw.bin";
constexpr std::string_view kMaskName = "efusedata_mask.bin";

// An efuse data file that is not exactly the chip's map is refused: the map
// written must keep the chip's size, and cutting or padding a file made for
// another chip would hide the mistake.
void check_map_size(const Bytes& map, const EfuseLayout& chip, const fs::path& path) {
    // Only an exact match passes: with a 256-byte chip map, a file of 255 or of 257 bytes stops
    // the update here.
    if (map.size() != chip.map_size)
        fail(fmt::format("{}: holds {} bytes of efuse data, but the {} efuse map has {}", path.string(), map.size(),
                         chip.name, chip.map_size));
}

// The mask left in the output directory, or zeros when there is none.
Bytes read_mask(Context& ctx, const fs::path& path, const EfuseLayout& chip, size_t new_size) {
    Bytes mask;
    std::string error;
    // Any read failure, a missing file included, yields an all-zero mask of new_size bytes and
    // drops the error text. A file that exists is used at its own size, and only a short one is
    // refused below.
    if (!try_read_file(ctx.outputs(), path, mask, error)) return Bytes(new_size, 0);
    if (mask.size() < chip.map_size)
        fail(fmt::format("{}: efuse mask of {} bytes is shorter than the {} efuse map ({} bytes)", path.string(),
                         mask.size(), chip.name, chip.map_size));
    return mask;
}

// The chip's rules for the settings that the door could not check alone,
// applied before anything is written.
void check_settings(const EfuseLayout& chip, const EfuseSettings& settings, bool places_hash) {
    const auto& pswd = settings.switches.debug_password;
    if (pswd && pswd->size() != chip.options.pswd_len)
        fail_log_line(fmt::format("Password length should be {} bytes", chip.options.pswd_len));
    // When the chip has a revoke check, it is told whether this image places a public key hash.
    if (chip.check_revoke) chip.check_revoke(settings.pk_hash, places_hash);
}

void place_image_key(EfuseUpdate& upd, const KeyRule& rule, int type, ByteView key) {
    // The key flag is set in map and mask before the region length is known, so it stays set even
    // when no key is placed.
    if (upd.chip.key_flag) {
        upd.or_map(*upd.chip.key_flag);
        upd.or_mask(*upd.chip.key_flag);
    }
    // A zero length from key_region means nothing is placed or locked for this type and key size.
    const size_t len = key_region(rule, type, key.size());
    if (len == 0) return;
    upd.place(rule.at, key, len);
    upd.mark(rule.at, len);
    // The lock bits are only gathered here, and merge_locks writes them. A 16-byte region takes
    // locks_16, and any other length takes locks_32.
    upd.rw_lock0 |= len == 16 ? rule.locks_16 : rule.locks_32;
}

// Step 3: the settings that come with an image.
void apply_image_fields(EfuseUpdate& upd, const PkHashPlacement& placement, const ImageEfuseFields& image) {
    const EfuseLayout& chip = upd.chip;
    const int type = image.flash_encryption_type;
    // The type indexes enc_codes. Its entry gives the bits of map byte 0 to clear and the value to
    // put there.
    if (type < 0 || type >= static_cast<int>(chip.enc_codes.size()))
        fail(fmt::format("flash encryption type {} is not one of 0 to 6", type));
    const EncCode code = chip.enc_codes[static_cast<size_t>(type)];
    upd.update_map_byte(0, code.clear, code.value);
    if (image.sign > 0) {
        // The signature type is shifted and ORed into its byte: sign 2 with sign_shift 2 adds
        // 0x08. Its mask byte is set whole.
        upd.or_map({chip.sign_at, static_cast<uint8_t>(image.sign << chip.sign_shift)});
        upd.or_mask({chip.sign_mask_at, 0xFF});
    }
    // Mask byte 0 is set for every image, type 0 included, so it covers the encryption bits just
    // written.
    upd.or_mask({0, 0xFF});
    if (image.pk_hash) {
        // A chip with its own placement function uses it together with the placement settings.
        // Other chips place the hash the plain way.
        if (chip.place_pk_hash) chip.place_pk_hash(upd, *image.pk_hash, placement);
        else place_pk_hash_plain(upd, *image.pk_hash);
    }
    if (image.flash_key) place_image_key(upd, chip.flash_key, type, *image.flash_key);
    if (image.ram_key) place_image_key(upd, chip.ram_key, type, *image.ram_key);
}

// Step 4: the gathered lock bits into the lock words of map and mask.
void merge_locks(EfuseUpdate& upd) {
    const EfuseLayout& chip = upd.chip;
    upd.or_map_word(chip.lock0_at, upd.rw_lock0);
    // When the chip copies the map's lock word, the mask's lock word becomes the map's, so lock
    // bits already in the input file reach the mask too. Otherwise only the bits gathered in this
    // run are ORed into the mask.
    if (chip.mask_lock_copies_map)
        put_bytes(upd.mask, chip.lock0_at, get_bytes(upd.map, chip.lock0_at, 4, "efuse map"), "efuse mask");
    else
        upd.or_mask_word(chip.lock0_at, upd.rw_lock0);
    if (chip.lock1_at) {
        upd.or_map_word(*chip.lock1_at, upd.rw_lock1);
        upd.or_mask_word(*chip.lock1_at, upd.rw_lock1);
    }
}

// Steps 5 and 6: the security switches, then --edata.
void apply_switches(EfuseUpdate& upd, const EfuseSwitches& sw) {
    const OptionPlaces& o = upd.chip.options;
    // With clears_fields, each byte-3 field below is given its full bit range to clear. Without it
    // the clear mask is 0, so values are only added to what the byte already holds.
    const uint8_t field_clear = o.clears_fields ? 0xFF : 0x00;
    // This runs after the image step, so on chips with ermsb_clear it clears those bits of byte 0
    // even where the encryption code has just set them.
    if (o.ermsb_clear && sw.remove_sb) upd.update_map_byte(0, o.ermsb_clear, 0);
    // Debug access puts 0x30 in the upper nibble for password and 0xF0 for closed. An unchanged
    // mode leaves byte 3 alone.
    if (sw.debug_mode == AccessMode::password) upd.update_map_byte(3, field_clear & 0xF0, 0x30);
    else if (sw.debug_mode == AccessMode::closed) upd.update_map_byte(3, field_clear & 0xF0, 0xF0);
    if (o.isp_mode_at) {
        // ISP access is ORed in, 0x01 for password and 0x03 for closed, and only on chips that
        // have an ISP place.
        if (sw.isp_mode == AccessMode::password) upd.or_map({*o.isp_mode_at, 0x01});
        else if (sw.isp_mode == AccessMode::closed) upd.or_map({*o.isp_mode_at, 0x03});
    }
    if (sw.jtag_close) upd.update_map_byte(3, field_clear & 0x0C, 0x0C);
    if (o.anti_rollback && sw.anti_rollback) upd.or_map(*o.anti_rollback);
    if (sw.debug_password) {
        // check_settings has already held the password to pswd_len. Its lock bits go straight into
        // both lock words because merge_locks has already run.
        upd.place(o.pswd_at, *sw.debug_password, o.pswd_len);
        upd.or_map_word(upd.chip.lock0_at, o.pswd_locks);
        upd.or_mask_word(upd.chip.lock0_at, o.pswd_locks);
    }
    if (sw.hbn_jump_off) upd.or_map(o.hbn_jump_off);
    if (o.keep_dbg_closed && sw.keep_debug_closed) upd.or_map(*o.keep_dbg_closed);
    if (sw.hbn_sign) upd.or_map(o.hbn_sign);
    // The clear mask covers two bits at pdelay_shift. Delay 2 with pdelay_shift 8 writes 0x200.
    if (sw.flash_power_delay)
        upd.update_map_word(o.pdelay_word_at, o.clears_fields ? 3u << o.pdelay_shift : 0,
                            *sw.flash_power_delay << o.pdelay_shift);
    // --edata runs last and only ORs, so it can add bits to any byte set above but can never clear
    // one.
    for (const EdataItem& item : sw.edata) upd.or_map_bytes(item.start, item.bytes);
}

// Step 8: every file of the update, each written whole; the plain map with
// its keys is readable by the owner alone.
void write_outputs(EfuseUpdate& upd, const fs::path& data_path, const EfuseProtection& protection,
                   std::string_view encrypt_log) {
    OutputBatch* outputs = upd.ctx.outputs();
    for (const auto& [name, content] : upd.extra_files) write_file_atomic(outputs, upd.out_dir / name, content);
    write_private_file_atomic(outputs, upd.out_dir / kRawName, upd.map);
    upd.ctx.info("{}", encrypt_log);
    upd.ctx.info("{}", protection_source_line(protection));
    // The protected form opens with the protection key; with the built-in key
    // that is as good as plain text, so it is kept from other users too.
    write_private_file_atomic(outputs, data_path, write_efuse_data_file(upd.map, data_path.string(), protection));
    write_file_atomic(outputs, upd.out_dir / kMaskName, upd.mask);
}

// What an update sets, in words for the run summary; key and password values
// are never named.
std::vector<std::string> describe_update(const EfuseSettings& settings, const ImageEfuseFields& image) {
    std::vector<std::string> sets;
    if (image.sign > 0) sets.push_back(fmt::format("signature type {}", image.sign));
    if (image.pk_hash) sets.push_back(fmt::format("public key hash ({} bytes)", image.pk_hash->size()));
    if (image.flash_encryption_type > 0) sets.push_back(fmt::format("encryption type {}", image.flash_encryption_type));
    if (image.flash_key) sets.push_back(fmt::format("flash AES key ({} bytes)", image.flash_key->size()));
    if (image.ram_key) sets.push_back(fmt::format("RAM AES key ({} bytes)", image.ram_key->size()));
    const EfuseSwitches& sw = settings.switches;
    // This is only called when the mode is not unchanged, so any mode other than password reads as
    // closed.
    auto mode = [](AccessMode m) { return m == AccessMode::password ? "password" : "closed"; };
    if (sw.debug_mode != AccessMode::unchanged) sets.push_back(fmt::format("debug mode {}", mode(sw.debug_mode)));
    if (sw.isp_mode != AccessMode::unchanged) sets.push_back(fmt::format("ISP mode {}", mode(sw.isp_mode)));
    if (sw.jtag_close) sets.push_back("JTAG closed");
    if (sw.debug_password) sets.push_back("JTAG password");
    if (sw.remove_sb) sets.push_back("remove sb");
    if (sw.hbn_sign) sets.push_back("HBN wake-up signature check");
    if (sw.hbn_jump_off) sets.push_back("HBN jump off");
    if (sw.anti_rollback) sets.push_back("anti-rollback");
    if (sw.keep_debug_closed) sets.push_back("debug port kept closed");
    if (sw.flash_power_delay) sets.push_back(fmt::format("flash power-up delay {}", *sw.flash_power_delay));
    for (const EdataItem& item : sw.edata)
        sets.push_back(fmt::format("{} bytes at {:#x} (--edata)", item.bytes.size(), item.start));
    return sets;
}

fs::path output_dir(Context& ctx, const std::optional<fs::path>& out_dir) {
    if (out_dir) return *out_dir;
    // The default is the current directory. The message is logged on every call made without a
    // directory, the application-key update included.
    ctx.info("Create default efusedata.bin");
    return fs::path("./");
}

}  // namespace

void update_efuse_for_image(Context& ctx, const EfuseLayout& chip, const EfuseSettings& settings,
                            const std::optional<fs::path>& out_dir_given, const ImageEfuseFields& image) {
    RunStep step(ctx.recorder(), "efuse update");
    // 1. Source map and output place.
    Bytes map;
    fs::path out_dir, data_path;
    // With an input data file, its directory becomes the output directory whatever out_dir_given
    // says: cfg/efusedata.bin is read and then rewritten in cfg.
    if (settings.data_file_in) {
        data_path = *settings.data_file_in;
        EfuseDataFileContent content =
            read_efuse_data_file(ctx, read_file(ctx.outputs(), data_path), data_path.string(), settings.protection);
        // A failed CRC or a wrong size stops the update before anything is written.
        if (!content.crc_ok) fail_log_line("Efuse crc check failed");
        check_map_size(content.map, chip, data_path);
        map = std::move(content.map);
        out_dir = data_path.parent_path();
    } else {
        map = Bytes(chip.map_size, 0);
        out_dir = output_dir(ctx, out_dir_given);
        data_path = out_dir / kDataName;
    }

    // 2. Mask.
    Bytes mask = chip.reads_mask_file ? read_mask(ctx, out_dir / kMaskName, chip, chip.new_mask_size)
                                      : Bytes(chip.new_mask_size, 0);

    EfuseUpdate upd{ctx, chip, std::move(map), std::move(mask), 0, 0, out_dir, {}};
    apply_image_fields(upd, settings.pk_hash, image);                                    // 3
    merge_locks(upd);                                                                    // 4
    // Steps 3 and 4 have only changed the in-memory copies, so a refusal here still leaves every
    // file as it was.
    check_settings(chip, settings, image.pk_hash.has_value());
    apply_switches(upd, settings.switches);                                              // 5, 6
    if (chip.apply_revoke) chip.apply_revoke(upd, settings.pk_hash);                     // 7
    write_outputs(upd, data_path, settings.protection, "Encrypt efuse data");            // 8
    // The run summary is recorded only once all files are written.
    ctx.recorder().efuse({data_path.string(), describe_update(settings, image)});
}

void update_app_key_efuse(Context& ctx, const EfuseLayout& chip, const EfuseProtection& protection,
                          const std::optional<fs::path>& out_dir_given, int sign, const OptBytes& pk_hash,
                          int encryption_type, const OptBytes& key) {
    if (!chip.app) return;  // the earlier family has no application fields
    const AppFields& app = *chip.app;
    // Both values are refused outside 0..15 before any file is read.
    if (sign < 0 || sign > 15 || encryption_type < 0 || encryption_type > 15)
        fail(fmt::format("application signature type {} or encryption type {} is out of range", sign,
                         encryption_type));

    // This always reads efusedata.bin from the output directory, so the image's own update must
    // have written it there first.
    const fs::path out_dir = output_dir(ctx, out_dir_given);
    const fs::path data_path = out_dir / kDataName;
    // The line "Error: open efusedata file failed" stands before whatever
    // explains why the file the image's update left cannot be used.
    constexpr std::string_view kOpenFailed = "Error: open efusedata file failed";
    EfuseDataFileContent content;
    // A read or decode failure logs kOpenFailed and then rethrows the same error.
    try {
        content = read_efuse_data_file(ctx, read_file(ctx.outputs(), data_path), data_path.string(), protection);
    } catch (const Error&) {
        ctx.info("{}", kOpenFailed);
        throw;
    }
    // A CRC failure logs two lines and then fails with kOpenFailed as its message.
    if (!content.crc_ok) {
        ctx.info("Efuse crc check failed");
        fail_log_line(std::string(kOpenFailed));
    }
    if (content.map.size() != chip.map_size) ctx.info("{}", kOpenFailed);
    check_map_size(content.map, chip, data_path);

    // Here the mask falls back to zeros of map_size, not new_mask_size.
    EfuseUpdate upd{ctx, chip, std::move(content.map), read_mask(ctx, out_dir / kMaskName, chip, chip.map_size), 0, 0,
                    out_dir, {}};
    // Sign and encryption type share one type word. Each field is cleared by its own mask and then
    // set to its shifted value.
    upd.update_map_word(app.type_word_at, app.sign.mask(), static_cast<uint32_t>(sign) << app.sign.shift);
    upd.or_mask(app.sign_mask);
    if (pk_hash) place_app_pk_hash(upd, sign, *pk_hash);
    upd.update_map_word(app.type_word_at, app.encryption.mask(),
                        static_cast<uint32_t>(encryption_type) << app.encryption.shift);
    for (const ByteBits& b : app.enc_mask) upd.or_mask(b);
    if (key) {
        for (const AppKeyRule& rule : app.key_rules) {
            // The first rule whose types list the encryption type wins, and with none matching no
            // key or lock is placed. Type 2 skips a rule for {1} and uses one for {2, 5}.
            if (std::find(rule.types.begin(), rule.types.end(), encryption_type) == rule.types.end()) continue;
            upd.place(rule.at, *key, rule.len);
            upd.mark(rule.at, rule.len);
            upd.rw_lock0 |= rule.locks0;
            upd.rw_lock1 |= rule.locks1;
            break;
        }
    }
    merge_locks(upd);
    write_outputs(upd, data_path, protection, app.encrypt_log);
}

namespace {

// The --edata items that place a user key the chip's default way.
std::vector<EdataItem> user_key_items(const UserKeyPlacement& place, ByteView key) {
    std::vector<EdataItem> items;
    // This gives up to three items: the type bits when the placement has them, the key bytes, and
    // the lock word as four little-endian bytes.
    if (place.type_bits) items.push_back({place.type_bits->at, Bytes{place.type_bits->bits}});
    items.push_back({place.key_at, Bytes(key.begin(), key.end())});
    items.push_back({place.lock_word_at, pack_u32_le(place.locks)});
    return items;
}

}  // namespace

void add_user_key(Context& ctx, const EfuseLayout& chip, const EfuseSettings& settings, const fs::path& out_dir, ByteView key,
                  std::optional<size_t> key_offset) {
    // The first update applies the settings as given, the user's own --edata included, and writes
    // all files.
    update_efuse_for_image(ctx, chip, settings, out_dir, {});

    // The second update places the key as its --edata; with no place for a key
    // of this length the user's own --edata acts again.
    EfuseSettings with_key = settings;
    // with_key copies every setting and replaces only the --edata list. An explicit offset takes
    // precedence over the chip's placements.
    if (key_offset) {
        with_key.switches.edata = {{*key_offset, Bytes(key.begin(), key.end())}};
    } else if (chip.user_key.empty()) {
        fail_log_line("Not yet supported", fmt::format("{} has no default efuse place for a user key of {} bytes: "
                                                       "give its efuse offset with --keyoffset.",
                                                       chip.name, key.size()));
    } else {
        for (const UserKeyPlacement& place : chip.user_key) {
            // The first placement whose key_len is 0 or equals the key size is used: a 16-byte key
            // skips a placement for 32 bytes.
            if (place.key_len != 0 && place.key_len != key.size()) continue;
            with_key.switches.edata = user_key_items(place, key);
            break;
        }
    }
    // The second update writes to the same paths as the first.
    update_efuse_for_image(ctx, chip, with_key, out_dir, {});
}

void update_efuse_without_image(Context& ctx, const EfuseLayout& chip, const EfuseSettings& settings) {
    // No image fields are set, and the output directory is the default unless a data file is
    // given.
    update_efuse_for_image(ctx, chip, settings, std::nullopt, {});
}

}  // namespace qm
