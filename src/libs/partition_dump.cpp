#include "libs/partition_dump.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <tuple>

#include "libs/core/chip_catalogue.h"
#include "libs/core/ciphers.h"
#include "libs/core/file_io.h"
#include "libs/core/log.h"

namespace qm {

namespace fs = std::filesystem;

namespace {

constexpr size_t kEntryLen = 36;
constexpr size_t kTableHeaderLen = 16;
constexpr size_t kNameAt = 3;
constexpr size_t kNameLen = 9;
constexpr size_t kHashLen = 32;
// A hash field starting with this u32 means the image was built without a hash.
constexpr uint32_t kNoHashMarker = 0xDEADBEEF;

// The bytes [from, to) of `data`, cut at its end; empty when `from` lies beyond.
// Offsets come from the file, so they are taken as 64-bit and never trusted.
ByteView clamp_slice(ByteView data, uint64_t from, uint64_t to) {
    if (from >= data.size() || to <= from) return {};
    uint64_t end = std::min<uint64_t>(to, data.size());
    return data.subspan(static_cast<size_t>(from), static_cast<size_t>(end - from));
}

bool has_text_at(ByteView data, size_t offset, std::string_view text) {
    if (offset > data.size() || data.size() - offset < text.size()) return false;
    return std::equal(text.begin(), text.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                      [](char c, uint8_t b) { return static_cast<uint8_t>(c) == b; });
}

bool has_boot_magic(ByteView data) { return has_text_at(data, 0, "QXNP") || has_text_at(data, 0, "QXAP"); }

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
        if (c >= 0xC2 && c <= 0xDF) { extra = 1; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { extra = 2; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { extra = 3; cp = c & 0x07; }
        else return false;
        if (s.size() - i <= extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// An unexpected failure inside one of the checks is logged with its own text
// and turns into a failed check, as a damaged dump is the normal case here.
template <typename Check>
bool guarded(Check&& check) {
    try {
        return check();
    } catch (const std::exception& e) {
        printf(e.what());
        printf("[Warning] Check header[boot2/partition/app] failed");
        return false;
    }
}

}  // namespace

std::string plain_file_name(std::string_view entryname) {
    std::string out(entryname);
    // ':' would name a drive or a stream on Windows.
    for (char& c : out)
        if (c == '/' || c == '\\' || c == ':') c = '_';
    if (out == "." || out == "..") out.assign(out.size(), '_');
    return out;
}

FWChecker::FWChecker(const std::string& main_chip) : chip_(main_chip) {}

void FWChecker::write_output(const std::string& file, ByteView data) const {
    std::error_code ec;
    if (!input_.empty() && fs::equivalent(file, input_, ec))
        throw std::runtime_error(file + ": is the image being checked, not replaced by this output");
    write_file_atomic(file, data);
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
    uint64_t end() const { return uint64_t{offset} + length; }
    bool has_no_hash_marker() const { return read_u32_le(stored_hash, 0, "image hash") == kNoHashMarker; }
};

size_t checked_header_len(const std::string& chip) {
    size_t len = get_bootheader_len(chip);
    if (len < 8) throw std::runtime_error("no boot header layout known for chip " + chip);
    return len;
}

// `data` starts with a boot header; `what` names it in errors.
ImageFacts read_image(const std::string& chip, ByteView data, const std::string& what) {
    size_t header_len = checked_header_len(chip);
    if (data.size() < header_len)
        throw std::runtime_error(what + ": boot header cut off by the end of the file (" +
                                 std::to_string(data.size()) + " of " + std::to_string(header_len) + " bytes)");
    ByteView header = data.first(header_len);
    auto [offset_at, length_at, hash_at] = get_bootheader_info(chip);
    ImageFacts f;
    f.offset = read_u32_le(header, offset_at, what + " image offset");
    f.length = read_u32_le(header, length_at, what + " image length");
    f.stored_hash = get_bytes(header, hash_at, kHashLen, what + " image hash");
    std::tie(f.sign, f.encrypt) = get_bootheader_secure_boot_flag(chip, header);
    // A short image is hashed as far as it goes; the length check reports it.
    ByteView image = clamp_slice(data, f.offset, f.end());
    Bytes iv = get_aes_iv(chip, data);
    if (iv.empty()) {
        f.hash = img_create_sha256_data(image);
    } else {
        append(iv, image);
        f.hash = img_create_sha256_data(iv);
    }
    return f;
}

// Compares the stored hash with the computed one unless the image carries
// the no-hash marker; `who` starts the log lines ("Boot2", "Image").
bool check_image_hash(const ImageFacts& f, std::string_view who) {
    if (f.has_no_hash_marker()) {
        printf(who, " not cal hash");
        return true;
    }
    if (!same_bytes(f.hash, f.stored_hash)) {
        printf(who, " hash error");
        return false;
    }
    printf(who, " hash correct");
    return true;
}

}  // namespace

bool FWChecker::dump_partition(const std::string& imgfile) {
    if (!check_header(imgfile)) {
        printf_red("[Error] Not a whole_flash_data.bin file");
        return false;
    }
    if (!parse_boot2(imgfile)) {
        printf_red("[Error] Boot2 parse failed");
        return false;
    }
    if (!parse_partition(imgfile)) {
        printf_red("[Error] Partition parse failed");
        return false;
    }
    return true;
}

bool FWChecker::check_header(const std::string& imgfile) {
    return guarded([&] {
        Bytes data = read_file(imgfile);
        if (!has_boot_magic(data)) {
            printf_red("[Error] Bootheader not found");
            return false;
        }
        if (!has_text_at(data, kPartitionTableAddr0, "QXPT") || !has_text_at(data, kPartitionTableAddr1, "QXPT")) {
            printf_red("[Error] Partition not found");
            return false;
        }
        // The file reaches past 0xF000 here, so the whole header is present.
        size_t header_len = checked_header_len(chip_);
        ByteView header = ByteView(data).first(header_len);
        // The chip modules write the header CRC over bytes 0 up to the CRC
        // itself; checking the same stretch lets images made here pass.
        Bytes calc = get_crc32_bytearray(header.first(header_len - 4));
        ByteView stored = header.subspan(header_len - 4, 4);
        if (get_bootheader_crc_ignore(chip_, header)) {
            printf("Bootheader crc ignore");
            return true;
        }
        if (!same_bytes(calc, stored)) {
            printf("Bootheader crc error");
            printf("Calc:", hexb(calc));
            printf("File:", hexb(stored));
            return false;
        }
        printf("Bootheader crc correct");
        return true;
    });
}

bool FWChecker::parse_boot2(const std::string& imgfile) {
    return guarded([&] {
        Bytes data = read_file(imgfile);
        input_ = imgfile;
        printf("File len = ", data.size());
        ImageFacts boot2 = read_image(chip_, data, imgfile + ": boot2");
        printf("Boot2 sign = ", boot2.sign);
        printf("Boot2 encrypt = ", boot2.encrypt);
        printf("Boot2 offset = ", boot2.offset);
        printf("Boot2 len = ", boot2.length);
        printf("Boot2 hash = ", hexb(boot2.hash));
        // Written before the checks, so a damaged boot2 can still be looked at.
        write_output("boot2_with_header.bin", clamp_slice(data, 0, boot2.end()));
        write_output("partition.bin", clamp_slice(data, kPartitionTableAddr0, kPartitionTableAddr1 + 0x1000));
        if (data.size() < boot2.end()) {
            printf("Boot2 is corrupt");
            return false;
        }
        return check_image_hash(boot2, "Boot2");
    });
}

bool FWChecker::parse_partition(const std::string& imgfile) {
    return guarded([&] {
        Bytes data = read_file(imgfile);
        input_ = imgfile;
        ByteView header = clamp_slice(data, kPartitionTableAddr0, kPartitionTableAddr0 + kTableHeaderLen);
        if (header.size() < kTableHeaderLen)
            throw std::runtime_error(imgfile + ": partition table header cut off by the end of the file");
        printf("Partition magic:", hexb(header.first(4)));
        uint16_t count = read_u16_le(header, 6, "partition entry count");
        printf("Partition version:", read_u16_le(header, 4, "partition version"));
        printf("Partition entry count:", count);
        printf("Partition age:", read_u32_le(header, 8, "partition age"));
        printf("Partition table crc32:", hexb(header.subspan(12, 4)));
        Bytes calc = get_crc32_bytearray(header.first(12));
        if (!same_bytes(calc, header.subspan(12, 4))) {
            printf("Partition table crc32 error, cal=", hexb(calc));
            return false;
        }
        // A count that runs past the end of the file leaves the entries or their
        // CRC short, and the CRC comparison fails on that.
        uint64_t entries_at = kPartitionTableAddr0 + kTableHeaderLen;
        uint64_t entries_end = entries_at + uint64_t{count} * kEntryLen;
        ByteView entries = clamp_slice(data, entries_at, entries_end);
        ByteView stored = clamp_slice(data, entries_end, entries_end + 4);
        printf("Partition entry crc32:", hexb(stored));
        calc = get_crc32_bytearray(entries);
        if (entries.size() != count * kEntryLen || !same_bytes(calc, stored)) {
            printf("Partition entry crc32 error, cal=", hexb(calc));
            return false;
        }
        for (size_t i = 0; i < count; ++i) {
            ByteView entry = entries.subspan(i * kEntryLen, kEntryLen);
            ByteView name_field = entry.subspan(kNameAt, kNameLen);
            ByteView name_bytes = name_field.first(
                static_cast<size_t>(std::find(name_field.begin(), name_field.end(), 0) - name_field.begin()));
            if (!is_valid_utf8(name_bytes))
                throw std::runtime_error(imgfile + ": name of partition entry " + std::to_string(i) +
                                         " is not valid UTF-8: b'" + bytes_to_hex(name_bytes) + "'");
            std::string name(name_bytes.begin(), name_bytes.end());
            uint32_t start_addr0 = read_u32_le(entry, 12);
            uint32_t max_len0 = read_u32_le(entry, 20);
            printf(std::string(39, '-'));
            printf("Partition name:", name);
            printf("Partition start_addr0:", hex0x(start_addr0));
            printf("Partition start_addr1:", hex0x(read_u32_le(entry, 16)));
            printf("Partition max_len0:", hex0x(max_len0));
            printf("Partition max_len1:", hex0x(read_u32_le(entry, 24)));
            printf("Partition length:", hex0x(read_u32_le(entry, 28)));
            printf("Partition age:", read_u32_le(entry, 32));
            if (!parse_one_partition_entry(name, clamp_slice(data, start_addr0, data.size()), max_len0)) return false;
        }
        return true;
    });
}

bool FWChecker::parse_one_partition_entry(const std::string& entryname, ByteView entrydata, uint32_t maxlen) {
    return guarded([&] {
        printf(entryname);
        std::string file = plain_file_name(entryname);
        if (file != entryname)
            printf("[Warning] Partition name \"", entryname, "\" is not a plain file name, its files are named \"",
                   file, "\"");
        bool firmware = entryname.starts_with("FW") || entryname.starts_with("mfg");
        if (firmware) {
            if (!has_boot_magic(entrydata)) {
                printf("No firmware header found");
                return false;
            }
            ImageFacts fw = read_image(chip_, entrydata, "partition " + entryname);
            printf("sign = ", fw.sign);
            printf("encrypt = ", fw.encrypt);
            printf("offset = ", fw.offset);
            printf("Len = ", fw.length);
            printf("Hash = ", hexb(fw.hash));
            printf("Max size = ", maxlen);
            if (fw.length > maxlen) {
                printf("Image actual size is larger than max len");
                return false;
            }
            if (entrydata.size() < fw.end()) {
                printf("Image is corrupt");
                return false;
            }
            if (!check_image_hash(fw, "Image")) return false;
            printf("Create ", file, ".bin");
            write_output(file + ".bin", entrydata.subspan(fw.offset, fw.length));
            write_output(file + "_with_header.bin", entrydata.first(static_cast<size_t>(fw.end())));
        } else if (maxlen != 0 && !entrydata.empty()) {
            printf("Create ", file, ".bin");
            write_output(file + ".bin", entrydata.first(std::min<size_t>(maxlen, entrydata.size())));
        }
        return true;
    });
}

}  // namespace qm
