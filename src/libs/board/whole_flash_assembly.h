#pragma once
// The whole-flash image of a board run: boot2 at address 0, the partition
// table and its copy, the firmware, the mfg copy and the parts named by the
// caller, each in its partition. What would not boot is refused before any
// byte is placed (no boot2, an image of the run left unprocessed, a part that
// does not fit), and the assembled bytes pass the whole-flash check before
// the caller writes them. The images are taken from the bytes the board run
// left (BoardRunResult), anything else is read.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/board/board_run.h"
#include "libs/board/flash_image_builder.h"
#include "libs/board/partition_table_builder.h"
#include "libs/chips/catalogue.h"
#include "libs/chips/image_verify_report.h"
#include "libs/core/context.h"

namespace qm {

struct WholeFlashSettings {
    std::string out;                                         // the image, as messages name it
    std::vector<std::pair<std::string, std::string>> parts;  // NAME=PATH, in order
    std::optional<uint64_t> flash_size;                      // absent: the image ends with its last byte
    std::string partition_description;                       // how messages name the partition file
    // The efuse file the check is anchored on (for the report), and the
    // anchors made when the check is reached; none: the check without them.
    std::optional<std::string> anchor_name;
    std::function<ImageVerifyOptions(Context&)> anchors;
};

// The assembly and its verdict: four checks (boot2_image, images_processed,
// placement, whole_flash_check), each "not reached" until its step runs.
class WholeFlashAssembly {
public:
    WholeFlashAssembly(const Chip& chip, const WholeFlashSettings& settings);

    // Assembles and checks; a refusal is an Error, the checks telling how far
    // it got. The lines of the steps and of the check go through `ctx`.
    void assemble(Context& ctx, PartitionTableBuilder& partitions, const BoardRunResult& made);

    const std::vector<VerifyCheck>& checks() const { return checks_; }
    const std::optional<AssembledFlash>& flash() const { return flash_; }

private:
    void check_bootable(const BoardRunImages& images);
    std::vector<FlashPart> gather_parts(const OutputBatch* outputs, const std::vector<PartitionEntry>& entries,
                                        const Bytes& table,
                                        std::pair<uint32_t, uint32_t> table_at, const BoardRunResult& made) const;
    void check_assembled(Context& ctx, const std::vector<PartitionEntry>& entries);
    void set_check(const std::string& id, CheckStatus status, const std::string& found,
                   const std::string& expected = {});

    const Chip& chip_;
    const WholeFlashSettings& s_;
    std::optional<AssembledFlash> flash_;
    std::vector<VerifyCheck> checks_;
};

}  // namespace qm
