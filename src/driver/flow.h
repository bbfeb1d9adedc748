#pragma once
// The flows of a run. Exactly one runs; the option table says which flows use
// each option, so the door can tell an option that acts from one that would
// be silently left out.
#include <cstdint>
#include <string_view>

namespace qm {

// The original flows first, in their precedence; then the flows added beside
// them, which combine with no other flow.
enum class Flow : unsigned {
    release_note,       // --releasenote
    whole_flash_check,  // --checkpartition
    efuse_file,         // --dump_data true / --add_pincode true
    user_data,          // --datafile
    image,              // the default: images, board files, efuse-only update
    mkflash,            // the image flow and the whole-flash image (--mkflash)
    verify,             // --verify
    info,               // --info
    digest_out,         // --digest_out
};

inline constexpr Flow kAllFlows[] = {Flow::release_note, Flow::whole_flash_check, Flow::efuse_file,
                                     Flow::user_data,    Flow::image,             Flow::mkflash,
                                     Flow::verify,       Flow::info,              Flow::digest_out};

using FlowSet = uint32_t;
constexpr FlowSet flow_bit(Flow f) { return FlowSet{1} << static_cast<unsigned>(f); }
constexpr bool flow_in(FlowSet set, Flow f) { return (set & flow_bit(f)) != 0; }
constexpr bool is_original_flow(Flow f) { return static_cast<unsigned>(f) <= static_cast<unsigned>(Flow::image); }

// How messages name a flow: by the option that selects it.
constexpr std::string_view flow_label(Flow f) {
    switch (f) {
        case Flow::release_note: return "--releasenote";
        case Flow::whole_flash_check: return "--checkpartition";
        case Flow::efuse_file: return "--dump_data/--add_pincode";
        case Flow::user_data: return "--datafile";
        case Flow::image: return "the image flow";
        case Flow::mkflash: return "--mkflash";
        case Flow::verify: return "--verify";
        case Flow::info: return "--info";
        case Flow::digest_out: return "--digest_out";
    }
    return "?";
}

// The "kind" of the flow's JSON document (--format json); "" for the flows
// that have none (a build run's JSON is its --report).
constexpr std::string_view json_document_kind(Flow f) {
    switch (f) {
        case Flow::verify: return "verify";
        case Flow::info: return "info";
        case Flow::mkflash: return "mkflash";
        case Flow::whole_flash_check: return "checkpartition";
        default: return "";
    }
}

}  // namespace qm
