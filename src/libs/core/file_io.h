#pragma once
// Whole-file reads and atomic whole-file writes. Every output file goes to a
// temporary file in the target directory and is renamed over the target, so a
// failed run never leaves a half-written file; a replaced file keeps its
// permission bits.
#include <filesystem>
#include <string>

#include "libs/core/bytes.h"

namespace qm {

// Throws RunExit(1) with "<path>: <reason>" when the file cannot be read.
Bytes read_file(const std::filesystem::path& path);
std::string read_text_file(const std::filesystem::path& path);
// Reads into `out`; returns false and sets `error` to the system's text on failure.
bool try_read_file(const std::filesystem::path& path, Bytes& out, std::string& error);

// Throws RunExit(1) with "<path>: <reason>" when the file cannot be written.
void write_file_atomic(const std::filesystem::path& path, ByteView data);
void write_text_file_atomic(const std::filesystem::path& path, std::string_view text);
// For files that hold secrets in the clear (the plain efuse map with its keys):
// written the same way, but readable and writable by the owner alone (0600),
// also when an existing file is replaced.
void write_private_file_atomic(const std::filesystem::path& path, ByteView data);

}  // namespace qm
