// The corpus of devicetree sources in devicetree_corpus/: valid/ holds sources every
// devicetree compiler accepts, invalid/ sources it rejects, stricter/ sources
// the reference compiler accepts but our stricter value rules (plain cells,
// one cell group, two-digit bytes, UTF-8, no overlays) reject. Our parser must
// give each its verdict, and `dtc` must agree wherever its rules apply.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "libs/formats/devicetree.h"
#include "support/test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> corpus(const std::string& dir) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(qmtest::source_dir() / "tests/formats/devicetree_corpus" / dir))
        if (e.path().extension() == ".dts") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

bool we_accept(const fs::path& file, std::string& why) {
    try {
        qm::dts::parse_file(file);
        return true;
    } catch (const qm::Error& e) {
        why = e.what();
        return false;
    }
}

// Runs "dtc -I dts -O dtb -o /dev/null <file>" without a shell; -1 when dtc
// cannot be started.
int run_dtc(const fs::path& file) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string path = file.string();
    const char* argv[] = {"dtc", "-I", "dts", "-O", "dtb", "-o", "/dev/null", path.c_str(), nullptr};
    pid_t pid;
    int rc = posix_spawnp(&pid, "dtc", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

bool dtc_available() {
    static const bool available = [] {
        const char* path = std::getenv("PATH");
        std::stringstream dirs(path ? path : "");
        for (std::string d; std::getline(dirs, d, ':');)
            if (!d.empty() && ::access((fs::path(d) / "dtc").c_str(), X_OK) == 0) return true;
        return false;
    }();
    return available;
}

TEST(DtsCorpus, OurVerdictMatchesEachFilesDirectory) {
    struct Group {
        std::string dir;
        bool accept;
    };
    size_t checked = 0;
    for (const Group& g : {Group{"valid", true}, Group{"invalid", false}, Group{"stricter", false}}) {
        for (const fs::path& f : corpus(g.dir)) {
            std::string why;
            EXPECT_EQ(we_accept(f, why), g.accept) << f << " " << why;
            // A rejection names the file it found the problem in.
            if (!g.accept) {
                EXPECT_NE(why.find(".dts"), std::string::npos) << why;
            }
            ++checked;
        }
    }
    EXPECT_GT(checked, 80u);
}

TEST(DtsCorpus, SameVerdictAsDtc) {
    if (!dtc_available()) GTEST_SKIP() << "dtc (device-tree-compiler) is not installed";
    for (const std::string dir : {"valid", "invalid"}) {
        for (const fs::path& f : corpus(dir)) {
            std::string why;
            int dtc = run_dtc(f);
            ASSERT_GE(dtc, 0) << "dtc did not run on " << f;
            EXPECT_EQ(we_accept(f, why), dtc == 0) << f << " dtc status " << dtc << "; ours: " << why;
        }
    }
    // The stricter rules are the only difference: dtc takes these sources.
    for (const fs::path& f : corpus("stricter")) EXPECT_EQ(run_dtc(f), 0) << f;
}

}  // namespace
