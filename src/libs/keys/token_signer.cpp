// Keys on a PKCS#11 token: p11-kit parses the RFC 7512 URI and loads the
// module; the token signs the digest itself with CKM_ECDSA, so the private
// key never leaves it.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include "libs/core/error.h"
#include "libs/core/log.h"
#include "libs/keys/p11kit_library.h"
#include "libs/keys/signer.h"

namespace qm {

namespace {

}  // namespace

// The URI as messages show it: every PIN written into it (pin-value, and the
// pin-source that names where one is, in any case and however often) is left out.
namespace {

// `text` with its %XX escapes decoded; false when an escape is malformed.
bool percent_decoded(std::string_view text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return false;
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
    }
    return true;
}

bool is_pin_attribute(std::string name) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name == "pin-value" || name == "pin-source";
}

bool is_attribute_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
}

}  // namespace

std::string uri_without_pins(std::string uri) {
    // The attributes of the path (";") and of the query ("&"), each
    // "name=value". A PIN attribute is known by its name decoded, in any
    // case ("pin%2Dvalue"); in a URI whose attributes do not read as
    // names and values, every query value may be a PIN and none is shown.
    struct Attribute {
        size_t at, end;  // the attribute's text in `uri`
        bool query;
    };
    std::vector<Attribute> attributes;
    const size_t query = uri.find('?');
    const size_t path_from = uri.find(':') == std::string::npos ? 0 : uri.find(':') + 1;
    auto split = [&](size_t from, size_t to, char separator, bool in_query) {
        while (from <= to && from < uri.size()) {
            size_t end = uri.find(separator, from);
            if (end == std::string::npos || end > to) end = to;
            if (end > from) attributes.push_back({from, end, in_query});
            from = end + 1;
        }
    };
    split(path_from, query == std::string::npos ? uri.size() : query, ';', false);
    if (query != std::string::npos) split(query + 1, uri.size(), '&', true);
    bool well_formed = uri.compare(0, 7, "pkcs11:") == 0;
    std::vector<bool> hide(attributes.size(), false);
    for (size_t i = 0; i < attributes.size(); ++i) {
        const std::string_view text = std::string_view(uri).substr(attributes[i].at, attributes[i].end - attributes[i].at);
        const size_t eq = text.find('=');
        std::string name;
        if (eq == std::string_view::npos || !percent_decoded(text.substr(0, eq), name) || !is_attribute_name(name)) {
            well_formed = false;
            continue;
        }
        hide[i] = is_pin_attribute(name);
    }
    // From the end, so that the places found stay where they are.
    for (size_t i = attributes.size(); i-- > 0;) {
        const Attribute& a = attributes[i];
        if (!hide[i] && !(a.query && !well_formed)) continue;
        const size_t eq = uri.find('=', a.at);
        const size_t value = eq != std::string::npos && eq < a.end ? eq + 1 : a.at;
        uri.replace(value, a.end - value, "...");
    }
    return uri;
}

namespace {

std::string shown_uri(std::string uri) { return uri_without_pins(std::move(uri)); }

#ifndef _WIN32
std::string ck_text(CK_RV rv) { return fmt::format("PKCS#11 error 0x{:08x}", static_cast<unsigned long>(rv)); }

// DER encodings of the curve OIDs in CKA_EC_PARAMS.
const uint8_t kP256Oid[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const uint8_t kP384Oid[] = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};

class TokenSigner final : public Signer {
public:
    TokenSigner(Context& ctx, const TokenKeyRef& ref) : source_(shown_uri(ref.uri)) {
        // h_ is whole before the body runs, so a refusal below still logs out and unloads.
        if (!p11kit().loaded) refuse(p11kit().problem);
        uri_ = p11kit().uri_new();
        int rc = p11kit().uri_parse(ref.uri.c_str(), P11_KIT_URI_FOR_ANY, uri_);
        if (rc != P11_KIT_URI_OK) refuse(fmt::format("not a PKCS#11 URI ({})", p11kit().uri_message(rc)));
        load_module();
        find_slot_and_open();
        log_module(ctx);
        log_in(ref);
        find_key();
    }
    TokenSigner(const TokenSigner&) = delete;
    TokenSigner& operator=(const TokenSigner&) = delete;

    const EcKey& public_key() const override { return *public_key_; }
    std::string source() const override { return source_; }

    Bytes sign_digest(ByteView digest, size_t coordinate_len) const override {
        CK_MECHANISM mech{CKM_ECDSA, nullptr, 0};
        const size_t n = curve_bytes(public_key_->curve());
        Bytes rs(2 * n);
        CK_ULONG len = rs.size();
        CK_RV rv = module_->C_SignInit(session_, &mech, key_);
        if (rv == CKR_OK)
            rv = module_->C_Sign(session_, const_cast<CK_BYTE_PTR>(digest.data()), digest.size(), rs.data(), &len);
        if (rv != CKR_OK || len != rs.size()) refuse("the token did not sign the digest (" + ck_text(rv) + ")");
        const size_t out_len = coordinate_len ? coordinate_len : n;
        if (out_len < n) refuse("the signature values do not fit the image's fields");
        Bytes out(2 * out_len, 0);
        std::copy(rs.begin(), rs.begin() + static_cast<std::ptrdiff_t>(n), out.begin() + static_cast<std::ptrdiff_t>(out_len - n));
        std::copy(rs.begin() + static_cast<std::ptrdiff_t>(n), rs.end(), out.end() - static_cast<std::ptrdiff_t>(n));
        return out;
    }

private:
    [[noreturn]] void refuse(const std::string& problem) const { fail_error_line(source_ + ": " + problem); }

    // Which module holds the key, for the log: the file named in the URI,
    // or the one among p11-kit's configured modules whose token matched.
    void log_module(Context& ctx) const {
        if (!module_path_.empty()) {
            ctx.info("PKCS#11 module loaded: {}", module_path_);
            return;
        }
        CK_INFO info;
        std::string description = "(unnamed)";
        if (module_ && module_->C_GetInfo(&info) == CKR_OK) {
            description.assign(reinterpret_cast<const char*>(info.libraryDescription), sizeof info.libraryDescription);
            while (!description.empty() && description.back() == ' ') description.pop_back();
        }
        ctx.info("PKCS#11 module loaded: {} (configured in p11-kit)", description);
    }

    void load_module() {
        if (const char* path = p11kit().uri_get_module_path(uri_)) {
            module_path_ = path;
            module_ = p11kit().module_load(path, 0);
            if (!module_) refuse(fmt::format("cannot load the PKCS#11 module \"{}\": {}", path, p11kit().message()));
            CK_RV rv = p11kit().module_initialize(module_);
            if (rv != CKR_OK) {
                p11kit().module_release(module_);
                module_ = nullptr;
                refuse(fmt::format("the PKCS#11 module \"{}\" does not start ({})", path, ck_text(rv)));
            }
            candidates_.push_back(module_);
            return;
        }
        // No module named: the modules p11-kit is configured with.
        modules_ = p11kit().modules_load_and_initialize(0);
        if (!modules_) refuse(fmt::format("no PKCS#11 module could be loaded: {}", p11kit().message()));
        for (CK_FUNCTION_LIST** m = modules_; *m; ++m) candidates_.push_back(*m);
    }

    void find_slot_and_open() {
        for (CK_FUNCTION_LIST* m : candidates_) {
            CK_INFO info;
            if (m->C_GetInfo(&info) != CKR_OK || !p11kit().uri_match_module_info(uri_, &info)) continue;
            CK_ULONG count = 0;
            if (m->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0) continue;
            std::vector<CK_SLOT_ID> slots(count);
            if (m->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK) continue;
            for (CK_ULONG i = 0; i < count; ++i) {
                CK_TOKEN_INFO token;
                if (m->C_GetTokenInfo(slots[i], &token) != CKR_OK || !p11kit().uri_match_token_info(uri_, &token))
                    continue;
                module_ = m;
                CK_RV rv = m->C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &session_);
                if (rv != CKR_OK) {
                    session_ = CK_INVALID_HANDLE;
                    refuse("cannot open a session on the token (" + ck_text(rv) + ")");
                }
                login_required_ = token.flags & CKF_LOGIN_REQUIRED;
                return;
            }
        }
        refuse("no token matches (is the token present?)");
    }

    void log_in(const TokenKeyRef& ref) {
        Secret pin;
        if (ref.pin) {
            pin = *ref.pin;
        } else if (const char* value = p11kit().uri_get_pin_value(uri_)) {
            pin = Secret(value);
        } else if (const char* src = p11kit().uri_get_pin_source(uri_)) {
            std::string path = src;
            if (path.rfind("file:", 0) == 0) path = path.substr(5);
            std::ifstream in(path, std::ios::binary);
            if (!in.is_open()) refuse(fmt::format("cannot read the pin-source file \"{}\"", path));
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            pin = Secret(text);
            wipe_string(text);
        }
        if (pin.empty()) {
            if (login_required_) refuse("the token needs a PIN: give it with --passphrase env:NAME or file:PATH, or "
                                        "pin-source in the URI");
            return;
        }
        CK_RV rv = module_->C_Login(session_, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.reveal().data())),
                                    pin.reveal().size());
        if (rv == CKR_PIN_INCORRECT) refuse("wrong PIN");
        if (rv == CKR_PIN_LOCKED) refuse("the PIN is locked");
        if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) refuse("cannot log in to the token (" + ck_text(rv) + ")");
        logged_in_ = rv == CKR_OK;
    }

    // Objects of `cls` matching the URI's object label and id.
    std::vector<CK_OBJECT_HANDLE> find_objects(CK_OBJECT_CLASS cls) {
        std::vector<CK_ATTRIBUTE> tmpl{{CKA_CLASS, &cls, sizeof cls}};
        for (CK_ATTRIBUTE_TYPE t : {CKA_LABEL, CKA_ID})
            if (CK_ATTRIBUTE* a = p11kit().uri_get_attribute(uri_, t)) tmpl.push_back(*a);
        std::vector<CK_OBJECT_HANDLE> found(4);
        CK_ULONG count = 0;
        if (module_->C_FindObjectsInit(session_, tmpl.data(), tmpl.size()) != CKR_OK) return {};
        module_->C_FindObjects(session_, found.data(), found.size(), &count);
        module_->C_FindObjectsFinal(session_);
        found.resize(count);
        return found;
    }

    Bytes attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE a{type, nullptr, 0};
        if (module_->C_GetAttributeValue(session_, object, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            return {};
        Bytes value(a.ulValueLen);
        a.pValue = value.data();
        if (module_->C_GetAttributeValue(session_, object, &a, 1) != CKR_OK) return {};
        value.resize(a.ulValueLen);
        return value;
    }

    void find_key() {
        std::vector<CK_OBJECT_HANDLE> keys = find_objects(CKO_PRIVATE_KEY);
        if (keys.empty()) refuse("no private key object matches (a wrong object name, or the PIN was not given?)");
        if (keys.size() > 1) refuse("more than one private key matches; name one with object= or id=");
        key_ = keys[0];
        Bytes type = attribute(key_, CKA_KEY_TYPE);
        CK_KEY_TYPE kt = 0;
        if (type.size() == sizeof kt) std::memcpy(&kt, type.data(), sizeof kt);
        if (type.size() != sizeof kt || kt != CKK_EC) refuse("the object is not an EC private key");
        Bytes params = attribute(key_, CKA_EC_PARAMS);
        EcCurve curve;
        if (params == Bytes(std::begin(kP256Oid), std::end(kP256Oid))) curve = EcCurve::p256;
        else if (params == Bytes(std::begin(kP384Oid), std::end(kP384Oid))) curve = EcCurve::p384;
        else refuse("the key is on another curve; only P-256 and P-384 keys are accepted");

        // The public point is kept on the public key object beside it (same label and id).
        Bytes point;
        for (CK_OBJECT_HANDLE pub : find_objects(CKO_PUBLIC_KEY)) {
            point = attribute(pub, CKA_EC_POINT);
            if (!point.empty()) break;
        }
        if (point.empty()) point = attribute(key_, CKA_EC_POINT);  // some tokens keep it on the private key
        const size_t raw = 1 + 2 * curve_bytes(curve);
        // CKA_EC_POINT is a DER OCTET STRING around the uncompressed point; a few tokens give the point bare.
        if (point.size() == raw + 2 && point[0] == 0x04 && point[1] == raw) point.erase(point.begin(), point.begin() + 2);
        if (point.size() != raw || point[0] != 0x04) refuse("no public key for the private key on the token");
        public_key_ = EcKey::from_public_bytes(ByteView(point).subspan(1), curve, source_);
    }

    // What the token lends for the signer's lifetime, given back in reverse order.
    struct Handles {
        P11KitUri* uri = nullptr;
        CK_FUNCTION_LIST** modules = nullptr;  // all configured modules, or
        CK_FUNCTION_LIST* module = nullptr;    // the module in use
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        bool logged_in = false;
        Handles() = default;
        Handles(const Handles&) = delete;
        Handles& operator=(const Handles&) = delete;
        ~Handles() {
            if (module && session != CK_INVALID_HANDLE) {
                if (logged_in) module->C_Logout(session);
                module->C_CloseSession(session);
            }
            if (modules) {
                p11kit().modules_finalize_and_release(modules);
            } else if (module) {
                p11kit().module_finalize(module);
                p11kit().module_release(module);
            }
            if (uri) p11kit().uri_free(uri);
        }
    };

    Handles h_;
    std::string source_;
    P11KitUri*& uri_ = h_.uri;
    CK_FUNCTION_LIST**& modules_ = h_.modules;
    CK_FUNCTION_LIST*& module_ = h_.module;
    CK_SESSION_HANDLE& session_ = h_.session;
    bool& logged_in_ = h_.logged_in;
    std::vector<CK_FUNCTION_LIST*> candidates_;
    std::string module_path_;  // the module the URI names, empty when p11-kit's configuration chose
    bool login_required_ = false;
    CK_OBJECT_HANDLE key_ = CK_INVALID_HANDLE;
    std::optional<EcKey> public_key_;
};

}  // namespace

std::unique_ptr<Signer> open_token_signer(Context& ctx, const TokenKeyRef& ref) {
    return std::make_unique<TokenSigner>(ctx, ref);
}
#else
}  // namespace

// The Windows build carries no PKCS#11 support: the URI is refused before
// anything else is read or written.
std::unique_ptr<Signer> open_token_signer(Context&, const TokenKeyRef& ref) {
    fail_error_line(shown_uri(ref.uri) +
                    ": keys on a PKCS#11 token are not supported by the Windows build of qmpost; sign with a "
                    "key file (--privatekey FILE.pem) or run qmpost on Linux for token signing");
}
#endif

}  // namespace qm
