// The devicetree source parser and checker: any text, with /include/ looked
// up in the scratch folder (where earlier inputs were saved under fixed names).
#include "fuzz/fuzz_support.h"
#include "libs/core/error.h"
#include "libs/formats/devicetree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qmfuzz::NullLog quiet;
    // The input is also an include file for the next inputs.
    qmfuzz::write_input("inc.dtsi", data, size);
    try {
        auto root = qm::dts::parse_text(std::string_view(reinterpret_cast<const char*>(data), size),
                                        (qmfuzz::scratch() / "board.dts").string());
        if (root) qm::dts::find_node(*root, "wifi/brd_rf");
    } catch (const qm::Error&) {
    }
    return 0;
}
