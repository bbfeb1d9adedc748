#pragma once
// The one list of chips: names, aliases, family, and the tables of each main
// chip's folder (image rules with the boot header geometry, efuse layout).
// Adding a chip is one folder with its tables and one line in catalogue.cpp.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

enum class Family { earlier, later };

struct ChipImageModule;
struct EfuseLayout;

struct Chip {
    std::string_view name;                     // the main chip name, lower case
    std::span<const std::string_view> aliases;  // names of variants that are this chip
    Family family;
    const ChipImageModule& (*image)();
    const EfuseLayout& efuse;

    bool later() const { return family == Family::later; }
};

// The largest flash a chip of the catalogue addresses: no whole-flash image,
// image or container of one is larger (plus a container's own header).
inline constexpr uint64_t kLargestFlashSize = 16u * 1024 * 1024;

// Every main chip, in catalogue order.
std::span<const Chip> chips();
// The chip of a main name or alias (lower case); nullptr for a name not known.
const Chip* find_chip(std::string_view name_or_alias);
// The chip of a main name; an unknown name is an internal error (Error).
const Chip& chip_named(std::string_view main_name);
// Every accepted name, each main name followed by its aliases.
std::vector<std::string> accepted_chip_names();

}  // namespace qm
