#pragma once
// The board's files: the image list resolved, the files of the board
// configuration directory found, the copies beside the first image and the
// partition table written. What they say goes through the context handed in.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/board/board_run_settings.h"
#include "libs/board/partition_table_builder.h"
#include "libs/core/bytes.h"
#include "libs/core/context.h"
#include "libs/core/file_io.h"

namespace qm {

// True when `name` is wholly covered by `pattern`, where '*' matches any run
// of characters (also none) and every other character only itself.
bool match_wildcard(std::string_view pattern, std::string_view name);

// One image path: $(CHIPNAME) replaced (by "<chip>_<cpuid>" when a cpu id is
// given), an absolute path normalised, then the path itself if it exists, or
// the single entry of its directory that the last component matches as a
// wildcard pattern. Nothing (after logging why) otherwise.
std::optional<std::string> get_value_file(Context& ctx, const std::string& path, const std::string& chipname_as_typed,
                                          const std::optional<std::string>& cpuid);

// The files of a board run the door can name before the run starts, as
// inputs no other output may land on: the images that resolve (without a
// word for those that do not: the run tells it) and the partition, dts, boot2
// and mfg files of the board directory.
std::vector<FileRole> board_run_inputs(const BoardRunSettings& board);

// The comma-separated list resolved piece by piece, in order; the first
// piece that does not resolve ends the run with status 1.
// The text without any single or double quote characters.
std::string remove_quotes(std::string text);

std::vector<std::string> get_img_file_list(Context& ctx, const std::string& imgfile,
                                           const std::string& chipname_as_typed,
                                           const std::optional<std::string>& cpuid);

// Board configuration lookups: the directory joined with the one matching
// entry name, or nothing (with a warning). Several matches end the run with
// status 1; a directory that cannot be listed ends it with a diagnostic.
std::optional<std::string> get_partition_file(Context& ctx, const std::string& dir);
std::optional<std::string> get_dts_file(Context& ctx, const std::string& dir);
std::optional<std::string> get_boot2_file(Context& ctx, const std::string& dir);
std::optional<std::string> get_mfg_file(Context& ctx, const std::string& dir);

// Writes partition.bin beside `first_image` (the directory part of the path as
// given); the builder is returned for the size checks. A table that cannot be
// built (a too-long entry name, say) is an Error and leaves no table written.
std::unique_ptr<PartitionTableBuilder> create_partition_table(Context& ctx, const std::string& pt_file,
                                                  const std::string& first_image);

// A copy made: where it went and the bytes written there.
struct BoardFileCopy {
    std::string path;
    Bytes bytes;
};

// Copy the file (contents and permission bits) into the directory of the
// first image and return the copy; a failure ends the run (status 1).
BoardFileCopy copy_boot2_file(Context& ctx, const std::string& boot2_file, const std::string& first_image);
BoardFileCopy copy_mfg_file(Context& ctx, const std::string& mfg_file, const std::string& first_image);

}  // namespace qm
