#pragma once
// A SoftHSM2 token of its own for a test: a configuration and a token
// directory in a temporary directory, keys imported with softhsm2-util.
// Tests skip when SoftHSM2 is not installed.
#include <openssl/pem.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/image_fixtures.h"
#include "support/test_support.h"

namespace qmtest {

class SoftHsmToken {
public:
    // Not hex digits, so a log of hashes and signatures cannot hold it by chance.
    static constexpr const char* kPin = "Zq8-pin-Xw";

    // Why token tests cannot run here, or empty when they can.
    static std::string unavailable() {
#ifdef QMPOST_FULLY_STATIC
        return "a static build refuses keys on a token";
#else
        return module_path() ? "" : "SoftHSM2 (softhsm2 package) is not installed";
#endif
    }
    // The module, or nullopt when SoftHSM2 is not installed.
    static std::optional<std::string> module_path() {
        if (std::system("command -v softhsm2-util >/dev/null 2>&1") != 0) return std::nullopt;
        for (const char* p : {"/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so",
                              "/usr/lib/aarch64-linux-gnu/softhsm/libsofthsm2.so", "/usr/local/lib/softhsm/libsofthsm2.so"})
            if (fs::exists(p)) return std::string(p);
        return std::nullopt;
    }

    explicit SoftHsmToken(const std::string& label) : label_(label) {
        fs::create_directories(dir_ / "tokens");
        write_text(conf(), "directories.tokendir = " + (dir_ / "tokens").string() +
                               "\nobjectstore.backend = file\nlog.level = ERROR\n");
        ok_ = util("--init-token --free --label " + label + " --so-pin 12345678 --pin " + kPin);
    }

    bool ok() const { return ok_; }
    std::string conf() const { return (dir_ / "softhsm2.conf").string(); }
    std::string env() const { return "SOFTHSM2_CONF=" + conf(); }
    const fs::path& dir() const { return dir_.path(); }

    // Imports the key pair of `pkey` as object `object` (id `id`, hex).
    bool import(EVP_PKEY* pkey, const std::string& object, const std::string& id) {
        BIO* b = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(b, pkey, nullptr, nullptr, 0, nullptr, nullptr);  // PKCS#8, as the tool reads it
        const fs::path pem = dir_ / (object + ".pem");
        write_text(pem, imgtest::bio_text(b));
        return util("--import " + pem.string() + " --token " + label_ + " --label " + object + " --id " + id +
                    " --pin " + kPin);
    }

    std::string uri(const std::string& object, const std::string& extra = "") const {
        return "pkcs11:token=" + label_ + ";object=" + object + extra + "?module-path=" + module_path().value_or("");
    }

private:
    bool util(const std::string& args) const {
        std::string cmd = "SOFTHSM2_CONF='" + conf() + "' softhsm2-util " + args + " >/dev/null 2>&1";
        return std::system(cmd.c_str()) == 0;
    }

    TempDir dir_;
    std::string label_;
    bool ok_ = false;
};

}  // namespace qmtest
