/*
 * Opens p11-kit at run time and fills a table of its functions, or records a sentence saying why
 * it could not. The static build never tries. The shared build dlopens the library, resolves each
 * function by name, and marks the table loaded only when all were found. p11kit() keeps one result
 * for the whole process, so a failure is not retried.
 */
#ifndef _WIN32
#include "libs/keys/p11kit_library.h"

#ifndef QMPOST_FULLY_STATIC
#include <dlfcn.h>
#endif

#include <string>
#include <type_traits>

namespace qm {

#ifdef QMPOST_FULLY_STATIC
// A static program's dlopen maps a second C library beside its own, which is
// only sound with the very version it was linked with; on any other system the
// token's module could crash the run or worse. Such a build refuses at once.
P11KitLibrary load_p11kit_library(const char* name) {
    P11KitLibrary lib;
    lib.problem = std::string("this qmpost is a static build, which cannot load ") + name +
                  " and a token's module; keys on a PKCS#11 token need the shared build (configured without "
                  "-DQMPOST_STATIC=ON)";
    return lib;
}
#else
P11KitLibrary load_p11kit_library(const char* name) {
    P11KitLibrary lib;
    const std::string install = " (keys on a PKCS#11 token need p11-kit; on Debian: apt-get install libp11-kit0)";
    // RTLD_NOW resolves all symbols now, so a broken library fails here and not at a later call.
    // RTLD_LOCAL keeps its symbols from libraries loaded after it.
    void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        lib.problem = std::string("cannot load ") + name + ": " + (why ? why : "not found") + install;
        return lib;
    }
    bool complete = true;
    // The problem names only the first missing symbol. Lookups go on, but the table stays not
    // loaded.
    auto find = [&](auto& fn, const char* symbol) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, symbol));
        if (!fn && complete) {
            complete = false;
            lib.problem = std::string(name) + " has no " + symbol + " (too old a p11-kit?)" + install;
        }
    };
    find(lib.uri_new, "p11_kit_uri_new");
    find(lib.uri_parse, "p11_kit_uri_parse");
    find(lib.uri_message, "p11_kit_uri_message");
    find(lib.uri_free, "p11_kit_uri_free");
    find(lib.uri_get_module_path, "p11_kit_uri_get_module_path");
    find(lib.uri_get_pin_value, "p11_kit_uri_get_pin_value");
    find(lib.uri_get_pin_source, "p11_kit_uri_get_pin_source");
    find(lib.uri_get_attribute, "p11_kit_uri_get_attribute");
    find(lib.uri_match_module_info, "p11_kit_uri_match_module_info");
    find(lib.uri_match_token_info, "p11_kit_uri_match_token_info");
    find(lib.module_load, "p11_kit_module_load");
    find(lib.module_initialize, "p11_kit_module_initialize");
    find(lib.module_finalize, "p11_kit_module_finalize");
    find(lib.module_release, "p11_kit_module_release");
    find(lib.modules_load_and_initialize, "p11_kit_modules_load_and_initialize");
    find(lib.modules_finalize_and_release, "p11_kit_modules_finalize_and_release");
    find(lib.message, "p11_kit_message");
    if (!complete) {
        // An incomplete library is closed again. A complete one stays open and its handle is
        // dropped.
        dlclose(handle);
        return lib;
    }
    lib.loaded = true;
    return lib;
}
#endif

const P11KitLibrary& p11kit() {
    // A function-local static is initialised once, even across threads, so the library is opened
    // on first use only.
    static const P11KitLibrary lib = load_p11kit_library(kP11KitLibraryName);
    return lib;
}

}  // namespace qm
#endif
