#pragma once
// The board run: one entry point for what is done with a board's files and
// the images of a build. In order: the image list resolved, the board
// directory's files found, the partition table written, the RF parameters
// placed, the boot2 and mfg copies made and size-checked, the images
// processed, the OTA files written and the firmware size-checked. Each image
// is read once; the bytes go from step to step, and the devicetree source is
// encoded once for every image that takes it. What the run says goes through
// the context handed in; what it leaves for the whole-flash image is returned.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "libs/board/board_run_settings.h"
#include "libs/board/flash_image_builder.h"
#include "libs/board/partition_table_builder.h"
#include "libs/chips/catalogue.h"
#include "libs/core/bytes.h"
#include "libs/core/context.h"
#include "libs/formats/ota_package.h"

namespace qm {

// Where the run tells what it does: its lines and facts, and the progress of
// the application's xz stream (made for the image it compresses; none when
// empty).
struct BoardRunOutputs {
    Context& ctx;
    std::function<XzProgress(const std::string& image)> xz_progress;
};

// What the run leaves: the partition table's builder (null without a
// partition file), where each image went, and the bytes of each image it
// processed, by the path they were written to.
struct BoardRunResult {
    std::unique_ptr<PartitionTableBuilder> partitions;
    BoardRunImages images;
    std::map<std::string, std::shared_ptr<const Bytes>> processed;
};

// Runs the board run; any failure is an Error (a size check that fails has
// told its lines first).
BoardRunResult run_board(BoardRunOutputs& out, const Chip& chip, const BoardRunSettings& settings);

// Tells a size check's lines and records what it measured; returns whether
// the file fits.
bool tell_size_check(Context& ctx, const SizeCheckReport& report);

// True when the file starts with one of the two boot header magics, its bytes
// kept in `data` for the step that follows. An unreadable file says the
// system's error text and a warning, and fails.
bool read_and_parse_header(Context& ctx, const std::string& path, Bytes& data);

}  // namespace qm
