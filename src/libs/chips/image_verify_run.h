#pragma once
// Inside the image verifier: the state one verification carries from check to
// check, and the checks in the order they run. Each check reads the bytes
// named in its table entry (image_verify_checks.cpp), judges them and adds its
// named results to the report; none throws on bad image bytes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/chips/image_verify_report.h"

namespace qm {

// Where the header's blocks end and the IV block and a bare public key stand.
struct ImageLayout {
    size_t blocks_end = 0;
    std::optional<size_t> iv_at;
    std::optional<ByteRange> bare_key;
};

struct VerifyRun {
    const Chip& chip;
    const HeaderGeometry& g;
    ByteView image;
    const ImageVerifyOptions& options;
    ImageVerifyReport& rep;
    PartialBootHeader partial;

    bool ram = false;
    ImageLayout layout;
    ByteView data;           // the image bytes hashed (without the IV block)
    size_t data_from = 0;
    std::vector<ByteView> hash_input;  // the IV block, then `data`: views, never joined
    bool sha384 = false;
    bool hash_checked = false;       // the stored hash was compared (and matched or not)
    bool signature_valid = false;    // the signature verified under the image's own key
    std::optional<bool> key_anchor_matches;  // the anchors given met the signer's key

    const BootHeader& header() const { return partial.header; }
    void pass_or_fail(bool ok, std::string id, std::string field, std::string expected, std::string found,
                      std::string note = {});
    void status(CheckStatus s, std::string id, std::string field, std::string note);
    void crc(std::string id, std::string field, const CrcCheck& c, std::string note = {});
};

// The checks in the order they run.
void check_header(VerifyRun& v);        // magic, the three header CRCs, blocks, IV block CRC
void check_data_bounds(VerifyRun& v);   // image offset and length, a RAM image's segment header
void check_image_hash(VerifyRun& v);    // the stored hash against the hashed bytes
void check_signature(VerifyRun& v);     // the signature under the image's own public key
void check_anchors(VerifyRun& v);       // the signer's key against --trust_* ; sets the report's trust
void check_decryption(VerifyRun& v);    // --key/--iv: the key against the efuse, the plain data
void list_unguarded(VerifyRun& v);      // every byte no signature covers, with its guard

// The table verify_image runs, shared by --verify, --info and the
// whole-flash check: each group reads what it names and adds its checks,
// each with its id, to the report.
struct ImageCheckGroup {
    std::string_view reads;
    void (*run)(VerifyRun&);
};
inline constexpr ImageCheckGroup kImageChecks[] = {
    {"boot header and its blocks", check_header},
    {"image offset and length", check_data_bounds},
    {"image hash", check_image_hash},
    {"signature", check_signature},
    {"anchors of trust", check_anchors},
    {"AES key and plain data", check_decryption},
    {"bytes no signature covers", list_unguarded},
};

std::string hex_or_none(ByteView b);
std::string crc_hex(uint32_t v);

}  // namespace qm
