#pragma once
// Whole-flash partition dump and check.
#include <string>

namespace qm {

class FWChecker {
public:
    explicit FWChecker(const std::string& main_chip);
    // Lists and checks the partitions of a whole-flash image, writing each out.
    bool dump_partition(const std::string& path);
};

}  // namespace qm
