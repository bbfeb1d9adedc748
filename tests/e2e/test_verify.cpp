// qmpost --verify on images qmpost made: status, text and JSON reports, the
// anchors of trust from the command line, efuse files under a wrong pincode.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>
#include <sstream>
#include <tuple>

#include "e2e/image_run.h"
#include "support/image_fixtures.h"
#include "support/test_support.h"

using namespace imgtest;
using qmtest::has_line;
using qmtest::run_qmpost;
namespace fs = std::filesystem;

namespace {

using e2e::kIv;
using e2e::kKey;
using e2e::kLater;

// The base64 body of a PEM text.
std::string key_body(const std::string& pem) {
    std::string body;
    std::istringstream in(pem);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("-----", 0) != 0) body += line;
    return body;
}

}  // namespace

TEST(Verify, ImageMadeByQmpostPassesAndAFlippedByteFails) {
    qmtest::TempDir dir;
    qmtest::write_bytes(dir / "app.bin", flash_image(kLater, 0x1000, 1000));
    qmtest::write_text(dir / "k.pem", p256().private_pem);
    auto made = run_qmpost({"--chipname", "qm530", "--imgfile", "app.bin", "--privatekey", "k.pem", "--key", kKey,
                            "--iv", kIv},
                           dir.path());
    ASSERT_EQ(made.status, 0) << made.out << made.err;

    const std::vector<std::string> verify = {"--chipname", "qm530", "--verify", "app.bin", "--trust_efuse",
                                             "efusedata.bin", "--trust_publickey", key_body(p256().public_pem),
                                             "--key", kKey, "--iv", kIv};
    auto text = run_qmpost(verify, dir.path());
    EXPECT_EQ(text.status, 0) << text.out << text.err;
    // 17 checks, and the key given against the efuse key slot.
    EXPECT_TRUE(has_line(text.out, "Result: PASS, 18 checks")) << text.out;
    EXPECT_NE(text.out.find("[pass] efuse_aes_key: "), std::string::npos);
    EXPECT_NE(text.out.find("[pass] signature: "), std::string::npos);
    EXPECT_NE(text.out.find("[pass] efuse_public_key_hash: "), std::string::npos);

    std::vector<std::string> as_json = verify;
    as_json.insert(as_json.end(), {"--format", "json"});
    auto json = run_qmpost(as_json, dir.path());
    EXPECT_EQ(json.status, 0);
    const nlohmann::json doc = nlohmann::json::parse(json.out);  // nothing but the report on standard output
    EXPECT_EQ(doc["schema_version"], 2);
    EXPECT_EQ(doc["trust"], "anchored");
    EXPECT_EQ(doc["aes_key"], "confirmed");
    EXPECT_EQ(doc["passed"], true);
    EXPECT_EQ(doc["image"]["signature"], "P-256/SHA-256");
    EXPECT_EQ(doc["image"]["encryption"], "AES-128-CTR");
    // The JSON holds the checks of the text, in the same order.
    size_t at = 0;
    for (const auto& c : doc["checks"]) {
        const std::string tag = c["status"] == "pass" ? "[pass] " : c["status"] == "skipped" ? "[skip] " : "[FAIL] ";
        at = text.out.find(tag + c["id"].get<std::string>() + ": " + c["field"].get<std::string>(), at);
        ASSERT_NE(at, std::string::npos) << c.dump();
    }
    // Every byte no signature covers: the header field by field (the XIP
    // address a CRC alone holds), the blocks, the padding up to the image.
    std::map<std::string, nlohmann::json> unguarded;
    size_t covered = 0;
    for (const auto& u : doc["unguarded"]) {
        unguarded[u["what"].get<std::string>()] = u;
        covered += u["length"].get<size_t>();
    }
    EXPECT_EQ(unguarded["XIP address"], (nlohmann::json{{"offset", 176}, {"length", 4}, {"what", "XIP address"}, {"guard", "crc"}}));
    const nlohmann::json& pad = unguarded["boot area padding between the header blocks and the image offset"];
    EXPECT_EQ(pad["offset"], 256 + 68 + 72 + 20);
    EXPECT_EQ(pad["length"], 0x1000 - (256 + 68 + 72 + 20));
    EXPECT_EQ(pad["guard"], "none");
    // Only the IV block and the data are signed.
    EXPECT_EQ(covered + 20 + (doc["image"]["hashed"]["to"].get<size_t>() - doc["image"]["hashed"]["from"].get<size_t>()),
              doc["size"].get<size_t>());

    Bytes img = qmtest::read_bytes(dir / "app.bin");
    img[0x1000 + 7] ^= 0x40;
    qmtest::write_bytes(dir / "app.bin", img);
    auto bad = run_qmpost(verify, dir.path());
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find("[FAIL] image_hash: image hash at 136..168: expected "), std::string::npos) << bad.out;
    EXPECT_NE(bad.out.find("[FAIL] signature: "), std::string::npos);
    EXPECT_TRUE(has_line(bad.out, "Result: FAIL, 2 of 18 checks failed")) << bad.out;
}

TEST(Verify, EfuseFileUnderAWrongPincodeIsAFailedCheck) {
    qmtest::TempDir dir;
    qmtest::write_bytes(dir / "app.bin", flash_image(kLater, 0x1000, 64));
    qmtest::write_text(dir / "k.pem", p256().private_pem);
    ASSERT_EQ(run_qmpost({"--chipname", "qm510", "--imgfile", "app.bin", "--privatekey", "k.pem"}, dir.path()).status, 0);
    auto locked = run_qmpost({"--chipname", "qm510", "--edatafile_in", "efusedata.bin", "--add_pincode", "true",
                              "--pincode", "12345678"},
                             dir.path());
    ASSERT_EQ(locked.status, 0) << locked.out << locked.err;

    auto right = run_qmpost({"--chipname", "qm510", "--verify", "app.bin", "--trust_efuse", "efusedata_pincode.bin",
                             "--pincode", "12345678"},
                            dir.path());
    EXPECT_EQ(right.status, 0) << right.out;
    auto wrong = run_qmpost({"--chipname", "qm510", "--verify", "app.bin", "--trust_efuse", "efusedata_pincode.bin",
                             "--pincode", "87654321"},
                            dir.path());
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.out.find("[FAIL] efuse_public_key_hash: public key hash in efusedata_pincode.bin: expected a readable "
                             "efuse map, found the map does not match the file's CRC"),
              std::string::npos)
        << wrong.out;
    auto none = run_qmpost({"--chipname", "qm510", "--verify", "app.bin", "--trust_efuse", "efusedata_pincode.bin"}, dir.path());
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.out.find("locked by a pincode"), std::string::npos) << none.out;
    // The raw map written beside it anchors as well.
    auto raw = run_qmpost({"--chipname", "qm510", "--verify", "app.bin", "--trust_efuse", "efusedata_raw.bin"},
                          dir.path());
    EXPECT_EQ(raw.status, 0) << raw.out;
}

TEST(Verify, CutOffFileAndUsageErrors) {
    qmtest::TempDir dir;
    Bytes cut(100, 0x51);
    std::copy_n("QXNP", 4, cut.begin());
    qmtest::write_bytes(dir / "short.bin", cut);
    auto r = run_qmpost({"--chipname", "qm420", "--verify", "short.bin"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("[FAIL] header_length: boot header at 0..176: expected 176 bytes or more, found 100 bytes"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(run_qmpost({"--chipname", "qm420", "--verify", "short.bin", "--format", "yaml"}, dir.path()).status, 2);
    // No chip given, and a header too short for any layout: a usage error.
    auto no_chip = run_qmpost({"--verify", "short.bin"}, dir.path());
    EXPECT_EQ(no_chip.status, 2);
    EXPECT_NE(no_chip.err.find("fits the layout of no chip"), std::string::npos) << no_chip.err;
    // Bytes that are no file qmpost knows.
    qmtest::write_bytes(dir / "noise.bin", Bytes(100, 0x51));
    auto noise = run_qmpost({"--chipname", "qm420", "--verify", "noise.bin"}, dir.path());
    EXPECT_EQ(noise.status, 1);
    EXPECT_NE(noise.out.find("[FAIL] kind: file content: "), std::string::npos) << noise.out;
    // --key without --iv is a missing companion, refused at the door.
    auto no_iv = run_qmpost({"--chipname", "qm420", "--verify", "short.bin", "--key", "000102030405060708090a0b0c0d0e0f"},
                            dir.path());
    EXPECT_EQ(no_iv.status, 2);
    EXPECT_NE(no_iv.err.find("qmpost: error: --key goes with --iv on --verify"), std::string::npos) << no_iv.err;
    // With --format json a run that fails before its report still ends with one
    // document: the error, and the document that was asked for.
    for (const auto& [args, status, kind] :
         std::vector<std::tuple<std::vector<std::string>, int, std::string>>{
             {{"--verify", "missing.bin", "--format", "json"}, 1, "verify"},
             {{"--verify", "short.bin", "--format", "json"}, 2, "verify"},
             {{"--info", "short.bin", "--format", "json", "--nonesuch"}, 2, "usage"}}) {
        auto failed = run_qmpost(args, dir.path());
        EXPECT_EQ(failed.status, status) << args[1];
        const nlohmann::json doc = nlohmann::json::parse(failed.out);
        EXPECT_EQ(doc["document"], "error") << failed.out;
        EXPECT_EQ(doc["kind"], kind) << failed.out;
        EXPECT_EQ(doc["error"]["status"], status);
    }
}

// The anchors of trust: a PASS only under an anchor the signer's key matches.
TEST(Verify, AnchorTable) {
    qmtest::TempDir dir;
    qmtest::write_bytes(dir / "app.bin", flash_image(kLater, 0x1000, 300));
    qmtest::write_text(dir / "k.pem", p256().private_pem);
    qmtest::write_text(dir / "other.pem", make_key("P-256").public_pem);
    ASSERT_EQ(run_qmpost({"--chipname", "qm530", "--imgfile", "app.bin", "--privatekey", "k.pem"}, dir.path()).status, 0);
    // The same image's efuse once more, its hash slot 0 revoked later by an
    // efuse-only run (a build run refuses to revoke the slot it fills).
    fs::create_directories(dir / "revoked");
    fs::copy_file(dir / "efusedata.bin", dir / "revoked/efusedata.bin");
    ASSERT_EQ(run_qmpost({"--chipname", "qm530", "--edatafile_in", "efusedata.bin", "--pkhash_slot_revoke", "0"},
                         dir / "revoked")
                  .status,
              0);
    const std::string pk_hash = qm::bytes_to_hex(sha256(p256().xy));
    struct Case {
        const char* what;
        std::vector<std::string> anchor;
        int status;
        std::string line;  // a line of the report
    };
    const std::vector<Case> cases = {
        {"none", {}, 1, "Result: not trusted: no trust anchor given"},
        {"right key", {"--trust_publickey", key_body(p256().public_pem)}, 0, "Trust: anchored: the signer's key matches every anchor given"},
        {"right key hash", {"--trust_pkhash", pk_hash}, 0, "[pass] trusted_pk_hash: public key hash (SHA-256 of the public key block): " + pk_hash},
        {"right efuse", {"--trust_efuse", "efusedata.bin"}, 0, "Result: PASS, 12 checks"},
        {"other key", {"--trust_publickey", "other.pem"}, 1, "Trust: not anchored: the signer's key does not match the anchor given"},
        {"other key hash", {"--trust_pkhash", std::string(64, 'a')}, 1, "Result: FAIL, 1 of 12 checks failed"},
        {"revoked slot", {"--trust_efuse", "revoked/efusedata.bin"}, 1, "Result: FAIL, 1 of 12 checks failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--chipname", "qm530", "--verify", "app.bin"};
        args.insert(args.end(), c.anchor.begin(), c.anchor.end());
        auto r = run_qmpost(args, dir.path());
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_TRUE(has_line(r.out, c.line)) << r.out;
        // The signature under the image's own key is stated whatever the anchor.
        EXPECT_TRUE(has_line(r.out, "Signature under the image's own key: valid")) << r.out;
    }
    auto revoked = run_qmpost({"--chipname", "qm530", "--verify", "app.bin", "--trust_efuse", "revoked/efusedata.bin"}, dir.path());
    EXPECT_NE(revoked.out.find("(the key's hash stands in slot 0, bytes 28..60, which is revoked)"), std::string::npos) << revoked.out;
    // The signature is checked with the OpenSSL EVP API as well: the anchored PASS is honest.
    const Bytes img = qmtest::read_bytes(dir / "app.bin");
    EXPECT_TRUE(verify(p256(), slice(img, 0x1000, img.size()), slice(img, 256 + 68 + 4, 256 + 68 + 4 + 64), false));
}

// A one-step build verifies against its own efuse files: the hash and the key
// are read from the slots the build put them in (P-384 on qm520 puts the
// hash's tail where a 32-byte key's second half would stand; --appkeys true
// puts both in the application's slots).
TEST(Verify, OneStepBuildsPassAgainstTheirOwnEfuse) {
    qmtest::TempDir dir;
    qmtest::write_text(dir / "p256.pem", p256().private_pem);
    qmtest::write_text(dir / "p384.pem", p384().private_pem);
    const std::string keys[] = {"2b7e151628aed2a6abf7158809cf4f3c", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
                                "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"};
    int verified = 0;
    for (const char* chip : {"qm510", "qm520", "qm530"})
        for (const bool p384_key : {false, true})
            for (const bool appkeys : {false, true})
                for (const std::string& key : keys) {
                    const size_t key_len = key.size() / 2;
                    const std::string what =
                        fmt::format("{} {} appkeys {} {}-byte key", chip, p384_key ? "P-384" : "P-256", appkeys, key_len);
                    SCOPED_TRACE(what);
                    const fs::path d = dir / fmt::format("{}-{}-{}-{}", chip, p384_key, appkeys, key_len);
                    fs::create_directories(d);
                    qmtest::write_bytes(d / "app.bin", flash_image(kLater, 0x1000, 700));
                    std::vector<std::string> build = {"--chipname", chip, "--imgfile", "app.bin", "--privatekey",
                                                      p384_key ? "../p384.pem" : "../p256.pem", "--key", key, "--iv", kIv};
                    if (p384_key) build.insert(build.end(), {"--secp384r1", "true"});
                    if (appkeys) build.insert(build.end(), {"--appkeys", "true"});
                    auto made = run_qmpost(build, d);
                    // The configurations the chips do not support are refused.
                    const std::string chip_name = chip;
                    const bool refused = (chip_name == "qm520" && ((key_len > 16 && (p384_key || appkeys)) || (p384_key && appkeys))) ||
                                         (chip_name != "qm520" && appkeys && key_len == 24);
                    if (refused) {
                        EXPECT_EQ(made.status, 1) << made.out;
                        continue;
                    }
                    ASSERT_EQ(made.status, 0) << made.out << made.err;
                    for (const char* efuse : {"efusedata_raw.bin", "efusedata.bin"}) {
                        std::vector<std::string> check = {"--chipname", chip, "--verify", "app.bin", "--trust_efuse", efuse,
                                                          "--key", key, "--iv", kIv};
                        auto r = run_qmpost(check, d);
                        if (chip_name == "qm520" && appkeys) {
                            // No application key hash in a qm520 efuse: the efuse confirms the
                            // key but anchors no signer, so a key anchor is needed besides.
                            EXPECT_EQ(r.status, 1) << r.out;
                            EXPECT_NE(r.out.find("[skip] efuse_public_key_hash: "), std::string::npos) << r.out;
                            EXPECT_NE(r.out.find("[pass] efuse_aes_key: "), std::string::npos) << r.out;
                            check.insert(check.end(), {"--trust_publickey", "../p256.pem"});
                            r = run_qmpost(check, d);
                        }
                        EXPECT_EQ(r.status, 0) << efuse << "\n" << r.out << r.err;
                        if (chip_name != "qm520" || !appkeys)
                            EXPECT_NE(r.out.find(appkeys ? "(matches app_public_key_hash" : "[pass] efuse_public_key_hash: "),
                                      std::string::npos)
                                << r.out;
                        EXPECT_NE(r.out.find(appkeys ? "[pass] efuse_aes_key: AES key slot in " + std::string(efuse) +
                                                           ": the key given, in application key"
                                                     : "[pass] efuse_aes_key: AES key slot in " + std::string(efuse) +
                                                           ": the key given, in image key"),
                                  std::string::npos)
                            << r.out;
                        ++verified;
                    }
                }
    EXPECT_EQ(verified, 2 * 25);
}

// A key given to decrypt with is confirmed against the efuse only.
TEST(Verify, AesKeyIsConfirmedAgainstTheEfuseAnchorOnly) {
    qmtest::TempDir dir;
    qmtest::write_bytes(dir / "app.bin", flash_image(kLater, 0x1000, 300));
    qmtest::write_text(dir / "k.pem", p256().private_pem);
    ASSERT_EQ(run_qmpost({"--chipname", "qm530", "--imgfile", "app.bin", "--privatekey", "k.pem", "--key", kKey, "--iv", kIv},
                         dir.path())
                  .status,
              0);
    const std::vector<std::string> base = {"--chipname", "qm530", "--verify", "app.bin", "--key", kKey, "--iv", kIv};
    std::vector<std::string> by_key = base;
    by_key.insert(by_key.end(), {"--trust_publickey", "k.pem"});
    auto unconfirmed = run_qmpost(by_key, dir.path());
    EXPECT_EQ(unconfirmed.status, 1);
    EXPECT_TRUE(has_line(unconfirmed.out, "Result: AES key not confirmed")) << unconfirmed.out;
    std::vector<std::string> by_efuse = base;
    by_efuse.insert(by_efuse.end(), {"--trust_efuse", "efusedata.bin"});
    EXPECT_EQ(run_qmpost(by_efuse, dir.path()).status, 0);
    by_efuse[5] = "ff0102030405060708090a0b0c0d0e0f";  // another key
    auto wrong = run_qmpost(by_efuse, dir.path());
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.out.find("[FAIL] efuse_aes_key: "), std::string::npos) << wrong.out;
    EXPECT_EQ(wrong.out.find("ff0102030405"), std::string::npos) << "the key is never shown";
    // An unburned slot (the application key slots here) holds no key: the
    // all-zero key is not confirmed by it.
    by_efuse[5] = std::string(32, '0');
    auto zero = run_qmpost(by_efuse, dir.path());
    EXPECT_EQ(zero.status, 1) << zero.out;
    EXPECT_NE(zero.out.find("[FAIL] efuse_aes_key: "), std::string::npos) << zero.out;
}

// Without --chipname the chip comes from the boot header only when exactly one
// chip's layout fits it; a wrong --chipname gets the hint of the chips that fit.
TEST(Verify, ChipComesFromTheHeaderOnlyWhenOneLayoutFits) {
    qmtest::TempDir dir;
    qmtest::write_text(dir / "k.pem", p256().private_pem);
    const std::pair<const char*, size_t> made[] = {{"qm430", 240}, {"qm420", 176}};
    for (const auto& [chip, header_len] : made) {
        fs::create_directories(dir / chip);
        qmtest::write_bytes(dir / chip / "app.bin", flash_image(qm::earlier_family_header(header_len), 0x1000, 300));
        ASSERT_EQ(run_qmpost({"--chipname", chip, "--imgfile", "app.bin", "--privatekey", "../k.pem"}, dir / chip).status, 0);
    }
    // 240 bytes: qm430's layout alone.
    auto one = run_qmpost({"--verify", "qm430/app.bin", "--trust_publickey", "k.pem"}, dir.path());
    EXPECT_EQ(one.status, 0) << one.out << one.err;
    EXPECT_TRUE(has_line(one.out, "Chip: chip qm430 taken from the boot header: the only chip whose layout it fits"))
        << one.out;
    // 176 bytes: qm310 and qm420 both fit; a usage error names them.
    auto two = run_qmpost({"--verify", "qm420/app.bin", "--trust_publickey", "k.pem"}, dir.path());
    EXPECT_EQ(two.status, 2);
    EXPECT_NE(two.err.find("qmpost: error: --chipname not given, and the boot header fits the layout of qm310, qm420: "
                           "give --chipname"),
              std::string::npos)
        << two.err;
    // The wrong chip: checks fail, and the hint names the chip that fits.
    auto wrong = run_qmpost({"--chipname", "qm510", "--verify", "qm430/app.bin", "--trust_publickey", "k.pem"}, dir.path());
    EXPECT_EQ(wrong.status, 1);
    EXPECT_TRUE(has_line(wrong.out, "The boot header fits the layout of qm430 rather than qm510: check --chipname."))
        << wrong.out;
}

// --xtsmode on --verify is the mode the image must be encrypted in: another
// is a failed check naming both.
TEST(Verify, XtsModeGivenIsComparedWithTheImagesMode) {
    qmtest::TempDir dir;
    qmtest::write_text(dir / "k.pem", p256().private_pem);
    const std::string xts_key = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
    struct Build {
        const char* dir;
        std::string key;
        bool xts;
    };
    for (const Build& b : {Build{"ctr", kKey, false}, Build{"xts", xts_key, true}}) {
        fs::create_directories(dir / b.dir);
        qmtest::write_bytes(dir / b.dir / "app.bin", flash_image(kLater, 0x1000, 512));
        std::vector<std::string> build = {"--chipname", "qm520", "--imgfile", "app.bin", "--privatekey", "../k.pem",
                                          "--key", b.key, "--iv", kIv};
        if (b.xts) build.insert(build.end(), {"--xtsmode", "1"});
        ASSERT_EQ(run_qmpost(build, dir / b.dir).status, 0) << b.dir;
        for (const char* mode : {"0", "1"}) {
            SCOPED_TRACE(std::string(b.dir) + " --xtsmode " + mode);
            auto r = run_qmpost({"--chipname", "qm520", "--verify", "app.bin", "--trust_efuse", "efusedata.bin", "--key",
                                 b.key, "--iv", kIv, "--xtsmode", mode},
                                dir / b.dir);
            const bool same = (std::string(mode) == "1") == b.xts;
            EXPECT_EQ(r.status, same ? 0 : 1) << r.out << r.err;
            if (same) {
                EXPECT_NE(r.out.find("[pass] xts_mode: "), std::string::npos) << r.out;
            } else {
                EXPECT_NE(r.out.find(std::string("[FAIL] xts_mode: XTS mode of the boot header flags at byte 120: "
                                                 "expected --xtsmode ") +
                                     mode + (b.xts ? ": not XTS (CTR or CBC), found AES-128-XTS" : ": XTS, found AES-128-CTR")),
                          std::string::npos)
                    << r.out;
            }
        }
    }
}
