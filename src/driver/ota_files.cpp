/*
 * Builds the over-the-air update files of one application image: the raw image and its xz copy,
 * each written as a 512-byte header plus payload, and each also as a copy with its SHA-256 digest
 * appended. firmware_create_ota_file reads the image once, derives the five names with
 * get_ota_file_names and compresses once with xz_compress, reusing the result for three outputs.
 * chip_mfg_ota_header describes whichever payload ota_package puts after it. Any read, size,
 * compression or write failure goes through ota_failed, which prints the reason and ends the run
 * with status 1.
 */
#include "driver/ota_files.h"

#include <lzma.h>

#include <cstdint>
#include <limits>

#include "libs/core/chip_catalogue.h"
#include "libs/core/ciphers.h"
#include "libs/core/errors.h"
#include "libs/core/file_io.h"
#include "libs/core/log.h"

namespace qm {

namespace {

constexpr std::string_view kBinEnding = ".bin";
// Replaces the dictionary size that preset 6 would set.
constexpr uint32_t kXzDictSize = 32 * 1024;
// Width of each text field in the header: longer text is cut, shorter text zero-filled.
constexpr size_t kOtaNameFieldLen = 16;

// Appends `text` zero-filled to `width` bytes.
void append_padded(Bytes& out, ByteView text, size_t width) {
    // A 20-byte text at width 16 keeps its first 16 bytes and adds no zeros; a 5-byte text is
    // followed by 11 zeros.
    append(out, text.first(std::min(text.size(), width)));
    out.resize(out.size() + (width - std::min(text.size(), width)), 0);
}

// A failure while making the OTA files: the reason, then the red line.
[[noreturn]] void ota_failed(const std::string& reason) {
    // The reason comes before the red line; stop_run does not return.
    printf(reason);
    printf_red("[Error] Create ota file failed");
    stop_run(1);
}

void write_ota_output(const std::string& path, ByteView data) {
    try {
        // An Error from the write becomes an OTA failure with that error's message.
        write_file_atomic(path, data);
    } catch (const Error& e) {
        ota_failed(e.message());
    }
}

// The content of the .hash files: the bytes unchanged, then their SHA-256 digest.
Bytes with_digest(ByteView data) {
    Bytes out(data.begin(), data.end());
    append(out, img_create_sha256_data(data));
    return out;
}

Bytes ota_package(std::string_view chip, ByteView payload, bool is_xz) {
    // The header holds the payload's length and digest, so it is made from the same bytes that
    // follow it.
    Bytes out = chip_mfg_ota_header(chip, payload, is_xz);
    append(out, payload);
    return out;
}

}  // namespace

OtaFileNames get_ota_file_names(const std::string& image_path) {
    std::string base = image_path;
    // "out/app.bin" becomes "out/app", giving "out/app.bin.ota" and "out/app.xz"; "out/app.img" is
    // kept whole, giving "out/app.img.bin.ota" and "out/app.img.xz".
    if (base.size() >= kBinEnding.size() && base.ends_with(kBinEnding))
        base.resize(base.size() - kBinEnding.size());
    return {base + ".bin.ota", base + ".bin.hash", base + ".xz", base + ".xz.hash", base + ".xz.ota"};
}

// Fields in order: name, kind tag, payload length, eight fixed bytes, hardware version name,
// version text, payload digest; the chip argument is not used.
Bytes chip_mfg_ota_header(std::string_view, ByteView payload, bool is_xz) {
    Bytes header;
    header.reserve(kOtaHeaderLen);
    append_padded(header, get_ota_header_name(), kOtaNameFieldLen);
    // Two spaces keep the xz tag as long as "RAW ".
    append(header, string_to_bytearray(is_xz ? "XZ  " : "RAW "));
    append(header, int_to_4bytearray_l(static_cast<long long>(payload.size())));
    append(header, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
    append_padded(header, get_ota_hw_version_name(), kOtaNameFieldLen);
    append_padded(header, string_to_bytearray("EVENT_V1.1.1"), kOtaNameFieldLen);
    append(header, img_create_sha256_data(payload));
    // Whatever the fields leave of the 512 bytes is filled with 0xFF.
    header.resize(kOtaHeaderLen, 0xFF);
    return header;
}

Bytes xz_compress(ByteView data) {
    lzma_options_lzma opt{};
    // lzma_lzma_preset returns true when it fails.
    if (lzma_lzma_preset(&opt, 6)) fail("xz: cannot load the LZMA2 preset");
    opt.dict_size = kXzDictSize;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};

    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_ret ret = lzma_stream_encoder(&strm, filters, LZMA_CHECK_CRC32);
    if (ret != LZMA_OK) fail("xz: cannot start the encoder (liblzma error " + std::to_string(ret) + ")");

    // Starts with the worst-case output size for this input length.
    Bytes out(lzma_stream_buffer_bound(data.size()));
    strm.next_in = data.data();
    strm.avail_in = data.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    // The bound covers the whole stream, but keep growing in case it does not.
    for (;;) {
        // The whole input is given at once, so each call asks to finish; LZMA_OK means output is
        // still pending.
        ret = lzma_code(&strm, LZMA_FINISH);
        if (ret == LZMA_STREAM_END) break;
        if (ret != LZMA_OK) {
            lzma_end(&strm);
            fail("xz: compression failed (liblzma error " + std::to_string(ret) + ")");
        }
        if (strm.avail_out == 0) {
            size_t used = out.size();
            // A full 100-byte buffer grows to 204 bytes, and output resumes at offset 100.
            out.resize(used * 2 + 4096);
            strm.next_out = out.data() + used;
            strm.avail_out = out.size() - used;
        }
    }
    // Trims the buffer to the bytes actually produced.
    out.resize(strm.total_out);
    lzma_end(&strm);
    return out;
}

void firmware_create_ota_file(std::string_view main_chip, const std::string& path) {
    Bytes image;
    std::string error;
    if (!try_read_file(path, image, error)) ota_failed(path + ": " + error);
    // The header's length field holds only 32 bits.
    if (image.size() > std::numeric_limits<uint32_t>::max())
        ota_failed(path + ": image of " + std::to_string(image.size()) +
                   " bytes does not fit the 32-bit length field of the OTA header");

    const OtaFileNames names = get_ota_file_names(path);

    printf("Create ota file: ", names.bin_ota);
    write_ota_output(names.bin_ota, ota_package(main_chip, image, false));

    printf("Create hash file: ", names.bin_hash);
    write_ota_output(names.bin_hash, with_digest(image));

    printf("Create xz file: ", names.xz);
    Bytes xz;
    try {
        // A compression Error is reported under the xz file's name.
        xz = xz_compress(image);
    } catch (const Error& e) {
        ota_failed(names.xz + ": " + e.message());
    }
    write_ota_output(names.xz, xz);
    if (xz.size() > std::numeric_limits<uint32_t>::max())
        ota_failed(names.xz + ": xz file too large for the OTA header");

    printf("Create xz hash file: ", names.xz_hash);
    write_ota_output(names.xz_hash, with_digest(xz));

    printf("Create xz ota file: ", names.xz_ota);
    write_ota_output(names.xz_ota, ota_package(main_chip, xz, true));
}

}  // namespace qm
