// `cmake --install` into a fresh prefix: every file in its place, completion
// that knows every option of the table, and the installed program running the
// bundled example.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "support/test_support.h"

using namespace qmtest;

namespace {

#ifndef QMPOST_BUILD_DIR
#define QMPOST_BUILD_DIR "build"
#endif

std::string quoted(const fs::path& p) {
    std::string q = "'";
    q += p.string();
    q += '\'';
    return q;
}

// Runs a shell command; its standard output, or the failure.
std::string shell(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

std::set<std::string> words_of(const std::string& text) {
    std::set<std::string> out;
    std::istringstream s(text);
    for (std::string w; s >> w;) out.insert(w);
    return out;
}

// The words bash completion offers for the command line `words` (the last is
// being completed).
std::set<std::string> bash_completes(const fs::path& script, const std::string& words) {
    return words_of(shell("bash -c 'source " + script.string() + "; COMP_WORDS=(" + words +
                          "); COMP_CWORD=$((${#COMP_WORDS[@]}-1)); _qmpost; printf \"%s\\n\" \"${COMPREPLY[@]}\"'"));
}

}  // namespace

TEST(Install, EveryFileInPlaceAndTheInstalledProgramRunsTheExample) {
    TempDir prefix;
    int status = -1;
    const std::string log = shell("cmake --install " + quoted(QMPOST_BUILD_DIR) + " --prefix " +
                                      quoted(prefix.path()) + " 2>&1",
                                  &status);
    ASSERT_EQ(status, 0) << log;
    const fs::path bin = prefix / "bin/qmpost";
    const fs::path man = prefix / "share/man/man1/qmpost.1";
    const fs::path bash = prefix / "share/bash-completion/completions/qmpost";
    const fs::path zsh = prefix / "share/zsh/site-functions/_qmpost";
    for (const fs::path& p : {bin, man, bash, zsh}) EXPECT_TRUE(fs::is_regular_file(p)) << p;
    EXPECT_TRUE((fs::status(bin).permissions() & fs::perms::owner_exec) != fs::perms::none);

    // Completion and man page name every option of the table (as the help
    // lists it), once each.
    std::set<std::string> table;
    std::istringstream help(run_qmpost({"--help"}).out);
    for (std::string line; std::getline(help, line);)
        if (line.rfind("  --", 0) == 0) table.insert(line.substr(2, line.find(' ', 2) - 2));
    table.insert("--help");
    ASSERT_GT(table.size(), 60u);
    EXPECT_EQ(bash_completes(bash, "qmpost --"), table);
    const std::string zsh_text = read_text(zsh), man_text = read_text(man);
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    for (const std::string& option : table) {
        SCOPED_TRACE(option);
        if (option == "--help") continue;
        EXPECT_EQ(count(zsh_text, "'" + option + "[") + count(zsh_text, "'" + option + "=["), 1u);
        EXPECT_EQ(count(man_text, "\\fB\\-\\-" + option.substr(2) + "\\fR"), 1u);
    }
    EXPECT_EQ(count(zsh_text, "{-h,--help}"), 1u);
    EXPECT_EQ(bash_completes(bash, "qmpost --privatek"), (std::set<std::string>{"--privatekey", "--privatekey_str"}));
    EXPECT_EQ(bash_completes(bash, "qmpost --color a"), (std::set<std::string>{"auto", "always"}));
    // Switch values as the decoder takes them (acting values first).
    EXPECT_EQ(bash_completes(bash, "qmpost --ermsb t"), (std::set<std::string>{"true"}));
    EXPECT_EQ(bash_completes(bash, "qmpost --edbg_mode o"), (std::set<std::string>{"off", "open"}));
    EXPECT_EQ(bash_completes(bash, "qmpost --ehbn_jump f"), (std::set<std::string>{"false"}));
    EXPECT_EQ(bash_completes(bash, "qmpost --format j"), (std::set<std::string>{"json"}));
    EXPECT_TRUE(bash_completes(bash, "qmpost --chipname qm5").count("qm510"));

    // The installed program runs the bundled example.
    TempDir out;
    const std::string example =
        shell("QMPOST=" + quoted(bin) + " sh " + quoted(source_dir() / "examples/run_example.sh") + " " +
                  quoted(out / "example") + " 2>&1",
              &status);
    ASSERT_EQ(status, 0) << example;
    EXPECT_NE(example.find("Summary:"), std::string::npos) << example;
    EXPECT_TRUE(fs::is_regular_file(out / "example/app.xz.ota"));
}
