#pragma once
// The terminal behind the pincode entry: keys read without echo through the
// platform, prompts and asterisks written to standard error (so they show
// when the log on standard output is redirected), and a real pause.
#include "libs/chips/efuse_pincode.h"

namespace qm {

PincodeConsole& terminal_console();

}  // namespace qm
