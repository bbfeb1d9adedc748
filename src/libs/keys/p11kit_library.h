// p11-kit, opened with dlopen when a key on a token is first used, so that a
// run without one loads neither p11-kit nor what it links (libffi) at start.
// The static build cannot load it soundly and says so instead (see the .cpp).
#pragma once
#ifndef _WIN32
#include <p11-kit/p11-kit.h>
#include <p11-kit/uri.h>

#include <string>

namespace qm {

inline constexpr const char* kP11KitLibraryName = "libp11-kit.so.0";

struct P11KitLibrary {
    bool loaded = false;
    std::string problem;  // why not, a whole sentence naming the library, when !loaded
    decltype(&p11_kit_uri_new) uri_new = nullptr;
    decltype(&p11_kit_uri_parse) uri_parse = nullptr;
    decltype(&p11_kit_uri_message) uri_message = nullptr;
    decltype(&p11_kit_uri_free) uri_free = nullptr;
    decltype(&p11_kit_uri_get_module_path) uri_get_module_path = nullptr;
    decltype(&p11_kit_uri_get_pin_value) uri_get_pin_value = nullptr;
    decltype(&p11_kit_uri_get_pin_source) uri_get_pin_source = nullptr;
    decltype(&p11_kit_uri_get_attribute) uri_get_attribute = nullptr;
    decltype(&p11_kit_uri_match_module_info) uri_match_module_info = nullptr;
    decltype(&p11_kit_uri_match_token_info) uri_match_token_info = nullptr;
    decltype(&p11_kit_module_load) module_load = nullptr;
    decltype(&p11_kit_module_initialize) module_initialize = nullptr;
    decltype(&p11_kit_module_finalize) module_finalize = nullptr;
    decltype(&p11_kit_module_release) module_release = nullptr;
    decltype(&p11_kit_modules_load_and_initialize) modules_load_and_initialize = nullptr;
    decltype(&p11_kit_modules_finalize_and_release) modules_finalize_and_release = nullptr;
    decltype(&p11_kit_message) message = nullptr;
};

// Opens `name` and looks up every function above. The library stays loaded
// for the rest of the process (the modules it loads call back into it).
P11KitLibrary load_p11kit_library(const char* name);

// The process's p11-kit, opened on the first call; the failure, when there
// is one, is kept as well.
const P11KitLibrary& p11kit();

}  // namespace qm
#endif
