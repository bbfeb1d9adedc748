#include "driver/run.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "driver/file_resolution.h"
#include "driver/options.h"
#include "driver/settings.h"
#include "driver/terminal_console.h"
#include "libs/board/ota_files.h"
#include "libs/chips/efuse.h"
#include "libs/chips/efuse_pincode.h"
#include "libs/chips/image.h"
#include "libs/chips/user_data.h"
#include "libs/formats/boot_header.h"
#include "libs/core/chip_catalogue.h"
#include "libs/core/config.h"
#include "libs/core/errors.h"
#include "libs/core/file_io.h"
#include "libs/core/log.h"
#include "libs/board/flash_image_check.h"
#include "libs/board/partition_table_builder.h"
#include "libs/board/rf_placement.h"
#include "platform/platform.h"

namespace qm {

namespace {

using OptPath = std::optional<std::string>;

std::string lower_case(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Checks the IV and the chip name; returns the working (main) chip name.
std::string check_chip_and_iv(const Options& args) {
    if (!args.chipname) {
        printf_red("[Error] Chipname is unknown");
        stop_run(1);
    }
    printf("Chipname: ", *args.chipname);

    if (present(args.iv)) {
        if (args.iv->size() != 32) {
            printf_red("[Error] AES IV length error");
            stop_run(1);
        }
        if (args.iv->substr(24) != "00000000") {
            printf_red("[Error] AES IV should end with 00000000");
            stop_run(1);
        }
    }

    const std::string name = lower_case(*args.chipname);
    const auto& known = get_chip_name();
    if (std::find(known.begin(), known.end(), name) == known.end()) {
        printf_red("[Error] Please set correct chipname config, exit");
        // A build step that names a chip we do not know has failed.
        stop_run(1);
    }
    return get_nicky_name(name);
}

// Options of features still being built are refused rather than ignored: a
// run that silently skipped --verify would look like a passed check.
void refuse_options_not_yet_acting(const Options& args) {
    const std::pair<bool, const char*> added[] = {
        {args.verify.has_value(), "--verify"},       {args.info.has_value(), "--info"},
        {args.format.has_value(), "--format"},       {args.trust_publickey.has_value(), "--trust_publickey"},
        {args.trust_efuse.has_value(), "--trust_efuse"}, {args.show_secrets, "--show_secrets"},
        {args.passphrase.has_value(), "--passphrase"}, {args.digest_out.has_value(), "--digest_out"},
        {args.color.has_value(), "--color"},         {args.report.has_value(), "--report"},
        {args.quiet, "--quiet"},                     {args.version, "--version"},
        {args.mkflash.has_value(), "--mkflash"},     {!args.flashpart.empty(), "--flashpart"},
        {args.flashsize.has_value(), "--flashsize"},
    };
    for (const auto& [given, name] : added)
        if (given) throw RunExit(2, std::string("qmpost: error: ") + name + " is not available in this build yet");
}

// A partition size check that answered false has printed its report; the
// build step has failed.
void require_fits(bool fits) {
    if (!fits) stop_run(1);
}

void run_image_flow(Options& args, const std::string& chip) {
    const Chip& main_chip = chip_named(chip);
    const EfuseSettings efuse = decode_efuse_settings(args, main_chip, config());
    const EfuseSink to_efuse = [&](const EfuseCall& call) { send_to_efuse(main_chip.efuse, efuse, call); };
    std::vector<std::string> images, extras;
    OptPath pt_file, dts_file, boot2_file, mfg_file;
    std::unique_ptr<PartitionTableBuilder> pt;
    bool pt_present = false;

    if (present(args.imgfile)) {
        args.imgfile = remove_quotes(*args.imgfile);
        images = get_img_file_list(*args.imgfile, *args.chipname, args.cpuid);
    }
    if (present(args.brdcfgdir)) {
        args.brdcfgdir = remove_quotes(*args.brdcfgdir);
        printf("Board config dir: ", *args.brdcfgdir);
        pt_file = get_partition_file(*args.brdcfgdir);
        dts_file = get_dts_file(*args.brdcfgdir);
        boot2_file = get_boot2_file(*args.brdcfgdir);
        mfg_file = get_mfg_file(*args.brdcfgdir);
    }

    if (present(args.ptfile)) pt_file = *args.ptfile;
    if (pt_file && !images.empty()) {
        pt = create_partition_table(*pt_file, images.front());
        pt_present = true;
    }
    auto fits = [&](const std::string& name, const std::string& path) {
        return !pt_present || !pt || pt->file_fits_partition(name, path);
    };

    if (present(args.dtsfile)) dts_file = *args.dtsfile;
    const bool app_ignored = is_true(args.appignore);
    if (!app_ignored && !images.empty() && dts_file)
        for (const std::string& image : images) place_rf_params(*dts_file, image);

    if (present(args.boot2file)) boot2_file = *args.boot2file;
    if (!is_true(args.boot2ignore) && !images.empty() && boot2_file) {
        // The boot2 copy never gets RF parameters.
        if (OptPath copy = copy_boot2_file(*boot2_file, images.front())) {
            require_fits(fits("boot2", *copy));
            extras.push_back(*copy);
        }
    }

    if (present(args.mfgfile)) mfg_file = *args.mfgfile;
    if (!is_true(args.mfgignore) && !images.empty() && mfg_file) {
        if (OptPath copy = copy_mfg_file(*mfg_file, images.front())) {
            require_fits(fits("mfg", *copy));
            if (dts_file) place_rf_params(*dts_file, *copy);
            extras.push_back(*copy);
        }
    }

    std::vector<std::string> work;
    if (!app_ignored) work = images;
    work.insert(work.end(), extras.begin(), extras.end());

    // The image settings are decoded for the first image processed, so a run
    // that processes none never reads the key files.
    std::optional<ImageSettings> image_settings;
    auto process_image_at = [&](const std::string& path) {
        if (!image_settings) image_settings = decode_image_settings(args, main_chip);
        process_image_file(main_chip, *image_settings, path, to_efuse);
    };
    if (external_signature_given(args)) {
        // The signature was made elsewhere: one call for --imgfile as given, no boot header test.
        if (!present(args.imgfile)) fail("no image file given (--imgfile)");
        process_image_at(*args.imgfile);
    } else if (!work.empty()) {
        for (const std::string& path : work) {
            printf("Process ", path);
            if (!parse_header(path)) {
                printf("[Warning] No boot header found, skip!!!");
                break;
            }
            process_image_at(path);
        }
    } else {
        update_efuse_without_image(main_chip.efuse, efuse);
    }

    if (!app_ignored && !work.empty()) {
        write_ota_files(work.front());
        if (pt_present && pt) require_fits(pt->firmware_fits(work.front()));
    }
}

}  // namespace

bool parse_header(const std::string& path) {
    Bytes data;
    std::string error;
    if (!try_read_file(path, data, error)) {
        printf(path, ": ", error);
        printf("[Warning] Check header failed");
        return false;
    }
    return has_boot_magic(data);
}

void run(int argc, const char* const* argv, OutputBatch& outputs) {
    Options args = parse_command_line(argc, argv);
    refuse_options_not_yet_acting(args);

    if (args.releasenote) {
        dump_release_note();
        return;
    }
    printf("Firmware post process: ", kVersion);
    const std::string chip = check_chip_and_iv(args);

    if (present(args.checkpartition)) {
        // The dump reports what it found in the log; a whole-flash image that
        // fails a check must not pass a build step, so it also ends with status 1.
        // Its files are kept also when a check fails: they are what a user
        // looks at to see what is wrong.
        FlashImageChecker checker(chip);
        const bool passed = checker.dump_partition(*args.checkpartition);
        outputs.commit();
        if (!passed) fail_reported();
        return;
    }
    if (is_true(args.dump_data) || is_true(args.add_pincode)) {
        run_efuse_file_flow(decode_efuse_file_flow(args), efuse_protection(config()), terminal_console());
        return;
    }
    if (present(args.datafile)) {
        const Chip& user_chip = chip_named(chip);
        const UserDataSettings user_data = decode_user_data_settings(args, user_chip);
        run_user_data_flow(user_chip.efuse, decode_efuse_settings(args, user_chip, config()), user_data);
        return;
    }
    run_image_flow(args, chip);
}

int run_and_report(int argc, const char* const* argv) {
    try {
        load_config(platform::executable_path(argc > 0 ? argv[0] : nullptr));
        // Every output of the run waits in its temporary file until the run has
        // succeeded; a run that fails changes no file.
        OutputBatch outputs;
        run(argc, argv, outputs);
        outputs.commit();
        std::fflush(stdout);
        return 0;
    } catch (const Error& e) {
        switch (e.kind()) {
            case ErrorKind::error_line: log::error("{}", e.message()); break;
            case ErrorKind::log_line: log::info("{}", e.message()); break;
            case ErrorKind::reported: break;
            case ErrorKind::diagnostic:
                std::fflush(stdout);
                std::fprintf(stderr, "%s\n", e.message());
                break;
        }
        std::fflush(stdout);
        return 1;
    } catch (const RunExit& e) {
        std::fflush(stdout);
        if (*e.diagnostic()) std::fprintf(stderr, "%s\n", e.diagnostic());
        return e.status();
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "qmpost: %s\n", e.what());
        return 1;
    } catch (...) {
        std::fflush(stdout);
        std::fprintf(stderr, "qmpost: unexpected failure\n");
        return 1;
    }
}

}  // namespace qm
