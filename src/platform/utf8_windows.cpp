// Windows: the narrow character encoding of this program is UTF-8.
//
// The C++ library turns a narrow string into a file name (std::filesystem::path
// from a std::string) with the C library's mbrtowc, which in the "C" locale of
// the Windows runtime reads each byte as one character, so "café" named
// "cafÃ©". qmpost keeps every text in UTF-8 (the command line is read wide
// and converted, see utf8_arguments), and the runtime cannot be put into a
// UTF-8 locale, so the static build takes the multibyte conversions from
// here: UTF-8 to UTF-16 and back. The linker prefers these definitions to
// the runtime library's; a clash would stop the link, not pass silently.
//
// wchar_t holds one UTF-16 unit, so these functions cover the Basic
// Multilingual Plane: a character beyond it (four UTF-8 bytes) is refused
// as an invalid sequence (EILSEQ), as is a lone surrogate.
#ifdef _WIN32
#include <cerrno>
#include <cstdint>
#include <cwchar>

namespace {

constexpr size_t kInvalid = static_cast<size_t>(-1);
constexpr size_t kIncomplete = static_cast<size_t>(-2);

// The state of a sequence cut between two calls: bits 0-15 the character so
// far, bits 16-17 the bytes still wanted, bits 18-19 the sequence's length.
unsigned pack(uint32_t cp, unsigned need, unsigned total) { return cp | (need << 16) | (total << 18); }

size_t to_wide(wchar_t* pwc, const char* s, size_t n, mbstate_t* ps) {
    static mbstate_t own{};
    if (!ps) ps = &own;
    if (!s) {
        *ps = mbstate_t{};
        return 0;
    }
    if (n == 0) return kIncomplete;
    auto& state = reinterpret_cast<unsigned&>(*ps);
    static_assert(sizeof(mbstate_t) >= sizeof(unsigned));
    uint32_t cp;
    unsigned need, total;
    size_t i = 0;
    if (state == 0) {
        const auto b = static_cast<unsigned char>(s[0]);
        i = 1;
        if (b < 0x80) {
            cp = b, need = 0, total = 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            cp = b & 0x1Fu, need = 1, total = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            cp = b & 0x0Fu, need = 2, total = 3;
        } else {
            errno = EILSEQ;
            return kInvalid;
        }
    } else {
        cp = state & 0xFFFFu, need = (state >> 16) & 3u, total = (state >> 18) & 3u;
    }
    for (; need > 0 && i < n; ++i, --need) {
        const auto c = static_cast<unsigned char>(s[i]);
        if ((c & 0xC0u) != 0x80u) {
            state = 0;
            errno = EILSEQ;
            return kInvalid;
        }
        cp = (cp << 6) | (c & 0x3Fu);
    }
    if (need > 0) {
        state = pack(cp, need, total);
        return kIncomplete;
    }
    state = 0;
    if ((total == 3 && cp < 0x800) || (cp >= 0xD800 && cp <= 0xDFFF)) {
        errno = EILSEQ;
        return kInvalid;
    }
    if (pwc) *pwc = static_cast<wchar_t>(cp);
    return cp == 0 ? 0 : i;
}

size_t to_narrow(char* s, wchar_t wc, mbstate_t* ps) {
    if (ps) *ps = mbstate_t{};
    char buf[3];
    if (!s) return 1;
    const auto cp = static_cast<uint32_t>(static_cast<uint16_t>(wc));
    if (cp >= 0xD800 && cp <= 0xDFFF) {
        errno = EILSEQ;
        return kInvalid;
    }
    size_t len;
    if (cp < 0x80) {
        buf[0] = static_cast<char>(cp), len = 1;
    } else if (cp < 0x800) {
        buf[0] = static_cast<char>(0xC0 | (cp >> 6)), buf[1] = static_cast<char>(0x80 | (cp & 0x3F)), len = 2;
    } else {
        buf[0] = static_cast<char>(0xE0 | (cp >> 12)), buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[2] = static_cast<char>(0x80 | (cp & 0x3F)), len = 3;
    }
    for (size_t i = 0; i < len; ++i) s[i] = buf[i];
    return len;
}

}  // namespace

extern "C" {

size_t mbrtowc(wchar_t* pwc, const char* s, size_t n, mbstate_t* ps) { return to_wide(pwc, s, n, ps); }

size_t mbrlen(const char* s, size_t n, mbstate_t* ps) {
    static mbstate_t own{};
    return to_wide(nullptr, s, n, ps ? ps : &own);
}

size_t mbsrtowcs(wchar_t* dst, const char** src, size_t len, mbstate_t* ps) {
    static mbstate_t own{};
    if (!ps) ps = &own;
    size_t count = 0;
    const char* s = *src;
    while (!dst || count < len) {
        wchar_t wc = 0;
        size_t r = to_wide(&wc, s, 4, ps);
        if (r == kInvalid || r == kIncomplete) {
            if (dst) *src = s;
            errno = EILSEQ;
            return kInvalid;
        }
        if (dst) dst[count] = wc;
        if (r == 0) {
            if (dst) *src = nullptr;
            return count;
        }
        s += r;
        ++count;
    }
    *src = s;
    return count;
}

size_t wcrtomb(char* s, wchar_t wc, mbstate_t* ps) { return to_narrow(s, wc, ps); }

size_t wcsrtombs(char* dst, const wchar_t** src, size_t len, mbstate_t* ps) {
    size_t count = 0;
    const wchar_t* w = *src;
    for (;; ++w) {
        char buf[3];
        size_t r = to_narrow(buf, *w, ps);
        if (r == kInvalid) {
            if (dst) *src = w;
            return kInvalid;
        }
        if (*w == 0) {
            if (dst) {
                if (count < len) dst[count] = '\0';
                else break;
                *src = nullptr;
            }
            return count;
        }
        if (dst && count + r > len) break;
        for (size_t i = 0; i < r; ++i)
            if (dst) dst[count + i] = buf[i];
        count += r;
    }
    *src = w;
    return count;
}

}  // extern "C"
#endif
