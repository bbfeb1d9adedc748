// Helpers the chip tables share.
#include "libs/chips/image_module.h"

#include "libs/core/error.h"

namespace qm {

// Never throws: any type outside the table, 0, 2 and negatives included, comes back as 0.
int app_encrypt_type_by_table(int encrypt_type) {
    switch (encrypt_type) {
        case 1: return 2;
        case 3: return 4;
        case 4: return 10;
        default: return 0;
    }
}

void fail_configuration_not_supported() { fail_error_line("Configuration is not supported"); }

}  // namespace qm
