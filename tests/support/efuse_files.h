#pragma once
// Test tables name only the arguments a case sets; g++ 12 warns about the
// members designated initialisers leave to their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Shared pieces of the efuse tests: written efuse files are opened here with
// OpenSSL EVP and zlib directly, not through the code under test, and
// expected maps are built from byte regions.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <initializer_list>
#include <string>

#include "libs/core/config.h"
#include "support/openssl_reference.h"
#include "support/test_support.h"

namespace efusetest {

using qm::Bytes;
using qm::ByteView;
namespace fs = std::filesystem;

// The key and IV that protect efuse data files; the built-in pair by default.
struct Security {
    Bytes key, iv;
};
inline Security default_security() {
    const qm::Config cfg = qm::default_config();
    return {cfg.security_key, cfg.security_iv};
}

inline Bytes evp_aes128_cbc(ByteView data, bool encrypt, const Security& sec = default_security()) {
    return qmtest::evp::run_cipher(EVP_aes_128_cbc(), sec.key, sec.iv, data, encrypt);
}

inline Bytes crc_le(ByteView data) {
    uLong c = crc32(0L, data.data(), static_cast<uInt>(data.size()));
    return {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c >> 16),
            static_cast<uint8_t>(c >> 24)};
}

// A protected efuse data file made independently of the code under test.
inline Bytes protect(ByteView map, const Security& sec = default_security()) {
    Bytes out(4096, 0);
    Bytes crc = crc_le(map);
    std::copy(crc.begin(), crc.end(), out.begin());
    Bytes enc = evp_aes128_cbc(map, true, sec);
    out.insert(out.end(), enc.begin(), enc.end());
    return out;
}

// Opens a protected data file: checks the header, decrypts and checks the CRC.
inline Bytes unprotect(const Bytes& file, size_t map_size, const Security& sec = default_security()) {
    EXPECT_EQ(file.size(), 4096 + map_size);
    if (file.size() != 4096 + map_size) return {};
    for (size_t i = 4; i < 4096; ++i)
        if (file[i] != 0) ADD_FAILURE() << "header byte " << i << " is not zero";
    Bytes map = evp_aes128_cbc(ByteView(file).subspan(4096), false, sec);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), crc_le(map)) << "stored CRC does not match the map";
    return map;
}

struct Outputs {
    Bytes map;   // decrypted from the data file
    Bytes mask;
};

// The three files of an update in `dir`; the raw file must equal the decrypted map.
inline Outputs read_outputs(const fs::path& dir, size_t map_size, const std::string& data_name = "efusedata.bin",
                            const Security& sec = default_security()) {
    Outputs o;
    o.map = unprotect(qmtest::read_bytes(dir / data_name), map_size, sec);
    EXPECT_EQ(qmtest::read_bytes(dir / "efusedata_raw.bin"), o.map) << "raw file differs from the data file";
    o.mask = qmtest::read_bytes(dir / "efusedata_mask.bin");
    return o;
}

struct Region {
    size_t at;
    Bytes bytes;
};

// `size` zero bytes with the given regions written over them.
inline Bytes image(size_t size, std::initializer_list<Region> regions) {
    Bytes out(size, 0);
    for (const Region& r : regions) std::copy(r.bytes.begin(), r.bytes.end(), out.begin() + static_cast<long>(r.at));
    return out;
}

// n bytes counting up from `first` (keys and hashes that show their order).
inline Bytes seq(size_t n, uint8_t first) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
    return out;
}

inline Bytes ff(size_t n) { return Bytes(n, 0xFF); }

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline size_t map_size_of(const std::string& chip) {
    return chip == "qm510" || chip == "qm530" ? 512 : 128;
}

// "" when equal, else the size difference or the first differing bytes.
inline std::string diff(const Bytes& actual, const Bytes& expected) {
    if (actual.size() != expected.size())
        return "size " + std::to_string(actual.size()) + " != " + std::to_string(expected.size());
    std::string out;
    int shown = 0;
    for (size_t i = 0; i < actual.size() && shown < 8; ++i) {
        if (actual[i] == expected[i]) continue;
        char buf[64];
        std::snprintf(buf, sizeof buf, "[%zu] %02x != %02x; ", i, actual[i], expected[i]);
        out += buf;
        ++shown;
    }
    return out;
}

inline bool dir_is_empty(const fs::path& dir) { return fs::is_empty(dir); }

}  // namespace efusetest
