// The static build (-DQMPOST_STATIC=ON) is one file that needs nothing of the
// system it runs on: no loader, no library, no configuration file.
#ifdef QMPOST_FULLY_STATIC
#include <elf.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

using qmtest::TempDir;
namespace fs = std::filesystem;

// The kernel starts it itself: no program interpreter (the loader and the C
// library it would map) in its headers, and position-independent.
TEST(StaticBuild, QmpostHasNoProgramInterpreter) {
    const qm::Bytes elf = qmtest::read_bytes(qmtest::qmpost_binary());
    ASSERT_GE(elf.size(), sizeof(Elf64_Ehdr));
    Elf64_Ehdr eh;
    std::memcpy(&eh, elf.data(), sizeof eh);
    ASSERT_EQ(std::memcmp(eh.e_ident, ELFMAG, SELFMAG), 0);
    ASSERT_EQ(eh.e_type, ET_DYN) << "not position-independent";
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        ASSERT_LE(eh.e_phoff + (i + 1) * sizeof ph, elf.size());
        std::memcpy(&ph, elf.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
        EXPECT_NE(ph.p_type, static_cast<uint32_t>(PT_INTERP)) << "qmpost asks for a loader";
    }
}

// Signing and encrypting in a root that holds qmpost and its inputs alone (no
// C library, no openssl.cnf, no time zone, no /proc) gives the very files a
// run in this system's root gives.
TEST(StaticBuild, RunsInAnEmptyRootWithTheSameOutputs) {
    if (geteuid() != 0) GTEST_SKIP() << "chroot needs root";
    if (std::system("command -v chroot >/dev/null 2>&1") != 0) GTEST_SKIP() << "chroot is not installed";
    const std::string args = " --chipname qm510 --imgfile /work/app.bin --privatekey /work/key.pem"
                             " --key 2b7e151628aed2a6abf7158809cf4f3c --iv f0f1f2f3f4f5f6f7f8f9fafb00000000";
    TempDir empty, here;
    for (const TempDir* root : {&empty, &here}) {
        fs::create_directory(*root / "work");
        fs::copy_file(qmtest::source_dir() / "examples/app.bin", *root / "work/app.bin");
        fs::copy_file(qmtest::source_dir() / "examples/keys/test_p256_private.pem", *root / "work/key.pem");
    }
    fs::copy_file(qmtest::qmpost_binary(), empty / "qmpost");
    const std::string in_empty = "cd '" + (empty / "work").string() + "' && chroot '" + empty.path().string() +
                                 "' /qmpost" + args + " > '" + (empty / "log.txt").string() + "' 2>&1";
    ASSERT_EQ(std::system(in_empty.c_str()), 0) << qmtest::read_text(empty / "log.txt");
    // The same run here: /work stands for the folder, as the log names it.
    std::string in_here = args;
    for (size_t at; (at = in_here.find(" /work/")) != std::string::npos;)
        in_here.replace(at, 7, " '" + (here / "work").string() + "'/");
    in_here = "cd '" + (here / "work").string() + "' && '" + qmtest::qmpost_binary().string() + "'" + in_here +
              " > /dev/null 2>&1";
    ASSERT_EQ(std::system(in_here.c_str()), 0);

    size_t compared = 0;
    for (const auto& entry : fs::directory_iterator(here / "work")) {
        const fs::path name = entry.path().filename();
        SCOPED_TRACE(name.string());
        ASSERT_TRUE(fs::exists(empty / "work" / name)) << "not written in the empty root";
        EXPECT_EQ(qmtest::read_bytes(empty / "work" / name), qmtest::read_bytes(entry.path()));
        ++compared;
    }
    EXPECT_EQ(compared, 10u);  // the image (processed in place), the key, five OTA and three efuse files
}

}  // namespace
#endif
