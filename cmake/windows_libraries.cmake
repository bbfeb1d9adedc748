# The libraries of the Windows cross build, from the prefix that
# scripts/build_mingw_deps.sh fills (see cmake/mingw-w64-x86_64.cmake): the
# same targets the Linux build gets from find_package, all static, and the
# header-only libraries in their header-only form. No PKCS#11 (p11-kit) here.
set(QM_PREFIX ${QMPOST_MINGW_PREFIX})
if(NOT EXISTS ${QM_PREFIX}/.qmpost-mingw-complete)
  message(FATAL_ERROR "No complete MinGW-w64 library prefix at ${QM_PREFIX}: run scripts/build_mingw_deps.sh")
endif()

function(qm_imported name file)
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${QM_PREFIX}/lib/${file}
    INTERFACE_INCLUDE_DIRECTORIES ${QM_PREFIX}/include INTERFACE_LINK_LIBRARIES "${ARGN}")
endfunction()
qm_imported(OpenSSL::Crypto libcrypto.a ws2_32 crypt32 bcrypt)
qm_imported(ZLIB::ZLIB libz.a)
qm_imported(LibLZMA::LibLZMA liblzma.a)
set_property(TARGET LibLZMA::LibLZMA PROPERTY INTERFACE_COMPILE_DEFINITIONS LZMA_API_STATIC)
set(MBEDTLS_INCLUDE_DIR ${QM_PREFIX}/include)
set(MBEDCRYPTO_LIBRARY ${QM_PREFIX}/lib/libmbedcrypto.a bcrypt)

add_library(qm_header_only INTERFACE)
target_include_directories(qm_header_only SYSTEM INTERFACE ${QM_PREFIX}/include)
add_library(fmt::fmt-header-only ALIAS qm_header_only)
add_library(nlohmann_json::nlohmann_json ALIAS qm_header_only)
add_library(qm_toml_header_only INTERFACE)
target_link_libraries(qm_toml_header_only INTERFACE qm_header_only)
target_compile_definitions(qm_toml_header_only INTERFACE TOML_HEADER_ONLY=1)
target_compile_definitions(qm_header_only INTERFACE FMT_HEADER_ONLY=1)
set(QM_TOML qm_toml_header_only)
set(QM_FMT fmt::fmt-header-only)
set(QM_P11KIT "")
set(CMAKE_DL_LIBS "")

# One file that runs with nothing installed: the C and C++ runtime and
# winpthread linked in.
add_link_options(-static -static-libgcc -static-libstdc++)
# Narrow strings are UTF-8 on every system: the conversions of
# src/platform/utf8_windows.cpp replace the runtime's. Nothing calls them by
# name, so the linker is told to take them (from qm_platform, which comes
# before the runtime libraries on every link line).
add_link_options(-Wl,-u,mbrtowc -Wl,-u,wcrtomb)
# _POSIX_THREAD_SAFE_FUNCTIONS: the runtime headers then give localtime_r.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00
  _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
