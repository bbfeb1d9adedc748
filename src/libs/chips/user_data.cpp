#include "libs/chips/user_data.h"

#include <fmt/format.h>

#include "libs/chips/efuse.h"
#include "libs/core/ciphers.h"
#include "libs/core/error.h"
#include "libs/core/file_io.h"

namespace qm {

namespace {

constexpr size_t kBlockLen = 16;
constexpr size_t kIvCounterLen = 4;  // the zero tail of the IV
constexpr int kCtr = 1;              // aes_encrypt: AES-CTR

// The XTS tweak base: the data unit number goes in the first four bytes, so
// the IV's zero counter moves to the front and IV bytes 0-11 follow.
Bytes xts_tweak_base(ByteView iv) {
    Bytes tweak(iv.end() - kIvCounterLen, iv.end());
    tweak.insert(tweak.end(), iv.begin(), iv.end() - kIvCounterLen);
    return tweak;
}

}  // namespace

Bytes encrypt_user_data(ByteView data, const UserDataSettings& settings, std::string_view name) {
    if (!settings.xts) return aes_encrypt(data, settings.key, settings.iv, kCtr);
    if (data.size() % kBlockLen != 0)
        fail(fmt::format("{}: {} bytes; XTS mode encrypts whole 16-byte blocks only, pad the file to a multiple of 16",
                         name, data.size()));
    return aes_xts_encrypt(data, settings.key, xts_tweak_base(settings.iv));
}

void run_user_data_flow(Context& ctx, const EfuseLayout& chip, const EfuseSettings& efuse, const UserDataSettings& settings) {
    const Bytes encrypted = encrypt_user_data(read_file(ctx.outputs(), settings.data_file), settings, settings.data_file.string());
    // The key is placed first and the data file rewritten only once that has
    // worked: a run that fails leaves the file as it was, so running again
    // never encrypts it twice (with CTR, twice would give the plain data back).
    add_user_key(ctx, chip, efuse, settings.data_file.parent_path(), settings.key, settings.key_offset);
    write_file_atomic(ctx.outputs(), settings.data_file, encrypted);
}

}  // namespace qm
