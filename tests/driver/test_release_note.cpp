// The release note as the log prints it.
#include <gtest/gtest.h>

#include "driver/run.h"
#include "libs/core/log.h"

using namespace qm;

// The timestamp arguments 9, 5, 7 and 123987 appear as "[09:05:07.123]": each field is padded to
// two digits and the last value is cut to its first three digits. The note starts after " - " and
// a newline, and each of its lines, blank ones included, is indented by four spaces, which is why
// entries are separated by "    \n".
TEST(ReleaseNote, NewestFirstWithSeparatorsAndNoTrailingLine) {
    const std::string line = MemoryLog().format_line(release_note_text(), 9, 5, 7, 123987);
    const std::string head =
        "[09:05:07.123] - \n"
        "    ---V1.5.0---\n"
        "    Feature:\n"
        "        1. add --verify: check an image as the boot ROM does, trusted against --trust_publickey, "
        "--trust_pkhash or --trust_efuse\n";
    EXPECT_EQ(line.substr(0, head.size()), head);
    EXPECT_NE(line.find("        9. add qmpost.exe for Windows, a man page and shell completion\n"
                        "    \n"
                        "    ---V1.4.1---\n"),
              std::string::npos);
    // The entries before it keep their text.
    const std::string previous =
        "    ---V1.4.1---\n"
        "    Feature:\n"
        "        1. rename chipname\n"
        "    \n"
        "    ---V1.4.0---\n"
        "    Feature:\n"
        "        1. modify the sign_cfg and pk_hash_revoke position in the efuse of qm530\n"
        "    \n"
        "    ---V1.3.9---\n";
    EXPECT_NE(line.find(previous), std::string::npos);
    EXPECT_NE(line.find("    ---V1.3.8---\n    Feature:\n        1. update qm530 efuse when appkeys=true\n"
                        "        2. supports pkhash slot selection and revocation\n    \n"),
              std::string::npos);
    EXPECT_NE(line.find("    ---V1.2.2.1---\n    Feature:\n        1. temp version for RD\n    \n    ---V1.2.2---\n"),
              std::string::npos);
    const std::string tail =
        "    ---V1.2.0---\n"
        "    Feature:\n"
        "        1. support all chip image create with bootheader update\n"
        "        2. support all chip encrypt and sign";
    // substr throws when its start lies past the end, so the length is asserted first.
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);

    // 24 entries, and the first one carries the version of the log line.
    size_t entries = 0;
    // Each entry's header holds "---V" once, so counting occurrences counts the entries.
    for (size_t p = line.find("---V"); p != std::string::npos; p = line.find("---V", p + 1)) ++entries;
    EXPECT_EQ(entries, 24u);
    // The newest entry, "---V1.5.0---", matches the version constant.
    EXPECT_EQ(kVersion, "v1.5.0");
}
