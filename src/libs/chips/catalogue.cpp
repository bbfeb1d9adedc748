#include "libs/chips/catalogue.h"


#include "libs/chips/efuse_layout.h"
#include "libs/chips/image_module.h"
#include "libs/core/error.h"

namespace qm {

// The catalogue: one line per main chip, with its family and the names of its
// variants. Each chip's folder (qm310/, ...) defines its tables under the
// chip's name: qm310_image_module() and qm310_efuse_layout.
#define QM_CHIPS(CHIP)                              \
    CHIP(qm310, Family::earlier, "qm314")           \
    CHIP(qm420, Family::earlier, "qm424", "qm426")  \
    CHIP(qm430, Family::earlier, "qm434")           \
    CHIP(qm510, Family::later, "qm518")             \
    CHIP(qm520, Family::later)                      \
    CHIP(qm530, Family::later)

#define QM_DECLARE_TABLES(name, family, ...)     \
    const ChipImageModule& name##_image_module(); \
    extern const EfuseLayout name##_efuse_layout;
QM_CHIPS(QM_DECLARE_TABLES)
#undef QM_DECLARE_TABLES

namespace {

#define QM_ALIASES(name, family, ...) constexpr std::string_view name##_aliases[] = {"" __VA_OPT__(, ) __VA_ARGS__};
QM_CHIPS(QM_ALIASES)
#undef QM_ALIASES

// The first alias of each list is a placeholder: a list cannot be empty.
#define QM_ENTRY(name, family, ...) \
    Chip{#name, std::span(name##_aliases).subspan(1), family, name##_image_module, name##_efuse_layout},
const Chip kChips[] = {QM_CHIPS(QM_ENTRY)};
#undef QM_ENTRY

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
