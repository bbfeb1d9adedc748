/*
 * Checks a whole-flash dump and splits it into files. dump_partition clears the report and the
 * claimed ranges, then calls three steps in turn. check_header tests the boot magic, the two
 * partition table magics and the boot header CRC. parse_boot2 hashes and signature-checks boot2.
 * parse_partition verifies the table CRCs and walks each entry; entries whose names start with FW
 * or mfg get header, length, hash and signature checks. Every result becomes a VerifyCheck in the
 * FlashEntryReport that begin_entry opened last, and the report's verdict and failure lists are
 * read from these. claim makes sure each byte of the dump goes into at most one written part, and
 * check_bytes runs the same path over bytes held in memory, where nothing is written.
 */
#include "libs/board/flash_image_check.h"

#include <algorithm>
#include <optional>
#include <exception>
#include <filesystem>
#include <tuple>

#include "libs/chips/image.h"
#include "libs/core/ciphers.h"
#include "libs/core/file_io.h"
#include "libs/core/error.h"
#include "libs/core/log.h"  // the formatters of hexb() and hex0x(); the lines go to the report
#include "libs/formats/partition_table.h"
#include "libs/formats/whole_flash.h"

namespace qm {

namespace fs = std::filesystem;

namespace {

// The whole-flash check compares the first 32 bytes of the hash field with SHA-256.
constexpr size_t kHashLen = 32;

// Returns false instead of reading past the end when the text does not fit. The first test also
// keeps data.size() - offset from wrapping below zero.
bool has_text_at(ByteView data, size_t offset, std::string_view text) {
    if (offset > data.size() || data.size() - offset < text.size()) return false;
    return std::equal(text.begin(), text.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                      [](char c, uint8_t b) { return static_cast<uint8_t>(c) == b; });
}

// The lengths are compared too, so a shorter view never matches just the prefix of a longer one.
bool same_bytes(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// Well-formed UTF-8 as a strict decoder accepts it: no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool is_valid_utf8(ByteView s) {
    size_t i = 0;
    while (i < s.size()) {
        uint8_t c = s[i];
        size_t extra;
        uint32_t cp;
        if (c < 0x80) { ++i; continue; }
        // Lead bytes 0xC0 and 0xC1 are refused because they could only encode code points below
        // 0x80. Lead bytes above 0xF4 are refused because they would start code points above
        // U+10FFFF.
        if (c >= 0xC2 && c <= 0xDF) { extra = 1; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { extra = 2; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { extra = 3; cp = c & 0x07; }
        else return false;
        // The sequence needs `extra` continuation bytes after position i. When size - i <= extra,
        // the end of the data cuts it off.
        if (s.size() - i <= extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Overlong three- and four-byte forms are caught here by their decoded value. For example,
        // E0 80 80 decodes to 0, which is below 0x800, and is refused. Surrogates D800..DFFF are
        // refused the same way.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// An unexpected failure inside one of the checks is told with its own text
// and turns into a failed check, as a damaged dump is the normal case here.
template <typename Check>
bool guarded(CheckLines say, Check&& check) {
    try {
        return check();
    } catch (const OutputCollision&) {
        throw;  // a dump that would replace a file of the run: a usage error, not a failed check
    } catch (const std::exception& e) {
        say.info("{}", e.what());
        say.info("[Warning] Check header[boot2/partition/app] failed");
        return false;
    }
}

}  // namespace

// Each '/', '\\', ':' and control byte is replaced by '_' one for one, so the name keeps its
// length.
std::string plain_file_name(std::string_view entryname) {
    std::string out(entryname);
    // ':' would name a drive or a stream on Windows; control characters have
    // no place in a file name.
    for (char& c : out)
        if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
    // "." and ".." would name the output folder itself or its parent, so they become "_" and "__".
    if (out == "." || out == "..") out.assign(out.size(), '_');
    return out;
}

FlashImageChecker::FlashImageChecker(const Chip& chip) : chip_(chip) {}

// Check lines go into the report's own line list and not straight to a log.
CheckLines FlashImageChecker::say() { return {report_.lines}; }

// Verifies with the checker's anchors, with boot2 set for this image and no key, IV or XTS. An
// unsigned image passes when no anchor is given. Only the signature, efuse public key hash and
// trust anchor checks are told and noted; any other check id is passed over.
bool FlashImageChecker::check_signature(ByteView image, const std::string& who, bool boot2) {
    ImageVerifyOptions anchors = anchors_;
    anchors.boot2 = boot2;
    anchors.key.reset();  // the whole-flash check decrypts nothing
    anchors.iv.reset();
    anchors.xts.reset();
    const ImageVerifyReport report = verify_image(chip_, image, anchors, who);
    // The trust is set only for a signed image, on the entry opened last. This way not_anchored
    // names signed images only.
    if (!report_.entries.empty() && report.image.signature_type != 0) report_.entries.back().trust = report.trust;
    if (report.image.signature_type == 0 && !anchors.anchor_given()) return true;
    bool ok = true;
    for (const VerifyCheck& c : report.checks) {
        if (c.id == "signature") {
            if (c.status == CheckStatus::pass) {
                say().info("{} signature correct ({})", who, report.image.signature);
            } else {
                say().info("{} signature error: {}", who, c.found);
                ok = false;
            }
        } else if (c.id == "efuse_public_key_hash") {
            if (c.status == CheckStatus::pass) {
                say().info("{} public key hash matches the efuse: {}", who, c.found);
            } else {
                say().info("{} public key hash not in the efuse: expected {}, found {}", who, c.expected, c.found);
                ok = false;
            }
        } else if (c.id == "trusted_public_key" || c.id == "trusted_pk_hash") {
            const char* what = c.id == "trusted_public_key" ? "public key" : "public key hash";
            if (c.status == CheckStatus::pass) {
                say().info("{} {} matches the trust anchor", who, what);
            } else {
                say().info("{} {} does not match the trust anchor: expected {}, found {}", who, what, c.expected, c.found);
                ok = false;
            }
        } else {
            continue;
        }
        // Reached only for the three handled ids. The note holds the found value, followed by the
        // check's own note after "; " when that note is present.
        note(c.status == CheckStatus::pass, c.id, c.note.empty() ? c.found : c.found + "; " + c.note);
    }
    return ok;
}

// Control bytes become \xNN escapes, so a tab becomes \x09. Every other byte, non-ASCII ones
// included, passes through unchanged.
std::string printable_name(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        else out += c;
    }
    return out;
}

// Bytes given to check_bytes take precedence. Otherwise the file is read, bounded by the largest
// flash plus one table area, and cached by path. An empty cache is read again on each call.
ByteView FlashImageChecker::read_input(const std::string& imgfile) {
    if (in_memory_) return *in_memory_;
    if (cached_path_ != imgfile || cached_.empty()) {
        cached_ = read_bounded_input(outputs_, imgfile, kLargestFlashSize + kPartitionTableAreaLen,
                                     "the largest flash of the chip catalogue");
        cached_path_ = imgfile;
    }
    return cached_;
}

void FlashImageChecker::begin_entry(std::string name, uint64_t offset) {
    report_.entries.push_back({std::move(name), offset, {}, {}});
}

void FlashImageChecker::note(bool ok, std::string id, std::string text) {
    note_status(ok ? CheckStatus::pass : CheckStatus::fail, std::move(id), std::move(text));
}

void FlashImageChecker::note_status(CheckStatus status, std::string id, std::string text) {
    // A note made before any entry is open goes into a "whole-flash image" entry created for it,
    // so the check is still recorded.
    if (report_.entries.empty()) begin_entry("whole-flash image", 0);
    report_.entries.back().checks.push_back({std::move(id), "", status, "", "", std::move(text)});
}

bool FlashImageChecker::claim(uint64_t from, uint64_t to) {
    if (to <= from) return true;
    for (const auto& [f, t] : dumped_)
        if (from < t && f < to) return false;
    dumped_.emplace_back(from, to);
    return true;
}

bool FlashEntryReport::any_failed() const {
    return std::any_of(checks.begin(), checks.end(), [](const VerifyCheck& c) { return c.status == CheckStatus::fail; });
}

// An entry with no checks, or with only skipped checks, is not passed even though nothing failed.
bool FlashEntryReport::passed() const {
    return !any_failed() &&
           std::any_of(checks.begin(), checks.end(), [](const VerifyCheck& c) { return c.status == CheckStatus::pass; });
}

// An entry counts as checked only if at least one of its checks was not skipped. A data partition,
// which gets only a skipped check, therefore counts as unchecked.
bool FlashEntryReport::checked() const {
    return std::any_of(checks.begin(), checks.end(), [](const VerifyCheck& c) { return c.status != CheckStatus::skipped; });
}

std::vector<std::string> FlashCheckReport::failed() const {
    std::vector<std::string> out;
    for (const FlashEntryReport& e : entries)
        for (const VerifyCheck& c : e.checks)
            if (c.status == CheckStatus::fail) out.push_back(e.name + ": " + c.id);
    return out;
}

std::vector<std::string> FlashCheckReport::failure_reasons() const {
    std::vector<std::string> out;
    for (const FlashEntryReport& e : entries)
        for (const VerifyCheck& c : e.checks) {
            if (c.status != CheckStatus::fail) continue;
            // The check's note is preferred over its found value as the reason. A failed check
            // with neither gets no parentheses.
            const std::string& why = !c.note.empty() ? c.note : c.found;
            out.push_back(e.name + ": " + c.id + (why.empty() ? "" : " (" + why + ")"));
        }
    return out;
}

size_t FlashCheckReport::check_count() const {
    size_t n = 0;
    for (const FlashEntryReport& e : entries)
        n += static_cast<size_t>(std::count_if(e.checks.begin(), e.checks.end(),
                                               [](const VerifyCheck& c) { return c.status != CheckStatus::skipped; }));
    return n;
}

std::vector<std::string> FlashCheckReport::not_anchored() const {
    std::vector<std::string> out;
    for (const FlashEntryReport& e : entries)
        if (e.trust == Trust::no_anchor) out.push_back(e.name);
    return out;
}

namespace {

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

}  // namespace

// When the run passed, the text gives the number of non-skipped checks, names signed entries that
// had no trust anchor, and lists entries with nothing checked. When it failed but no check failed,
// the text says the file could not be read.
std::string FlashCheckReport::verdict() const {
    if (passed) {
        std::vector<std::string> unchecked;
        for (const FlashEntryReport& e : entries)
            if (!e.checked()) unchecked.push_back(e.name);
        const std::vector<std::string> open = not_anchored();
        std::string text = open.empty() ? fmt::format("PASS, {} checks", check_count())
                                        : fmt::format("not anchored: no trust anchor given for the signed {}; {} checks passed",
                                                      joined(open), check_count());
        if (!unchecked.empty()) text += "; nothing to check in " + joined(unchecked);
        return text;
    }
    std::string text;
    for (const std::string& f : failed()) text += (text.empty() ? "" : "; ") + f;
    return "FAIL: " + (text.empty() ? std::string("the whole-flash image could not be read") : text);
}

// For the length of the check, read_input returns `data` and write_output writes nothing. `name`
// takes the place of the file path in messages.
bool FlashImageChecker::check_bytes(ByteView data, const std::string& name) {
    in_memory_ = data;
    const bool passed = dump_partition(name);
    in_memory_.reset();
    return passed;
}

void FlashImageChecker::write_output(const std::string& name, ByteView data) const {
    if (in_memory_) return;
    // An output folder of "." keeps the bare name, without a "./" prefix.
    const std::string file = output_dir_ == "." ? name : (fs::path(output_dir_) / name).string();
    std::error_code ec;
    // fs::equivalent with an error code returns false when either path does not exist, so a new
    // output name passes.
    if (!input_.empty() && fs::equivalent(file, input_, ec))
        throw OutputCollision(file + ": a part the check writes would replace the whole-flash image being checked (" +
                                  input_ + "); choose another file or another folder for the parts",
                              file, input_);
    // The names come from the image being checked: a link in their place is
    // replaced, never followed.
    write_file_atomic_no_follow(outputs_, file, data);
}

// Names are made unique within the checker. A second "FW" becomes "FW_2" and a third "FW_3". Two
// entry names that map to the same plain name are numbered in the same way.
std::string FlashImageChecker::output_name_for(const std::string& entryname) {
    const std::string plain = plain_file_name(entryname);
    std::string file = plain;
    for (int n = 2; !used_names_.insert(file).second; ++n) file = plain + "_" + std::to_string(n);
    // The warning is given whenever the file name differs from the entry name, including when only
    // a number suffix was added.
    if (file != entryname)
        say().info("[Warning] Partition name \"{}\" is not a plain file name, its files are named \"{}\"",
                  printable_name(entryname), file);
    return file;
}

namespace {

// What the checker reads from one boot header and the image behind it.
struct ImageFacts {
    int sign = 0;
    int encrypt = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
    Bytes stored_hash;
    Bytes hash;  // SHA-256 of the AES IV block and the image bytes present
    // Widened to 64 bits so offset + length cannot wrap. For example, offset 0xFFFFFF00 with
    // length 0x200 ends at 0x100000100.
    uint64_t end() const { return uint64_t{offset} + length; }
    // Reads the first four bytes of the stored hash, little-endian, and compares them with the
    // no-hash marker.
    bool has_no_hash_marker() const { return read_u32_le(stored_hash, 0, "image hash") == kNoHashMarker; }
};

// `data` starts with a boot header; `what` names it in errors.
ImageFacts read_image(const Chip& chip, ByteView data, const std::string& what) {
    const BootHeader h = read_boot_header(data, boot_header_geometry(chip), what);
    ImageFacts f;
    f.offset = h.image_offset;
    f.length = h.image_length;
    f.stored_hash = Bytes(h.image_hash.begin(), h.image_hash.begin() + kHashLen);
    f.sign = h.signature_type;
    f.encrypt = h.aes_type;
    // A short image is hashed as far as it goes; the length check reports it.
    ByteView image = clamped_view(data, f.offset, f.end());
    // Without an IV, only the image bytes are hashed. With an IV, the whole IV block and then the
    // image bytes are fed into one SHA-256 pass.
    if (!h.iv) {
        f.hash = sha256_of(image);
    } else {
        const Bytes iv_block = get_bytes(data, h.iv->whole().offset, h.iv->whole().length, what + " IV block");
        const ByteView parts[] = {iv_block, image};
        f.hash = sha256_of(std::span<const ByteView>(parts));
    }
    return f;
}

// After a boot2 hash error: the other chips under whose layout the header
// passes its CRC check and the hash holds, when there are any.
std::string boot2_other_chip_hint(const Chip& chip, ByteView data) {
    // Each other chip is tried in turn. A chip matches when, under its layout, the header CRC
    // holds or is ignored, the image lies within the data, and a real stored hash equals the
    // computed one. A chip whose layout cannot be read at all does not match.
    return other_chip_hint(chip, [&](const Chip& other) {
        try {
            const BootHeader h = read_boot_header(data, boot_header_geometry(other), "boot2");
            if (!h.header_crc_ignored && !h.header_crc.ok()) return false;
            const ImageFacts f = read_image(other, data, "boot2");
            return data.size() >= f.end() && !f.has_no_hash_marker() && same_bytes(f.hash, f.stored_hash);
        } catch (const std::exception&) {
            return false;  // not even a header of that layout
        }
    });
}

// Compares the stored hash with the computed one unless the image carries
// the no-hash marker; `who` starts the log lines ("Boot2", "Image").
bool check_image_hash(CheckLines say, const ImageFacts& f, std::string_view who) {
    // The marker counts as a pass with its own line, so an image stored without a hash is not
    // failed.
    if (f.has_no_hash_marker()) {
        say.info("{} not cal hash", who);
        return true;
    }
    if (!same_bytes(f.hash, f.stored_hash)) {
        say.info("{} hash error", who);
        return false;
    }
    say.info("{} hash correct", who);
    return true;
}

}  // namespace

// Each call starts from an empty report and no claimed ranges. A header failure stops the check at
// once, because boot2 and the table are not where they should be. Passing needs both later steps
// to succeed and no failing check in any entry.
bool FlashImageChecker::dump_partition(const std::string& imgfile) {
    report_ = {};
    dumped_.clear();
    if (!check_header(imgfile)) {
        say().error("[Error] Not a whole_flash_data.bin file");
        return false;
    }
    // A failed boot2 or entry is reported and the check goes on, so that one
    // run names every part that fails.
    const bool boot2_ok = parse_boot2(imgfile);
    if (!boot2_ok) say().error("[Error] Boot2 parse failed");
    const bool table_ok = parse_partition(imgfile);
    if (!table_ok) say().error("[Error] Partition parse failed");
    report_.passed = boot2_ok && table_ok && report_.failed().empty();
    return report_.passed;
}

bool FlashImageChecker::check_header(const std::string& imgfile) {
    begin_entry("whole-flash image", 0);
    // Only four things are tested here: the boot magic, the table magic at both table addresses,
    // and the header CRC. An ignored CRC passes without the stored value being compared.
    const bool ok = guarded(say(), [&] {
        ByteView data = read_input(imgfile);
        if (!has_boot_magic(data)) {
            say().error("[Error] Bootheader not found");
            note(false, "boot_magic", "bytes 0..4 are neither QXNP nor QXAP");
            return false;
        }
        if (!has_text_at(data, kPartitionTableAddr0, kPartitionTableMagic) ||
            !has_text_at(data, kPartitionTableAddr1, kPartitionTableMagic)) {
            say().error("[Error] Partition not found");
            note(false, "table_magic", "no QXPT at 0xe000 and 0xf000");
            return false;
        }
        // The file reaches past 0xF000 here, so the whole header is present;
        // the blocks behind it are read with boot2.
        const BootHeader header = read_boot_header_partial(data, boot_header_geometry(chip_), imgfile + ": boot2").header;
        if (header.header_crc_ignored) {
            say().info("Bootheader crc ignore");
            note(true, "boot2_header_crc", "the CRC ignore bit is set");
            return true;
        }
        if (!header.header_crc.ok()) {
            say().info("Bootheader crc error");
            say().info("Calc:{}", hexb(pack_u32_le(header.header_crc.computed)));
            say().info("File:{}", hexb(pack_u32_le(header.header_crc.stored)));
            note(false, "boot2_header_crc", "the boot header CRC does not match");
            return false;
        }
        say().info("Bootheader crc correct");
        note(true, "boot2_header_crc");
        return true;
    });
    // A failure that left no failed check is recorded as a failed read, so the entry still shows
    // why it failed. This happens with an exception, whose text guarded has already told.
    if (!ok && !report_.entries.back().any_failed()) note(false, "read", "the file could not be read whole");
    return ok;
}

bool FlashImageChecker::parse_boot2(const std::string& imgfile) {
    begin_entry("boot2", 0);
    const bool ok = guarded(say(), [&] {
        ByteView data = read_input(imgfile);
        // input_ is set here so that write_output can refuse an output file that is the dump
        // itself.
        input_ = imgfile;
        say().info("File len = {}", data.size());
        ImageFacts boot2 = read_image(chip_, data, imgfile + ": boot2");
        say().info("Boot2 sign = {}", boot2.sign);
        say().info("Boot2 encrypt = {}", boot2.encrypt);
        say().info("Boot2 offset = {}", boot2.offset);
        say().info("Boot2 len = {}", boot2.length);
        say().info("Boot2 hash = {}", hexb(boot2.hash));
        // Written before the checks, so a damaged boot2 can still be looked at.
        write_output("boot2_with_header.bin", clamped_view(data, 0, boot2.end()));
        write_output("partition.bin",
                     clamped_view(data, kPartitionTableAddr0, kPartitionTableAddr1 + kPartitionTableAreaLen));
        // The boot2 bytes up to the end of the file and both table copies are claimed here. A
        // partition entry over them is then refused instead of being dumped a second time.
        claim(0, std::min<uint64_t>(boot2.end(), data.size()));
        claim(kPartitionTableAddr0, kPartitionTableAddr1 + kPartitionTableAreaLen);
        // The length test comes after the files are written and the ranges claimed. A truncated
        // boot2 is therefore still dumped as far as the file goes.
        if (data.size() < boot2.end()) {
            say().info("Boot2 is corrupt");
            note(false, "image_bounds", "the image runs past the end of the file");
            return false;
        }
        const bool hash_ok = check_image_hash(say(), boot2, "Boot2");
        note(hash_ok, "image_hash", hash_ok ? "" : "the stored hash does not match the image");
        if (!hash_ok) {
            const std::string hint = boot2_other_chip_hint(chip_, data);
            if (!hint.empty()) say().info("{}", hint);
        }
        // The signature is checked even after a hash failure, so both results are noted. The step
        // passes only when both hold.
        return check_signature(clamped_view(data, 0, boot2.end()), "Boot2", true) && hash_ok;
    });
    if (!ok && !report_.entries.back().any_failed()) note(false, "boot2", "boot2 could not be read");
    return ok;
}

bool FlashImageChecker::parse_partition(const std::string& imgfile) {
    begin_entry("partition table", kPartitionTableAddr0);
    bool entries_ok = true;
    const bool ok = guarded(say(), [&] {
        ByteView data = read_input(imgfile);
        input_ = imgfile;
        // The header and the entry area are read from the start of this view, that is, the table
        // copy at kPartitionTableAddr0.
        ByteView table = clamped_view(data, kPartitionTableAddr0, data.size());
        std::optional<PartitionTableHeader> header = read_partition_table_header(table);
        // fail throws. guarded tells its text and turns it into a failed check, and the note after
        // guarded records that the table could not be read.
        if (!header) fail(imgfile + ": partition table header cut off by the end of the file");
        say().info("Partition magic:{}", hexb(header->magic));
        say().info("Partition version:{}", header->version);
        say().info("Partition entry count:{}", header->count);
        say().info("Partition age:{}", header->age);
        say().info("Partition table crc32:{}", hexb(header->stored_crc));
        if (!header->crc_ok()) {
            say().info("Partition table crc32 error, cal={}", hexb(header->computed_crc));
            note(false, "table_header_crc", "the table header CRC does not match");
            return false;
        }
        note(true, "table_header_crc");
        // A table holds 16 entries: a larger count is refused before any entry
        // is read or dumped (a hostile count could point thousands at one region).
        if (header->count > kPartitionEntryMax) {
            say().info("Partition entry count {} is more than the {} entries a table holds", header->count,
                      kPartitionEntryMax);
            note(false, "entry_count", fmt::format("{} entries, at most {}", header->count, kPartitionEntryMax));
            return false;
        }
        // A count that runs past the end of the file leaves the entries or their
        // CRC short, and the CRC comparison fails on that.
        PartitionEntryArea area = read_partition_entry_area(table, header->count);
        say().info("Partition entry crc32:{}", hexb(area.stored_crc));
        if (!area.crc_ok()) {
            say().info("Partition entry crc32 error, cal={}", hexb(area.computed_crc));
            note(false, "entries_crc", "the entries' CRC does not match");
            return false;
        }
        note(true, "entries_crc");
        // Each entry opens its own report entry under its printable name. A failing entry sets
        // entries_ok and the loop moves on, so one run reports every bad entry.
        for (size_t i = 0; i < header->count; ++i) {
            PartitionEntry entry = decode_partition_entry(area.entries, i);
            std::string name(entry.name.begin(), entry.name.end());
            begin_entry(printable_name(name), entry.address0);
            if (!is_valid_utf8(entry.name)) {
                say().info("{}: name of partition entry {} is not valid UTF-8: b'{}'", imgfile, i, bytes_to_hex(entry.name));
                say().info("[Warning] Check header[boot2/partition/app] failed");
                note(false, "entry_name", "not valid UTF-8");
                entries_ok = false;
                continue;
            }
            say().info("{}", std::string(39, '-'));
            say().info("Partition name:{}", printable_name(name));
            say().info("Partition start_addr0:{}", hex0x(entry.address0));
            say().info("Partition start_addr1:{}", hex0x(entry.address1));
            say().info("Partition max_len0:{}", hex0x(entry.size0));
            say().info("Partition max_len1:{}", hex0x(entry.size1));
            say().info("Partition length:{}", hex0x(entry.len));
            say().info("Partition age:{}", entry.age);
            const uint64_t entry_end = uint64_t{entry.address0} + entry.size0;
            // Each byte of the file is dumped with one part at most.
            const uint64_t end = std::min<uint64_t>(uint64_t{entry.address0} + entry.size0, data.size());
            if (!claim(entry.address0, end)) {
                say().info("Partition {} overlaps a part dumped before: its files are not written", printable_name(name));
                note(false, "overlap", "its bytes were dumped with an earlier part");
                entries_ok = false;
                continue;
            }
            // The view runs to the end of the file rather than stopping at max_len0. This lets a
            // firmware header's offset and length be checked against the bytes that are actually
            // present.
            if (!parse_one_partition_entry(name, clamped_view(data, entry.address0, data.size()), entry.size0)) {
                if (!report_.entries.back().any_failed())
                    note(false, "entry", "the entry could not be read");
                entries_ok = false;
            } else if (entry_end > kLargestFlashSize) {
                // No chip's flash holds a partition past the largest flash of the catalogue.
                say().info("Partition {} is not in the flash: {}..{} runs past the {} bytes of the largest flash",
                           printable_name(name), hex0x(entry.address0), hex0x(entry_end), kLargestFlashSize);
                note(false, "entry_bounds",
                     fmt::format("not in the flash: {}..{} runs past the {} bytes of the largest flash",
                                 hex0x(entry.address0), hex0x(entry_end), kLargestFlashSize));
                entries_ok = false;
            } else if (report_.entries.back().checks.empty()) {
                // A data partition: said what was (not) looked at, never a pass.
                note_status(CheckStatus::skipped, "data",
                            entry.size0 == 0 ? std::string("an empty partition (max_len0 0): nothing to check or dump")
                            : entry.address0 >= data.size()
                                ? fmt::format("not in the file: it starts at {}, the file ends at {}; nothing to check "
                                              "or dump", hex0x(entry.address0), hex0x(data.size()))
                            : entry_end > data.size()
                                ? fmt::format("data carry no check value; cut at the end of the file: {} of {} bytes "
                                              "dumped", data.size() - entry.address0, entry.size0)
                                : std::string("data carry no check value; dumped"));
            }
        }
        return true;
    });
    if (!ok && !report_.entries.back().any_failed()) note(false, "partition_table", "the table could not be read");
    return ok && entries_ok;
}

// For firmware entries the checks run in this order: an allowed empty erased area is skipped, then
// the boot magic, the length against maxlen, the image within the data, and the hash. After that
// the files are written and the signature is checked. Other entries are dumped up to maxlen
// without any check.
bool FlashImageChecker::parse_one_partition_entry(const std::string& entryname, ByteView entrydata, uint32_t maxlen) {
    return guarded(say(), [&] {
        say().info("{}", printable_name(entryname));
        const std::string file = output_name_for(entryname);
        bool firmware = entryname.starts_with("FW") || entryname.starts_with("mfg");
        if (firmware) {
            const ByteView area = entrydata.first(std::min<size_t>(maxlen, entrydata.size()));
            // Only names in empty_entries_ may be wholly erased. For any other firmware entry, an
            // all-0xFF area fails the magic test below.
            if (empty_entries_.count(entryname) &&
                std::all_of(area.begin(), area.end(), [](uint8_t b) { return b == 0xFF; })) {
                say().info("Partition {} is empty: no image was placed there", printable_name(entryname));
                report_.entries.back().checks.push_back({"firmware_header", "", CheckStatus::skipped, "",
                                                         "empty (erased)", "no image was placed in this partition"});
                return true;
            }
            if (!has_boot_magic(entrydata)) {
                say().info("No firmware header found");
                note(false, "firmware_header", "no boot header magic at start_addr0");
                return false;
            }
            ImageFacts fw = read_image(chip_, entrydata, "partition " + entryname);
            say().info("sign = {}", fw.sign);
            say().info("encrypt = {}", fw.encrypt);
            say().info("offset = {}", fw.offset);
            say().info("Len = {}", fw.length);
            say().info("Hash = {}", hexb(fw.hash));
            say().info("Max size = {}", maxlen);
            if (fw.length > maxlen) {
                say().info("Image actual size is larger than max len");
                note(false, "image_length", fmt::format("{} bytes, max_len0 {}", fw.length, maxlen));
                return false;
            }
            if (entrydata.size() < fw.end()) {
                say().info("Image is corrupt");
                note(false, "image_bounds", "the image runs past the end of the file");
                return false;
            }
            const bool hash_ok = check_image_hash(say(), fw, "Image");
            note(hash_ok, "image_hash", hash_ok ? "" : "the stored hash does not match the image");
            if (!hash_ok) return false;
            say().info("Create {}.bin", file);
            // Both files are written only once the hash holds, but before the signature check, so
            // an image whose signature fails is still dumped.
            write_output(file + ".bin", entrydata.subspan(fw.offset, fw.length));
            write_output(file + "_with_header.bin", entrydata.first(static_cast<size_t>(fw.end())));
            if (!check_signature(entrydata.first(static_cast<size_t>(fw.end())), "Image", false)) return false;
        } else if (maxlen != 0 && !entrydata.empty()) {
            say().info("Create {}.bin", file);
            write_output(file + ".bin", entrydata.first(std::min<size_t>(maxlen, entrydata.size())));
        }
        return true;
    });
}

}  // namespace qm
