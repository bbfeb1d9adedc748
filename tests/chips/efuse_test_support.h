#pragma once
// Test tables name only the fields a case sets; g++ 12 warns about the
// members designated initialisers leave to their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// The efuse update tests' way in: typed settings with the built-in security
// pair, one update into a directory, and how a step ended.
#include <functional>
#include <string>

#include "support/test_log.h"
#include "libs/chips/catalogue.h"
#include "libs/chips/efuse.h"
#include "support/efuse_files.h"
#include "support/run_step.h"

namespace efusetest {

inline const qm::EfuseLayout& chip(const std::string& name) { return qm::chip_named(name).efuse; }

// Settings with nothing switched on and the built-in security pair.
inline qm::EfuseSettings settings(const std::function<void(qm::EfuseSettings&)>& set = nullptr) {
    qm::EfuseSettings s;
    const Security sec = default_security();
    s.protection = {sec.key, sec.iv};
    if (set) set(s);
    return s;
}

// An update with the image fields and the settings, into `dir`.
using Args = qm::ImageEfuseFields;
inline void update(const std::string& name, const qm::EfuseSettings& s, const fs::path& dir, const Args& a = {}) {
    qmtest::TestContext ctx;
    qm::update_efuse_for_image(ctx, chip(name), s, dir, a);
}

}  // namespace efusetest
