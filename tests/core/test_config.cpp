// The changeconf file: its place, its settings and its errors.
#include <gtest/gtest.h>

#include <cstdlib>

#include "libs/core/ciphers.h"
#include "libs/core/config.h"
#include "libs/core/error.h"
#include "libs/core/toml_guard.h"
#include "support/test_support.h"

using namespace qm;
using qmtest::TempDir;

namespace {

// Parses the file and returns the message of the Error it throws, which must be of the diagnostic
// kind. A file that parses gives "(no failure)", which holds neither the file's path nor any
// problem text the callers search for, so their checks fail.
std::string failure_of(const std::filesystem::path& p) {
    try {
        parse_config_file(p);
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::diagnostic);
        return e.message();
    }
    return "(no failure)";
}

}  // namespace

// Pins the built-in key and iv as hex, so any change to those values fails here; without a file
// there are no name replacements.
TEST(Config, DefaultsAreDocumentedValues) {
    Config c = default_config();
    EXPECT_EQ(bytes_to_hex(c.security_key), "71a3c5e9027f4b8d96e0d2b4f8163a5c");
    EXPECT_EQ(bytes_to_hex(c.security_iv), "3e9d07b1c64a28f5e2d1a96b00000000");
    EXPECT_TRUE(c.replace_name_list.empty());
}

// The name pairs keep their file order, and a key written in upper case reads back as lower-case
// hex.
TEST(Config, ReadsReplacementsAndSecurity) {
    TempDir dir;
    qmtest::write_text(dir / "c.toml",
                       "replace_name_list = [[\"a\", \"b\"], [\"b\", \"c\"]]\n"
                       "[security]\nkey = \"00112233445566778899AABBCCDDEEFF\"\n"
                       "iv = \"0102030405060708090a0b0c00000000\"\n");
    Config c = parse_config_file(dir / "c.toml");
    ASSERT_EQ(c.replace_name_list.size(), 2u);
    EXPECT_EQ(c.replace_name_list[0], std::make_pair(std::string("a"), std::string("b")));
    EXPECT_EQ(c.replace_name_list[1], std::make_pair(std::string("b"), std::string("c")));
    EXPECT_EQ(bytes_to_hex(c.security_key), "00112233445566778899aabbccddeeff");
    EXPECT_EQ(bytes_to_hex(c.security_iv), "0102030405060708090a0b0c00000000");
    // security_source records the file the security settings came from, as the path string given;
    // built-in defaults leave it empty.
    EXPECT_EQ(c.security_source, (dir / "c.toml").string());
    EXPECT_EQ(default_config().security_source, "");

    // Settings left out keep their defaults.
    qmtest::write_text(dir / "k.toml", "[security]\nkey = \"00112233445566778899aabbccddeeff\"\n");
    // A file that sets only the key still gets the default iv and an empty replacement list.
    Config k = parse_config_file(dir / "k.toml");
    EXPECT_EQ(k.security_iv, default_config().security_iv);
    EXPECT_TRUE(k.replace_name_list.empty());
}

TEST(Config, MalformedFilesNameTheFileAndTheProblem) {
    TempDir dir;
    const std::pair<const char*, const char*> cases[] = {
        {"replace_name_list = [[\"a\", \"b\"]\n", "line"},
        {"replace_name_list = \"ab\"\n", "replace_name_list"},
        {"replace_name_list = [[\"a\"]]\n", "entry 0"},
        {"replace_name_list = [[\"a\", 1]]\n", "entry 0"},
        {"replace_name_list = [[\"\", \"x\"]]\n", "empty"},
        {"security = 5\n", "security"},
        {"[security]\nkey = \"0011\"\n", "security.key"},
        {"[security]\nkey = \"00112233445566778899aabbccddeeXX\"\n", "security.key"},
        {"[security]\nkey = 123\n", "security.key"},
        {"[security]\niv = \"0102030405060708090a0b0c0d0e0f10\"\n", "00000000"},
        {"[security]\niv = \"01020304 05060708090a0b0c00000000\"\n", "security.iv"},
        // A misspelt name would leave the built-in protection key in place.
        {"[securty]\nkey = \"00112233445566778899aabbccddeeff\"\n", ":1: unknown key 'securty'"},
        {"[security]\nkye = \"00112233445566778899aabbccddeeff\"\n", ":2: unknown key 'security.kye'"},
        {"replace_name_list = []\nreplace_names = []\n", ":2: unknown key 'replace_names'"},
    };
    // All cases reuse bad.toml, so the trace adds the body to tell a failing case apart.
    for (auto [text, problem] : cases) {
        SCOPED_TRACE(text);
        qmtest::write_text(dir / "bad.toml", text);
        std::string msg = failure_of(dir / "bad.toml");
        EXPECT_NE(msg.find((dir / "bad.toml").string()), std::string::npos) << msg;
        EXPECT_NE(msg.find(problem), std::string::npos) << msg;
    }
    // A dotted key deep enough to exhaust the reader's stack is refused first.
    std::string deep = "[a";
    for (int i = 0; i < 100000; ++i) deep += ".a";
    qmtest::write_text(dir / "deep.toml", "x = 1\n" + deep + "]\n");
    std::string msg = failure_of(dir / "deep.toml");
    EXPECT_NE(msg.find((dir / "deep.toml").string() + ":2: keys nested more than 64 levels deep"), std::string::npos)
        << msg;
    // A file that does not exist fails through the same diagnostic path, with "cannot read" in its
    // message.
    EXPECT_NE(failure_of(dir / "missing.toml").find("cannot read"), std::string::npos);
}

// load_config is given the executable's path: with QMPOST_CONF unset it reads changeconf.toml from
// that path's directory; when set, the variable names the file and wins over the one beside the
// executable.
TEST(Config, LoadFindsEnvironmentFileElseBesideTheExecutable) {
    TempDir dir;
    qmtest::write_text(dir / "changeconf.toml", "[security]\nkey = \"ffeeddccbbaa99887766554433221100\"\n");
    qmtest::write_text(dir / "other.toml", "[security]\nkey = \"000102030405060708090a0b0c0d0e0f\"\n");

    unsetenv("QMPOST_CONF");
    EXPECT_EQ(bytes_to_hex(load_config(dir / "qmpost").security_key), "ffeeddccbbaa99887766554433221100");

    setenv("QMPOST_CONF", (dir / "other.toml").c_str(), 1);
    EXPECT_EQ(bytes_to_hex(load_config(dir / "qmpost").security_key), "000102030405060708090a0b0c0d0e0f");

    // A file named by the environment has to exist.
    setenv("QMPOST_CONF", (dir / "missing.toml").c_str(), 1);
    // A missing file named by the variable throws instead of falling back to the defaults.
    EXPECT_THROW(load_config(dir / "qmpost"), Error);

    // No file anywhere: the defaults.
    unsetenv("QMPOST_CONF");
    // The executable is put in dir/sub, where no changeconf.toml exists, so the built-in key is
    // used.
    EXPECT_EQ(load_config(dir / "sub" / "qmpost").security_key, default_config().security_key);
}

// The depth guard runs on every TOML file before the reader sees it; the
// reader recurses once per key part, inline table and array.
TEST(TomlGuard, EveryKeyCountsHeaderInlineTablesAndArrays) {
    // Runs the guard on text alone; "f.toml" is only the name put in the message. Returns true
    // when the guard throws, after checking that the message carries "f.toml:" and the depth text.
    auto refused = [](const std::string& text) {
        try {
            check_toml_key_depth(text, "f.toml");
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.message()).find("f.toml:"), std::string::npos) << e.message();
            EXPECT_NE(std::string(e.message()).find("keys nested more than 64 levels deep"), std::string::npos) << e.message();
            return true;
        }
        return false;
    };
    // dotted(3) is "a.a.a". Levels add up across a table header, the key under it and inline
    // values: a 40-part header with a 25-part key is 65 and refused, 32 plus 32 is 64 and
    // accepted, and x = {63 parts} counts x plus 63. A new header such as [b] replaces the
    // previous one's depth, and dots and brackets inside strings or comments are not counted.
    auto dotted = [](int parts) {
        std::string k = "a";
        for (int i = 1; i < parts; ++i) k += ".a";
        return k;
    };
    // repeat("[", 3) is "[[[", used to nest inline tables and arrays 63 or 70 deep.
    auto repeat = [](const std::string& s, int n) {
        std::string r;
        for (int i = 0; i < n; ++i) r += s;
        return r;
    };
    // Refused: 65 levels reached in each way the reader nests.
    for (const std::string& text : {
             "x = {" + dotted(200000) + " = 1}\n",
             "x = 1\ny = { b = 2, " + dotted(65) + " = 3 }\n",
             "[" + dotted(40) + "]\n" + dotted(25) + " = 1\n",
             "[" + dotted(40) + "]\nx = {" + dotted(24) + " = 1}\n",
             "x = " + repeat("{a = ", 70) + "1" + repeat("}", 70) + "\n",
             "x = " + repeat("[", 70) + repeat("]", 70) + "\n",
             "x = [" + repeat("{a = [", 40) + repeat("]}", 40) + "]\n",
         })
        EXPECT_TRUE(refused(text)) << text.substr(0, 120);
    // Accepted: 64 levels, and dots and brackets that are no keys.
    for (const std::string& text : {
             "x = {" + dotted(63) + " = 1}\n",
             "[" + dotted(32) + "]\n" + dotted(32) + " = 1\n",
             "[" + dotted(60) + "]\n[b]\n" + dotted(63) + " = 1\n",
             "x = " + repeat("[", 63) + repeat("]", 63) + "\n",
             "x = [" + repeat("{a = [1.5, 2.5], b = 1},", 200) + "]\n",
             "\"" + std::string(200, '.') + "\" = '" + std::string(200, '.') + "'\n",
             "s = \"\"\"\n" + repeat("[a.b.c.d.e.f.g.h] { x.y.z = 1 } #\n", 40) + "\"\"\"\n",
             "l = '''\n" + repeat("a.b.c.d.e.f.g.h = [[[[ {{\n", 40) + "'''\n",
             "# " + dotted(200) + " = 1\n[[t." + "u]]\nv = 1\n",
         })
        EXPECT_FALSE(refused(text)) << text.substr(0, 120);
}

TEST(Config, DeepInlineTableKeyIsRefusedBeforeTheReader) {
    TempDir dir;
    std::string deep = "a";
    for (int i = 0; i < 200000; ++i) deep += ".a";
    qmtest::write_text(dir / "deep.toml", "[security]\nx = {" + deep + " = 1}\n");
    std::string msg = failure_of(dir / "deep.toml");
    EXPECT_NE(msg.find((dir / "deep.toml").string() + ":2: keys nested more than 64 levels deep"), std::string::npos)
        << msg;
}
