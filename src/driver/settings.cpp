/*
 * Turns the parsed Options into a Request for one flow, or throws UsageProblems naming every usage
 * problem found. make_request picks the flow first, then runs the shared and the flow-specific
 * decoders, each adding to one problems list. They also fill the request's inputs, outputs and
 * efuse_outputs lists of FileRole, which the collision check then compares as files. The per-flow
 * request builders copy options into flow structs and turn absent options into nullopt. The order
 * matters: r.flow must be set before anything reads it, r.format before a flow copies it, and the
 * files gathered before the collision check.
 */
#include "driver/settings.h"

#include "libs/board/board_files.h"
#include "driver/key_sources.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <filesystem>
#include <vector>

#include "driver/run_exit.h"

#include "libs/chips/catalogue.h"
#include "libs/chips/efuse_layout.h"
#include "libs/chips/efuse_map.h"
#include "libs/core/error.h"
#include "libs/core/file_io.h"
#include "libs/core/text.h"

namespace qm {

namespace {

// "pswd" is tested before "close", so an option that satisfies both tests counts as password mode;
// anything else leaves access unchanged.
AccessMode access_mode(const OptText& option) {
    if (switch_on(option, "pswd")) return AccessMode::password;
    if (switch_on(option, "close")) return AccessMode::closed;
    return AccessMode::unchanged;
}

}  // namespace

// ---- the parts of the options record each flow takes ----

namespace {

// Absent options, as present() judges them, become nullopt; a present one is copied out as text.
std::optional<std::string> given(const OptText& option) {
    if (!present(option)) return std::nullopt;
    return *option;
}

}  // namespace

EncryptionRequest encryption_request(const Options& args) {
    return {given(args.key), given(args.iv), given(args.xtsmode)};
}

ImageRequest image_request(const Options& args) {
    ImageRequest r;
    SigningRequest& s = r.signing;
    s.private_key = given(args.privatekey);
    s.public_key_file = given(args.publickey);
    s.private_key_text = given(args.privatekey_str);
    s.public_key_text = given(args.publickey_str);
    s.passphrase = given(args.passphrase);
    // The external signature is taken only when all three of its parts are given; a partial set is
    // left out here and reported by decode_shared_options for the image and mkflash flows.
    if (present(args.imgfile_sign) && present(args.publickey_sign) && present(args.publickey_hash_sign))
        s.external_signature = std::array<std::string, 3>{*args.imgfile_sign, *args.publickey_sign,
                                                          *args.publickey_hash_sign};
    s.secp384r1 = switch_on(args.secp384r1);
    s.append_pk_hash = switch_on(args.fw_append_pkh);
    r.encryption = encryption_request(args);
    // The "shared" test comes first, so that value wins; any other on value means separate keys,
    // and off means no application keys.
    r.app_keys = switch_on(args.appkeys, "shared") ? AppKeys::shared
                 : switch_on(args.appkeys)         ? AppKeys::separate
                                                   : AppKeys::off;
    r.pk_hash_192 = switch_on(args.pkh192);
    r.header_append = given(args.hd_append);
    return r;
}

EfuseRequest efuse_request(const Options& args) {
    EfuseRequest r;
    EfuseSwitches& sw = r.switches;
    sw.debug_mode = access_mode(args.edbg_mode);
    sw.isp_mode = access_mode(args.eisp_mode);
    sw.jtag_close = switch_on(args.ejtag_close);
    sw.remove_sb = switch_on(args.ermsb);
    sw.hbn_sign = switch_on(args.ehbn_sign);
    sw.hbn_jump_off = switch_on(args.ehbn_jump, "false");
    sw.anti_rollback = switch_on(args.eanti_rollback);
    sw.keep_debug_closed = switch_on(args.ekeep_dbg_closed);
    r.debug_password = given(args.epswd);
    r.flash_power_delay = given(args.eflash_pdelay);
    r.edata = given(args.edata);
    r.pk_hash.trim_to_192 = switch_on(args.pkh192);
    r.pk_hash.to_flash_otp = switch_on(args.pkh_to_flash_otp);
    r.pk_hash.slot = args.pkhash_slot;
    r.pk_hash.revoked_slots = args.pkhash_slot_revoke;
    r.data_file_in = given(args.edatafile_in);
    return r;
}

EfuseFileRequest efuse_file_request(const Options& args) {
    return {given(args.edatafile_in), switch_on(args.dump_data), switch_on(args.add_pincode), given(args.pincode)};
}

UserDataRequest user_data_request(const Options& args) {
    return {given(args.datafile), encryption_request(args), given(args.keyoffset), efuse_request(args)};
}

// ---- the door ----

Flow select_flow(const Options& args, std::vector<std::string>& problems) {
    struct Selector {
        bool given;
        Flow flow;
        std::string_view shown;
    };
    const Selector selectors[] = {
        {args.releasenote, Flow::release_note, "--releasenote"},
        {present(args.checkpartition), Flow::whole_flash_check, "--checkpartition"},
        {switch_on(args.dump_data), Flow::efuse_file, "--dump_data true"},
        {switch_on(args.add_pincode), Flow::efuse_file, "--add_pincode true"},
        {present(args.datafile), Flow::user_data, "--datafile"},
        {present(args.mkflash), Flow::mkflash, "--mkflash"},
        {present(args.verify), Flow::verify, "--verify"},
        {present(args.info), Flow::info, "--info"},
        {present(args.digest_out), Flow::digest_out, "--digest_out"},
    };
    const Selector* added = nullptr;
    const Selector* first = nullptr;
    for (const Selector& s : selectors) {
        if (!s.given) continue;
        if (!first) first = &s;
        if (!added && !is_original_flow(s.flow)) added = &s;
    }
    // The original flows keep their precedence; a flow added beside them
    // runs alone.
    if (!added) return first ? first->flow : Flow::image;
    for (const Selector& s : selectors)
        if (s.given && &s != added)
            problems.push_back(fmt::format("{} and {} cannot be combined: one flow per run", added->shown, s.shown));
    return added->flow;
}

namespace {

// A 0x or 0X prefix switches to base 16 only when digits follow: "0x400000" parses as 4194304.
// "0x" alone stays base 10 and fails on the x.
std::optional<uint64_t> parse_flash_size(std::string_view text) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // Trailing text, an overflow or zero all reject the size: "12abc", "0" and "-1" all give
    // nullopt.
    if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
    return value;
}

// The file behind a secret's source ("file:PATH"), an input of the run.
std::optional<std::string> secret_file(const std::optional<std::string>& source) {
    // rfind at position 0 is a prefix test: "file:keys/a.pem" gives "keys/a.pem". Other sources
    // are not files, so they add no input.
    if (source && source->rfind("file:", 0) == 0) return source->substr(5);
    return std::nullopt;
}

void add_signing_inputs(const SigningRequest& s, std::vector<FileRole>& inputs) {
    // A private key given as a PKCS#11 URI names a token object, not a file, so it is not listed
    // as an input.
    if (s.private_key && !is_pkcs11_uri(*s.private_key)) inputs.push_back({"the private key (--privatekey)", *s.private_key});
    if (s.public_key_file) inputs.push_back({"the public key (--publickey)", *s.public_key_file});
    if (auto f = secret_file(s.private_key_text)) inputs.push_back({"the private key (--privatekey_str file:)", *f});
    if (auto f = secret_file(s.passphrase)) inputs.push_back({"the passphrase (--passphrase file:)", *f});
}

void add_image_inputs(const ImageRequest& r, std::vector<FileRole>& inputs) {
    add_signing_inputs(r.signing, inputs);
    if (auto f = secret_file(r.encryption.key_source)) inputs.push_back({"the AES key (--key file:)", *f});
    if (r.header_append) inputs.push_back({"the header append file (--hd_append)", *r.header_append});
}

// The images, the board directory, the files that override its findings
// and the parts to leave out.
BoardRunSettings board_files(const Options& args) {
    BoardRunSettings s;
    // remove_quotes is applied to the image and board-directory options only; the override files
    // are copied as given.
    if (present(args.imgfile)) s.images = remove_quotes(*args.imgfile);
    if (present(args.brdcfgdir)) s.board_dir = remove_quotes(*args.brdcfgdir);
    s.partition_file = given(args.ptfile);
    s.dts_file = given(args.dtsfile);
    s.boot2_file = given(args.boot2file);
    s.mfg_file = given(args.mfgfile);
    s.app_ignored = switch_on(args.appignore);
    s.boot2_ignored = switch_on(args.boot2ignore);
    s.mfg_ignored = switch_on(args.mfgignore);
    s.chipname_as_typed = args.chipname.value_or("");
    s.cpu_id = args.cpuid;
    return s;
}

// The door's steps, in the order make_request takes them. Each adds the
// usage problems it finds to `problems`.

// What every flow shares: values outside their set, how the run talks
// (--color, --quiet, --report, --format), the chip name and the IV.
void decode_shared_options(const Options& args, Request& r, std::vector<std::string>& problems) {
    // Values outside an option's allowed set are reported first, before the choices this function
    // decodes itself.
    for (std::string& p : switch_value_problems(args)) problems.push_back(std::move(p));
    if (args.color) {
        if (*args.color == "auto") r.output.colour = ColourChoice::automatic;
        else if (*args.color == "always") r.output.colour = ColourChoice::always;
        else if (*args.color == "never") r.output.colour = ColourChoice::never;
        else
            problems.push_back("argument --color: invalid choice: '" + *args.color +
                               "' (choose from 'auto', 'always', 'never')");
    }
    r.output.quiet = args.quiet;
    if (args.report) {
        if (args.report->empty()) problems.push_back("argument --report: empty file name");
        else r.output.report = *args.report;
    }
    if (args.format) {
        if (*args.format == "json") r.format = ReportFormat::json;
        else if (*args.format != "text")
            problems.push_back("argument --format: invalid choice: '" + *args.format + "' (choose from 'text', 'json')");
    }
    if (args.outdir && args.outdir->empty()) problems.push_back("argument --outdir: empty folder name");
    // Part of the external signature would leave the image signed with
    // another key or not at all.
    const int signature_parts =
        present(args.imgfile_sign) + present(args.publickey_sign) + present(args.publickey_hash_sign);
    // Adding the three bools counts the parts given; 1 or 2 is a problem, while 0 or all 3 is
    // accepted. Other flows do not check this.
    if (signature_parts != 0 && signature_parts != 3 && (r.flow == Flow::image || r.flow == Flow::mkflash))
        problems.push_back("--imgfile_sign, --publickey_sign and --publickey_hash_sign go together (the external "
                           "signature, its public key and the key's hash)");

    r.chip_name = args.chipname;
    r.iv = args.iv;
    // The report is pushed here, before any flow-specific output, so check_output_collisions can
    // treat outputs[0] as the report when --report was given.
    if (args.report && !args.report->empty()) r.outputs.push_back({"the report (--report)", *args.report});
}

// --mkflash: the whole-flash image, its parts, its size and its anchor.
FlashAssemblySettings flash_assembly_request(const Options& args, Request& r, std::vector<std::string>& problems) {
    FlashAssemblySettings f;
    // Dereferenced without a check: this runs only for the mkflash flow, which select_flow chooses
    // only when --mkflash is present.
    f.out = *args.mkflash;
    f.json = r.format == ReportFormat::json;
    f.partition_description = args.ptfile.value_or("the partition description");
    f.trust_efuse = given(args.trust_efuse);
    f.pincode = given(args.pincode);
    // A pincode is only used against an efuse anchor, so giving it alone is a usage problem.
    if (f.pincode && !f.trust_efuse) problems.push_back("--pincode is not used by --mkflash without --trust_efuse");
    if (f.trust_efuse) {
        // The anchor is marked as made by the run, which lets the efuse outputs of the same run
        // land on it without a collision problem.
        r.inputs.push_back({"the efuse anchor (--trust_efuse)", *f.trust_efuse, true});
        r.holds_secrets = true;
    }
    if (auto pin = secret_file(f.pincode)) r.inputs.push_back({"the pincode (--pincode file:)", *pin});
    if (!present(args.imgfile)) problems.push_back("--mkflash needs the images of a run (--imgfile)");
    if (!present(args.ptfile) && !present(args.brdcfgdir))
        problems.push_back("--mkflash needs a partition description (--ptfile or a board directory)");
    for (const std::string& part : args.flashpart) {
        const size_t eq = part.find('=');
        // The split is at the first '=', and both sides must be non-empty. "boot=a.bin" gives
        // ("boot", "a.bin") and "a=b=c" gives ("a", "b=c"), while "=x", "boot=" and "boot" are
        // rejected and skipped.
        if (eq == std::string::npos || eq == 0 || eq + 1 == part.size()) {
            problems.push_back("argument --flashpart: '" + part + "' is not NAME=PATH");
            continue;
        }
        f.parts.emplace_back(part.substr(0, eq), part.substr(eq + 1));
        r.inputs.push_back({"the part " + part.substr(0, eq) + " (--flashpart)", part.substr(eq + 1)});
    }
    if (args.flashsize) {
        f.flash_size = parse_flash_size(*args.flashsize);
        if (!f.flash_size)
            problems.push_back("argument --flashsize: '" + *args.flashsize + "' is not a size (decimal or 0x hex bytes)");
    }
    r.outputs.push_back({"the whole-flash image (--mkflash)", f.out});
    return f;
}

constexpr std::string_view kEfuseInputRole = "the efuse data file (--edatafile_in)";
// --mkflash checks against the efuse map the same run writes.
constexpr std::string_view kMadeAnchorRole = "the efuse anchor (--trust_efuse)";

// The efuse files an update writes: the data file (the --edatafile_in file
// itself when one is given) and the raw map and mask beside it, in `dir`.
void add_efuse_outputs(std::vector<FileRole>& out, const std::filesystem::path& dir,
                       const std::optional<std::string>& data_file_in) {
    // With --edatafile_in "cfg/ef.bin" the three files are "cfg/ef.bin" itself (marked as made by
    // the run), "cfg/efusedata_raw.bin" and "cfg/efusedata_mask.bin". Otherwise they go in dir.
    const std::filesystem::path base = data_file_in ? std::filesystem::path(*data_file_in).parent_path() : dir;
    // An empty base gives bare file names, which resolve in the current folder.
    auto in = [&](std::string_view name) { return base.empty() ? std::filesystem::path(name) : base / name; };
    std::vector<FileRole> files = {
        {"the efuse data file (efusedata.bin)", data_file_in ? *data_file_in : in("efusedata.bin").string(),
         data_file_in.has_value()},
        {"the raw efuse map (efusedata_raw.bin)", in("efusedata_raw.bin").string()},
        {"the efuse mask (efusedata_mask.bin)", in("efusedata_mask.bin").string()}};
    // A file already listed with the same role and the same file on disk is skipped, so several
    // images in one folder add each efuse file once.
    for (FileRole& f : files)
        if (std::none_of(out.begin(), out.end(), [&](const FileRole& o) { return o.role == f.role && same_file(o.path, f.path); }))
            out.push_back(std::move(f));
}

// The image flow and --mkflash: the board run.
BoardRunRequest board_run_request(const Options& args, Request& r, std::vector<std::string>& problems) {
    BoardRunRequest b;
    BoardRunSettings& s = b.board;
    s = board_files(args);
    b.image = image_request(args);
    b.efuse = efuse_request(args);
    // Signing from an external signature counts as asking for security, as key, IV or signing-key
    // options do.
    s.external_signature = b.image.signing.external_signature.has_value();
    s.security_asked = present(args.privatekey) || present(args.privatekey_str) || present(args.publickey) ||
                       present(args.publickey_str) || present(args.key) || present(args.iv) || s.external_signature;
    add_image_inputs(b.image, r.inputs);
    for (FileRole& f : board_run_inputs(s)) r.inputs.push_back(std::move(f));
    if (b.efuse.data_file_in) r.inputs.push_back({"the efuse data file (--edatafile_in)", *b.efuse.data_file_in, true});
    if (s.partition_file) r.inputs.push_back({"the partition file (--ptfile)", *s.partition_file});
    if (s.dts_file) r.inputs.push_back({"the dts file (--dtsfile)", *s.dts_file});
    if (s.boot2_file) r.inputs.push_back({"the boot2 file (--boot2file)", *s.boot2_file});
    if (s.mfg_file) r.inputs.push_back({"the mfg file (--mfgfile)", *s.mfg_file});
    // Each image's efuse update writes beside it (or beside --edatafile_in);
    // a run without an image writes into the current folder. The
    // application key update writes beside the image whatever is given.
    bool any_image = false;
    // Only inputs whose role is exactly "the image" count; these come from board_run_inputs, so
    // the image inputs must be gathered above before this loop.
    for (const FileRole& f : r.inputs)
        if (f.role == "the image") {
            any_image = true;
            const std::filesystem::path dir = std::filesystem::path(f.path).parent_path();
            add_efuse_outputs(r.efuse_outputs, dir, b.efuse.data_file_in);
            // The application-key set ignores --edatafile_in and always goes beside the image, so
            // one image can add two sets of efuse files.
            if (b.image.app_keys != AppKeys::off) add_efuse_outputs(r.efuse_outputs, dir, std::nullopt);
        }
    // With neither an image nor an external signature, the efuse files go in the current folder
    // (an empty dir).
    if (!any_image && !s.external_signature) add_efuse_outputs(r.efuse_outputs, "", b.efuse.data_file_in);
    if (r.flow == Flow::mkflash) b.flash = flash_assembly_request(args, r, problems);
    return b;
}

// --verify, --info and --checkpartition: the file and the anchors of trust.
InspectRequest inspect_request(const Options& args, Request& r, std::vector<std::string>& problems) {
    InspectRequest i;
    const bool verify = r.flow == Flow::verify;
    const bool check = r.flow == Flow::whole_flash_check;
    // The path matching the flow is always present here, because select_flow chose that flow from
    // the same option; --info is the remaining case.
    i.path = verify ? *args.verify : check ? *args.checkpartition : *args.info;
    i.format = r.format;
    i.trust_publickey = given(args.trust_publickey);
    i.trust_efuse = given(args.trust_efuse);
    i.pincode = given(args.pincode);
    i.encryption = encryption_request(args);
    i.show_secrets = args.show_secrets;
    i.passphrase = given(args.passphrase);  // --info only (the option table)
    if (auto f = secret_file(i.passphrase)) r.inputs.push_back({"the passphrase (--passphrase file:)", *f});
    r.inputs.push_back({verify  ? "the image (--verify)"
                        : check ? "the whole-flash image (--checkpartition)"
                                : "the file (--info)",
                        i.path});
    if (present(args.trust_pkhash)) {
        Bytes hash;
        // The hash must be valid hex of 24, 32 or 48 bytes, which is 48, 64 or 96 hex digits;
        // anything else is reported with the text given.
        if (!try_bytes_from_hex(*args.trust_pkhash, hash) ||
            (hash.size() != 24 && hash.size() != 32 && hash.size() != 48))
            problems.push_back("--trust_pkhash must be the hex of a 24-, 32- or 48-byte public key hash, not \"" +
                               *args.trust_pkhash + "\"");
        else
            i.trust_pkhash = std::move(hash);
    }
    if (verify) {
        // Exactly one of the two given is a problem, worded by which is missing: --key alone gives
        // "--key goes with --iv on --verify".
        if (present(args.key) != present(args.iv))
            problems.push_back(std::string(present(args.key) ? "--key" : "--iv") + " goes with " +
                               (present(args.key) ? "--iv" : "--key") +
                               " on --verify (the image is decrypted with both)");
        if (present(args.xtsmode) && !present(args.key))
            problems.push_back("--xtsmode goes with --key and --iv on --verify");
        if (i.pincode && !i.trust_efuse)
            problems.push_back("--pincode is not used by --verify without --trust_efuse");
        if (auto f = secret_file(i.encryption.key_source)) r.inputs.push_back({"the AES key (--key file:)", *f});
    }
    if (check && i.pincode && !i.trust_efuse)
        problems.push_back("--pincode is not used by --checkpartition without --trust_efuse");
    if (i.trust_efuse) r.inputs.push_back({"the efuse anchor (--trust_efuse)", *i.trust_efuse});
    // The error_code overload keeps is_regular_file from throwing. The trusted public key is
    // listed as an input only when it names an existing regular file.
    std::error_code ec;
    if (i.trust_publickey && std::filesystem::is_regular_file(*i.trust_publickey, ec))
        r.inputs.push_back({"the trusted public key (--trust_publickey)", *i.trust_publickey});
    if (auto f = secret_file(i.pincode)) r.inputs.push_back({"the pincode (--pincode file:)", *f});
    // Efuse files read for an anchor or shown hold keys.
    if (r.flow == Flow::info || i.trust_efuse) r.holds_secrets = true;
    return i;
}

// --digest_out: the image to sign, its board files and the three outputs.
DigestOutRequest digest_out_request(const Options& args, Request& r, std::vector<std::string>& problems) {
    DigestOutRequest d;
    d.out = *args.digest_out;
    d.settings = image_request(args);
    d.board = board_files(args);
    if (d.board.dts_file) r.inputs.push_back({"the dts file (--dtsfile)", *d.board.dts_file});
    if (present(args.imgfile)) d.image = remove_quotes(*args.imgfile);
    else problems.push_back("--digest_out needs the image to be signed (--imgfile)");
    const SigningRequest& sign = d.settings.signing;
    // Any of the four key options is enough, so a private key also satisfies the need for a public
    // key.
    if (!sign.public_key_file && !sign.public_key_text && !sign.private_key && !sign.private_key_text)
        problems.push_back("--digest_out needs the public key the signature will be checked with "
                           "(--publickey or --publickey_str)");
    for (FileRole& f : board_run_inputs(d.board)) r.inputs.push_back(std::move(f));
    add_image_inputs(d.settings, r.inputs);
    r.outputs.push_back({"the digest (--digest_out)", d.out});
    // The two extra outputs are named from --digest_out: "sig.bin" also writes "sig.bin.pubkey"
    // and "sig.bin.pkhash", and all three are checked for collisions.
    r.outputs.push_back({"the public key (--digest_out, .pubkey)", d.out + ".pubkey"});
    r.outputs.push_back({"the public key hash (--digest_out, .pkhash)", d.out + ".pkhash"});
    return d;
}

// The settings of the flow that runs, with the files it reads and writes.
void decode_flow_settings(const Options& args, Request& r, std::vector<std::string>& problems) {
    switch (r.flow) {
        case Flow::release_note: r.settings = ReleaseNoteRequest{}; break;
        case Flow::efuse_file: {
            EfuseFileRequest e = efuse_file_request(args);
            if (e.data_file) r.inputs.push_back({"the efuse data file (--edatafile_in)", *e.data_file, true});
            if (auto f = secret_file(e.pincode)) r.inputs.push_back({"the pincode (--pincode file:)", *f});
            // The efuse-file flow is always treated as holding secrets.
            r.holds_secrets = true;
            r.settings = std::move(e);
            break;
        }
        case Flow::user_data: {
            UserDataRequest u = user_data_request(args);
            // Both are rewritten in place by the flow; no other output may land on them.
            if (u.data_file) r.inputs.push_back({"the user data file (--datafile)", *u.data_file, true});
            if (u.efuse.data_file_in)
                r.inputs.push_back({"the efuse data file (--edatafile_in)", *u.efuse.data_file_in, true});
            if (auto f = secret_file(u.encryption.key_source)) r.inputs.push_back({"the AES key (--key file:)", *f});
            // The efuse files of a user-data run go beside the data file, or beside --edatafile_in
            // when given; without --datafile none are listed.
            if (u.data_file)
                add_efuse_outputs(r.efuse_outputs, std::filesystem::path(*u.data_file).parent_path(),
                                  u.efuse.data_file_in);
            r.settings = std::move(u);
            break;
        }
        case Flow::image:
        case Flow::mkflash: r.settings = board_run_request(args, r, problems); break;
        case Flow::verify:
        case Flow::info: r.settings = inspect_request(args, r, problems); break;
        case Flow::whole_flash_check: {
            // The whole-flash check builds its inspection with the same helper as --verify and
            // --info, then adds only the optional --outdir.
            WholeFlashCheckRequest c{inspect_request(args, r, problems)};
            if (present(args.outdir)) c.outdir = *args.outdir;
            r.settings = std::move(c);
            break;
        }
        case Flow::digest_out: r.settings = digest_out_request(args, r, problems); break;
    }
}

// An output the door knows that lands on an input it knows, or on another
// output: compared as files, not as spellings. True when the report is one
// of the colliding outputs (it is then not written either).
bool check_output_collisions(const Request& r, std::vector<std::string>& problems) {
    bool report_collides = false;
    // Each output is compared with every input, every earlier output (j < i, so each pair is
    // reported once) and every efuse file, using same_file so that different spellings of one file
    // still collide.
    for (size_t i = 0; i < r.outputs.size(); ++i) {
        const FileRole& out = r.outputs[i];
        for (const FileRole& in : r.inputs)
            if (same_file(out.path, in.path)) {
                problems.push_back(fmt::format("{}: {} would replace {} ({}); choose another file", out.path, out.role,
                                               in.role, in.path));
                // Index 0 is taken as the report when --report was given; a collision on it keeps
                // the report from being written at all.
                report_collides = report_collides || (i == 0 && r.output.report);
            }
        for (size_t j = 0; j < i; ++j)
            if (same_file(out.path, r.outputs[j].path)) {
                problems.push_back(fmt::format("{}: {} and {} ({}) are one file; choose another file", out.path,
                                               out.role, r.outputs[j].role, r.outputs[j].path));
                report_collides = report_collides || (j == 0 && r.output.report);
            }
        for (const FileRole& efuse : r.efuse_outputs)
            if (same_file(out.path, efuse.path)) {
                problems.push_back(fmt::format("{}: {} would land on {} ({}); choose another file", out.path, out.role,
                                               efuse.role, efuse.path));
                report_collides = report_collides || (i == 0 && r.output.report);
            }
    }
    // The efuse files on an input (but the --edatafile_in file they rewrite)
    // or on each other.
    for (size_t i = 0; i < r.efuse_outputs.size(); ++i) {
        const FileRole& efuse = r.efuse_outputs[i];
        for (const FileRole& in : r.inputs)
            if (!(efuse.made_by_the_run && in.role == kEfuseInputRole && efuse.path == in.path) &&
                !(in.made_by_the_run && in.role == kMadeAnchorRole) && same_file(efuse.path, in.path))
                problems.push_back(fmt::format("{}: {} would replace {} ({}); choose another file", efuse.path,
                                               efuse.role, in.role, in.path));
        for (size_t j = 0; j < i; ++j)
            if (!efuse.made_by_the_run && !r.efuse_outputs[j].made_by_the_run &&
                same_file(efuse.path, r.efuse_outputs[j].path))
                problems.push_back(fmt::format("{}: {} and {} ({}) are one file; choose another file", efuse.path,
                                               efuse.role, r.efuse_outputs[j].role, r.efuse_outputs[j].path));
    }
    return report_collides;
}

}  // namespace

namespace {

// A usage error under --format json still gives the one document scripts
// parse: the flow's kind, or "usage" where the flow has none (which is why
// --format was refused).
std::string usage_document_kind(Flow flow) {
    const std::string_view kind = json_document_kind(flow);
    // A flow with no JSON document kind gets "usage", so the document still carries a kind.
    return kind.empty() ? std::string("usage") : std::string(kind);
}

}  // namespace

// --version returns before any other option is checked, so it succeeds even alongside usage
// problems.
Request make_request(const Options& args, std::string_view program) {
    Request r;
    if (args.version) {
        r.version = true;
        return r;
    }
    std::vector<std::string> problems;
    // The flow is chosen first because the later steps branch on r.flow; the collision check runs
    // last, once every decoder has listed its files.
    r.flow = select_flow(args, problems);
    check_options_for_flow(args, r, problems);
    decode_shared_options(args, r, problems);
    decode_flow_settings(args, r, problems);
    const bool report_collides = check_output_collisions(r, problems);
    if (!problems.empty()) {
        std::string text;
        for (const std::string& p : problems) {
            // Each problem becomes its own "PROGRAM: error: ..." line, joined by newlines with no
            // trailing one.
            if (!text.empty()) text += '\n';
            text.append(program).append(": error: ").append(p);
        }
        // The document kind is passed only under --format json, and the report path only when the
        // report did not collide with another file.
        throw UsageProblems(std::move(text),
                            r.format == ReportFormat::json ? usage_document_kind(r.flow) : std::string(),
                            report_collides ? std::nullopt : r.output.report);
    }
    return r;
}

}  // namespace qm
