// The changeconf file: its place, its settings and its errors.
#include <gtest/gtest.h>

#include <cstdlib>

#include "libs/core/ciphers.h"
#include "libs/core/config.h"
#include "libs/core/error.h"
#include "support/test_support.h"

using namespace qm;
using qmtest::TempDir;

namespace {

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

TEST(Config, DefaultsAreDocumentedValues) {
    Config c = default_config();
    EXPECT_EQ(bytes_to_hex(c.security_key), "71a3c5e9027f4b8d96e0d2b4f8163a5c");
    EXPECT_EQ(bytes_to_hex(c.security_iv), "3e9d07b1c64a28f5e2d1a96b00000000");
    EXPECT_TRUE(c.replace_name_list.empty());
}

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

    // Settings left out keep their defaults.
    qmtest::write_text(dir / "k.toml", "[security]\nkey = \"00112233445566778899aabbccddeeff\"\n");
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
    };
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
    EXPECT_NE(failure_of(dir / "missing.toml").find("cannot read"), std::string::npos);
}

TEST(Config, LoadFindsEnvironmentFileElseBesideTheExecutable) {
    TempDir dir;
    qmtest::write_text(dir / "changeconf.toml", "[security]\nkey = \"ffeeddccbbaa99887766554433221100\"\n");
    qmtest::write_text(dir / "other.toml", "[security]\nkey = \"000102030405060708090a0b0c0d0e0f\"\n");

    unsetenv("QMPOST_CONF");
    load_config(dir / "qmpost");
    EXPECT_EQ(bytes_to_hex(config().security_key), "ffeeddccbbaa99887766554433221100");

    setenv("QMPOST_CONF", (dir / "other.toml").c_str(), 1);
    load_config(dir / "qmpost");
    EXPECT_EQ(bytes_to_hex(config().security_key), "000102030405060708090a0b0c0d0e0f");

    // A file named by the environment has to exist.
    setenv("QMPOST_CONF", (dir / "missing.toml").c_str(), 1);
    EXPECT_THROW(load_config(dir / "qmpost"), Error);

    // No file anywhere: the defaults.
    unsetenv("QMPOST_CONF");
    load_config(dir / "sub" / "qmpost");
    EXPECT_EQ(config().security_key, default_config().security_key);
}
