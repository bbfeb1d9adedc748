// The boot header reader and the image pipeline of each chip. Byte 0 picks
// the chip, byte 1 the settings (plain, AES-128, AES-256, XTS, SHA-384 with
// a public key); the rest is the raw image as a firmware build leaves it.
#include "fuzz/fuzz_support.h"
#include "libs/chips/catalogue.h"
#include "libs/chips/image.h"
#include "libs/chips/image_module.h"
#include "libs/chips/image_settings.h"
#include "libs/core/error.h"

namespace {

const char kPublicKeyPem[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEa7K0fj5DrYveQ/RazL5nrUhb6wKx\n"
    "51iIYe5Y0yoZikJ8UsO0807VxOVx6Ne97aFYvfqnVQMGEXgpeJEKg4Q7PA==\n"
    "-----END PUBLIC KEY-----\n";

qm::ImageSettings settings_for(uint8_t choice) {
    qm::ImageSettings s;
    const qm::Bytes iv{0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0, 0, 0, 0};
    switch (choice % 5) {
        case 1: s.encryption = {qm::Bytes(16, 0x2b), iv, false}; break;
        case 2: s.encryption = {qm::Bytes(32, 0x2b), iv, false}; break;
        case 3: s.encryption = {qm::Bytes(32, 0x2b), iv, true}; break;
        case 4:
            s.signing.secp384r1 = true;
            s.signing.public_key = qm::KeyText{kPublicKeyPem, "fuzz"};
            break;
        default: break;
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    qmfuzz::NullLog quiet;
    const auto all = qm::chips();
    const qm::Chip& chip = all[data[0] % all.size()];
    const qm::ByteView image = qmfuzz::view(data + 2, size - 2);
    try {
        qm::read_boot_header(image, qm::boot_header_geometry(chip), "fuzz.bin");
    } catch (const qm::Error&) {
    }
    try {
        const qm::ImageSettings settings = settings_for(data[1]);
        qm::LogContext ctx(quiet);
        qm::process_image(ctx, chip, settings, qm::Bytes(image.begin(), image.end()), "fuzz.bin",
                          [](const qm::EfuseCall&) {});
    } catch (const qm::Error&) {
    }
    return 0;
}
