#pragma once
// --info on a signing key: a PEM private or public key in a file, in an
// environment variable (env:NAME: PEM text or its bare base64 body, as
// --privatekey_str takes it), or on a PKCS#11 token (a pkcs11: URI; the PIN in
// the URI or with --passphrase). It prints the public key as the image holds
// it and the bytes each chip's efuse holds of its hash (libs/board/key_info.h),
// never the private value.
#include <optional>
#include <string>

#include "driver/settings.h"
#include "libs/chips/catalogue.h"
#include "libs/core/bytes.h"
#include "libs/core/context.h"

namespace qm {

// True for an --info value that names a key without a file: env:NAME or a pkcs11: URI.
bool names_key_source(const std::string& path);
// True for file bytes --info shows as a key.
bool is_key_file(ByteView data);

// `file`: the bytes read from the file; null for env: and pkcs11: sources. A
// key that cannot be read is a failed check (status 1 after the report);
// options that do nothing on a key are a usage error.
void run_key_info_flow(Context& ctx, const Chip* chip, const InspectSettings& settings, const Bytes* file);

// For --info on a file that is not a key: --passphrase has nothing to open.
void refuse_key_options_on_other_files(const InspectSettings& settings);

}  // namespace qm
