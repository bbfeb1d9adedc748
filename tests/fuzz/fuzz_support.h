#pragma once
// Shared pieces of the libFuzzer targets: a log that keeps nothing, a scratch
// folder for readers that take a path, and the rule that an input may be
// refused (a thrown Error) but never crash, hang or read out of bounds.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "libs/core/bytes.h"
#include "libs/core/log.h"

namespace qmfuzz {

// A log that keeps nothing, for the contexts the targets hand in.
class NullLog : public qm::LogSink, public qm::Log {
public:
    NullLog() : qm::Log(static_cast<qm::LogSink&>(*this)) {}
    void write_line(std::string_view) override {}
};

// One folder per fuzzing process, removed at exit; the process works in it,
// so readers that write beside their input (or into the current directory)
// stay inside.
inline const std::filesystem::path& scratch() {
    static const std::filesystem::path dir = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qmpost-fuzz-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        std::filesystem::current_path(tmpl);
        static struct Remove {
            std::string d;
            ~Remove() {
                std::error_code ec;
                std::filesystem::remove_all(d, ec);
            }
        } remove{tmpl};
        return std::filesystem::path(tmpl);
    }();
    return dir;
}

inline std::filesystem::path write_input(const std::string& name, const uint8_t* data, size_t size) {
    std::filesystem::path p = scratch() / name;
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                static_cast<std::streamsize>(size));
    return p;
}

inline qm::ByteView view(const uint8_t* data, size_t size) { return {data, size}; }

}  // namespace qmfuzz
