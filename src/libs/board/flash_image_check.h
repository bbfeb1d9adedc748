#pragma once
// Whole-flash partition dump and check (--checkpartition).
//
// A whole-flash image is a copy of the flash from address 0: boot2 with its
// boot header, the two partition table copies at 0xE000 and 0xF000, then the
// partitions. The checker lists what it finds, checks the boot headers, the
// table and the image hashes, and writes boot2, the table and every partition
// as separate files into the current directory.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "libs/chips/catalogue.h"
#include "libs/chips/image_verify.h"
#include "libs/core/bytes.h"

namespace qm {

class FlashImageChecker {
public:
    explicit FlashImageChecker(const Chip& chip);

    // The anchors of trust the signature of every signed image is checked
    // against besides its own public key (the efuse public key hash).
    void set_anchors(ImageVerifyOptions anchors) { anchors_ = std::move(anchors); }

    // Runs check_header, parse_boot2 and parse_partition in that order and
    // stops at the first that fails, logging its error line. True when all
    // three passed; the run flow does not use the result.
    bool dump_partition(const std::string& imgfile);
    // The same checks on a whole-flash image held in memory (one about to be
    // written), `name` naming it in messages; no file is written.
    bool check_bytes(ByteView data, const std::string& name);

    // Each reads the whole file itself and answers true or false; an unexpected
    // failure (unreadable file, cut-off header, unwritable output) is logged
    // and answers false.
    bool check_header(const std::string& imgfile);
    bool parse_boot2(const std::string& imgfile);
    bool parse_partition(const std::string& imgfile);
    // `entrydata` is the file from the entry's start_addr0 to the end of the
    // file (empty when it starts beyond), `maxlen` the entry's max_len0.
    bool parse_one_partition_entry(const std::string& entryname, ByteView entrydata, uint32_t maxlen);

private:
    // Writes one output file into the current directory; refuses (throws) when
    // it is the image being checked, which would otherwise be replaced.
    void write_output(const std::string& file, ByteView data) const;
    // The image being checked: the file, or the bytes given to check_bytes.
    Bytes read_input(const std::string& imgfile) const;
    // The file name for an entry's outputs: plain (see plain_file_name), and
    // distinct from the names of earlier entries (a second "FW" gets "FW_2").
    std::string output_name_for(const std::string& entryname);

    // The signature of a signed image (and its key against the anchors), logged
    // after the entry's other lines; true when unsigned or all passed.
    bool check_signature(ByteView image, const std::string& who) const;

    const Chip& chip_;
    ImageVerifyOptions anchors_;
    std::string input_;
    std::set<std::string> used_names_;  // the whole-flash image being read, once known
    std::optional<ByteView> in_memory_;  // check_bytes: the image, and no files written
};

// The name used for an entry's output files: a path separator, a drive colon
// or a control character becomes '_' and a name of "." or ".." becomes
// underscores, so the files always land directly in the current directory.
std::string plain_file_name(std::string_view entryname);
// A name for the log: control characters shown as \xNN.
std::string printable_name(std::string_view name);

}  // namespace qm
