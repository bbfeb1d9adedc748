// The documentation is checked against the program it describes:
//  - every fenced block whose info string is "sh runnable" in README.md and
//    docs/*.md runs in a fresh folder holding a copy of examples/, with the
//    built qmpost first on PATH (and in $QMPOST), and must end with status 0
//    or with the status its "status=N" attribute names;
//  - every relative link and #anchor of those files resolves.
// Blocks are found when the tests are listed (ctest's PRE_TEST discovery),
// so a block added to a page is run without a rebuild.
//
// Info string of a runnable block: "sh runnable [status=N] [needs=WHAT ...]",
// WHAT being a program that must be on PATH, or "tokens" for a build that
// can sign with keys on a PKCS#11 token (the static build cannot). A block
// whose needs are not met is skipped, not passed.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path source_dir() { return fs::path(QMPOST_SOURCE_DIR); }
fs::path qmpost_binary() { return fs::path(QMPOST_BINARY); }

std::vector<std::string> read_lines(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<fs::path> doc_files() {
    std::vector<fs::path> files{source_dir() / "README.md"};
    const fs::path docs = source_dir() / "docs";
    if (fs::is_directory(docs))
        for (const auto& e : fs::directory_iterator(docs))
            if (e.is_regular_file() && e.path().extension() == ".md") files.push_back(e.path());
    const fs::path bench = source_dir() / "bench" / "README.md";
    if (fs::exists(bench)) files.push_back(bench);
    std::sort(files.begin(), files.end());
    return files;
}

std::string relative_name(const fs::path& p) { return fs::relative(p, source_dir()).generic_string(); }

// A fence opens with three or more backticks or tildes; it closes with the
// same character, at least as many.
struct Fence {
    char ch = 0;
    size_t len = 0;
    std::string info;
};

bool open_fence(const std::string& line, Fence& f) {
    size_t i = line.find_first_not_of(' ');
    if (i == std::string::npos || i > 3) return false;
    char c = line[i];
    if (c != '`' && c != '~') return false;
    size_t n = line.find_first_not_of(c, i);
    if (n == std::string::npos) n = line.size();
    if (n - i < 3) return false;
    f.ch = c;
    f.len = n - i;
    std::string info = line.substr(n);
    info.erase(0, info.find_first_not_of(" \t"));
    info.erase(info.find_last_not_of(" \t") + 1);
    f.info = info;
    return true;
}

bool closes_fence(const std::string& line, const Fence& f) {
    size_t i = line.find_first_not_of(' ');
    if (i == std::string::npos || i > 3) return false;
    size_t n = line.find_first_not_of(f.ch, i);
    if (n == std::string::npos) n = line.size();
    if (n - i < f.len) return false;
    return line.find_first_not_of(" \t", n) == std::string::npos;
}

std::vector<std::string> words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

struct Block {
    std::string file;  // relative to the source tree
    int line = 0;      // line of the opening fence
    std::string info;
    std::string script;
    int expected_status = 0;
    std::vector<std::string> needs;
    std::string marker_error;  // a malformed "runnable" info string
};

// Every fenced block of one file whose info string has a word starting with "run".
std::vector<Block> runnable_blocks(const fs::path& file) {
    std::vector<Block> blocks;
    const auto lines = read_lines(file);
    for (size_t i = 0; i < lines.size(); ++i) {
        Fence f;
        if (!open_fence(lines[i], f)) continue;
        size_t j = i + 1;
        std::string body;
        for (; j < lines.size() && !closes_fence(lines[j], f); ++j) body += lines[j] + "\n";
        // Any word starting with "run" makes it a candidate, so a misspelt
        // marker is an error rather than a block silently not run.
        const auto info_words = words(f.info);
        if (std::any_of(info_words.begin(), info_words.end(), [](const std::string& w) { return w.rfind("run", 0) == 0; })) {
            Block b;
            b.file = relative_name(file);
            b.line = static_cast<int>(i + 1);
            b.info = f.info;
            b.script = body;
            const auto w = words(f.info);
            if (w.size() < 2 || w[0] != "sh" || w[1] != "runnable")
                b.marker_error = "a runnable block's info string starts with \"sh runnable\"";
            for (size_t k = 2; k < w.size() && b.marker_error.empty(); ++k) {
                if (w[k].rfind("status=", 0) == 0) {
                    const std::string v = w[k].substr(7);
                    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos)
                        b.marker_error = "status=N takes a number";
                    else
                        b.expected_status = std::stoi(v);
                } else if (w[k].rfind("needs=", 0) == 0 && w[k].size() > 6) {
                    b.needs.push_back(w[k].substr(6));
                } else {
                    b.marker_error = "unknown attribute \"" + w[k] + "\" (status=N, needs=PROGRAM, needs=tokens)";
                }
            }
            blocks.push_back(b);
        }
        i = j;
    }
    return blocks;
}

std::vector<Block> all_blocks() {
    std::vector<Block> all;
    for (const auto& f : doc_files()) {
        auto b = runnable_blocks(f);
        all.insert(all.end(), b.begin(), b.end());
    }
    return all;
}

std::string test_name(const std::string& file, int line) {
    std::string n;
    for (char c : file) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return line > 0 ? n + "_L" + std::to_string(line) : n;
}

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::istringstream in(path);
    for (std::string dir; std::getline(in, dir, ':');)
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    return false;
}

class ScratchDir {
public:
    ScratchDir() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("qmpost-doc-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        // Blocks may leave read-only files behind; make them removable.
        for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

struct ShellRun {
    int status = -1;
    std::string output;
};

// Runs the block with bash -e -o pipefail in `dir` (a copy of examples/),
// stdin from /dev/null, a minute at most.
ShellRun run_block(const Block& b, const fs::path& dir) {
    const fs::path work = dir / "example";
    fs::copy(source_dir() / "examples", work, fs::copy_options::recursive);
    {
        std::ofstream s(dir / "block.sh");
        s << "set -e -o pipefail\n" << b.script;
    }
    const std::string bin_dir = qmpost_binary().parent_path().string();
    const char* path = std::getenv("PATH");
    std::string cmd = "cd " + shell_quote(work.string()) + " && env -u QMPOST_CONF -u NO_COLOR" +
                      " HOME=" + shell_quote(dir.string()) + " QMPOST=" + shell_quote(qmpost_binary().string()) +
                      " PATH=" + shell_quote(bin_dir + ":" + (path ? path : "/usr/bin:/bin")) +
                      " timeout 60 bash " + shell_quote((dir / "block.sh").string()) + " </dev/null >" +
                      shell_quote((dir / "output").string()) + " 2>&1";
    ShellRun r;
    int w = std::system(cmd.c_str());
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + (WIFSIGNALED(w) ? WTERMSIG(w) : 0);
    std::ifstream out(dir / "output");
    std::stringstream ss;
    ss << out.rdbuf();
    r.output = ss.str();
    return r;
}

void PrintTo(const Block& b, std::ostream* os) { *os << b.file << ":" << b.line; }

class RunnableBlock : public ::testing::TestWithParam<Block> {};

TEST_P(RunnableBlock, RunsAsWritten) {
    const Block& b = GetParam();
    ASSERT_TRUE(b.marker_error.empty()) << b.file << ":" << b.line << ": \"" << b.info << "\": " << b.marker_error;
    for (const auto& what : b.needs) {
        if (what == "tokens") {
#ifdef QMPOST_FULLY_STATIC
            GTEST_SKIP() << b.file << ":" << b.line << " signs on a token, which the static build refuses";
#endif
        } else if (!on_path(what)) {
            GTEST_SKIP() << b.file << ":" << b.line << " needs " << what;
        }
    }
    ScratchDir dir;
    const ShellRun r = run_block(b, dir.path());
    EXPECT_EQ(r.status, b.expected_status) << b.file << ":" << b.line << ": the block ended with status " << r.status
                                           << ", the page says " << b.expected_status << "\n--- block:\n"
                                           << b.script << "--- output:\n"
                                           << r.output;
}

INSTANTIATE_TEST_SUITE_P(Docs, RunnableBlock, ::testing::ValuesIn(all_blocks()),
                         [](const ::testing::TestParamInfo<Block>& i) { return test_name(i.param.file, i.param.line); });

// The block runner itself: a block that fails must fail, and a status the
// page expects must be the one it gets.
TEST(RunnableBlockRunner, ReportsTheBlocksStatus) {
    struct Case {
        std::string script;
        int status;
    } cases[] = {
        {"true\n", 0},
        {"false\necho not reached\n", 1},
        {"false | true\n", 1},  // pipefail
        {"test -f app.bin && test -d board && test -f keys/test_p256_private.pem\n", 0},
        {"test \"$(command -v qmpost)\" = \"$QMPOST\"\n", 0},
        {"qmpost --no-such-option\n", 2},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        Block b;
        b.script = c.script;
        EXPECT_EQ(run_block(b, dir.path()).status, c.status) << c.script;
    }
}

TEST(RunnableBlockRunner, ReadsTheInfoString) {
    ScratchDir dir;
    const fs::path md = dir.path() / "page.md";
    std::ofstream(md) << "```sh runnable\ntrue\n```\n"
                         "```sh\nnot runnable\n```\n"
                         "````sh runnable status=1 needs=openssl\nfalse\n```\n````\n"
                         "```sh runable\n```\n"
                         "```sh runnable status=x\n```\n"
                         "```sh runnable expect=1\n```\n";
    const auto blocks = runnable_blocks(md);
    ASSERT_EQ(blocks.size(), 5u);
    EXPECT_EQ(blocks[0].line, 1);
    EXPECT_EQ(blocks[0].script, "true\n");
    EXPECT_TRUE(blocks[0].marker_error.empty());
    EXPECT_EQ(blocks[1].line, 7);
    EXPECT_EQ(blocks[1].expected_status, 1);
    EXPECT_EQ(blocks[1].needs, std::vector<std::string>{"openssl"});
    EXPECT_EQ(blocks[1].script, "false\n```\n");
    for (size_t i = 2; i < blocks.size(); ++i) EXPECT_FALSE(blocks[i].marker_error.empty()) << blocks[i].info;
}

TEST(Readme, IsTheFrontDoorWithRecipesThatRun) {
    const auto lines = read_lines(source_dir() / "README.md");
    EXPECT_LE(lines.size(), 300u) << "README.md is the front door: move reference text to a page under docs/";
    EXPECT_FALSE(runnable_blocks(source_dir() / "README.md").empty());
}

// ---- links -------------------------------------------------------------

// The anchor a heading gets: lower case; letters, digits, '-', '_' and
// non-ASCII bytes kept, spaces to '-', the rest dropped; a repeated heading
// gets -1, -2, ...
std::string slug(const std::string& heading) {
    std::string s;
    for (unsigned char c : heading) {
        if (std::isalnum(c)) s += static_cast<char>(std::tolower(c));
        else if (c == ' ') s += '-';
        else if (c == '-' || c == '_' || c >= 0x80) s += static_cast<char>(c);
    }
    return s;
}

// The lines of `file` outside fenced code blocks, with their line numbers.
std::vector<std::pair<size_t, std::string>> prose_lines(const fs::path& file) {
    std::vector<std::pair<size_t, std::string>> out;
    const auto lines = read_lines(file);
    for (size_t i = 0; i < lines.size(); ++i) {
        Fence f;
        if (open_fence(lines[i], f)) {
            while (++i < lines.size() && !closes_fence(lines[i], f)) {
            }
            continue;
        }
        out.emplace_back(i + 1, lines[i]);
    }
    return out;
}

std::set<std::string> anchors(const fs::path& file) {
    std::set<std::string> out;
    std::map<std::string, int> seen;
    for (const auto& [number, l] : prose_lines(file)) {
        size_t n = l.find_first_not_of('#');
        if (n == 0 || n > 6 || n == std::string::npos || l[n] != ' ') continue;
        std::string text = l.substr(n + 1);
        text.erase(text.find_last_not_of(" #") + 1);
        std::string s = slug(text);
        int k = seen[s]++;
        out.insert(k == 0 ? s : s + "-" + std::to_string(k));
    }
    return out;
}

struct Link {
    int line;
    std::string target;
};

// Inline links [text](target) and reference definitions [name]: target,
// outside code blocks and code spans.
std::vector<Link> links(const fs::path& file) {
    std::vector<Link> out;
    for (const auto& [number, text] : prose_lines(file)) {
        std::string l;
        bool code = false;
        for (char c : text) {
            if (c == '`') code = !code;
            else if (!code) l += c;
        }
        const size_t first = l.find_first_not_of(' ');
        if (first != std::string::npos && l[first] == '[') {
            size_t close = l.find("]:", first);
            if (close != std::string::npos && l.find(']', first) == close) {
                auto w = words(l.substr(close + 2));
                if (!w.empty()) out.push_back({static_cast<int>(number), w[0]});
                continue;
            }
        }
        for (size_t p = l.find("]("); p != std::string::npos; p = l.find("](", p + 2)) {
            size_t end = l.find(')', p + 2);
            if (end == std::string::npos) break;
            auto w = words(l.substr(p + 2, end - p - 2));
            if (!w.empty()) {
                std::string t = w[0];
                if (t.size() > 1 && t.front() == '<' && t.back() == '>') t = t.substr(1, t.size() - 2);
                out.push_back({static_cast<int>(number), t});
            }
        }
    }
    return out;
}

// Empty when the link resolves, else what is wrong.
std::string check_link(const fs::path& from, const std::string& target) {
    if (target.find("://") != std::string::npos || target.rfind("mailto:", 0) == 0) return {};
    const size_t hash = target.find('#');
    const std::string path = target.substr(0, hash);
    const std::string anchor = hash == std::string::npos ? "" : target.substr(hash + 1);
    const fs::path to = path.empty() ? from : (from.parent_path() / path).lexically_normal();
    if (!fs::exists(to)) return "no file " + relative_name(to);
    const std::string root = source_dir().lexically_normal().generic_string();
    if (to.generic_string().rfind(root, 0) != 0) return "points outside the source tree";
    if (!anchor.empty()) {
        if (to.extension() != ".md") return "an anchor into a file that is not a page";
        if (!anchors(to).count(anchor)) return "no heading with the anchor #" + anchor + " in " + relative_name(to);
    }
    return {};
}

// A page no one can reach from the front door is a page no one reads.
TEST(Readme, LinksEveryPage) {
    std::set<std::string> linked;
    for (const auto& l : links(source_dir() / "README.md"))
        linked.insert(fs::path(l.target.substr(0, l.target.find('#'))).lexically_normal().generic_string());
    for (const auto& f : doc_files()) {
        if (f == source_dir() / "README.md") continue;
        EXPECT_TRUE(linked.count(relative_name(f))) << relative_name(f) << " is not linked from README.md";
    }
}

class DocLinks : public ::testing::TestWithParam<fs::path> {};

TEST_P(DocLinks, Resolve) {
    for (const auto& l : links(GetParam())) {
        const std::string problem = check_link(GetParam(), l.target);
        EXPECT_TRUE(problem.empty()) << relative_name(GetParam()) << ":" << l.line << ": (" << l.target
                                     << "): " << problem;
    }
}

INSTANTIATE_TEST_SUITE_P(Docs, DocLinks, ::testing::ValuesIn(doc_files()),
                         [](const ::testing::TestParamInfo<fs::path>& i) {
                             return test_name(relative_name(i.param), 0);
                         });

TEST(DocLinkCheck, FindsBrokenLinksAndAnchors) {
    ScratchDir dir;
    const auto old_root = source_dir();
    const fs::path a = old_root / "README.md";
    // Anchors as the pages' headings make them.
    EXPECT_EQ(slug("Verifying an image (`--verify`)"), "verifying-an-image---verify");
    EXPECT_EQ(slug("Keys, signatures and secrets"), "keys-signatures-and-secrets");
    // Links inside this very source tree, so the root test holds.
    EXPECT_EQ(check_link(a, "examples/board"), "");
    EXPECT_NE(check_link(a, "examples/no-such-file"), "");
    EXPECT_NE(check_link(a, "#no-such-heading-anywhere"), "");
    EXPECT_NE(check_link(a, "../outside.md"), "");
    EXPECT_EQ(check_link(a, "https://example.com/x#y"), "");
    const fs::path md = dir.path() / "p.md";
    std::ofstream(md) << "# Title\n## Same\n## Same\n```\n# not a heading\n[x](nowhere)\n```\n"
                         "see [a](#same-1) and `[b](code)` and [c](<q.md#t>)\n[ref]: r.md\n";
    EXPECT_EQ(anchors(md), (std::set<std::string>{"title", "same", "same-1"}));
    const auto found = links(md);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].target, "#same-1");
    EXPECT_EQ(found[1].target, "q.md#t");
    EXPECT_EQ(found[2].target, "r.md");
}

}  // namespace
