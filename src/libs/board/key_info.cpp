#include "libs/board/key_info.h"

#include <openssl/evp.h>

#include <algorithm>
#include <optional>
#include <tuple>

#include "libs/board/artifact_describe.h"
#include "libs/chips/efuse_map.h"
#include "libs/chips/efuse_pk_hash.h"
#include "libs/chips/image.h"
#include "libs/chips/image_module.h"
#include "libs/chips/image_sign.h"
#include "libs/core/context.h"

namespace qm {

namespace {

std::string base64_of(ByteView data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(std::max(n, 0)));
    return out;
}

// One place a chip's efuse update puts the hash: the field (or file) and the
// bytes it then holds.
struct HashForm {
    std::string field;
    Bytes bytes;
    std::string note;
    bool operator==(const HashForm& o) const { return std::tie(field, bytes) == std::tie(o.field, o.bytes); }
};

// The efuse options that move or trim the hash. A chip that does not read one
// places the hash as without it, and that form is then not repeated.
struct Placement {
    std::string options;
    PkHashPlacement placement;
};

std::vector<Placement> placements() {
    std::vector<Placement> out{{"", {}}, {"--pkh192 true", {}}, {"--pkh_to_flash_otp true", {}}};
    out[1].placement.trim_to_192 = true;
    out[2].placement.to_flash_otp = true;
    for (int slot = 0; slot < 4; ++slot) {
        Placement p{"--pkhash_slot " + std::to_string(slot), {}};
        p.placement.slot = slot;
        out.push_back(std::move(p));
    }
    return out;
}

std::string warnings_of(const LineBuffer& lines) {
    std::string out;
    for (const LogLine& l : lines.lines) out += (out.empty() ? "" : "; ") + l.text;
    return out;
}

// An update of an all-zero map and mask, telling its lines to `lines`.
EfuseUpdate blank_update(Context& lines, const EfuseLayout& layout) {
    return {lines, layout, Bytes(layout.map_size, 0), Bytes(std::max(layout.new_mask_size, layout.map_size), 0), 0, 0,
            {}, {}};
}

// The chip's own efuse placement of `hash` on a blank map, read back the way
// the verifier reads an efuse anchor; a hash kept outside the efuse is the
// file the update writes.
std::vector<HashForm> efuse_forms(const Chip& chip, ByteView hash, const PkHashPlacement& placement) {
    const EfuseLayout& layout = chip.efuse;
    LineBuffer lines;
    EfuseUpdate upd = blank_update(lines, layout);
    if (layout.place_pk_hash) layout.place_pk_hash(upd, hash, placement);
    else place_pk_hash_plain(upd, hash);
    const std::string note = warnings_of(lines);
    std::vector<HashForm> out;
    const EfusePkHashes read = efuse_public_key_hashes(chip, upd.map, chip.name);
    // The reader also tries the shorter readings of a field (the first 32
    // bytes of a split 48-byte hash); the placement wrote the longest one.
    for (const EfusePkHash& h : read.hashes) {
        const bool within_longer = std::any_of(read.hashes.begin(), read.hashes.end(), [&](const EfusePkHash& o) {
            return o.at == h.at && o.stored.size() > h.stored.size();
        });
        if (!within_longer) out.push_back({h.field, h.stored, note});
    }
    for (const auto& [file, bytes] : upd.extra_files)
        out.push_back({"file " + file.string(), bytes, read.elsewhere.empty() ? note : read.elsewhere});
    return out;
}

// With --appkeys true the hash goes to the application's field instead, under
// the application signature type the image steps hand over for this key.
std::optional<HashForm> app_form(const Chip& chip, ByteView hash, bool sha384) {
    const auto app_sign_type = chip.image().hooks.app_sign_type;
    if (!chip.efuse.app || !app_sign_type) return std::nullopt;
    LineBuffer lines;
    EfuseUpdate upd = blank_update(lines, chip.efuse);
    const size_t len = place_app_pk_hash(upd, app_sign_type(p384_signature_type(chip, sha384) ? 2 : 1), hash);
    if (!len) return std::nullopt;
    const size_t at = chip.efuse.app->hash.at;
    return HashForm{"application hash, " + efuse_bytes_text(at, at + len), get_bytes(upd.map, at, len),
                    warnings_of(lines)};
}

bool key_usable_on(const Chip& chip, EcCurve curve) { return signing_curve(chip, curve == EcCurve::p384) == curve; }

}  // namespace

ArtifactInfo describe_signing_key(const EcKey& key, const KeyOrigin& origin, const Chip* chip) {
    ArtifactInfo a;
    a.name = origin.name;
    a.size = origin.size;
    a.kind = origin.private_key ? "private_key" : "public_key";
    if (chip) a.chip = std::string(chip->name);
    artifact::Describe d(a);
    const EcCurve curve = key.curve();
    const bool sha384 = curve == EcCurve::p384;
    const size_t l = curve_bytes(curve);
    d.check(true, "key", "key", "a P-256 or P-384 EC key",
            fmt::format("{} {} key", curve_name(curve), origin.private_key ? "private" : "public"));
    d.field("key", std::string(origin.private_key ? "private" : "public"),
            origin.private_key ? "the private value is not shown; below is its public key" : "");
    d.field("curve", std::string(curve_name(curve)));
    const Bytes pk = key.public_bytes(0);
    d.field("public_key", bytes_to_hex(pk),
            fmt::format("X then Y, {} bytes each, as the image's public key block holds it before its CRC", l));
    d.field("public_key_base64", base64_of(pk), "the value --publickey_sign takes");
    const Bytes pk_hash = image_digest(pk, sha384);
    d.field("hash_algorithm", std::string(sha384 ? "SHA-384" : "SHA-256"),
            sha384 ? "the hash of a P-384 key, signed with --secp384r1 true" : "");
    d.field("public_key_hash", bytes_to_hex(pk_hash), "of the public key bytes above; --trust_pkhash takes it");
    d.field("public_key_hash_base64", base64_of(pk_hash), "the value --publickey_hash_sign takes");

    InfoTable forms{"efuse_forms", {"chip", "options", "field", "bytes", "note"}, {}};
    std::string refused;
    for (const Chip& c : chips()) {
        if (chip && &c != chip) continue;
        if (!key_usable_on(c, curve)) {
            refused += (refused.empty() ? "" : ", ") + std::string(c.name);
            continue;
        }
        // The key as this chip's image holds it; its hash is what the efuse update places.
        const Bytes hash = image_digest(key.public_bytes(boot_header_geometry(c).key_coordinate_len), sha384);
        auto add_row = [&](const std::string& options, const HashForm& f) {
            std::string all = sha384 ? "--secp384r1 true" : "";
            if (!options.empty()) all += (all.empty() ? "" : " ") + options;
            forms.rows.push_back({std::string(c.name), all, f.field, bytes_to_hex(f.bytes), f.note});
        };
        const std::vector<HashForm> plain = efuse_forms(c, hash, {});
        for (const Placement& p : placements()) {
            const std::vector<HashForm> got = p.options.empty() ? plain : efuse_forms(c, hash, p.placement);
            if (!p.options.empty() && got == plain) continue;
            for (const HashForm& f : got) add_row(p.options, f);
        }
        if (const std::optional<HashForm> f = app_form(c, hash, sha384)) add_row("--appkeys true", *f);
    }
    a.tables.push_back(std::move(forms));
    const std::string only = fmt::format("{} keys only", curve_name(curve == EcCurve::p256 ? EcCurve::p384 : EcCurve::p256));
    if (!refused.empty()) d.field("not_usable_on", refused, "these chips sign with " + only);
    // The chip asked for has no form of this key: nothing to program.
    if (chip && !refused.empty())
        d.check(false, "chip_curve", "curve", fmt::format("a key {} signs with", chip->name),
                fmt::format("a {} key; {} signs with {}", curve_name(curve), chip->name, only));
    return a;
}

ArtifactInfo describe_unreadable_key(const KeyOrigin& origin, std::string problem) {
    ArtifactInfo a;
    a.name = origin.name;
    a.size = origin.size;
    a.kind = origin.private_key ? "private_key" : "public_key";
    artifact::Describe(a).check(false, "key", "key", "a P-256 or P-384 EC key", std::move(problem));
    return a;
}

namespace {

// The labels of the PEM blocks in `data` ("EC PARAMETERS", "EC PRIVATE KEY",
// ...), in order; none when the text does not start with an armour line.
std::vector<std::string_view> pem_labels(ByteView data) {
    std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    constexpr std::string_view begin = "-----BEGIN ";
    std::vector<std::string_view> labels;
    const size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos || text.substr(start, begin.size()) != begin) return labels;
    for (size_t at = text.find(begin, start); at != std::string_view::npos; at = text.find(begin, at + 1)) {
        const std::string_view rest = text.substr(at + begin.size());
        const size_t end = rest.find("-----");
        if (end == std::string_view::npos || end > 64) break;
        labels.push_back(rest.substr(0, end));
    }
    return labels;
}

bool ends_with_key(std::string_view label) { return label.size() >= 3 && label.substr(label.size() - 3) == "KEY"; }

}  // namespace

// A private key file may start with its curve's parameters block.
bool is_pem_key_text(ByteView data) {
    const std::vector<std::string_view> labels = pem_labels(data);
    return std::any_of(labels.begin(), labels.end(), ends_with_key);
}

bool is_pem_public_key(ByteView data) {
    const std::vector<std::string_view> labels = pem_labels(data);
    return std::none_of(labels.begin(), labels.end(),
                        [](std::string_view l) { return ends_with_key(l) && l != kPublicKeyPemLabel; }) &&
           std::find(labels.begin(), labels.end(), kPublicKeyPemLabel) != labels.end();
}

}  // namespace qm
