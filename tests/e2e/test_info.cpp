// qmpost --info on the outputs of the bundled example (text and JSON, field by
// field against the bytes themselves), secrets hidden and shown, a table of
// damaged and cut-off files, and --verify comparing --key with the efuse key slot.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "libs/core/bytes.h"
#include "support/image_fixtures.h"
#include "support/test_support.h"

using qmtest::run_qmpost;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string kKey = "2b7e151628aed2a6abf7158809cf4f3c";  // the example's AES key
const std::string kIv = "f0f1f2f3f4f5f6f7f8f9fafb00000000";
const std::string kPassword = "8899aabbccddeeff0011223344556677";  // --epswd
const std::string kEdata = "c3d4e5f60718293a";                     // --edata bytes at 0x100

// The example run of examples/run_example.sh, once for all tests, plus a
// whole-flash image and a pincode-protected efuse file made from it.
class InfoOnExample : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new qmtest::TempDir;
        const fs::path ex = qmtest::source_dir() / "examples";
        fs::copy(ex / "app.bin", *dir_ / "app.bin");
        fs::copy(ex / "board", *dir_ / "board", fs::copy_options::recursive);
        fs::copy(ex / "keys", *dir_ / "keys", fs::copy_options::recursive);
        auto made = run_qmpost({"--chipname", "qm510", "--imgfile", "app.bin", "--brdcfgdir", "board", "--privatekey",
                                "keys/test_p256_private.pem", "--key", kKey, "--iv", kIv, "--mkflash", "whole.bin"},
                               dir_->path());
        ASSERT_EQ(made.status, 0) << made.out << made.err;
        auto locked = run_qmpost({"--chipname", "qm510", "--edatafile_in", "efusedata.bin", "--add_pincode", "true",
                                  "--pincode", "12345678"},
                                 dir_->path());
        ASSERT_EQ(locked.status, 0) << locked.out << locked.err;
        // An efuse-only run's files with a debug password and --edata bytes no
        // field explains (0x100: no field of qm510 nor of qm530, whose maps are
        // as large, so no layout reads them as a public value).
        fs::create_directories(*dir_ / "user");
        auto user = run_qmpost({"--chipname", "qm510", "--epswd", kPassword, "--edata", "0x100," + kEdata}, *dir_ / "user");
        ASSERT_EQ(user.status, 0) << user.out << user.err;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    static qmtest::RunResult info(std::vector<std::string> extra) {
        std::vector<std::string> args = {"--chipname", "qm510"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_qmpost(args, dir_->path());
    }
    static json info_json(const std::string& file, std::vector<std::string> extra = {}) {
        extra.insert(extra.begin(), {"--info", file, "--format", "json"});
        auto r = info(extra);
        EXPECT_LE(r.status, 1) << r.err;
        return json::parse(r.out);  // the report is the whole of standard output
    }
    static const json& row(const json& table, const std::string& key, const std::string& value) {
        for (const json& r : table)
            if (r[key] == value) return r;
        throw std::runtime_error("no row " + value);
    }
    static qm::Bytes bytes(const std::string& name) { return qmtest::read_bytes(*dir_ / name); }

    static qmtest::TempDir* dir_;
};
qmtest::TempDir* InfoOnExample::dir_ = nullptr;

TEST_F(InfoOnExample, ImageFieldsMatchTheHeaderBytesAndTheTextMatchesTheJson) {
    const qm::Bytes img = bytes("app.bin");
    const json doc = info_json("app.bin");
    EXPECT_EQ(doc["passed"], true);
    const json& a = doc["artifact"];
    EXPECT_EQ(a["kind"], "image");
    EXPECT_EQ(a["fields"]["signature"], "P-256/SHA-256");
    EXPECT_EQ(a["fields"]["encryption"], "AES-128-CTR");
    EXPECT_EQ(a["fields"]["image_offset"], qm::read_u32_le(img, 124));
    EXPECT_EQ(a["fields"]["image_length"], qm::read_u32_le(img, 132));
    EXPECT_EQ(a["fields"]["image_hash"], qm::bytes_to_hex(qm::ByteView(img).subspan(136, 32)));

    auto text = info({"--info", "app.bin"});
    EXPECT_EQ(text.status, 0) << text.out;
    for (const auto& [name, value] : a["fields"].items()) {
        if (value.is_string()) {
            EXPECT_NE(text.out.find(name + ": " + value.get<std::string>()), std::string::npos) << name;
        }
    }
    for (const json& c : a["checks"])
        EXPECT_NE(text.out.find("[pass] " + c["id"].get<std::string>() + ": " + c["field"].get<std::string>()),
                  std::string::npos);
    EXPECT_NE(text.out.find("Result: PASS"), std::string::npos);
}

TEST_F(InfoOnExample, PartitionTableRowsMatchTheEntryBytes) {
    const qm::Bytes pt = bytes("partition.bin");
    const json doc = info_json("partition.bin");
    EXPECT_EQ(doc["passed"], true);
    const json& rows = doc["artifact"]["tables"]["partitions"];
    ASSERT_EQ(rows.size(), qm::read_u16_le(pt, 6));
    for (size_t i = 0; i < rows.size(); ++i) {
        const size_t at = 16 + 36 * i;
        EXPECT_EQ(rows[i]["address0"], qm::read_u32_le(pt, at + 12));
        EXPECT_EQ(rows[i]["size0"], qm::read_u32_le(pt, at + 20));
        EXPECT_EQ(rows[i]["free"], qm::read_u32_le(pt, at + 20) - qm::read_u32_le(pt, at + 28));
    }
    EXPECT_EQ(rows[0]["name"], "FW");
}

TEST_F(InfoOnExample, EfuseFilesShowFieldsAndHideTheKeyUnlessAsked) {
    for (const std::string file : {"efusedata.bin", "efusedata_raw.bin"}) {
        const json doc = info_json(file);
        EXPECT_EQ(doc["passed"], true) << file;
        const json& fields = doc["artifact"]["tables"]["efuse_fields"];
        EXPECT_EQ(row(fields, "field", "encryption_type")["value"], "AES-128 (byte 0 = 0x01)");
        // The slot's size, nothing read from the key's bytes.
        EXPECT_EQ(row(fields, "field", "image_key")["value"], "present (32 bytes)");
        EXPECT_EQ(row(fields, "field", "image_key")["set_bits"], "hidden");
        EXPECT_EQ(row(fields, "field", "image_key")["secret"], true);
        auto text = info({"--info", file});
        EXPECT_EQ(text.out.find(kKey), std::string::npos) << "key shown without --show_secrets in " << file;
        auto shown = info({"--info", file, "--show_secrets"});
        EXPECT_NE(shown.out.find(kKey), std::string::npos) << file;
    }
    // The public key hash in the map is the image's.
    const json img = info_json("app.bin");
    const json map = info_json("efusedata_raw.bin");
    EXPECT_EQ(row(map["artifact"]["tables"]["efuse_fields"], "field", "public_key_hash")["value"],
              img["artifact"]["fields"]["public_key_hash"]);
    const json mask = info_json("efusedata_mask.bin");
    EXPECT_EQ(mask["artifact"]["kind"], "efuse_mask");
    EXPECT_EQ(row(mask["artifact"]["tables"]["efuse_fields"], "field", "image_key")["set_bits"], 128);

    // The pincode layer opens with its pincode only.
    EXPECT_EQ(info_json("efusedata_pincode.bin", {"--pincode", "12345678"})["passed"], true);
    auto wrong = info({"--info", "efusedata_pincode.bin", "--pincode", "87654321"});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.out.find("[FAIL] map_crc: "), std::string::npos) << wrong.out;
    EXPECT_EQ(wrong.out.find("efuse_fields"), std::string::npos) << "fields of a map that did not open";
    auto none = info({"--info", "efusedata_pincode.bin"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.out.find("[FAIL] pincode: "), std::string::npos) << none.out;
}

TEST_F(InfoOnExample, OtaXzAndHashFilesAreCheckedDownToTheImage) {
    const size_t image_size = bytes("app.bin").size();
    const json ota = info_json("app.xz.ota");
    EXPECT_EQ(ota["passed"], true);
    const json& xz = ota["artifact"]["parts"][0];
    EXPECT_EQ(xz["kind"], "xz_stream");
    EXPECT_EQ(xz["fields"]["decoded_size"], image_size);
    EXPECT_EQ(xz["parts"][0]["kind"], "image");
    for (const std::string file : {"app.bin.ota", "app.bin.hash", "app.xz", "app.xz.hash"})
        EXPECT_EQ(info_json(file)["passed"], true) << file;
    EXPECT_EQ(info_json("app.xz.hash")["artifact"]["kind"], "hash_file");
}

TEST_F(InfoOnExample, WholeFlashLayoutNamesEachRegion) {
    const json doc = info_json("whole.bin");
    EXPECT_EQ(doc["passed"], true);
    const json& a = doc["artifact"];
    EXPECT_EQ(a["kind"], "whole_flash");
    const json& regions = a["tables"]["regions"];
    EXPECT_EQ(row(regions, "region", "boot2")["holds"], "image (boot header)");
    EXPECT_EQ(row(regions, "region", "FW 0")["from"], 0x10000);
    EXPECT_EQ(row(regions, "region", "FW 0")["holds"], "image (boot header)");
    EXPECT_EQ(a["parts"][0]["name"], "boot2");
}

// One damage each; each is caught with its own check, none crashes.
TEST_F(InfoOnExample, DamagedAndCutOffFilesFailNamingTheField) {
    struct Case {
        std::string source;
        std::function<void(qm::Bytes&)> damage;
        std::string failed_check;
    };
    const std::vector<Case> cases = {
        {"app.bin", [](qm::Bytes& b) { b.resize(100); }, "header_length"},
        {"app.bin", [](qm::Bytes& b) { b[0x1000 + 5] ^= 1; }, "image_hash"},
        {"app.bin", [](qm::Bytes& b) { b[340] ^= 1; }, "signature_block_crc"},
        {"partition.bin", [](qm::Bytes& b) { b[20] ^= 1; }, "entries_crc"},
        {"partition.bin", [](qm::Bytes& b) { b[13] ^= 1; }, "table_header_crc"},
        {"partition.bin", [](qm::Bytes& b) { b[6] = 0xFF; }, "entry_count"},
        {"partition.bin", [](qm::Bytes& b) { b.resize(10); }, "table_header"},
        {"app.bin.ota", [](qm::Bytes& b) { b[600] ^= 1; }, "payload_digest"},
        {"app.bin.ota", [](qm::Bytes& b) { b.resize(300); }, "ota_header"},
        {"app.bin.ota", [](qm::Bytes& b) { b.resize(b.size() - 7); }, "payload_length"},
        {"app.xz", [](qm::Bytes& b) { b[b.size() / 2] ^= 0x10; }, "xz_stream"},
        {"app.xz", [](qm::Bytes& b) { b.resize(b.size() / 2); }, "xz_stream"},
        {"app.bin.hash", [](qm::Bytes& b) { b.back() ^= 1; }, "digest"},
        {"app.xz.hash", [](qm::Bytes& b) { b[b.size() - 40] ^= 1; }, "digest"},
        {"whole.bin", [](qm::Bytes& b) { b[0x10000 + 0x1000 + 9] ^= 1; }, "image_hash"},
        {"whole.bin", [](qm::Bytes& b) { b[0xE000 + 20] ^= 1; }, "entries_crc"},
        {"efusedata.bin", [](qm::Bytes& b) { b[4096 + 3] ^= 1; }, "map_crc"},
        {"efusedata.bin", [](qm::Bytes& b) { b.resize(4096 + 100); }, "kind"},
        {"app.bin", [](qm::Bytes& b) { b.assign(b.size(), 0x5A); }, "kind"},
        {"app.bin", [](qm::Bytes& b) { b.clear(); }, "kind"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        qm::Bytes b = bytes(cases[i].source);
        cases[i].damage(b);
        const std::string name = "damaged_" + std::to_string(i);
        qmtest::write_bytes(*dir_ / name, b);
        for (const std::string flow : {"--info", "--verify"}) {
            // --info takes an anchor only for the kinds of file that hold images.
            std::vector<std::string> args = {flow, name};
            if (flow == "--verify") args.insert(args.end(), {"--trust_efuse", "efusedata.bin"});
            auto r = info(args);
            EXPECT_EQ(r.status, 1) << flow << " " << i << ": " << r.out << r.err;
            EXPECT_NE(r.out.find("[FAIL] " + cases[i].failed_check + ": "), std::string::npos)
                << flow << " case " << i << " (" << cases[i].source << "):\n" << r.out;
        }
    }
}

// An efuse file read with another chip's layout fails its size check and
// shows no field at all: bytes under the wrong layout would be shown under
// the wrong names (a key under a hash's).
TEST_F(InfoOnExample, EfuseFileUnderAnotherChipsLayoutShowsNoField) {
    for (const char* chip : {"qm310", "qm420", "qm520"}) {
        SCOPED_TRACE(chip);
        auto file = run_qmpost({"--chipname", chip, "--info", "efusedata.bin", "--format", "json"}, dir_->path());
        EXPECT_EQ(file.status, 1);
        const json doc = json::parse(file.out);
        const json& a = doc["artifact"];
        EXPECT_EQ(a["kind"], "efuse_data_file");
        EXPECT_TRUE(a["tables"].empty()) << a.dump(2);
        bool size_failed = false;
        for (const json& c : a["checks"]) size_failed |= c["id"] == "map_size" && c["status"] == "fail";
        EXPECT_TRUE(size_failed) << a.dump(2);
        for (const char* field : {"public_key_hash", "image_key", "set_bits"})
            EXPECT_FALSE(a["fields"].contains(field)) << field;
        // The raw map is no map of that chip at all.
        auto raw = run_qmpost({"--chipname", chip, "--info", "efusedata_raw.bin"}, dir_->path());
        EXPECT_EQ(raw.status, 1);
        EXPECT_EQ(raw.out.find("efuse_fields"), std::string::npos) << raw.out;
    }
}

// Without --show_secrets no part of a secret (the AES key, a debug password,
// --edata bytes no field explains) is ever shown: every kind of file, read
// with every chip's layout (and none), by --info and --verify, as text and as
// JSON. Every 5-byte run of each is looked for, as hex in both cases and both
// byte orders and as raw bytes.
TEST_F(InfoOnExample, NoRunOfTheKeyIsShownWithoutShowSecrets) {
    std::vector<std::string> runs;
    for (const std::string& secret : {kKey, kPassword, kEdata}) {
        const qm::Bytes bytes = qm::bytes_from_hex(secret);
        for (size_t at = 0; at + 5 <= bytes.size(); ++at) {
            const qm::Bytes run(bytes.begin() + at, bytes.begin() + at + 5);
            const qm::Bytes reversed(run.rbegin(), run.rend());
            std::string upper = qm::bytes_to_hex(run);
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            runs.insert(runs.end(),
                        {qm::bytes_to_hex(run), upper, qm::bytes_to_hex(reversed), std::string(run.begin(), run.end())});
        }
    }
    const std::vector<std::string> files = {"app.bin",        "app.bin.ota",        "app.bin.hash",      "app.xz",
                                            "app.xz.hash",    "app.xz.ota",         "boot2_example.bin", "partition.bin",
                                            "whole.bin",      "efusedata.bin",      "efusedata_raw.bin", "efusedata_mask.bin",
                                            "efusedata_pincode.bin", "user/efusedata.bin", "user/efusedata_raw.bin",
                                            "user/efusedata_mask.bin"};
    std::vector<std::vector<std::string>> chips = {{}};
    for (const char* c : {"qm310", "qm420", "qm430", "qm510", "qm520", "qm530"}) chips.push_back({"--chipname", c});
    size_t runs_made = 0;
    for (const std::string& file : files)
        for (const auto& chip : chips)
            for (const std::vector<std::string>& how :
                 {std::vector<std::string>{"--info"}, {"--info", "--format", "json"}, {"--verify"},
                  {"--verify", "--format", "json"}}) {
                std::vector<std::string> args = chip;
                args.insert(args.end(), how.begin(), how.end());
                args.insert(args.end(), {file == "efusedata_pincode.bin" ? "--pincode" : "--trust_efuse",
                                         file == "efusedata_pincode.bin" ? "12345678" : "efusedata.bin"});
                args.insert(args.begin() + static_cast<std::ptrdiff_t>(chip.size() + 1), file);
                const auto r = run_qmpost(args, dir_->path());
                ++runs_made;
                const std::string shown = r.out + r.err;
                for (const std::string& run : runs)
                    ASSERT_EQ(shown.find(run), std::string::npos)
                        << "a run of the key is shown by: qmpost " << testing::PrintToString(args) << "\n" << shown;
            }
    EXPECT_EQ(runs_made, files.size() * chips.size() * 4);
    // The scan finds each secret where it is meant to be shown.
    auto shown = info({"--info", "efusedata_raw.bin", "--show_secrets"});
    EXPECT_NE(shown.out.find(kKey), std::string::npos) << shown.out;
    auto user = info({"--info", "user/efusedata_raw.bin", "--show_secrets"});
    EXPECT_NE(user.out.find(kPassword), std::string::npos) << user.out;
    EXPECT_NE(user.out.find(kEdata), std::string::npos) << user.out;
}

// OTA packages nested six deep: the parts below the depth limit are "not
// checked", so neither a good nor a damaged nesting ever gives a plain PASS;
// nor does a payload of an unknown kind.
TEST_F(InfoOnExample, PartsBelowTheDepthLimitAreNeverAPass) {
    const qm::Bytes ota = bytes("app.bin.ota");
    const qm::Bytes header(ota.begin(), ota.begin() + 512);
    auto wrap = [&](const qm::Bytes& payload, bool wrong_digest) {
        qm::Bytes out = header;
        std::copy_n("RAW ", 4, out.begin() + 16);
        imgtest::set_u32(out, 20, static_cast<uint32_t>(payload.size()));
        qm::Bytes digest = imgtest::sha256(payload);  // OpenSSL's
        if (wrong_digest) digest[0] ^= 1;
        std::copy(digest.begin(), digest.end(), out.begin() + 64);
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    };
    for (const int wrong_level : {0, 2, 5}) {
        qm::Bytes nested = bytes("app.bin");
        for (int level = 6; level >= 1; --level) nested = wrap(nested, level == wrong_level);
        const std::string name = "nested_" + std::to_string(wrong_level) + ".ota";
        qmtest::write_bytes(*dir_ / name, nested);
        for (const std::string flow : {"--info", "--verify"}) {
            SCOPED_TRACE(name + " " + flow);
            auto r = info({flow, name, "--trust_efuse", "efusedata.bin"});
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_EQ(r.out.find("Result: PASS"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("[not checked] depth: "), std::string::npos) << r.out;
            // A wrong digest above the limit is a failed check; below it, a part not checked.
            if (wrong_level == 2) EXPECT_NE(r.out.find("Result: FAIL, 1 of "), std::string::npos) << r.out;
            else EXPECT_NE(r.out.find("not checked: 1 of "), std::string::npos) << r.out;
        }
    }
    // A payload of no kind qmpost knows is not checked either: never a PASS.
    qmtest::write_bytes(*dir_ / "noise.ota", wrap(qm::Bytes(4000, 0x5A), false));
    for (const std::string flow : {"--info", "--verify"}) {
        auto r = info({flow, "noise.ota", "--trust_efuse", "efusedata.bin"});
        EXPECT_EQ(r.status, 1) << flow << r.out;
        EXPECT_NE(r.out.find("[not checked] kind: "), std::string::npos) << flow << r.out;
        EXPECT_EQ(r.out.find("Result: PASS"), std::string::npos) << flow << r.out;
    }
}

TEST_F(InfoOnExample, VerifyComparesTheKeyWithTheEfuseKeySlot) {
    const std::vector<std::string> base = {"--verify", "app.bin", "--trust_efuse", "efusedata.bin", "--iv", kIv};
    auto args = base;
    args.insert(args.end(), {"--key", kKey});
    auto right = info(args);
    EXPECT_EQ(right.status, 0) << right.out;
    EXPECT_NE(right.out.find("[pass] efuse_aes_key: "), std::string::npos) << right.out;

    // The image's own key, but the efuse holds another: the device could not decrypt it.
    qm::Bytes raw = bytes("efusedata_raw.bin");
    raw[60] ^= 0xFF;
    qmtest::write_bytes(*dir_ / "other_key_raw.bin", raw);
    auto other = base;
    other[3] = "other_key_raw.bin";
    other.insert(other.end(), {"--key", kKey});
    auto wrong = info(other);
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.out.find("[FAIL] efuse_aes_key: AES key slot in other_key_raw.bin: expected the key given (16 "
                             "bytes) in image key, bytes 60..76"),
              std::string::npos)
        << wrong.out;
    EXPECT_NE(wrong.out.find("found a different key"), std::string::npos);
    EXPECT_EQ(wrong.out.find(kKey), std::string::npos) << "the key is never shown";
}

TEST(Info, UsageAndChipRules) {
    qmtest::TempDir dir;
    qmtest::write_bytes(dir / "p.bin", qm::Bytes{'Q', 'X', 'N', 'P', 0, 0});
    // An image whose chip neither --chipname nor its header tells.
    auto no_chip = run_qmpost({"--info", "p.bin"}, dir.path());
    EXPECT_EQ(no_chip.status, 2);
    EXPECT_NE(no_chip.err.find("--chipname not given, and the boot header fits the layout of no chip"), std::string::npos)
        << no_chip.err;
    auto bad_format = run_qmpost({"--info", "p.bin", "--format", "xml"}, dir.path());
    EXPECT_EQ(bad_format.status, 2);
    auto missing = run_qmpost({"--info", "none.bin"}, dir.path());
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("none.bin"), std::string::npos) << missing.out;
}

}  // namespace

// An option the file's kind has no use for is a usage error naming both, as
// for keys; an anchor file that cannot be read is never a pass.
TEST_F(InfoOnExample, OptionsTheKindDoesNotUseAreRefused) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string text;  // in standard error (status 2) or output
    };
    const std::string hash(64, 'a');
    const std::vector<Case> cases = {
        {{"--info", "efusedata.bin", "--trust_efuse", "efusedata.bin"}, 2,
         "qmpost: error: --trust_efuse is not used by --info on the efuse data file efusedata.bin: it is an anchor for images"},
        {{"--info", "efusedata_raw.bin", "--trust_pkhash", hash}, 2,
         "qmpost: error: --trust_pkhash is not used by --info on the efuse raw map efusedata_raw.bin: it is an anchor for images"},
        {{"--info", "partition.bin", "--trust_publickey", "keys/test_p256_private.pem"}, 2,
         "qmpost: error: --trust_publickey is not used by --info on the partition table partition.bin: it is an anchor for images"},
        {{"--info", "app.bin.hash", "--pincode", "12345678"}, 2,
         "qmpost: error: --pincode is not used by --info on the hash file app.bin.hash: it opens efuse data files"},
        {{"--verify", "app.bin", "--trust_efuse", "efusedata_raw.bin", "--pincode", "12345678"}, 2,
         "qmpost: error: --pincode is not used with --trust_efuse efusedata_raw.bin: it is a raw efuse map, which has no "
         "pincode layer"},
        // Kinds that use them: the pincode opens the file, the anchor meets the image.
        {{"--info", "efusedata_pincode.bin", "--pincode", "12345678"}, 0, "Result: PASS"},
        {{"--info", "app.bin.hash", "--trust_efuse", "efusedata.bin"}, 0, "Result: PASS"},
        {{"--info", "app.bin.hash", "--trust_efuse", "nosuch.bin"}, 1, "Result: FAIL"},
        {{"--info", "app.bin", "--trust_efuse", "nosuch.bin"}, 1, "Result: FAIL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        auto r = info(c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE((c.status == 2 ? r.err : r.out).find(c.text), std::string::npos) << r.out << r.err;
    }
}

// The content decides the kind; a file's name only when the bytes fit no kind.
TEST_F(InfoOnExample, ContentOutranksTheFileName) {
    struct Case {
        std::string source, name, kind, recognised_by;  // recognised_by: hash files only
        bool passed;
    };
    const std::vector<Case> cases = {
        {"app.bin", "signed.hash", "image", "", true},
        {"app.xz", "stream.hash", "xz_stream", "", true},
        {"app.bin.hash", "renamed.bin", "hash_file", "its digest", true},
        {"", "noise.hash", "hash_file", "its name (the bytes do not tell)", false},
    };
    qmtest::write_bytes(*dir_ / "noise_src", qm::Bytes(300, 0x5A));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qmtest::write_bytes(*dir_ / c.name, bytes(c.source.empty() ? "noise_src" : c.source));
        const json doc = info_json(c.name, {"--trust_efuse", "efusedata.bin"});
        EXPECT_EQ(doc["artifact"]["kind"], c.kind) << doc.dump(1);
        EXPECT_EQ(doc["passed"], c.passed) << doc.dump(1);
        if (!c.recognised_by.empty()) EXPECT_EQ(doc["artifact"]["fields"]["recognised_by"], c.recognised_by);
        auto v = info({"--verify", c.name, "--trust_efuse", "efusedata.bin", "--key", kKey, "--iv", kIv});
        EXPECT_EQ(v.status, c.passed ? 0 : 1) << v.out;
    }
}
