#pragma once
// --mkflash: the whole-flash image of a board run, from the images the run
// processed, the partition table it wrote and the partitions named with
// --flashpart NAME=PATH. An image that cannot boot is refused before it is
// written: no boot2 at address 0, an image of the run left unprocessed, a
// part that does not fit its partition, or a failed whole-flash check of the
// assembled bytes.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "driver/document_out.h"
#include "driver/settings.h"
#include "libs/board/board_run.h"
#include "libs/board/flash_image_builder.h"
#include "libs/board/whole_flash_assembly.h"
#include "libs/board/partition_table_builder.h"
#include "libs/chips/catalogue.h"
#include "libs/chips/image_verify.h"
#include "libs/core/config.h"
#include "libs/core/log.h"

namespace qm {

// The whole-flash image of one run and the verdict on it.
class FlashAssembly {
public:
    FlashAssembly(const FlashAssemblySettings& settings, const Chip& chip, const Config& config,
                  DocumentOut& document);

    // Runs `board_run` (the board run, then assemble()) and
    // prints the JSON document of --format json, on failure too.
    void run(const std::function<void()>& board_run);

    // Assembles, checks and writes (staged with the run's other outputs) the
    // image named by --mkflash; any refusal is an Error and nothing is written.
    // The images are taken as the board run left them, from its bytes.
    void assemble(Context& ctx, const BoardRunResult& made);

private:
    std::string json_document(const std::optional<std::string>& error) const;

    const FlashAssemblySettings& settings_;
    const Chip& chip_;
    DocumentOut& document_;
    bool json_ = false;
    WholeFlashSettings whole_;
    WholeFlashAssembly assembly_;
};

}  // namespace qm
