#include "libs/board/board_run.h"

#include <fmt/format.h>

#include <vector>

#include "libs/board/board_files.h"
#include "libs/board/ota_files.h"
#include "libs/board/rf_placement.h"
#include "libs/chips/efuse.h"
#include "libs/chips/image.h"
#include "libs/core/error.h"
#include "libs/core/file_io.h"
#include "libs/core/run_record.h"
#include "libs/formats/boot_header.h"

namespace qm {

namespace {

// A size check that answered false has told its report; the build step has failed.
void require_fits(bool fits) {
    if (!fits) fail_reported("a file does not fit its partition");
}

// An output the run was told of that is one of the images: the image would
// be replaced by it.
void refuse_output_on_images(const OutputBatch* outputs, const std::vector<std::string>& images) {
    if (!outputs) return;
    for (const std::string& image : images)
        if (std::optional<std::string> role = outputs->reserved_output_role(image))
            throw OutputCollision(fmt::format("{}: {} is the image of this run; choose another file", image, *role),
                                  image, image);
}

// The files found in the board directory are inputs no output may replace.
void protect_board_file(OutputBatch* outputs, const std::optional<std::string>& path, std::string_view role) {
    if (outputs && path) outputs->protect_input(*path, std::string(role));
}

class BoardRun {
public:
    BoardRun(BoardRunOutputs& out, const Chip& chip, const BoardRunSettings& settings)
        : out_(out), ctx_(out.ctx), chip_(chip), s_(settings) {}

    BoardRunResult run() {
        if (s_.images) images_ = get_img_file_list(ctx_, *s_.images, s_.chipname_as_typed, s_.cpu_id);
        refuse_output_on_images(ctx_.outputs(), images_);
        find_board_files();
        write_partition_table();
        place_rf_params();
        make_copies();
        if (!s_.app_ignored) work_ = images_;
        work_.insert(work_.end(), extras_.begin(), extras_.end());
        OtaFiles ota(work_.empty() || !out_.xz_progress ? XzProgress{} : out_.xz_progress(work_.front()));
        process_images(ota);
        finish_application(ota);
        leave_for_flash();
        return std::move(result_);
    }

private:
    void find_board_files() {
        if (s_.board_dir) {
            ctx_.info("Board config dir: {}", *s_.board_dir);
            pt_file_ = get_partition_file(ctx_, *s_.board_dir);
            dts_file_ = get_dts_file(ctx_, *s_.board_dir);
            boot2_file_ = get_boot2_file(ctx_, *s_.board_dir);
            mfg_file_ = get_mfg_file(ctx_, *s_.board_dir);
            protect_board_file(ctx_.outputs(), pt_file_, "the partition file of the board directory");
            protect_board_file(ctx_.outputs(), dts_file_, "the dts file of the board directory");
        }
        if (s_.partition_file) pt_file_ = s_.partition_file;
        if (s_.dts_file) dts_file_ = s_.dts_file;
        if (s_.boot2_file) boot2_file_ = s_.boot2_file;
        if (s_.mfg_file) mfg_file_ = s_.mfg_file;
    }

    void write_partition_table() {
        if (!pt_file_ || images_.empty()) return;
        RunStep step(ctx_.recorder(), "partition table " + *pt_file_);
        WritingAs writing(ctx_.outputs(), "the partition table (partition.bin)");
        result_.partitions = create_partition_table(ctx_, *pt_file_, images_.front());
    }

    // The devicetree source is encoded once, for every image that takes it;
    // each placed image is written back and its bytes kept for processing.
    void place_rf_params() {
        if (dts_file_) rf_params_.emplace(*dts_file_);
        if (s_.app_ignored || images_.empty() || !dts_file_) return;
        for (const std::string& image : images_) {
            RunStep step(ctx_.recorder(), "RF parameters of " + image);
            Bytes placed;
            rf_params_->place_in_file(ctx_, image, placed);
            keep(image, std::move(placed));
        }
    }

    // The boot2 copy never gets RF parameters; the mfg copy does.
    void make_copies() {
        if (images_.empty()) return;
        if (!s_.boot2_ignored && boot2_file_) {
            refuse_boot2_under_app_keys();
            WritingAs writing(ctx_.outputs(), "the boot2 copy of " + *boot2_file_);
            const BoardFileCopy copy = copy_boot2_file(ctx_, *boot2_file_, images_.front());
            forget_kept(copy.path);
            require_fits(fits("boot2", copy));
            extras_.push_back(copy.path);
            result_.images.boot2 = copy.path;
        }
        if (!s_.mfg_ignored && mfg_file_) {
            WritingAs writing(ctx_.outputs(), "the mfg copy of " + *mfg_file_);
            const BoardFileCopy copy = copy_mfg_file(ctx_, *mfg_file_, images_.front());
            forget_kept(copy.path);
            require_fits(fits("mfg", copy));
            if (rf_params_) {
                Bytes placed;
                rf_params_->place_in_file(ctx_, copy.path, placed);
                keep(copy.path, std::move(placed));
            }
            extras_.push_back(copy.path);
            result_.images.mfg = copy.path;
        }
    }

    // With --appkeys true the boot loader's efuse fields stay empty, so the
    // boot ROM holds no key for a boot2 copy encrypted with --key.
    void refuse_boot2_under_app_keys() {
        if (!image_settings_) image_settings_ = s_.image_settings();
        if (!chip_.later() || image_settings_->app_keys != AppKeys::separate || !image_settings_->encryption.key) return;
        fail_error_line(fmt::format(
            "--appkeys true keeps the boot loader's key out of the efuse, so the boot2 copy of {} encrypted with --key "
            "could not be decrypted by the boot ROM: process boot2 in a run of its own (--boot2ignore true here); "
            "nothing written",
            *boot2_file_));
    }

    void process_images(OtaFiles& ota) {
        if (s_.external_signature) {
            // The signature was made elsewhere: one call for the list as given, no boot header test.
            if (!s_.images) fail("no image file given (--imgfile)");
            std::optional<Bytes> data = take_kept(*s_.images);
            process_image_at(ota, *s_.images, data ? std::move(*data) : read_file(ctx_.outputs(), *s_.images));
            return;
        }
        if (work_.empty()) {
            update_efuse_without_image(ctx_, chip_.efuse, s_.efuse);
            return;
        }
        for (const std::string& path : work_) {
            ctx_.info("Process {}", path);
            std::optional<Bytes> data = take_kept(path);
            const bool has_header = data ? has_boot_magic(*data) : read_and_parse_header(ctx_, path, data.emplace());
            if (!has_header) {
                skipped_from_ = path;
                ctx_.info("[Warning] No boot header found, skip!!!");
                // Signing or encryption asked for: OTA files of the plain data
                // would look finished.
                if (s_.security_asked)
                    fail_error_line(path + " has no boot header, so it cannot be signed or encrypted");
                break;
            }
            process_image_at(ota, path, std::move(*data));
        }
    }

    // The OTA files are made of the application image as this run leaves it:
    // its xz stream starts as soon as the image is processed, beside the rest
    // of the run, and a later write of the same file drops it.
    void process_image_at(OtaFiles& ota, const std::string& path, Bytes data) {
        RunStep step(ctx_.recorder(), "processing image " + path);
        WritingAs writing(ctx_.outputs(), "the processed image or efuse files of " + path);
        if (!image_settings_) image_settings_ = s_.image_settings();
        const std::string out_path = output_path_for(chip_, *image_settings_, path);
        const EfuseSink to_efuse = [&](const EfuseCall& call) { send_to_efuse(ctx_, chip_.efuse, s_.efuse, call); };
        auto image = std::make_shared<const Bytes>(
            process_image(ctx_, chip_, *image_settings_, std::move(data), path, to_efuse));
        const bool application = !s_.app_ignored && !ota_begun_ && !work_.empty() && out_path == work_.front();
        if (application) {
            ota.begin(out_path, image);
            ota_begun_ = true;
        } else {
            ota.forget(out_path);
        }
        write_file_atomic(ctx_.outputs(), out_path, *image);
        if (application) application_mark_ = output_mark(ctx_.outputs(), out_path);
        forget_kept(out_path);
        processed_[path] = out_path;
        result_.processed[out_path] = std::move(image);
    }

    void finish_application(OtaFiles& ota) {
        if (s_.app_ignored || work_.empty()) return;
        const std::string& application = work_.front();
        OtaWritten made;
        {
            WritingAs writing(ctx_.outputs(), "the OTA files of " + application);
            made = ota.write(ctx_, application);
        }
        RunStep step(ctx_.recorder(), "firmware size check of " + application);
        if (result_.partitions) {
            // The image as given and its xz file are measured, by the bytes
            // their files were made of while no later output replaced them.
            const OutputMark image_mark = made.image_mark ? *made.image_mark : application_mark_.value_or(OutputMark{});
            const CheckedFile image = held_or_read(application, *made.image, image_mark);
            const std::string xz_path = ota_file_names(application).xz;
            const CheckedFile xz = output_mark(ctx_.outputs(), xz_path) == made.xz_mark
                                       ? CheckedFile{xz_path, made.xz_size, {}}
                                       : read_checked_file(ctx_.outputs(), xz_path);
            require_fits(tell_size_check(ctx_, result_.partitions->check_firmware_fits(ctx_.outputs(), image, xz)));
        }
        result_.images.application = application;
    }

    // A file's bytes held since `mark` are still its bytes while no output
    // of the run has landed on it since; else it is read once.
    CheckedFile held_or_read(const std::string& path, ByteView held, const OutputMark& mark) {
        if (output_mark(ctx_.outputs(), path) == mark) return checked_file(path, held);
        return read_checked_file(ctx_.outputs(), path);
    }

    // The whole-flash image takes each image as this run left it.
    void leave_for_flash() {
        BoardRunImages& made = result_.images;
        for (std::optional<std::string>* image : {&made.application, &made.boot2, &made.mfg})
            if (*image && processed_.count(**image)) **image = processed_[**image];
        for (const std::string& path : work_) {
            if (processed_.count(path)) continue;
            made.unprocessed.push_back({path, s_.external_signature ? "the external-signature path processes --imgfile alone"
                                              : skipped_from_ == path ? "it has no boot header"
                                                                      : "the run stopped at " + skipped_from_.value_or("?")});
        }
    }

    // A copy is checked by the bytes just written to it.
    bool fits(const std::string& name, const BoardFileCopy& copy) {
        return !result_.partitions ||
               tell_size_check(ctx_, result_.partitions->check_file_fits(ctx_.outputs(), name,
                                                                          checked_file(copy.path, copy.bytes)));
    }

    // The bytes an earlier step left at `path`, for the next step to take
    // instead of reading the file again. A write to the same file by another
    // step drops them.
    void keep(const std::string& path, Bytes data) {
        forget_kept(path);
        kept_.emplace_back(path, std::move(data));
    }
    void forget_kept(const std::string& path) {
        std::erase_if(kept_, [&](const auto& k) { return same_file(k.first, path); });
    }
    std::optional<Bytes> take_kept(const std::string& path) {
        for (auto it = kept_.begin(); it != kept_.end(); ++it)
            if (it->first == path) {
                Bytes data = std::move(it->second);
                kept_.erase(it);
                return data;
            }
        return std::nullopt;
    }

    BoardRunOutputs& out_;
    Context& ctx_;
    const Chip& chip_;
    const BoardRunSettings& s_;
    BoardRunResult result_;

    std::vector<std::string> images_, extras_, work_;
    std::optional<std::string> pt_file_, dts_file_, boot2_file_, mfg_file_;
    std::optional<RfParams> rf_params_;
    std::vector<std::pair<std::string, Bytes>> kept_;
    std::optional<ImageSettings> image_settings_;
    bool ota_begun_ = false;
    std::optional<OutputMark> application_mark_;  // the application's file when its OTA stream began
    std::map<std::string, std::string> processed_;  // image -> where its processed bytes went
    std::optional<std::string> skipped_from_;       // the image without a boot header that ended the loop
};

}  // namespace

BoardRunResult run_board(BoardRunOutputs& out, const Chip& chip, const BoardRunSettings& settings) {
    return BoardRun(out, chip, settings).run();
}

bool tell_size_check(Context& ctx, const SizeCheckReport& report) {
    for (const SizeCheckRecord& measured : report.measured) ctx.recorder().size_check(measured);
    for (const LogLine& line : report.lines) ctx.line(line);
    return report.fits;
}

bool read_and_parse_header(Context& ctx, const std::string& path, Bytes& data) {
    std::string error;
    if (!try_read_file(ctx.outputs(), path, data, error)) {
        ctx.info("{}: {}", path, error);
        ctx.info("[Warning] Check header failed");
        return false;
    }
    return has_boot_magic(data);
}

}  // namespace qm
