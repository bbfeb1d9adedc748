// The efuse update of every chip, written once: the chip tables of the chip
// folders supply the offsets, bits and the few functions that differ.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "libs/chips/efuse.h"
#include "libs/chips/efuse_map.h"
#include "libs/core/errors.h"
#include "libs/core/file_io.h"
#include "libs/core/log.h"

namespace qm {

namespace fs = std::filesystem;

const EfuseLayout& efuse_layout(std::string_view chip) {
    for (const EfuseLayout* layout : {&qm310_efuse_layout, &qm420_efuse_layout, &qm430_efuse_layout,
                                      &qm510_efuse_layout, &qm520_efuse_layout, &qm530_efuse_layout})
        if (layout->name == chip) return *layout;
    fail("no efuse configuration for chip \"" + std::string(chip) + "\"");
}

namespace {

constexpr std::string_view kDataName = "efusedata.bin";
constexpr std::string_view kRawName = "efusedata_raw.bin";
constexpr std::string_view kMaskName = "efusedata_mask.bin";

// An efuse data file that is not exactly the chip's map is refused: the map
// written must keep the chip's size, and cutting or padding a file made for
// another chip would hide the mistake.
void check_map_size(const Bytes& map, const EfuseLayout& chip, const fs::path& path) {
    if (map.size() != chip.map_size)
        fail(path.string() + ": holds " + std::to_string(map.size()) + " bytes of efuse data, but the " +
             std::string(chip.name) + " efuse map has " + std::to_string(chip.map_size));
}

// The mask left in the output directory, or zeros when there is none.
Bytes read_mask(const fs::path& path, const EfuseLayout& chip, size_t new_size) {
    Bytes mask;
    std::string error;
    if (!try_read_file(path, mask, error)) return Bytes(new_size, 0);
    if (mask.size() < chip.map_size)
        fail(path.string() + ": efuse mask of " + std::to_string(mask.size()) + " bytes is shorter than the " +
             std::string(chip.name) + " efuse map (" + std::to_string(chip.map_size) + " bytes)");
    return mask;
}

// Data-carrying security options, checked where the update applies them; every
// file is written at the end, so a refused value still leaves nothing written.
struct SecurityOptions {
    std::optional<Bytes> pswd;
    std::optional<uint32_t> pdelay;  // the two low bits of --eflash_pdelay
    std::vector<EdataItem> edata;
};

// Decimal integer with an optional sign; only its value modulo 4 matters, so
// the digits are reduced as they are read and any length is accepted.
std::optional<uint32_t> decimal_low_bits(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    uint32_t rest = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        rest = (rest * 10 + static_cast<uint32_t>(c - '0')) % 4;
    }
    return negative ? (4 - rest) % 4 : rest;  // two's complement, as a bit mask sees it
}

SecurityOptions read_security_options(const EfuseLayout& chip, const Options& args) {
    SecurityOptions opts;
    if (present(args.epswd)) {
        Bytes pswd;
        // The password is not repeated in the message.
        if (!try_hexstr_to_bytearray(*args.epswd, pswd))
            fail("--epswd: the debug password is not hexadecimal text (two hex digits per byte)");
        if (pswd.size() != chip.options.pswd_len) {
            printf("Password length should be ", chip.options.pswd_len, " bytes");
            stop_run(1);
        }
        opts.pswd = std::move(pswd);
    }
    if (present(args.eflash_pdelay)) {
        opts.pdelay = decimal_low_bits(*args.eflash_pdelay);
        if (!opts.pdelay) fail("--eflash_pdelay: \"" + *args.eflash_pdelay + "\" is not a decimal integer");
    }
    if (present(args.edata)) opts.edata = parse_edata(*args.edata, chip.map_size);
    if (chip.check_revoke) chip.check_revoke(args);
    return opts;
}

// Where an image key goes: 16 or 32 bytes, or 0 for nowhere.
size_t key_region(const KeyRule& rule, int type, size_t key_len) {
    if (rule.sized_by_key) return key_len <= 16 ? 16 : 32;
    if (type == 1) return 16;
    if (type >= 2 && type <= rule.widest_type) return 32;
    return 0;
}

void place_image_key(EfuseUpdate& upd, const KeyRule& rule, int type, ByteView key) {
    if (upd.chip.key_flag) {
        upd.or_map(*upd.chip.key_flag);
        upd.or_mask(*upd.chip.key_flag);
    }
    const size_t len = key_region(rule, type, key.size());
    if (len == 0) return;
    upd.place(rule.at, key, len);
    upd.mark(rule.at, len);
    upd.rw_lock0 |= len == 16 ? rule.locks_16 : rule.locks_32;
}

// Step 3: the settings that come with an image.
void apply_arguments(EfuseUpdate& upd, const Options& args, int sign, const OptBytes& pk_hash,
                     int flash_encryp_type, const OptBytes& flash_key, const OptBytes& sec_eng_key) {
    const EfuseLayout& chip = upd.chip;
    if (flash_encryp_type < 0 || flash_encryp_type >= static_cast<int>(chip.enc_codes.size()))
        fail("flash encryption type " + std::to_string(flash_encryp_type) + " is not one of 0 to 6");
    const EncCode code = chip.enc_codes[static_cast<size_t>(flash_encryp_type)];
    upd.update_map_byte(0, code.clear, code.value);
    if (sign > 0) {
        upd.or_map({chip.sign_at, static_cast<uint8_t>(sign << chip.sign_shift)});
        upd.or_mask({chip.sign_mask_at, 0xFF});
    }
    upd.or_mask({0, 0xFF});
    if (pk_hash) {
        if (chip.place_pk_hash) chip.place_pk_hash(upd, *pk_hash, args);
        else place_pk_hash_plain(upd, *pk_hash);
    }
    if (flash_key) place_image_key(upd, chip.flash_key, flash_encryp_type, *flash_key);
    if (sec_eng_key) place_image_key(upd, chip.ram_key, flash_encryp_type, *sec_eng_key);
}

// Step 4: the gathered lock bits into the lock words of map and mask.
void merge_locks(EfuseUpdate& upd) {
    const EfuseLayout& chip = upd.chip;
    upd.or_map_word(chip.lock0_at, upd.rw_lock0);
    if (chip.mask_lock_copies_map)
        put_bytes(upd.mask, chip.lock0_at, get_bytes(upd.map, chip.lock0_at, 4, "efuse map"), "efuse mask");
    else
        upd.or_mask_word(chip.lock0_at, upd.rw_lock0);
    if (chip.lock1_at) {
        upd.or_map_word(*chip.lock1_at, upd.rw_lock1);
        upd.or_mask_word(*chip.lock1_at, upd.rw_lock1);
    }
}

// Steps 5 and 6: the security options, then --edata.
void apply_options(EfuseUpdate& upd, const Options& args, const SecurityOptions& opts) {
    const OptionPlaces& o = upd.chip.options;
    const uint8_t field_clear = o.clears_fields ? 0xFF : 0x00;
    if (o.ermsb_clear && is_true(args.ermsb)) upd.update_map_byte(0, o.ermsb_clear, 0);
    if (is_value(args.edbg_mode, "pswd")) upd.update_map_byte(3, field_clear & 0xF0, 0x30);
    else if (is_value(args.edbg_mode, "close")) upd.update_map_byte(3, field_clear & 0xF0, 0xF0);
    if (o.isp_mode_at) {
        if (is_value(args.eisp_mode, "pswd")) upd.or_map({*o.isp_mode_at, 0x01});
        else if (is_value(args.eisp_mode, "close")) upd.or_map({*o.isp_mode_at, 0x03});
    }
    if (is_true(args.ejtag_close)) upd.update_map_byte(3, field_clear & 0x0C, 0x0C);
    if (o.anti_rollback && is_true(args.eanti_rollback)) upd.or_map(*o.anti_rollback);
    if (opts.pswd) {
        upd.place(o.pswd_at, *opts.pswd, o.pswd_len);
        upd.or_map_word(upd.chip.lock0_at, o.pswd_locks);
        upd.or_mask_word(upd.chip.lock0_at, o.pswd_locks);
    }
    if (is_value(args.ehbn_jump, "false")) upd.or_map(o.hbn_jump_off);
    if (o.keep_dbg_closed && is_true(args.ekeep_dbg_closed)) upd.or_map(*o.keep_dbg_closed);
    if (is_true(args.ehbn_sign)) upd.or_map(o.hbn_sign);
    if (opts.pdelay)
        upd.update_map_word(o.pdelay_word_at, o.clears_fields ? 3u << o.pdelay_shift : 0,
                            *opts.pdelay << o.pdelay_shift);
    for (const EdataItem& item : opts.edata) {
        Bytes merged = bytearray_data_merge(get_bytes(upd.map, item.start, item.bytes.size(), "efuse map"),
                                            item.bytes, item.bytes.size());
        put_bytes(upd.map, item.start, merged, "efuse map");
    }
}

// Step 8: every file of the update, each written whole.
void write_outputs(const EfuseUpdate& upd, const fs::path& data_path, bool security, std::string_view encrypt_log) {
    for (const auto& [name, content] : upd.extra_files) write_file_atomic(upd.out_dir / name, content);
    Bytes data;
    if (security) {
        write_private_file_atomic(upd.out_dir / kRawName, upd.map);
        printf(encrypt_log);
        data = efuse_protect_data(upd.map);
    } else {
        data = upd.map;
    }
    write_file_atomic(data_path, data);
    write_file_atomic(upd.out_dir / kMaskName, upd.mask);
}

fs::path output_dir(const OptText& cfg) {
    if (cfg) return fs::path(*cfg);
    printf("Create default efusedata.bin");
    return fs::path("./");
}

}  // namespace

void img_update_efuse_data(std::string_view chip_name, const Options& args, const OptText& cfg, int sign,
                           const OptBytes& pk_hash, int flash_encryp_type, const OptBytes& flash_key,
                           int /*sec_eng_key_sel: the chip table knows where its RAM image key goes*/,
                           const OptBytes& sec_eng_key, bool security) {
    const EfuseLayout& chip = efuse_layout(chip_name);

    // 1. Source map and output place.
    Bytes map;
    fs::path out_dir, data_path;
    if (present(args.edatafile_in)) {
        data_path = fs::path(*args.edatafile_in);
        EfuseFileContent content = read_efuse_data_file(data_path);
        if (!content.crc_ok) {
            printf("Efuse crc check failed");
            stop_run(1);
        }
        check_map_size(content.map, chip, data_path);
        map = std::move(content.map);
        out_dir = data_path.parent_path();
    } else {
        map = Bytes(chip.map_size, 0);
        out_dir = output_dir(cfg);
        data_path = out_dir / kDataName;
    }

    // 2. Mask.
    Bytes mask = chip.reads_mask_file ? read_mask(out_dir / kMaskName, chip, chip.new_mask_size)
                                      : Bytes(chip.new_mask_size, 0);

    EfuseUpdate upd{chip, std::move(map), std::move(mask), 0, 0, out_dir, {}};
    apply_arguments(upd, args, sign, pk_hash, flash_encryp_type, flash_key, sec_eng_key);  // 3
    merge_locks(upd);                                                                        // 4
    const SecurityOptions opts = read_security_options(chip, args);
    apply_options(upd, args, opts);                                                          // 5, 6
    if (chip.apply_revoke) chip.apply_revoke(upd, args);                                     // 7
    write_outputs(upd, data_path, security, "Encrypt efuse data");                           // 8
}

void img_update_appkey_efuse_data(std::string_view chip_name, const Options& /*the options do not act here*/,
                                  const OptText& cfg, int sign, const OptBytes& pk_hash, int flash_encryp_type,
                                  const OptBytes& flash_key, bool security) {
    const EfuseLayout& chip = efuse_layout(chip_name);
    if (!chip.app) return;  // the earlier family has no application fields
    const AppFields& app = *chip.app;
    if (sign < 0 || sign > 15 || flash_encryp_type < 0 || flash_encryp_type > 15)
        fail("application signature type " + std::to_string(sign) + " or encryption type " +
             std::to_string(flash_encryp_type) + " is out of range");

    const fs::path out_dir = output_dir(cfg);
    const fs::path data_path = out_dir / kDataName;
    EfuseFileContent content;
    try {
        content = read_efuse_data_file(data_path);
    } catch (const Error&) {
        printf("Error: open efusedata file failed");
        throw;
    }
    if (!content.crc_ok) {
        printf("Efuse crc check failed");
        printf("Error: open efusedata file failed");
        stop_run(1);
    }
    if (content.map.size() != chip.map_size) printf("Error: open efusedata file failed");
    check_map_size(content.map, chip, data_path);

    EfuseUpdate upd{chip, std::move(content.map), read_mask(out_dir / kMaskName, chip, chip.map_size), 0, 0,
                    out_dir, {}};
    upd.update_map_word(app.type_word_at, app.sign_clear, static_cast<uint32_t>(sign) << app.sign_shift);
    upd.or_mask(app.sign_mask);
    if (pk_hash) {
        for (const AppHashRule& rule : app.hash_rules) {
            if (rule.sign != -1 && rule.sign != sign) continue;
            place_hash_field(upd, app.hash_at, *pk_hash, rule.len);
            upd.or_map(rule.bits);
            upd.or_mask({app.hash_mask_mark, 0xFF});
            break;
        }
    }
    upd.update_map_word(app.type_word_at, app.enc_clear, static_cast<uint32_t>(flash_encryp_type) << app.enc_shift);
    for (const ByteBits& b : app.enc_mask) upd.or_mask(b);
    if (flash_key) {
        for (const AppKeyRule& rule : app.key_rules) {
            if (std::find(rule.types.begin(), rule.types.end(), flash_encryp_type) == rule.types.end()) continue;
            upd.place(rule.at, *flash_key, rule.len);
            upd.mark(rule.at, rule.len);
            upd.rw_lock0 |= rule.locks0;
            upd.rw_lock1 |= rule.locks1;
            break;
        }
    }
    merge_locks(upd);
    write_outputs(upd, data_path, security, app.encrypt_log);
}

void add_user_key(std::string_view chip_name, const Options& args) {
    const EfuseLayout& chip = efuse_layout(chip_name);
    if (!present(args.key)) fail("--key: no user key to place in the efuse data");
    const OptText cfg = present(args.datafile) ? fs::path(*args.datafile).parent_path().string() : std::string();

    img_update_efuse_data(chip_name, args, cfg, 0, std::nullopt, 0, std::nullopt, 0, std::nullopt, true);

    // The second update places the key through --edata.
    Options with_key = args;
    if (present(args.keyoffset)) {
        with_key.edata = *args.keyoffset + "," + *args.key;
    } else if (!chip.has_user_key_defaults) {
        printf("Not yet supported");
        stop_run(1);
    } else {
        for (const UserKeyPlacement& p : chip.user_key) {
            if (p.key_hex_digits != 0 && p.key_hex_digits != args.key->size()) continue;
            with_key.edata = std::string(p.prefix) + *args.key + std::string(p.suffix);
            break;
        }
    }
    img_update_efuse_data(chip_name, with_key, cfg, 0, std::nullopt, 0, std::nullopt, 0, std::nullopt, true);
}

void update_efuse_data(std::string_view chip_name, const Options& args) {
    img_update_efuse_data(chip_name, args, std::nullopt, 0, std::nullopt, 0, std::nullopt, 0, std::nullopt, true);
}

}  // namespace qm
