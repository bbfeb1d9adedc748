#pragma once
// --mkflash: the whole-flash image of a board run, from the images the run
// processed, the partition table it wrote and the partitions named with
// --flashpart NAME=PATH.
#include <optional>
#include <string>

#include "driver/options.h"
#include "libs/board/partition_table_builder.h"

namespace qm {

// What the image flow made that goes into the flash.
struct RunImages {
    std::optional<std::string> application;  // the first image, processed
    std::optional<std::string> boot2;        // the processed boot2 copy
    std::optional<std::string> mfg;          // the processed mfg copy
};

// Checks the --mkflash options before the run does any work (usage errors).
void check_flash_assembly_options(const Options& args);

// Writes the image named by --mkflash (staged with the run's other outputs).
void assemble_flash_for_run(const Options& args, PartitionTableBuilder* partitions, const RunImages& images);

}  // namespace qm
