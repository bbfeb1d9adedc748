#pragma once
// Standard output as the home of one document: the report of --verify and
// --info, the listing of --mkflash, the JSON document of --format json. The
// run knows whether the document went out, so a failed run with
// --format json still ends with exactly one document (its error inside).
#include <cstdio>
#include <string_view>

namespace qm {

class DocumentOut {
public:
    void write(std::string_view text) {
        std::fflush(stdout);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        written_ = true;
    }
    bool written() const { return written_; }

private:
    bool written_ = false;
};

}  // namespace qm
