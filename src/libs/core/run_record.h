#pragma once
// What a run did, told as it happens: the libraries report facts (an image
// made, a file written, a size check, an efuse update, the step under way)
// to one recorder behind a small interface, handed to them in their context
// (core/context.h), the way log lines go to one sink. The driver makes one
// RunRecord for the run and turns it into the run summary and the JSON
// report.
//
//   RunStep step(ctx.recorder(), fmt::format("signing {}", path));  // names the step if it fails
//   ctx.recorder().image(made);
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

struct ImageRecord {
    std::string path;        // the file written
    std::string chip;
    bool flash = true;       // flash image, or RAM image
    std::string signature;   // "ECDSA P-256", "ECDSA P-384", "" when not signed
    std::string key_source;  // where the signing key came from ("" when not signed)
    std::string encryption;  // "AES-128-CTR", "AES-256-XTS", ..., "" when not encrypted
    std::string hash;        // the image hash as lower-case hex
};

struct FileRecord {
    std::string path;
    uint64_t size = 0;
};

// One partition size check: `size` of `file` against the partition's `limit`.
struct SizeCheckRecord {
    std::string partition;
    std::string file;
    uint64_t size = 0;
    uint64_t limit = 0;
    bool fits() const { return size <= limit; }
};

struct EfuseRecord {
    std::string path;               // the efuse data file written
    std::vector<std::string> sets;  // what the update set, without secret values
};

// A check of a finished file: an image verified (--verify) or a whole-flash
// image checked (--checkpartition).
struct CheckRecord {
    std::string kind;                 // "verify", "whole-flash check"
    std::string file;
    std::string chip;
    bool passed = false;
    size_t checks = 0;                // how many checks ran (0: not counted)
    std::vector<std::string> failed;  // the ids of the checks that failed
};

class RunRecorder {
public:
    virtual ~RunRecorder() = default;
    virtual void image(const ImageRecord&) {}
    virtual void file_written(const std::filesystem::path&, uint64_t) {}
    virtual void file_removed(const std::filesystem::path&) {}
    virtual void size_check(const SizeCheckRecord&) {}
    virtual void efuse(const EfuseRecord&) {}
    virtual void check(const CheckRecord&) {}
    // The staged outputs were put in place (OutputBatch::commit).
    virtual void outputs_committed() {}
    // The innermost step that an error left; called once per step unwound.
    virtual void step_failed(std::string_view) {}
};

// `path` as the summary shows it.
std::string shown_path(const std::filesystem::path& path);

// Names a step of the run while it lives; a step left by an exception is
// reported to `recorder` as failed.
class RunStep {
public:
    RunStep(RunRecorder& recorder, std::string name);
    ~RunStep();
    RunStep(const RunStep&) = delete;
    RunStep& operator=(const RunStep&) = delete;

private:
    RunRecorder& recorder_;
    std::string name_;
    int exceptions_;
};

// The recorder that keeps everything (the driver's, and the tests').
class RunRecord : public RunRecorder {
public:
    RunRecord() = default;
    RunRecord(const RunRecord&) = delete;
    RunRecord& operator=(const RunRecord&) = delete;

    // Paths are kept as shown: relative to the current directory when inside
    // it, absolute otherwise, so one file has one name.
    void image(const ImageRecord& r) override;
    void file_written(const std::filesystem::path& path, uint64_t size) override;
    void file_removed(const std::filesystem::path& path) override;
    void size_check(const SizeCheckRecord& r) override;
    // Updates of one efuse file are merged: what each set, once.
    void efuse(const EfuseRecord& r) override;
    void check(const CheckRecord& r) override;
    void outputs_committed() override { outputs_kept = true; }
    void step_failed(std::string_view name) override;

    std::vector<ImageRecord> images;
    std::vector<FileRecord> files;  // in the order first written; a rewrite updates the size
    std::vector<SizeCheckRecord> size_checks;
    std::vector<EfuseRecord> efuse_updates;
    std::vector<CheckRecord> checks;
    std::optional<std::string> failed_step;  // the innermost step an error left
    bool outputs_kept = false;               // the outputs were committed
};

}  // namespace qm
