#pragma once
// The door: the parsed command line turned into the typed settings the
// libraries take. Every option's text is decoded here and nowhere else; each
// flow asks only for the settings it uses, so an option a flow ignores is
// never read.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/options.h"
#include "libs/chips/catalogue.h"
#include "libs/chips/efuse_pincode.h"
#include "libs/chips/efuse_settings.h"
#include "libs/chips/image_settings.h"
#include "libs/chips/user_data.h"
#include "libs/core/config.h"

namespace qm {

// What the image flow runs over: the images, the board directory and the
// files that override its findings, and the parts to leave out.
struct BoardRunSettings {
    std::optional<std::string> images;          // --imgfile, quotes removed
    std::optional<std::string> board_dir;       // --brdcfgdir, quotes removed
    std::optional<std::string> partition_file;  // --ptfile
    std::optional<std::string> dts_file;        // --dtsfile
    std::optional<std::string> boot2_file;      // --boot2file
    std::optional<std::string> mfg_file;        // --mfgfile
    bool app_ignored = false;                   // --appignore true
    bool boot2_ignored = false;                 // --boot2ignore true
    bool mfg_ignored = false;                   // --mfgignore true
    std::string chipname_as_typed;              // for $(CHIPNAME) in image paths
    std::optional<std::string> cpu_id;          // --cpuid
    bool external_signature = false;            // one call for --imgfile as given
};
BoardRunSettings decode_board_run(const Options& args);

// --key and --iv and --xtsmode, decoded (texts that are not hex are errors).
EncryptionSettings decode_encryption(const Options& args);
// Keys and --hd_append (files read here), external signature, digest, app keys.
ImageSettings decode_image_settings(const Options& args, const Chip& chip);
// Efuse switches, pk hash placement, --edata against the chip's map, the
// efuse data file given, and the protection key of the configuration.
EfuseSettings decode_efuse_settings(const Options& args, const Chip& chip, const Config& config);
// The security key and IV of efuse data files, from the configuration.
EfuseProtection efuse_protection(const Config& config);
// --edatafile_in (required), --dump_data, --add_pincode, --pincode.
EfuseFileFlowSettings decode_efuse_file_flow(const Options& args);
// --datafile, --key, --iv, --xtsmode and --keyoffset of the user data flow:
// "[Error] No input key" when the key or IV is missing, then the same
// decoding as the image flow, then the flow's own length checks
// ("[Error] Key length error", "[Error] XTS mode key length error").
UserDataSettings decode_user_data_settings(const Options& args, const Chip& chip);

// --imgfile_sign, --publickey_sign and --publickey_hash_sign all given: the
// image flow then makes one call for --imgfile as given (on the later family
// the external-signature path, see decode_image_settings).
bool external_signature_given(const Options& args);
// A key, a public key, AES key or IV, or an external signature is given: the
// images must be signed or encrypted, and one that cannot be is an error.
bool image_security_asked(const Options& args);

// --verify, --info and --checkpartition: the file, the output form and the anchors of trust.
enum class ReportFormat { text, json };
struct InspectSettings {
    std::string path;                              // --verify or --info
    ReportFormat format = ReportFormat::text;      // --format text|json
    std::optional<KeyText> trusted_public_key;     // --trust_publickey: PEM file, or base64 of the key
    std::optional<std::string> trust_efuse;        // --trust_efuse: efuse data file or raw map
    std::optional<Bytes> trusted_pk_hash;          // --trust_pkhash: 24, 32 or 48 bytes
    std::optional<std::string> pincode;            // --pincode, for an efuse file under a pincode
    EncryptionSettings encryption;                 // --key, --iv, --xtsmode
    bool show_secrets = false;                     // --show_secrets
};
// A --format other than text or json is a usage error (status 2).
InspectSettings decode_inspect_settings(const Options& args, const std::string& path);

// How the run talks: --color, --quiet and --report. An unknown --color
// value is a usage error (RunExit, status 2).
enum class ColourChoice { automatic, always, never };
struct OutputSettings {
    ColourChoice colour = ColourChoice::automatic;
    bool quiet = false;
    std::optional<std::string> report;  // --report FILE
};
OutputSettings decode_output_settings(const Options& args);

// Switch-like options act only on their exact lower-case value.
bool switch_on(const OptText& option, std::string_view acting_value = "true");
// A switch given a value that neither acts nor is one of the values that leave
// it unchanged, or an --eflash_pdelay outside 0-3: the usage error's text.
std::optional<std::string> switch_value_problem(const Options& args);
// The values an option takes when they are a closed list (the switches, with
// their acting values first; --color, --format, --eflash_pdelay), for the
// shell completion; empty for free text and file names.
std::vector<std::string> option_choices(std::string_view name);

}  // namespace qm
