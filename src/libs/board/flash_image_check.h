#pragma once
// Whole-flash partition dump and check (--checkpartition).
//
// A whole-flash image is a copy of the flash from address 0: boot2 with its
// boot header, the two partition table copies at 0xE000 and 0xF000, then the
// partitions. The checker lists what it finds, checks the boot headers, the
// table and the image hashes, and writes boot2, the table and every partition
// as separate files into the current directory. It tells nothing itself: it
// returns a report (every part, its checks, the verdict, and the lines of the
// check in order), which the driver renders as log lines, JSON and the run
// record.
#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>
#include <string>
#include <string_view>

#include "libs/chips/catalogue.h"
#include "libs/chips/image_verify.h"
#include "libs/core/bytes.h"
#include "libs/core/context.h"
#include "libs/core/file_io.h"

namespace qm {

// What the check found for one part: boot2, the partition table, an entry.
struct FlashEntryReport {
    std::string name;
    uint64_t offset = 0;
    std::vector<VerifyCheck> checks;
    std::optional<Trust> trust;  // a signed image's
    // No check failed and at least one passed: a part with nothing checked never passes.
    bool passed() const;
    // Some check was made (not only skipped ones).
    bool checked() const;
    bool any_failed() const;
};

// The whole check: every part with its checks, and the verdict.
struct FlashCheckReport {
    std::vector<FlashEntryReport> entries;
    bool passed = false;
    // What the check found, as the log tells it: a line per field, check and
    // file written, in the order they were found.
    std::vector<LogLine> lines;
    // "FW: image_hash", one for each failed check of each entry.
    std::vector<std::string> failed() const;
    size_t check_count() const;  // the checks made (skipped ones not counted)
    // The signed parts no anchor was given for.
    std::vector<std::string> not_anchored() const;
    // "PASS, 12 checks", "not anchored: no trust anchor given for the signed boot2, FW; 9 checks passed"
    // (either followed by "; nothing to check in media, PSM"), or "FAIL: boot2: image_hash; FW: signature"
    std::string verdict() const;
    // Each failed check with its reason: "mfg: firmware_header (no boot header magic at start_addr0)".
    std::vector<std::string> failure_reasons() const;
};

// Appends lines to a report, formatted as the log formats them.
struct CheckLines {
    std::vector<LogLine>& lines;
    template <typename... Args>
    void info(fmt::format_string<Args...> format, Args&&... args) {
        lines.push_back({LineKind::info, fmt::format(format, std::forward<Args>(args)...)});
    }
    template <typename... Args>
    void error(fmt::format_string<Args...> format, Args&&... args) {
        lines.push_back({LineKind::error, fmt::format(format, std::forward<Args>(args)...)});
    }
};

class FlashImageChecker {
public:
    explicit FlashImageChecker(const Chip& chip);

    // The anchors of trust the signature of every signed image is checked
    // against besides its own public key (--trust_publickey, --trust_pkhash,
    // the efuse public key hash).
    void set_anchors(ImageVerifyOptions anchors) { anchors_ = std::move(anchors); }
    // The folder the dump writes its files to (the current one by default).
    void set_output_dir(std::string dir) { output_dir_ = std::move(dir); }
    // The run's batch the checked file is read through and the parts are written into.
    void set_outputs(OutputBatch* outputs) { outputs_ = outputs; }
    // Firmware entries the image leaves empty on purpose (nothing was placed
    // there): erased, they are reported as empty rather than failed.
    void set_empty_entries(std::set<std::string> names) { empty_entries_ = std::move(names); }

    // Runs check_header, parse_boot2 and parse_partition in that order. A
    // file that is no whole-flash image stops at check_header; a failed boot2
    // or entry is reported and the check goes on with the next. True when all
    // passed; report() then holds every part, its checks and the verdict.
    bool dump_partition(const std::string& imgfile);
    const FlashCheckReport& report() const { return report_; }
    // The same checks on a whole-flash image held in memory (one about to be
    // written), `name` naming it in messages; no file is written.
    bool check_bytes(ByteView data, const std::string& name);

    // Each reads the whole file itself and answers true or false; an unexpected
    // failure (unreadable file, cut-off header, unwritable output) is told in
    // the report's lines and answers false.
    bool check_header(const std::string& imgfile);
    bool parse_boot2(const std::string& imgfile);
    bool parse_partition(const std::string& imgfile);
    // `entrydata` is the file from the entry's start_addr0 to the end of the
    // file (empty when it starts beyond), `maxlen` the entry's max_len0.
    bool parse_one_partition_entry(const std::string& entryname, ByteView entrydata, uint32_t maxlen);

private:
    CheckLines say();
    // Writes one output file into the output folder; refuses (throws) when
    // it is the image being checked, which would otherwise be replaced.
    void write_output(const std::string& file, ByteView data) const;
    // The image being checked: the file (read once, within the largest
    // flash of the catalogue), or the bytes given to check_bytes.
    ByteView read_input(const std::string& imgfile);
    // Starts the report of a part; the checks that follow go to it.
    void begin_entry(std::string name, uint64_t offset);
    void note(bool ok, std::string id, std::string note = {});
    void note_status(CheckStatus status, std::string id, std::string note);
    // True when [from, to) of the file lies clear of every part dumped so far
    // (which it then joins): each byte of the file is dumped with one part at most.
    bool claim(uint64_t from, uint64_t to);
    // The file name for an entry's outputs: plain (see plain_file_name), and
    // distinct from the names of earlier entries (a second "FW" gets "FW_2").
    std::string output_name_for(const std::string& entryname);

    // The signature of a signed image (and its key against the anchors), told
    // after the entry's other lines; true when unsigned or all passed. The
    // boot ROM checks boot2 against the boot loader's efuse slots, an image
    // against the application's where the efuse gives it keys of its own.
    bool check_signature(ByteView image, const std::string& who, bool boot2);

    const Chip& chip_;
    ImageVerifyOptions anchors_;
    std::string output_dir_ = ".";
    OutputBatch* outputs_ = nullptr;
    std::string input_;
    std::set<std::string> used_names_;  // the whole-flash image being read, once known
    std::set<std::string> empty_entries_;
    std::optional<ByteView> in_memory_;  // check_bytes: the image, and no files written
    std::string cached_path_;
    Bytes cached_;
    FlashCheckReport report_;
    std::vector<std::pair<uint64_t, uint64_t>> dumped_;
};

// The name used for an entry's output files: a path separator, a drive colon
// or a control character becomes '_' and a name of "." or ".." becomes
// underscores, so the files always land directly in the current directory.
std::string plain_file_name(std::string_view entryname);
// A name for the log: control characters shown as \xNN.
std::string printable_name(std::string_view name);

}  // namespace qm
