#pragma once
// The door: the parsed command line turned into one request, exactly one
// flow and that flow's typed settings. Every option's text is decoded here and
// nowhere else; after make_request() nothing sees the options record. Files
// (keys, the header append file) are read later, by the decoders below, when
// the flow first needs them.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "driver/flow.h"
#include "driver/options.h"
#include "libs/board/board_run.h"
#include "libs/chips/catalogue.h"
#include "libs/chips/efuse_pincode.h"
#include "libs/chips/efuse_settings.h"
#include "libs/chips/image_settings.h"
#include "libs/chips/user_data.h"
#include "libs/core/config.h"
#include "libs/core/file_io.h"

namespace qm {

enum class ReportFormat { text, json };

// The AES key source (its text, env:NAME or file:PATH), the IV and the XTS
// mode as given; decoded by decode_encryption when the flow needs them.
struct EncryptionRequest {
    std::optional<std::string> key_source;  // --key
    std::optional<std::string> iv;          // --iv
    std::optional<std::string> xts;         // --xtsmode
};

// The signing material as given: file names, key texts and their sources.
struct SigningRequest {
    std::optional<std::string> private_key;       // --privatekey: PEM file or pkcs11: URI
    std::optional<std::string> public_key_file;   // --publickey
    std::optional<std::string> private_key_text;  // --privatekey_str (text, env:NAME or file:PATH)
    std::optional<std::string> public_key_text;   // --publickey_str
    std::optional<std::string> passphrase;        // --passphrase (text, env:NAME or file:PATH)
    // --imgfile_sign, --publickey_sign, --publickey_hash_sign, all three given.
    std::optional<std::array<std::string, 3>> external_signature;
    bool secp384r1 = false;       // --secp384r1 true
    bool append_pk_hash = false;  // --fw_append_pkh true
};

// What the image processing is told: signing, encryption, app keys, pk hash
// trimming and the header append file.
struct ImageRequest {
    SigningRequest signing;
    EncryptionRequest encryption;
    AppKeys app_keys = AppKeys::off;
    bool pk_hash_192 = false;
    std::optional<std::string> header_append;  // --hd_append
};

// The efuse switches and placements; the texts that are checked against the
// chip (--epswd, --eflash_pdelay, --edata) are decoded once the chip is known.
struct EfuseRequest {
    EfuseSwitches switches;  // the typed switches; password, delay and edata below
    std::optional<std::string> debug_password;     // --epswd
    std::optional<std::string> flash_power_delay;  // --eflash_pdelay
    std::optional<std::string> edata;              // --edata
    PkHashPlacement pk_hash;
    std::optional<std::string> data_file_in;  // --edatafile_in
};

// --mkflash: the whole-flash image of the board run.
struct FlashAssemblySettings {
    std::string out;                                         // --mkflash FILE
    std::vector<std::pair<std::string, std::string>> parts;  // --flashpart NAME=PATH, in order
    std::optional<uint64_t> flash_size;                      // --flashsize
    std::string partition_description;                       // how messages name the partition file
    bool json = false;                                       // --format json
    std::optional<std::string> trust_efuse;                  // --trust_efuse: the anchor of the check
    std::optional<std::string> pincode;                      // --pincode source, for a protected anchor
};

// The board run as the door decodes it; the chip and the configuration turn
// it into BoardRunSettings.
struct BoardRunRequest {
    BoardRunSettings board;  // without efuse and image_settings
    ImageRequest image;
    EfuseRequest efuse;
    std::optional<FlashAssemblySettings> flash;  // --mkflash
};

// --dump_data / --add_pincode on --edatafile_in.
struct EfuseFileRequest {
    std::optional<std::string> data_file;  // --edatafile_in
    bool dump = false;
    bool add_pincode = false;
    std::optional<std::string> pincode;  // --pincode source
};

// --datafile with its key, IV, XTS mode and key offset, and the efuse settings.
struct UserDataRequest {
    std::optional<std::string> data_file;  // --datafile
    EncryptionRequest encryption;
    std::optional<std::string> key_offset;  // --keyoffset
    EfuseRequest efuse;
};

// --verify and --info: the file, the output form and the anchors of trust.
struct InspectRequest {
    std::string path;
    ReportFormat format = ReportFormat::text;
    std::optional<std::string> trust_publickey;  // PEM file, or base64 of the key
    std::optional<std::string> trust_efuse;
    std::optional<Bytes> trust_pkhash;  // 24, 32 or 48 bytes
    std::optional<std::string> pincode;  // source
    EncryptionRequest encryption;
    bool show_secrets = false;
    std::optional<std::string> passphrase;  // --info on a key: source of the passphrase or token PIN
};

// --digest_out: the image to sign, where the digest goes, and the image settings.
struct DigestOutRequest {
    std::string image;  // --imgfile, quotes removed
    std::string out;    // --digest_out
    ImageRequest settings;
    // The board files that shape the image the signature step will sign: the
    // board directory, --dtsfile, --boot2file, --mfgfile and the ignores.
    BoardRunSettings board;
};

// --checkpartition: the whole-flash image and its anchors, and where its files go.
struct WholeFlashCheckRequest {
    InspectRequest inspect;
    std::string outdir = ".";  // --outdir
};

struct ReleaseNoteRequest {};

// How the run talks: --color, --quiet and --report.
enum class ColourChoice { automatic, always, never };
struct OutputSettings {
    ColourChoice colour = ColourChoice::automatic;
    bool quiet = false;
    std::optional<std::string> report;  // --report FILE
};

// One run: the flow, its settings and what every flow shares.
struct Request {
    Flow flow = Flow::image;
    std::variant<ReleaseNoteRequest, WholeFlashCheckRequest, EfuseFileRequest, UserDataRequest, BoardRunRequest,
                 InspectRequest, DigestOutRequest>
        settings;
    OutputSettings output;
    ReportFormat format = ReportFormat::text;  // json: standard output is one JSON document
    bool version = false;                      // --version: print it and end
    // The start-up checks of the original flows: the chip name as typed and
    // the IV's length and ending.
    std::optional<std::string> chip_name;
    std::optional<std::string> iv;
    // A secret passes through the run (a key, a pincode, a passphrase, an
    // efuse file read): no core dump is left behind.
    bool holds_secrets = false;
    // "[Warning] --x is not used by <flow>" lines, logged when the run starts.
    std::vector<std::string> warnings;
    // Files the door knows the run reads and writes (more are added by the
    // flows once they have resolved their paths).
    std::vector<FileRole> inputs;
    std::vector<FileRole> outputs;
    // The efuse files the run writes under their fixed names beside the
    // image or the data file: compared with the inputs and outputs above,
    // but written by their own steps (not reserved).
    std::vector<FileRole> efuse_outputs;
};

// The door. Every usage problem (an option the flow does not use, flows
// that do not combine, a missing companion, a value outside its set) is
// collected; any throws RunExit(2) with one "qmpost: error: ..." line each,
// after the usage lines, on standard error. `program` names the program in
// the messages.
Request make_request(const Options& args, std::string_view program = "qmpost");

// The flow the options select and the problems of combining flows.
Flow select_flow(const Options& args, std::vector<std::string>& problems);

// Decoders of the request's parts, run when the flow needs them (they read
// files and fail with status 1 as the flows always have).
// The IV's length and ending as every flow checks them ("[Error] AES IV
// length error", "[Error] AES IV should end with 00000000"): at the start of
// the original flows, before the chip name is looked up, and when the IV is
// decoded (--verify); the decoder then checks that it is hex.
// What is wrong with an IV's form (its length, its zero ending, and with
// `hex_too` its digits), in the words build scripts know; nothing when it is
// right. check_iv_form fails with that as the error line.
std::optional<std::string> iv_problem(const std::string& iv, bool hex_too = true);
void check_iv_form(const std::string& iv);
EncryptionSettings decode_encryption(const EncryptionRequest& request);
ImageSettings decode_image_settings(const ImageRequest& request, const Chip& chip);
EfuseSettings decode_efuse_settings(const EfuseRequest& request, const Chip& chip, const Config& config);
EfuseProtection efuse_protection(const Config& config);
EfuseFileFlowSettings decode_efuse_file_flow(const EfuseFileRequest& request);
// "[Error] No input key" when the key or IV is missing, then the same
// decoding as the image flow, then the flow's own length checks
// ("[Error] Key length error", "[Error] XTS mode key length error").
UserDataSettings decode_user_data_settings(const UserDataRequest& request, const Chip& chip);
BoardRunSettings decode_board_run(const BoardRunRequest& request, const Chip& chip, const Config& config);

// --verify and --info as their flows take them.
struct InspectSettings {
    std::string path;
    ReportFormat format = ReportFormat::text;
    std::optional<KeyText> trusted_public_key;
    std::optional<std::string> trust_efuse;
    std::optional<Bytes> trusted_pk_hash;  // --trust_pkhash: 24, 32 or 48 bytes
    std::optional<std::string> pincode;
    EncryptionSettings encryption;
    bool show_secrets = false;
    std::optional<std::string> passphrase;  // --info on a key: its source (env:NAME, file:PATH or the text)
};
InspectSettings decode_inspect_settings(const InspectRequest& request);

// The parts of the options record each flow takes (the door uses them; the
// tests use them to build a request from a few options).
ImageRequest image_request(const Options& args);
EfuseRequest efuse_request(const Options& args);
EncryptionRequest encryption_request(const Options& args);
EfuseFileRequest efuse_file_request(const Options& args);
UserDataRequest user_data_request(const Options& args);

// Switch-like options act only on their exact lower-case value.
bool switch_on(const OptText& option, std::string_view acting_value = "true");
// A switch given a value that neither acts nor is one of the values that leave
// it unchanged, or an --eflash_pdelay outside 0-3: the usage error's text.
std::optional<std::string> switch_value_problem(const Options& args);
// Every such problem, in the order of the switch table.
std::vector<std::string> switch_value_problems(const Options& args);
// The options given checked against the flow the door chose (r.flow): the
// warnings go to r.warnings, the refusals to `problems`; r.holds_secrets is
// set when a secret was given.
void check_options_for_flow(const Options& args, Request& r, std::vector<std::string>& problems);
// The values an option takes when they are a closed list (the switches, with
// their acting values first; --color, --format, --eflash_pdelay), for the
// shell completion; empty for free text and file names.
std::vector<std::string> option_choices(std::string_view name);

}  // namespace qm
