/*
 * Gathers what the checking flows read besides their options: a bounded input file, the efuse
 * trust anchor, and the chip an image belongs to. load_efuse_anchor does not raise for a bad
 * anchor; it records the problem, or a pincode that would go unused, in the ImageVerifyOptions it
 * fills. RunAnchors builds those options once per chip and caches them, turning an unused pincode
 * into a usage error. image_chip picks the chip from --chipname, or else from the one chip whose
 * layout the boot header fits.
 */
#include "driver/checking_inputs.h"

#include <fmt/format.h>

#include "driver/run_exit.h"
#include "libs/chips/image.h"
#include "libs/chips/image_verify.h"
#include "libs/core/log.h"
#include "libs/core/error.h"
#include "libs/core/file_io.h"
#include "libs/formats/efuse_data_file.h"
#include "libs/keys/ec_verify.h"

namespace qm {

Bytes read_file_to_check(const OutputBatch* outputs, const std::string& path) {
    return read_bounded_input(outputs, path, kCheckedFileLimit, "the largest flash of the chip catalogue and a container header");
}

void load_efuse_anchor(const OutputBatch* outputs, const Chip& chip, const std::string& path, const EfuseProtection& protection,
                       const std::optional<std::string>& pincode, ImageVerifyOptions& options) {
    options.efuse_source = path;
    Bytes file;
    try {
        // A read failure is kept in efuse_problem instead of propagating.
        file = read_file_to_check(outputs, path);
    } catch (const Error& e) {
        options.efuse_problem = e.what();
        return;
    }
    // A pincode given for an anchor that has no pincode layer would be ignored.
    auto refuse_pincode = [&](const char* what) {
        if (pincode) options.pincode_unused = "--pincode is not used with --trust_efuse " + path + ": " + what;
    };
    Bytes map;
    // A file of exactly the chip's map size is taken as a raw map; any other size is parsed as an
    // efuse data file.
    if (file.size() == chip.efuse.map_size) {
        refuse_pincode("it is a raw efuse map, which has no pincode layer");
        map = std::move(file);  // a raw map
    } else {
        try {
            // The report is the whole of standard output: the reader's log
            // line ("Decrypt efuse data") is kept out of it.
            LineBuffer quiet;
            PincodeSource source;
            // Without --pincode the source is left empty, and a file that turns out to have a
            // pincode layer is reported as locked just below.
            if (pincode) source = [&] { return *pincode; };
            EfuseDataFileContent content = read_efuse_data_file(quiet, file, path, protection, source);
            if (content.pincode_layer && !pincode) {
                options.efuse_problem = "the file is locked by a pincode (give --pincode)";
                return;
            }
            if (!content.pincode_layer) refuse_pincode("the efuse data file has no pincode layer");
            if (!content.crc_ok) {
                options.efuse_problem = fmt::format(
                    "the map does not match the file's CRC {:08x}: wrong {} or damaged file", content.stored_crc,
                    content.pincode_layer ? "pincode or protection key" : "protection key");
                return;
            }
            map = std::move(content.map);
        } catch (const Error& e) {
            options.efuse_problem = e.what();
            return;
        }
    }
    // A map of another chip's size is read with no layout at all.
    if (map.size() != chip.efuse.map_size) {
        options.efuse_problem = fmt::format("efuse map of {} bytes, {} has {}", map.size(), chip.name, chip.efuse.map_size);
        return;
    }
    options.efuse = efuse_public_key_hashes(chip, map, path);
    options.efuse_map = std::move(map);
}

const ImageVerifyOptions& RunAnchors::for_chip(const Chip& chip) {
    // try_emplace inserts default options only for a chip not seen before, so later calls for the
    // same chip return the cached options unchanged.
    auto [it, fresh] = made_.try_emplace(&chip);
    ImageVerifyOptions& o = it->second;
    if (!fresh) return o;
    if (settings_.trusted_public_key) o.trusted_public_key = public_coordinates_of(*settings_.trusted_public_key);
    o.trusted_pk_hash = settings_.trusted_pk_hash;
    if (settings_.trust_efuse)
        load_efuse_anchor(outputs_, chip, *settings_.trust_efuse, efuse_protection(config_), settings_.pincode, o);
    // The usage error carries the flow name only under --format json, so that the JSON document
    // can name its flow.
    if (o.pincode_unused)
        throw UsageProblems("qmpost: error: " + *o.pincode_unused, settings_.format == ReportFormat::json ? flow_ : "");
    o.key = settings_.encryption.key;
    o.iv = settings_.encryption.iv;
    if (settings_.encryption.xts_given) o.xts = settings_.encryption.xts;
    return o;
}

bool RunAnchors::any() const {
    // Only the three trust anchors count here; the encryption key and IV do not.
    return settings_.trusted_public_key || settings_.trusted_pk_hash || settings_.trust_efuse;
}

const Chip& image_chip(const Chip* given, ByteView image, std::string& note, std::string& hint) {
    const std::vector<const Chip*> fits = chips_fitting_header(image);
    std::string names;
    for (const Chip* c : fits) names += (names.empty() ? "" : ", ") + std::string(c->name);
    if (given) {
        // The hint is left only when the header fits some chips but not the given one; with no
        // fitting chip there is nothing to suggest.
        if (!fits.empty() && std::find(fits.begin(), fits.end(), given) == fits.end())
            hint = other_chip_hint(*given, [&](const Chip& c) { return std::find(fits.begin(), fits.end(), &c) != fits.end(); });
        return *given;
    }
    if (fits.size() == 1) {
        note = fmt::format("chip {} taken from the boot header: the only chip whose layout it fits", fits[0]->name);
        return *fits[0];
    }
    // With two fitting chips, the error below lists both names separated by a comma and ends with
    // status 2.
    if (fits.empty())
        throw RunExit(2, "qmpost: error: --chipname not given, and the boot header fits the layout of no chip");
    throw RunExit(2, fmt::format("qmpost: error: --chipname not given, and the boot header fits the layout of {}: give "
                                 "--chipname",
                                 names));
}

}  // namespace qm
