#pragma once
// The door: the parsed command line turned into the typed settings the
// libraries take. Every option's text is decoded here and nowhere else; each
// flow asks only for the settings it uses, so an option a flow ignores is
// never read.
#include <optional>
#include <string>

#include "driver/options.h"
#include "libs/chips/catalogue.h"
#include "libs/chips/efuse_pincode.h"
#include "libs/chips/efuse_settings.h"
#include "libs/chips/image_settings.h"
#include "libs/chips/user_data.h"
#include "libs/core/config.h"

namespace qm {

// The chip of the run as the command line names it.
struct ChipChoice {
    const Chip& chip;
    std::string name_as_typed;      // --chipname as given, for $(CHIPNAME) in image paths
    std::optional<std::string> cpu_id;  // --cpuid
};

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
// --datafile, --key, --iv, --xtsmode and --keyoffset of the user data flow,
// checked in that flow's order with its own messages ("[Error] No input key",
// "[Error] Key length error", "[Error] XTS mode key length error").
UserDataSettings decode_user_data_settings(const Options& args, const Chip& chip);

// --imgfile_sign, --publickey_sign and --publickey_hash_sign all given: the
// image flow then makes one call for --imgfile as given (on the later family
// the external-signature path, see decode_image_settings).
bool external_signature_given(const Options& args);

// Switch-like options act only on their exact lower-case value.
bool switch_on(const OptText& option, std::string_view acting_value = "true");

}  // namespace qm
