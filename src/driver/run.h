#pragma once
// The entry of the tool: the door makes one request of the command line
// (driver/settings.h), run() checks the chip name and IV and runs its flow.
#include <string>
#include <string_view>

#include "driver/document_out.h"
#include "driver/settings.h"
#include "driver/version.h"
#include "libs/core/bytes.h"
#include "libs/core/config.h"
#include "libs/core/context.h"
#include "libs/core/file_io.h"

namespace qm {

// Runs the flow of the request, telling what it does through `ctx`, with its
// outputs staged in `outputs` and its document (a report, a JSON document) on
// `document`. Ends by returning
// (status 0) or by throwing RunExit or Error.
void run(Context& ctx, const Request& request, const Config& config, OutputBatch& outputs, DocumentOut& document);

// The process around run(): configuration, the one place where errors are told
// (as their kind asks) and turned into the exit status.
int run_and_report(int argc, const char* const* argv);

// The release note as one log message (it begins with a line end).
std::string release_note_text();
void dump_release_note(Context& ctx);

}  // namespace qm
