#include "libs/chips/catalogue.h"

#include <array>

#include "libs/chips/efuse_layout.h"
#include "libs/chips/image_module.h"
#include "libs/core/error.h"

namespace qm {

namespace {

constexpr std::string_view kQm310Aliases[] = {"qm314"};
constexpr std::string_view kQm420Aliases[] = {"qm424", "qm426"};
constexpr std::string_view kQm430Aliases[] = {"qm434"};
constexpr std::string_view kQm510Aliases[] = {"qm518"};

const std::array<Chip, 6> kChips{{
    {"qm310", kQm310Aliases, Family::earlier, qm310_image_module, qm310_efuse_layout},
    {"qm420", kQm420Aliases, Family::earlier, qm420_image_module, qm420_efuse_layout},
    {"qm430", kQm430Aliases, Family::earlier, qm430_image_module, qm430_efuse_layout},
    {"qm510", kQm510Aliases, Family::later, qm510_image_module, qm510_efuse_layout},
    {"qm520", {}, Family::later, qm520_image_module, qm520_efuse_layout},
    {"qm530", {}, Family::later, qm530_image_module, qm530_efuse_layout},
}};

}  // namespace

std::span<const Chip> chips() { return kChips; }

const Chip* find_chip(std::string_view name_or_alias) {
    for (const Chip& chip : kChips) {
        if (chip.name == name_or_alias) return &chip;
        for (std::string_view alias : chip.aliases)
            if (alias == name_or_alias) return &chip;
    }
    return nullptr;
}

const Chip& chip_named(std::string_view main_name) {
    for (const Chip& chip : kChips)
        if (chip.name == main_name) return chip;
    fail("no chip named \"" + std::string(main_name) + "\" in the catalogue");
}

std::vector<std::string> accepted_chip_names() {
    std::vector<std::string> names;
    for (const Chip& chip : kChips) {
        names.emplace_back(chip.name);
        for (std::string_view alias : chip.aliases) names.emplace_back(alias);
    }
    return names;
}

}  // namespace qm
