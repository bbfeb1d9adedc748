#pragma once
// A secret held as text (a passphrase, a PIN, a key as hex or base64 text):
// its bytes are wiped when it goes, and it has no way to be formatted into a
// log line.
#include <string>
#include <string_view>

namespace qm {

class Secret {
public:
    Secret() = default;
    explicit Secret(std::string value) : value_(std::move(value)) {}
    Secret(const Secret& other) : value_(other.value_) {}
    Secret(Secret&& other) noexcept : value_(std::move(other.value_)) { other.wipe(); }
    Secret& operator=(const Secret& other) {
        if (this != &other) {
            wipe();
            value_ = other.value_;
        }
        return *this;
    }
    Secret& operator=(Secret&& other) noexcept {
        if (this != &other) {
            wipe();
            value_ = std::move(other.value_);
            other.wipe();
        }
        return *this;
    }
    ~Secret() { wipe(); }

    const std::string& reveal() const { return value_; }
    bool empty() const { return value_.empty(); }

private:
    void wipe() noexcept;
    std::string value_;
};

// Wipes the bytes of any buffer that held a secret.
void wipe_bytes(void* data, size_t len) noexcept;
inline void wipe_string(std::string& text) noexcept {
    wipe_bytes(text.data(), text.size());
    text.clear();
}

}  // namespace qm
