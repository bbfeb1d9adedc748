// The checks of trust: the signer's key against the anchors given, and the
// AES key given against the efuse slot the boot ROM decrypts with.
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "libs/chips/efuse_describe.h"
#include "libs/chips/efuse_layout.h"
#include "libs/chips/image.h"
#include "libs/chips/image_verify_run.h"
#include "libs/core/ciphers.h"
#include "libs/core/error.h"

namespace qm {

namespace {

// True only when both views have the same length and the same bytes, so an empty view matches only
// another empty view.
bool same(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

bool starts_with_bytes(ByteView whole, ByteView start) {
    // Holds only when start is a non-empty prefix of whole, so an empty anchor or an empty stored
    // field never counts as a match.
    return !start.empty() && start.size() <= whole.size() && std::equal(start.begin(), start.end(), whole.begin());
}

// Key length an AES type takes (XTS: two AES-128 keys).
size_t key_length_for(int aes_type, bool xts) {
    // XTS takes 32 bytes whatever the AES type says; otherwise type 1 gives 16, type 2 gives 32,
    // and any other type gives 24.
    if (xts) return 32;
    return aes_type == 1 ? 16 : aes_type == 2 ? 32 : 24;
}

// An image counts as signed when its header's signature type is non-zero, whether or not a key
// block is present.
bool signed_image(const VerifyRun& v) { return v.header().signature_type != 0; }

// Returns nullopt when the map holds no anchor for the image at all (a chip
// that keeps no application key hash): the other anchors decide.
std::optional<bool> check_efuse_anchor(VerifyRun& v) {
    const ImageVerifyOptions& o = v.options;
    const ImageSummary& s = v.rep.image;
    const std::string field = "public key hash in " + o.efuse_source;
    // An application signed with a key of its own is anchored by the
    // application slot, and only by it.
    const bool app_slot = !o.boot2 && o.efuse->app_has_own_key();
    // When the map reports that the hash lives somewhere else, such as qm520's flash OTP region,
    // the efuse has nothing to compare, so the check fails. An application slot skips this test.
    if (!app_slot && !o.efuse->elsewhere.empty()) {
        v.pass_or_fail(false, "efuse_public_key_hash", field, "a public key hash in the efuse map", o.efuse->elsewhere);
        return false;
    }
    // An image with no public key hash can match no efuse field, so this is a failure rather than
    // a skip.
    if (s.public_key_hash.empty()) {
        v.pass_or_fail(false, "efuse_public_key_hash", field, "an image with a public key", "no public key");
        return false;
    }
    // Returning nullopt here keeps check_anchors from counting the efuse as an applied anchor, so
    // the other anchors decide the trust.
    if (app_slot && (!v.chip.efuse.app || v.chip.efuse.app->hash.rules.empty())) {
        v.status(CheckStatus::skipped, "efuse_public_key_hash", field,
                 fmt::format("the application signs with a key of its own (--appkeys true), and {} keeps no "
                             "application public key hash in the efuse: the efuse anchors no key of this image",
                             v.chip.name));
        return std::nullopt;
    }
    std::string expected, matched, revoked;
    // Every field goes into the expected text. Only the first matching field and the first revoked
    // field are kept. Revocation is found by a prefix match of the stored bytes, apart from
    // efuse_hash_matches.
    for (const EfusePkHash& f : app_slot ? o.efuse->app_hashes : o.efuse->hashes) {
        if (!expected.empty()) expected += "; ";
        expected += f.field + ": " + bytes_to_hex(f.stored) + (f.revoked ? " (revoked)" : "");
        if (matched.empty() && efuse_hash_matches(f, s.public_key_hash)) matched = f.field;
        if (revoked.empty() && f.revoked && starts_with_bytes(s.public_key_hash, f.stored)) revoked = f.field;
    }
    if (expected.empty())
        expected = app_slot ? "(the map holds no application public key hash)" : "(the map holds no public key hash)";
    // A matching hash still fails when the image is unsigned, because the efuse anchors only a key
    // that actually signed.
    const bool ok = !matched.empty() && signed_image(v);
    std::string note = !signed_image(v) ? "the image is not signed" : "";
    // The revoked note replaces the unsigned note, but only when no field matched.
    if (matched.empty() && !revoked.empty()) note = "the key's hash stands in " + revoked + ", which is revoked";
    // For boot2, a hash found only among the application hashes explains the failure without
    // changing the result.
    if (matched.empty() && revoked.empty() && o.boot2)
        for (const EfusePkHash& f : o.efuse->app_hashes)
            if (efuse_hash_matches(f, s.public_key_hash))
                note = "the key's hash stands only in " + f.field +
                       ", the application's slot, which the boot ROM does not check boot2 against";
    v.pass_or_fail(ok, "efuse_public_key_hash", field, expected,
                   hex_or_none(s.public_key_hash) + (matched.empty() ? "" : " (matches " + matched + ")"), note);
    return ok;
}

bool check_pk_hash_anchor(VerifyRun& v) {
    // Precondition: trusted_pk_hash is set, which check_anchors ensures before calling.
    const Bytes& want = *v.options.trusted_pk_hash;
    const ImageSummary& s = v.rep.image;
    // The anchor must be a prefix of the image's hash and either its full length or exactly 24
    // bytes. A 24-byte anchor passes against a 32-byte hash whose first 24 bytes agree. A 16-byte
    // anchor never passes.
    const bool ok = signed_image(v) && starts_with_bytes(s.public_key_hash, want) &&
                    (want.size() == s.public_key_hash.size() || want.size() == 24);
    v.pass_or_fail(ok, "trusted_pk_hash", "public key hash (" + s.hash_algorithm + " of the public key block)",
                   bytes_to_hex(want), s.public_key.empty() ? "no public key" : hex_or_none(s.public_key_hash),
                   signed_image(v) ? "" : "the image is not signed");
    return ok;
}

}  // namespace

void check_anchors(VerifyRun& v) {
    const ImageVerifyOptions& o = v.options;
    const ImageSummary& s = v.rep.image;
    // With no anchor given, no anchor check is reported and key_anchor_matches stays empty.
    if (!o.anchor_given()) {
        v.rep.trust = Trust::no_anchor;
        return;
    }
    bool all = true;
    // An efuse map alone does not make applied true; only a value returned by check_efuse_anchor
    // does.
    bool applied = o.trusted_public_key || o.trusted_pk_hash || o.efuse_problem;
    if (o.trusted_public_key) {
        const bool ok = !s.public_key.empty() && signed_image(v) && same(s.public_key, *o.trusted_public_key);
        v.pass_or_fail(ok, "trusted_public_key", "public key block", hex_or_none(*o.trusted_public_key),
                       !signed_image(v) && s.public_key.empty() ? "no public key" : hex_or_none(s.public_key));
        all = all && ok;
    }
    // The anchor check is called before `&& all` so that it runs and reports even after an earlier
    // failure.
    if (o.trusted_pk_hash) all = check_pk_hash_anchor(v) && all;
    // An efuse map that could not be read counts as a failed anchor, not a missing one.
    if (o.efuse_problem) {
        v.pass_or_fail(false, "efuse_public_key_hash", "public key hash in " + o.efuse_source, "a readable efuse map",
                       *o.efuse_problem);
        all = false;
    }
    if (o.efuse)
        if (const std::optional<bool> ok = check_efuse_anchor(v)) {
            applied = true;
            all = *ok && all;
        }
    if (applied) v.key_anchor_matches = all;
    // Anchored needs every applied anchor to pass and signature_valid to be set. The signature
    // check runs earlier in kImageChecks, so its result is known here.
    v.rep.trust = !applied ? Trust::no_anchor : all && v.signature_valid ? Trust::anchored : Trust::mismatch;
}

namespace {

// The boot ROM decrypts with the key burned in the efuse: a key that only
// matches the image is no use on the device. The key bytes are never shown,
// only where they were looked for.
void confirm_key_in_efuse(VerifyRun& v) {
    const ImageVerifyOptions& o = v.options;
    // With no efuse map there is no slot to compare against, so the key is reported as not checked
    // rather than failed.
    if (o.efuse_map.empty()) {
        v.status(CheckStatus::not_checked, "efuse_aes_key", "AES key slot of the efuse",
                 "AES key not confirmed: no efuse anchor (--trust_efuse) holds the slot the boot ROM decrypts with");
        return;
    }
    std::string matched, looked;
    bool any_key = false;
    // The application key slots apply only outside boot2 and when the efuse gives an application
    // encryption type of 2 or more.
    const bool app_key = !o.boot2 && o.efuse && o.efuse->app_encryption_type >= 2;
    for (const EfuseKeySlot& slot :
         efuse_decryption_key_slots(v.chip, o.efuse_map, v.ram, o.key->size(), v.header().xts, app_key)) {
        looked += (looked.empty() ? "" : "; ") + slot.field;
        // An unburned slot (all zero) holds no key, not the all-zero key.
        const bool burned = std::any_of(slot.stored.begin(), slot.stored.end(), [](uint8_t b) { return b != 0; });
        any_key = any_key || burned;
        // The first burned slot that holds the key wins; later matches are ignored.
        if (burned && matched.empty() && efuse_key_slot_holds(slot, *o.key)) matched = slot.field;
    }
    // key_confirmed records only whether some slot held the key.
    v.rep.key_confirmed = !matched.empty();
    v.pass_or_fail(!matched.empty(), "efuse_aes_key", "AES key slot in " + o.efuse_source,
                   fmt::format("the key given ({} bytes) in {}", o.key->size(), looked),
                   !matched.empty() ? "the key given, in " + matched
                   : any_key        ? "a different key"
                                    : "no key in the slot");
}

void check_plain_data(VerifyRun& v, ByteView want_iv) {
    const BootHeader& h = v.header();
    const ImageVerifyOptions& o = v.options;
    // The plain data of a flash image carry no check value: they are not
    // decrypted (a copy as large as the image) unless the cipher would refuse
    // them, which only XTS does, on a length that is no multiple of 16.
    if (!v.ram && !(h.xts && v.data.size() % 16 != 0)) {
        // A flash image is decrypted only under XTS with a length that is not a multiple of 16,
        // such as 100 bytes, so that the cipher's refusal gets reported.
        v.status(CheckStatus::skipped, "plain_data", "decrypted image data",
                 "the plain data of a flash image carry no check value of their own");
        return;
    }
    try {
        const Bytes plain = h.xts ? aes_xts_decrypt(v.data, *o.key, want_iv)
                                  : aes_decrypt(v.data, *o.key, want_iv, v.ram ? 0 : 1);
        if (v.ram) {
            // The decrypted segment header must have a valid CRC at offset 0. The length at offset
            // 4 must equal the bytes after the header, for example 1000 for kSegmentHeaderLen+1000
            // plain bytes. The CRC at offset 8 must cover those bytes.
            const bool ok = segment_header_crc_valid(plain, 0) &&
                            read_u32_le(plain, 4) == plain.size() - kSegmentHeaderLen &&
                            read_u32_le(plain, 8) == crc32_of(ByteView(plain).subspan(kSegmentHeaderLen));
            v.pass_or_fail(ok, "plain_segment_header",
                           fmt::format("decrypted segment header at {}..{}", v.data_from, v.data_from + kSegmentHeaderLen),
                           "valid segment header CRC, data length and data CRC",
                           ok ? "valid" : "no valid segment header: wrong key or IV, or damaged data");
        } else {
            // A flash image that XTS decrypted without error still has nothing to check.
            v.status(CheckStatus::skipped, "plain_data", "decrypted image data",
                     "the plain data of a flash image carry no check value of their own");
        }
    } catch (const Error& e) {
        // Cipher errors end up in the report as a failed check and do not leave check_decryption.
        v.pass_or_fail(false, "decryption", "image data", "data the cipher takes", e.what());
    }
}

}  // namespace

void check_decryption(VerifyRun& v) {
    const BootHeader& h = v.header();
    const ImageVerifyOptions& o = v.options;
    // Without both key and IV, only an encrypted RAM image reports a skip, since only it has a
    // segment header to check.
    if (!(o.key && o.iv)) {
        if (h.aes_type != 0 && v.ram)
            v.status(CheckStatus::skipped, "plain_segment_header", "encrypted segment header",
                     "no key given (--key and --iv) to decrypt with");
        return;
    }
    // key_given is set before the early returns below, so the report shows that a key was given
    // even when a later check stops.
    v.rep.key_given = true;
    if (h.aes_type == 0) {
        v.pass_or_fail(false, "aes_type", fmt::format("AES type at byte {} bits 2-3", v.g.flags_at),
                       "an encrypted image (a key was given)", "AES type 0: not encrypted");
        return;
    }
    if (o.xts && *o.xts != h.xts) {
        // The mode asked for is not the one the image was encrypted in.
        v.pass_or_fail(false, "xts_mode", fmt::format("XTS mode of the boot header flags at byte {}", v.g.flags_at),
                       fmt::format("--xtsmode {}: {}", *o.xts ? 1 : 0, *o.xts ? "XTS" : "not XTS (CTR or CBC)"),
                       v.rep.image.encryption);
        return;
    }
    if (o.xts) v.pass_or_fail(true, "xts_mode", fmt::format("XTS mode of the boot header flags at byte {}", v.g.flags_at),
                              fmt::format("--xtsmode {}", *o.xts ? 1 : 0), v.rep.image.encryption);
    // For example, AES type 2 without XTS expects 32 bytes, and any XTS image also expects 32.
    const size_t key_len = key_length_for(h.aes_type, h.xts);
    const bool key_ok = o.key->size() == key_len;
    v.pass_or_fail(key_ok, "aes_key_length", "the key given", fmt::format("{} bytes for {}", key_len, v.rep.image.encryption),
                   fmt::format("{} bytes", o.key->size()));
    // The efuse slot comparison runs even when the key length is wrong.
    confirm_key_in_efuse(v);
    const Bytes want_iv = stored_iv(*o.iv, h.xts);
    const auto at = v.layout.iv_at;
    ByteView have_iv = at ? clamped_view(v.image, *at, *at + kIvLen) : ByteView{};
    // When the layout found no IV block, have_iv is empty and the aes_iv check fails.
    v.pass_or_fail(same(want_iv, have_iv), "aes_iv", at ? fmt::format("IV at {}..{}", *at, *at + kIvLen) : "IV block",
                   hex_or_none(want_iv), hex_or_none(have_iv));
    // The plain data are decrypted only with a key of the expected length.
    if (key_ok) check_plain_data(v, want_iv);
}

}  // namespace qm
