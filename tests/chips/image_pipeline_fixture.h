#pragma once
// Running the image pipeline in the tests: the chip by name, typed settings,
// the efuse calls collected, the log read from memory.
#include <string>
#include <vector>

#include "support/test_log.h"
#include "libs/chips/catalogue.h"
#include "libs/chips/image.h"
#include "libs/chips/image_settings.h"
#include "support/image_fixtures.h"
#include "support/run_step.h"

namespace imgtest {

struct Outcome {
    Bytes out;
    std::vector<qm::EfuseCall> calls;
    std::string log;         // log lines without stamps; red lines keep their colour codes
    std::string diagnostic;  // the diagnostic of a malformed input
    int status = 0;          // 1 when the pipeline threw
};

inline Outcome process(const std::string& chip, const qm::ImageSettings& settings, const Bytes& image,
                       const std::string& path = "out/app.bin") {
    Outcome r;
    qmtest::StepOutcome step = qmtest::run_step([&] {
        qmtest::TestContext ctx;
        r.out = qm::process_image(ctx, qm::chip_named(chip), settings, image, path,
                                  [&](const qm::EfuseCall& c) { r.calls.push_back(c); });
    });
    r.status = step.status;
    r.log = step.log;
    r.diagnostic = step.diagnostic;
    if (r.status) r.out.clear();
    return r;
}

inline const std::vector<std::string> kAllChips = {"qm310", "qm420", "qm430", "qm510", "qm520", "qm530"};
inline const std::vector<std::string> kLaterChips = {"qm510", "qm520", "qm530"};

inline const qm::HeaderGeometry& geom(const std::string& chip) {
    return qm::boot_header_geometry(qm::chip_named(chip));
}
inline bool later(const std::string& chip) { return qm::chip_named(chip).later(); }

inline qm::KeyText private_key(const TestKey& k) { return {k.private_pem, "test private key"}; }
inline qm::KeyText public_key(const TestKey& k) { return {k.public_pem, "test public key"}; }

}  // namespace imgtest
